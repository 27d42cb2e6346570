\name{find_lesions}
\alias{find_lesions}
\alias{print.sorvane_lesions}
\alias{summary.sorvane_lesions}
\alias{plot.sorvane_lesions}
\title{Groups of voxels that stand out against their contralateral side}
\description{
Scores every voxel by its difference to its contralateral side
(\code{\link{contralateral_map}}) over the spread of such differences in
the same image, and reports the connected groups of high scores that reach
a minimum volume: a labelled image and one row per lesion.
}
\usage{
find_lesions(image, mask = NULL, midline = NULL, threshold = 8,
             grow = threshold / 2, min_volume = 100,
             direction = c("bright", "dark"), min_reference = NULL,
             margin = 4, ignore = NULL)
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
  \item{threshold}{the robust z-score a lesion must exceed somewhere: the
    difference to the contralateral side less its median, over its median
    absolute deviation (scaled to a standard deviation), both taken over the
    scored voxels of this image.}
  \item{grow}{a lesion is the connected group (26 neighbours) of voxels
    scoring above \code{grow} around voxels above \code{threshold}.}
  \item{min_volume}{the smallest lesion, in cubic millimetres.}
  \item{direction}{\code{"bright"} lesions (brighter than the other side) or
    \code{"dark"} ones. A lesion's mirror image has the opposite sign, so
    looking for both would report every lesion twice.}
  \item{min_reference}{only voxels whose contralateral reference is at
    least this bright are scored; by default the median of the brain's
    values, so that bright lesions are looked for against the brighter half
    of the tissue (white matter in a T1-weighted image). \code{-Inf} scores
    every voxel.}
  \item{margin}{in mm: voxels closer than this to the mask's edge are not
    scored (the rim mixes tissue with what lies beyond it, differently on
    each side); across the slices only when the stack is more than four
    times as thick as the margin.}
  \item{ignore}{voxels left out of the analysis: \code{NULL} for the voxels
    at the ceiling of the file's integer type (255 in an 8-bit image, where
    values are clipped and where templates burn in their text) and their
    neighbours, \code{FALSE} for none, or a logical array.}
  \item{x, object}{a result of \code{find_lesions}.}
  \item{slice}{for \code{plot}: the 0-based slice shown; by default the one
    through the largest lesion.}
  \item{...}{unused.}
}
\details{
Fluid is not scored: of a three-class k-means of the brain's values, the
outer class lying at least 1.5 times as far from the middle class as the
other outer class (CSF, which differs from both tissues more than they
differ from each other: dark in a T1-weighted image, bright in a
T2-weighted one; when neither outer class stands out so, none is taken for
fluid), and the voxels whose contralateral reference falls in that class,
since ventricles and sulci are seldom symmetric. Neither are the voxels of the brain's rim and of clipped regions.
An image whose scored differences have no spread at all (a perfectly
symmetric image) scores 0 everywhere and has no lesion.
}
\value{
An object of class \code{"sorvane_lesions"}, a list with
\item{table}{a data frame, one row per lesion, largest first:
  \code{label}, \code{voxels}, \code{volume_mm3}, the centre in world
  millimetres (\code{centre_x_mm}, \code{centre_y_mm}, \code{centre_z_mm}),
  \code{radius_mm} (the mean distance of its voxels to the centre, from
  \code{\link{calcRadius}}: 3/4 of the radius of a solid ball),
  \code{mean_score} and \code{max_score}. No row when there is no lesion.}
\item{labels}{an integer \code{\link{sorvane_image}}: the lesion's label,
  0 elsewhere.}
\item{score}{the robust z-scores as an image (NA where not scored).}
\item{midline}{the mid-line used.}
\item{spread, centre}{the median absolute deviation and the median of the
  differences.}
\item{scored, ignored}{the numbers of voxels scored and left out.}
\item{threshold, grow, min_volume, direction, margin, min_reference}{the
  settings used.}
}
\section{Summary}{
\code{summary} gives a one-row data frame: the number of lesions, their
total and largest volume, the highest score, the voxels scored and the
spread.
}
\section{Errors}{
An error of class \code{"sorvane_data_error"} when the mask holds no voxel
with a value, the image is constant, or no voxel can be scored; of class
\code{"sorvane_argument_error"} for malformed arguments.
}
\seealso{\code{\link{analyse_image}}, \code{\link{contralateral_map}}; the native
  functions it calls: \code{\link{calcGroupsCoords}}, \code{\link{calcRadius}}.}
\examples{
d <- c(40, 44, 8)
g <- arrayInd(seq_len(prod(d)), d) - 1
across <- abs(g[, 1] - 19.6)
r <- sqrt((across / 17)^2 + ((g[, 2] - 21.5) / 20)^2)
fluid <- ((across - 4) / 2.5)^2 + ((g[, 2] - 21.5) / 6)^2 <= 1
head <- array(r <= 1, d)
values <- array(ifelse(fluid, 30, ifelse(r < 0.6, 100, 70)) +
                  rnorm(prod(d), sd = 2), d)
values[27:30, 26:29, 3:6] <- 130             # bright on one side only
lesions <- find_lesions(values, mask = head, min_volume = 20)
lesions
summary(lesions)
}
\keyword{spatial}
