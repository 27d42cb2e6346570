\name{find_lesions}
\alias{find_lesions}
\alias{print.sorvane_lesions}
\alias{summary.sorvane_lesions}
\alias{plot.sorvane_lesions}
\title{Bright and dark lesions: groups of voxels that differ from their contralateral side}
\description{
Scores every voxel by its difference to its contralateral side
(\code{\link{contralateral_map}}), once the smooth left-right trend of
those differences is removed, against the spread of the differences around
it; reports the connected groups of high scores of either sign, each placed
on the side whose value departs from its surroundings (never at the mirror
of a lesion), as a labelled image and one row per lesion.
}
\usage{
find_lesions(image, mask = NULL, midline = NULL, threshold = 3.5,
             grow = 2, min_volume = 60,
             direction = c("both", "bright", "dark"), min_reference = NULL,
             margin = 0, ignore = NULL, trend_degree = 3, window = 21,
             min_contrast = 0.1, min_one_sided = 0.5, max_alike = 0.3,
             tolerance = 2)
\method{print}{sorvane_lesions}(x, ...)
\method{summary}{sorvane_lesions}(object, ...)
\method{plot}{sorvane_lesions}(x, image = NULL, slice = NULL, ...)
}
\arguments{
  \item{image}{the image (anything \code{\link{sorvane_image}} accepts),
    usually filtered first (\code{\link{filter_image}}).}
  \item{mask}{the brain's voxels (as in \code{\link{filter_image}});
    \code{NULL} for \code{\link{brain_mask}(image)}.}
  \item{midline}{a result of \code{\link{find_midline}}; \code{NULL} to find
    it on \code{image}.}
  \item{threshold}{the robust z-score a lesion must exceed (in absolute
    value) somewhere: its difference to the contralateral side, beyond the
    \code{tolerance}, over the local spread of such differences.}
  \item{grow}{a lesion is the connected group (26 neighbours) of voxels of
    its sign scoring beyond \code{grow} around voxels beyond
    \code{threshold}.}
  \item{min_volume}{the smallest lesion, in cubic millimetres.}
  \item{direction}{\code{"both"} (the default) reports bright and dark
    lesions; \code{"bright"} or \code{"dark"} only those. The sign is
    decided after the side: a dark lesion is never reported as a bright one
    at its mirror position.}
  \item{min_reference}{when given, only voxels whose contralateral reference
    is at least this bright are scored; \code{NULL} (the default) scores
    every voxel with a reference.}
  \item{margin}{in mm: voxels closer than this to the mask's edge are not
    scored; across the slices only when the stack is more than four times
    as thick as the margin. 0 by default: the rim is scored where its mirror
    position lies on the rim too (see Details).}
  \item{ignore}{voxels left out of the analysis: \code{NULL} for the voxels
    at the ceiling of the file's integer type (255 in an 8-bit image, where
    values are clipped and where templates burn in their text) and their
    neighbours, \code{FALSE} for none, or a logical array.}
  \item{trend_degree}{the degree (0 to 3) of the smooth left-right trend
    removed from the relative differences before scoring; 0 removes none.}
  \item{window}{in mm: the size of the neighbourhood whose differences give
    each voxel's spread (blocks of \code{window / 3} mm, the median over the
    3 x 3 x 3 blocks around the voxel's own).}
  \item{min_contrast}{the smallest departure of a lesion from its
    surroundings, as a share of its contralateral reference (0.1: 10\%).}
  \item{min_one_sided}{how much of the two sides' departures must be the
    lesion's own (from 0 to 1): 1 when only one side departs from its
    surroundings, 0 when both depart equally in opposite directions, as a
    boundary between tissues lying further out on one side does.}
  \item{max_alike}{the largest share of a lesion's surroundings that may
    resemble it more than they resemble its contralateral reference: a
    sulcus or ventricle wider on one side continues into fluid like itself;
    a lesion stands out of its surroundings.}
  \item{tolerance}{in mm: a voxel's difference is taken beyond the
    contralateral references of the brightest and darkest voxels within
    this distance of it (along each axis), so that a boundary lying a voxel
    further out on one side is not a lesion; 0 for the plain difference.}
  \item{x, object}{a result of \code{find_lesions}.}
  \item{slice}{for \code{plot}: the 0-based slice shown; by default the one
    through the largest lesion.}
  \item{...}{unused.}
}
\details{
\emph{Scored voxels.} A voxel is scored when it has a contralateral
reference (a voxel of the other side near its mirror position), is not
next to an ignored voxel, and neither it nor its reference is fluid: of a
three-class k-means of the brain's values (the best of a few starts from
quantiles, as a brain mostly of white matter can otherwise merge grey
matter with fluid), the bright class when it lies at
least 1.5 times as far from the middle class as the dark class does
(T2-weighted), else the dark class (T1-weighted, the usual case); ventricles
and sulci are seldom symmetric. A voxel on the brain's rim (a face
neighbour outside the mask) is scored only when its mirror voxel is on the
rim too: only there do both sides mix tissue with what lies beyond in like
proportions. The share of the brain that was scored is reported
(\code{scored_share}).

