\name{brain_mask}
\alias{brain_mask}
\title{A mask of the brain found automatically}
\description{
A default mask for users without one: the voxels above an automatic
threshold, freed from what thin bridges join to them (scalp, neck) and kept
as one connected region whose holes are filled.
}
\usage{
brain_mask(image, threshold = NULL, opening = 4, connectivity = 6L, fill = TRUE)
}
\arguments{
  \item{image}{the image (anything \code{\link{sorvane_image}} accepts).}
  \item{threshold}{voxels whose value lies above it are candidates. By
    default Otsu's threshold: the cut of a 256-bin histogram of the
    non-missing values that maximises the variance between its two sides.}
  \item{opening}{in mm: the candidates are eroded by a ball of this radius
    (in city-block distance, in voxels of the smallest voxel side), the
    largest connected part of what remains is kept and grown back inside
    the candidates. Structures joined to the brain by bridges thinner than
    twice the radius are cut off. 0 keeps the largest connected group of the
    candidates as it is.}
  \item{connectivity}{6, 18 or 26: the neighbours through which voxels are
    connected.}
  \item{fill}{\code{TRUE} to add the holes: the groups of voxels outside the
    mask (connected through faces) that touch no face of the grid.}
}
\value{
A logical \code{\link{sorvane_image}} of the image's geometry, with the
threshold used as attribute \code{threshold}.
}
\section{Errors}{
  An error of class \code{"sorvane_data_error"} when the image has no value,
  is constant, or has no value above the threshold; of class
  \code{"sorvane_argument_error"} for malformed arguments.
}
\seealso{\code{\link{read_image}}, \code{\link{voxel_table}}, \code{\link{filter_image}}, \code{\link{find_midline}}.}
\examples{
# a bright ball of radius 8 with a dark core, in noise
d <- c(24, 24, 24)
r <- sqrt(rowSums(sweep(arrayInd(seq_len(prod(d)), d), 2, 12.5)^2))
values <- array(ifelse(r < 8 & r > 2, 100, 10) + rnorm(prod(d)), d)
mask <- brain_mask(values)
sum(mask)            # the ball, its core included
attr(mask, "threshold")
}
\keyword{manip}
