\name{calcRadius}
\alias{calcRadius}
\title{Weighted centre and radius of a region}
\description{
The voxels whose weight exceeds a threshold and whose mask flag is set form a
region; returns its weighted centre, the distance of every voxel of the
region to that centre, and the radius: the weighted mean of those distances
(for a ball of uniform weight, three quarters of its geometric radius).
}
\usage{
calcRadius(coords, weights, threshold, mask = rep(TRUE, length(weights)),
           verbose = FALSE)
}
\arguments{
  \item{coords}{numeric matrix, one row per voxel, one column per axis (all
    columns are used).}
  \item{weights}{numeric vector: one weight per voxel.}
  \item{threshold}{a number: a voxel belongs to the region only if its weight
    is strictly greater.}
  \item{mask}{logical vector, one flag per voxel: a voxel belongs to the
    region only if its flag is \code{TRUE}; by default every voxel.}
  \item{verbose}{\code{TRUE} to print the line \code{"Rayon : "} followed by
    the radius.}
}
\value{
When the region holds at least two voxels, a list of three elements, in this
order:
  \item{radius}{double: the weighted mean distance of the region's voxels to
    the weighted centre.}
  \item{distance}{double vector, one element per voxel: its distance to the
    centre, 0 outside the region.}
  \item{coord_bary}{double vector, one element per column of \code{coords}:
    the weighted centre.}
  With fewer than two voxels in the region, an empty list.
}
\section{Errors}{
  An R error of class \code{"sorvane_argument_error"} when \code{coords} is
  not a numeric matrix with one row per weight, \code{mask} is not a logical
  vector of the same length without \code{NA}, or a scalar is not a single
  value of its kind.
  Errors found by the library are raised against the call, of class
  \code{"sorvane_native_error"} (which also inherits \code{"sorvane_error"}),
  after the classes of its kind (see \link{Sorvane-package});
  the message starts with the function's name, then says what is wrong in
  terms of the arguments where the library's own text does not (a
  coordinate outside the grid, positions counted from 1), and ends with the
  library's text in full.
}
\seealso{
  \code{\link{calcGroupsW}} and \code{\link{calcGroupsCoords}} for the
  groups whose radius is measured; \code{\link{calcMultiPotential}}, which
  gives every group of a class the same radius.
  The high-level side: \code{\link{find_lesions}}.
  \code{\link{Sorvane-package}} maps tasks to functions;
  \code{vignette("native-interface", package = "Sorvane")} shows the
  fourteen native functions at work.
}
\examples{
# a filled disc of radius 5: mean distance close to 2/3 of 5
xy <- as.matrix(expand.grid(-6:6, -6:6))
inside <- sqrt(rowSums(xy^2)) <= 5
res <- calcRadius(xy, weights = as.numeric(inside), threshold = 0.5)
res$radius
res$coord_bary
}
\keyword{spatial}