\emph{Smooth trend.} Bias fields and coil gradients make one side brighter
than the other by a smooth, position-dependent share. A multiplicative
field makes the log-ratio of a value to its reference odd across the
mid-line whatever its shape, so the log-ratios are fitted by robust least
squares (Tukey's biweight) on the monomials up to \code{trend_degree} that
change sign across the mid-line, on up to 40,000 evenly spaced scored
voxels. Every reference, the plain one and the extremes of the
\code{tolerance}, is scaled by the fitted ratio before it is compared; the
trend's size is reported (\code{removed}: median, 95th percentile and
largest share, in percent, over the scored voxels) and kept as an image
(\code{trend}, the fitted ratio less 1).

\emph{Scores.} Each voxel is held to the variation of differences where it
lies (grey matter's differences vary more than white matter's): its
difference over the median absolute deviation (scaled to a standard
deviation) of the differences in its neighbourhood (see \code{window}),
never less than half the image's own. The difference scored is the one
beyond the \code{tolerance}.

\emph{Sides.} A difference between the two sides is antisymmetric: a dark
lesion on one side is a bright difference on the other. Each group of
scores of one sign is compared, on each side, with its own surroundings
(the voxels between one step and 6 mm outside it): the lesion is on the
side that departs from them, in the direction of its sign; the other side
is its reflection and is not reported. The reflection must have been
scored beyond \code{grow} with the other sign; it need not pass
\code{threshold}, as beyond the tolerance around a lesion it scores less
than the lesion does. Groups where both sides depart
alike, or whose surroundings resemble them (\code{min_one_sided},
\code{min_contrast}, \code{max_alike}), are left out as anatomy.

\emph{Defaults.} The defaults were chosen on mritc's T1 (a 2-mm simulated
scan with its tissue truth) and oro.nifti's MNI template \code{mniLR}, so
that neither healthy scan, as it is or with a smooth +/-10\% left-right
gradient added, reports a lesion, while as many as possible of the
smooth-edged balls of radius 4 and 6 mm, +30\% and -30\%, inserted in their
white matter, deep grey matter and cortex, are found; oro.nifti's
\code{mniRL} (the same template flipped) and RNifti's \code{example.nii.gz}
(a 2.5-mm head that was not used for tuning) were measured with them too.
\code{bench/README.md} gives the figures. With these defaults none of the
four healthy scans reports a lesion as it is, and 1 lesion (on mritc's T1
with +10\%) is reported in the 8 runs with a +/-10\% gradient; one ball
in 320 runs is reported at its mirror position (a bright one in mritc's
white matter) and one run shows another false lesion, the 6-mm balls found overlap their truth with Dice 0.69 to
0.90, but not enough are found: on the templates (with \code{brain_mask}'s
masks) 9 to 14 of 16 bright balls and 2 to 7 of 16 dark ones in deep grey
matter and cortex, on mritc's T1 5 to 6 of 16 in white matter and 1 of 64
elsewhere, on RNifti's head none of 96. mritc's healthy contralateral
differences have a robust spread of 7\% in white matter and 13\% in grey
matter, so a 30\% ball scores 2 to 6 there; dark balls in T1 take the
intensity of grey matter or fluid, which the tolerance and the fluid rule
absorb. The MNI template's white matter is clipped at 255 and therefore not
scored at all.

