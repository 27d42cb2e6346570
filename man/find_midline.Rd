\name{find_midline}
\alias{find_midline}
\alias{print.sorvane_midline}
\alias{plot.sorvane_midline}
\title{The mid-sagittal line of a brain image}
\description{
Finds the line of the axial plane about which the brain is most symmetric,
with the symmetry criterion of \code{\link{calcHemi}}, searched over centres
and angles from coarse to fine. One line serves all slices.
}
\usage{
find_midline(image, mask = NULL, scale = NULL, centre_range = 12,
             angle_range = 15, max_voxels = 250000)
\method{print}{sorvane_midline}(x, ...)
\method{plot}{sorvane_midline}(x, image = NULL, slice = NULL, ...)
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
  \item{x}{a result of \code{find_midline}.}
  \item{slice}{for \code{plot}: the 0-based slice drawn under the line.}
  \item{...}{further arguments to \code{image} for \code{plot}; unused by
    \code{print}.}
}
\details{
The left-right and front-back voxel axes are read from the header's
orientation; the slices run along the third axis. Distances are in
millimetres: both in-plane axes are put on one physical step (exactly when
their voxel sides agree, otherwise by the nearest ratio of small whole
numbers, which \code{print} reports).

The search scores a 7 x 7 grid of lines on a few slices (4 mm and 5 degrees
apart by default), then refines the best one twice, on more slices and then
on all of them (or \code{max_voxels} of them): each refinement fits a
parabola by least squares to five lines along each of the centre and the
angle and moves until the fitted optimum lies inside them.

The criterion compares each voxel with the weighted mean of the voxels
around its mirror image. When the mirror images fall exactly on the voxel
grid (a line at 0 degrees through a whole or half voxel) that mean is a
single voxel instead of a blend, and the criterion jumps. The search
therefore never scores a grid-aligned line: angles are kept a micro-radian
from the axes, and the slices are split into four groups whose lines are
shifted across by -3/16, -1/16, 1/16 and 3/16 voxel, so that each candidate
is scored as the mean over the mirror grid's sub-voxel phases. The
least-squares parabolas spread over two steps on either side keep the
remaining small dip at the axis directions from pulling the fit.
}
\value{
An object of class \code{"sorvane_midline"}, a list with
\item{centre_voxel, centre_mm}{the point of the line halfway along the
  brain's front-back extent, on its middle slice: 0-based voxel coordinates
  and world coordinates in mm.}
\item{angle}{the line's tilt in degrees from the front-back voxel axis
  towards the left-right one.}
\item{criterion}{the criterion of the line.}
\item{on_edge}{\code{TRUE} when the search ended on the edge of its range:
  the line is then not a trustworthy optimum, and \code{print} says so.}
\item{axes}{the voxel axes: left-right (\code{lr}), front-back (\code{ap})
  and across the slices (\code{slice}).}
\item{surface}{the criterion over the first grid: \code{centre_voxel},
  \code{angle_deg} and the matrix \code{value}.}
\item{evaluations}{every line scored: level, centre, angle, value.}
\item{slices_used, voxels_used}{per step of the search.}
\item{scale, steps, unit, dim, voxel_size, xform, search_limits}{the
  geometry and settings the search used.}
}
\section{Errors}{
An error of class \code{"sorvane_data_error"} when the mask holds no
voxel with a value, the image is constant in it or no slice holds two
voxels; of class \code{"sorvane_argument_error"} for malformed arguments.
}
\seealso{\code{\link{filter_image}}, \code{\link{calcHemi}}}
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
}
\keyword{spatial}
