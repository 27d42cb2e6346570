\name{find_midline}
\alias{find_midline}
\alias{print.sorvane_midline}
\alias{plot.sorvane_midline}
\alias{summary.sorvane_midline}
\title{The mid-sagittal plane of a brain image}
\description{
Finds the plane about which the brain is most symmetric, with the symmetry
criterion of \code{\link{calcHemi}}: its trace in every axial slice is a line
of one angle whose centre moves linearly from slice to slice. A head turned
in the scanner (yaw, about the slices' normal) tilts the lines; a head rolled
(about the front-back axis) moves their centres with the slice. A nod
(pitch, about the left-right axis) keeps the plane's trace in every axial
slice where it is, so it neither shows nor matters here.
}
\usage{
find_midline(image, mask = NULL, scale = NULL, centre_range = 12,
             angle_range = 15, max_voxels = 250000)
\method{print}{sorvane_midline}(x, ...)
\method{plot}{sorvane_midline}(x, image = NULL, slice = NULL, ...)
\method{summary}{sorvane_midline}(object, ...)
}
\arguments{
  \item{image}{the image (anything \code{\link{sorvane_image}} accepts),
    usually filtered first (\code{\link{filter_image}}).}
  \item{mask}{the brain's voxels (as in \code{\link{filter_image}});
    \code{NULL} for \code{\link{brain_mask}(image)}. Voxels without a value
    are left out.}
  \item{scale}{the value difference at which a voxel and its mirror image
    count as half similar; by default a tenth of the spread between the 5th
    and 95th percentiles of the mask's values.}
  \item{centre_range, angle_range}{the half-widths, in mm and degrees, of the
    first grid of candidate lines, around the mask's centre of mass and the
    image's front-back axis. The grid moves while its best line lies on its
    border, up to three times these ranges.}
  \item{max_voxels}{the most voxels the last step of the search scores; a
    larger brain is scored on evenly spaced slices holding about that many.}
  \item{x, object}{a result of \code{find_midline} (or a line-only result saved by an
    earlier version, which prints and plots as one line for all slices).}
  \item{slice}{for \code{plot}: the 0-based axial slice drawn with its line;
    by default the middle slice.}
  \item{...}{further arguments to \code{image} for \code{plot} (the
    criterion's grid, drawn without an image); unused by \code{print} and
    \code{summary}.}
}
\details{
The left-right and front-back voxel axes are read from the header's
orientation; the slices run along the third axis. Distances are in
millimetres: both in-plane axes are put on one physical step (exactly when
their voxel sides agree, otherwise by the nearest ratio of small whole
numbers, which \code{print} reports).

The slices' thickness and the in-plane voxel sizes are read from the
header, so that anisotropic voxels and thick slices give the right angles in
millimetres.

\subsection{The search}{
First one line for the whole stack: a 7 x 7 grid of lines on a few slices
(4 mm and 5 degrees apart by default), refined on more slices. Then a line
on each of five slabs of slices (its centre alone, at that angle), and a
robust (Theil-Sen) fit of those centres against the slice gives the
centre's first slope. Last, angle, centre and slope are refined together,
each slice scored about its own line, first on more slices and then on all
of them (or \code{max_voxels} of them): a least-squares parabola through
planes along each of the three (five of them; on the last step three for
centre and slope) moves them until every fitted optimum lies among its
planes. A slope that
moves the line by less than a tenth of a voxel over the whole stack is below
what the search resolves and is taken as none (roll 0).

Under a roll the criterion's mirror of a voxel stays in the voxel's slice
while its true mirror leaves it (by twice its distance from the plane times
the roll's sine), so the brain's outline above and below pulls each slice's
line: on real heads turned by 12 degrees and rolled by 10 the slices as they
are give a roll of only 3 to 4 degrees, and on a smooth ellipsoidal brain
the roll's sign can come out wrong. So when the plane found first rolls by
half a degree or more, the image is resampled onto the grids of
\code{\link{align_midline}} turned to candidate planes, where
that pull is gone once the candidate is right: its turned image then shows
no roll and is the most symmetric. Each turned grid is kept to the brain's
box and every other slice (on stacks of at least 24 brain slices), with the
image missing outside the brain so that one resampling gives the image and
its mask; it is searched again (the first one on its slabs, then by the
joint refinement on at most 40000 voxels, stopping when its first lines
confirm the plane), giving the line's centre and angle there, the roll
still seen and the criterion on all its slices. On real heads the
roll still seen is a part of the roll left, with its sign, and the next
candidate steps by it; a step of a degree or more is kept only when its
turned image scores higher. When one scores lower (on a smooth ellipsoidal
brain the roll can be seen with the wrong sign) the first step is tried the
other way too, and the tilt is then searched by the criterion alone
(stepping out, then parabolas) until a step is under a fifth of a degree, at
most nine candidates in all. Once two candidates in a row see the roll
left with opposite signs, the next one lies where the line through what
they saw crosses zero. \code{realigned} holds the tilt of each
candidate scored; a search that ends still stepping is reported as a
search on its edge (\code{on_edge}). Stacks whose slices are more than 1.5
times thicker than their in-plane voxels keep the first plane: resampling
them across their slices blurs them more than the roll's pull costs. At
one thread \code{find_midline} takes 1.1 to 1.4 times the one-line search
on rolled 2-mm heads (two to four candidates; ratio of the medians over two
runs, 1.1 to 1.3 as the median of the ratios), 1.9 to 3.6 times before the
turned grids were thinned.

A stack of fewer than 8 brain slices, or spanning less than 30 mm, is too
thin for the centres' movement to stand out of their noise: the roll is then
taken as 0, the result says so (\code{roll_estimated}, \code{roll_note}) and
so does \code{print}, and the line is the one-line search's, refined once
more on all slices as before planes were estimated.

Measured on three real heads, each made exactly symmetric about its own
estimated plane and then turned by up to 12 degrees, rolled by up to 10 and
shifted by sub-voxel amounts (14 volumes each, \file{bench/README.md}): on
the MNI template of \pkg{oro.nifti} the trace lies within 0.19 voxel of the
truth at every brain slice (median 0.05), yaw within 0.04 and roll within
0.16 degree; on mritc's T1 and RNifti's example head within 0.12 voxel,
0.13 and 0.21 degree (medians 0.04-0.05 voxel, 0.05-0.06 and 0.04-0.08
degree). The turned grids' thinning (one slice in two, 40000 voxels, slabs
on the first grid only) was chosen on all three heads' volumes: 30000
voxels let one MNI volume's roll err by 0.6 degree, one slice in three
more than doubled the median roll error. Before the turned grids the
MNI template gave 0.2 voxel and 0.21 degree, and the other two heads rolls
up to 8 degrees off at the largest turns. On the real images the package is tested on
(RNifti's example, oro.nifti's two templates and mritc's T1) the trace on
the middle slice lies within 0.1 voxel of the line found before planes.
The plane's settings (five slabs, the steps of the last refinement, the
tenth-of-a-voxel rule, the thin-stack limits) were chosen on those rolled
MNI volumes and checked on all four real images, where
\code{\link{analyse_image}} still reports no lesion.
}

\subsection{The criterion's grid}{
The criterion compares each voxel with the weighted mean of the voxels
around its mirror image. When the mirror images fall exactly on the voxel
grid (a line at 0 degrees through a whole or half voxel) that mean is a
single voxel instead of a blend, and the criterion jumps. The search
therefore never scores a grid-aligned line: angles are kept a micro-radian
from the axes, and the slices are split into four groups whose lines are
shifted across by -3/16, -1/16, 1/16 and 3/16 voxel, so that each candidate
is scored as the mean over the mirror grid's sub-voxel phases. The
least-squares parabolas spread over two steps on either side keep the
remaining small dip at the axis directions from pulling the fit. On single
slices the phases are dealt to the slices in turn.
}
}
\value{
An object of class \code{"sorvane_midline"}, a list with
\item{normal, offset_mm}{the plane in world millimetres (the header's
  voxel-to-world transform): the unit normal \code{n}, its x part positive,
  and the offset \code{d} of \code{n . w = d}.}
\item{yaw, roll}{the plane's turn in degrees: yaw, its normal's turn from
  world x towards y (about z); roll, its normal's rise towards z (about the
  front-back axis); 0 and 0 for a plane \code{x = d}.}
\item{roll_estimated, roll_note}{\code{FALSE} when the stack was too thin
  to estimate a roll (which is then 0), and why.}
\item{slices}{the line of every slice: \code{slice} (0-based),
  \code{centre_voxel} (left-right voxel at the front-back centre
  \code{centre_voxel[ap]}), \code{angle_deg}, and \code{brain}, whether the
  slice held brain voxels.}
\item{slope}{the centre's movement in left-right voxels per slice.}
\item{realigned}{when the plane was found again on turned grids (see
  above), the tilt across the slices of each candidate scored, in degrees;
  absent otherwise.}
\item{slabs}{the five slabs' centres the slope was started from, or
  \code{NULL}.}
\item{centre_voxel, centre_mm}{the point of the middle slice's line halfway
  along the brain's front-back extent: 0-based voxel coordinates and world
  coordinates in mm.}
\item{angle}{every slice's line's tilt in degrees from the front-back voxel
  axis towards the left-right one.}
\item{criterion}{the criterion of the line.}
\item{on_edge}{\code{TRUE} when the search ended on the edge of its range:
  the line is then not a trustworthy optimum, and \code{print} says so.}
\item{axes}{the voxel axes: left-right (\code{lr}), front-back (\code{ap})
  and across the slices (\code{slice}).}
\item{surface}{the criterion over the first grid: \code{centre_voxel},
  \code{angle_deg} and the matrix \code{value}.}
\item{evaluations}{every line or plane scored: level, centre, angle, slope
  (left-right voxels per slice), value.}
\item{slices_used, voxels_used}{per step of the search.}
\item{scale, steps, unit, dim, voxel_size, xform, search_limits}{the
  geometry and settings the search used.}

\code{summary} gives one row: the plane (\code{normal_x}, \code{normal_y},
\code{normal_z}, \code{offset_mm}, \code{yaw_deg}, \code{roll_deg},
\code{roll_estimated}), the middle slice's line (\code{centre_x_mm},
\code{centre_y_mm}, \code{centre_z_mm}, \code{angle_deg}), the centre's
\code{slope_voxel} per slice, the \code{criterion} and \code{on_edge}; the
plane's columns are NA for a line-only result of an earlier version.
}
\section{Errors}{
An error of class \code{"sorvane_data_error"} when the mask holds no
voxel with a value, the image is constant in it or no slice holds two
voxels; of class \code{"sorvane_argument_error"} for malformed arguments.
}
\seealso{\code{\link{filter_image}}, \code{\link{calcHemi}},
  \code{\link{contralateral_map}}, \code{\link{align_midline}} (the image
  resampled with the plane on the grid's middle)}
\examples{
# two mirror-image hemispheres about the column x = 15.6 (0-based)
d <- c(32, 36, 6)
g <- arrayInd(seq_len(prod(d)), d) - 1
across <- abs(g[, 1] - 15.6)
along <- g[, 2] - 17.5
head <- (across / 13)^2 + (along / 16)^2 <= 1
values <- array(ifelse(head, 60 + 30 * cos(across / 2) + along, 0) +
                  rnorm(prod(d)), d)
ml <- find_midline(values, mask = array(head, d))
ml
plot(ml, image = values)
# without an image: the criterion over the first grid of lines
plot(ml)
}
\keyword{spatial}