An image whose scored differences have no spread at all (a perfectly
symmetric image) scores 0 everywhere and has no lesion.
}
\value{
An object of class \code{"sorvane_lesions"}, a list with
\item{table}{a data frame, one row per lesion, largest first:
  \code{label}, \code{sign} (\code{"bright"} or \code{"dark"}: brighter or
  darker than expected), \code{voxels}, \code{volume_mm3}, the centre in
  world millimetres (\code{centre_x_mm}, \code{centre_y_mm},
  \code{centre_z_mm}), \code{radius_mm} (the mean distance of its voxels to
  the centre, from \code{\link{calcRadius}}: 3/4 of the radius of a solid
  ball), \code{mean_abs_z} and \code{max_abs_z} (its scores' absolute
  values), \code{contrast_pct} (its departure from its surroundings, as a
  percentage of its contralateral reference), \code{one_sided} and
  \code{alike} (see the arguments), \code{tissue} (the intensity class of
  its contralateral reference, what should be there: \code{"CSF"},
  \code{"grey matter"} or \code{"white matter"}, in the order of a T1- or
  T2-weighted image as the fluid class tells) and \code{hemisphere}
  (\code{"L"} or \code{"R"}, the side of the mid-line its voxels lie on on
  average, from the header's orientation). No row when there is no
  lesion.}
\item{labels}{an integer \code{\link{sorvane_image}}: the lesion's label,
  0 elsewhere.}
\item{score}{the robust z-scores as an image (NA where not scored).}
\item{trend}{the removed relative trend as an image (0 where none).}
\item{removed}{the trend's degree and its size in percent (see Details).}
\item{midline}{the mid-line used.}
\item{spread, centre}{the median absolute deviation and the median of the
  trend-free differences over the whole brain.}
\item{scored, scored_share, ignored}{the number of voxels scored, their
  share of the brain's usable voxels and the number left out.}
\item{threshold, grow, min_volume, direction, margin, trend_degree, window,
  min_contrast, min_one_sided, max_alike, tolerance, min_reference}{the
  settings used.}
}
\section{Summary and plot}{
\code{summary} gives a one-row data frame: the number of lesions, of
bright and of dark ones, their total and largest volume, the highest
absolute score, the voxels scored and their share, the spread and the
median trend removed (percent). \code{plot} draws a slice of the z-scores
with a colour bar (or of \code{image}), bright lesions in red and dark ones
in blue, and the mid-line.
}
\section{Errors}{
An error of class \code{"sorvane_data_error"} when the mask holds no voxel
with a value, the image is constant, or no voxel can be scored; of class
\code{"sorvane_argument_error"} for malformed arguments.
}
\seealso{\code{\link{analyse_image}}, \code{\link{contralateral_map}},
  \code{\link{segment_tissues}}; the native functions it calls:
  \code{\link{calcGroupsCoords}}, \code{\link{calcRadius}}.}
\examples{
d <- c(40, 44, 8)
g <- arrayInd(seq_len(prod(d)), d) - 1
across <- abs(g[, 1] - 19.6)
r <- sqrt((across / 17)^2 + ((g[, 2] - 21.5) / 20)^2)
fluid <- ((across - 4) / 2.5)^2 + ((g[, 2] - 21.5) / 6)^2 <= 1
head <- array(r <= 1, d)
values <- array(ifelse(fluid, 30, ifelse(r < 0.75, 100, 70)) +
                  rnorm(prod(d), sd = 2), d)
values[27:30, 26:29, 3:6] <- 130             # brighter on one side
values[10:13, 14:17, 3:6] <- 75              # darker on the other
lesions <- find_lesions(sorvane_image(values, voxel_size = 2), mask = head)
lesions
summary(lesions)
}
\keyword{spatial}
