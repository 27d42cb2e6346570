\name{filtrage3Dmed}
\alias{filtrage3Dmed}
\title{Median filter of a volume}
\description{
The median filter of \code{\link{filtrage2Dmed}} carried over to a volume:
every listed voxel is replaced by the median of the volume values selected by
a three-dimensional operator mask centred on it.
}
\usage{
filtrage3Dmed(volume_values, volume_dims = dim(volume_values),
              operator_values, operator_dims = dim(operator_values),
              voxel_coords, propagate_na)
}
\arguments{
  \item{volume_values}{numeric vector (or array) of voxel values in
    column-major order; \code{NA} marks a missing voxel.}
  \item{volume_dims}{three whole numbers: the volume's size; by default the
    dimensions of \code{volume_values}, which must then be a three-dimensional
    array.}
  \item{operator_values}{numeric vector (or array): the mask weights, a
    non-zero non-\code{NA} weight selecting its cell.}
  \item{operator_dims}{three whole numbers: the mask's size; by default the
    dimensions of \code{operator_values}, which must then be a
    three-dimensional array.}
  \item{voxel_coords}{numeric matrix with one row per voxel to filter and at
    least three columns: 0-based row, column and slice.}
  \item{propagate_na}{\code{TRUE}: a window cell outside the volume or with a
    missing value makes the voxel's result \code{NA}; \code{FALSE}: such
    cells are skipped.}
}
\value{
A double array with dimensions \code{volume_dims}: for each listed voxel the
median of its selected values, or \code{NA} when it was cut short; \code{NA}
for every voxel not listed.
}
\section{Errors}{
  An R error of class \code{"sorvane_argument_error"} for arguments of the
  wrong type or a \code{voxel_coords} with fewer than three columns. From the
  library: malformed dimension vectors or too short value vectors give an
  error naming the argument; a coordinate outside the volume gives
  \code{"Cube::operator(): index out of bounds"}; an operator dimension of 0,
  or a listed voxel that selects no value, gives
  \code{"c++ exception (unknown reason)"}.
  Errors found by the library are raised against the call, of class
  \code{"sorvane_native_error"} (which also inherits \code{"sorvane_error"}),
  after the classes of its kind (see \link{Sorvane-package});
  the message starts with the function's name, then says what is wrong in
  terms of the arguments where the library's own text does not (a
  coordinate outside the grid, positions counted from 1), and ends with the
  library's text in full.
}
\seealso{
  \code{\link{filtrage3D}} for weighted and bilateral sums over the same
  window; \code{\link{filtrage2Dmed}} and \code{\link{filtrage2D}} for
  slices.
  The high-level side: \code{\link{filter_image}}.
  \code{\link{Sorvane-package}} maps tasks to functions;
  \code{vignette("native-interface", package = "Sorvane")} shows the
  fourteen native functions at work.
}
\examples{
set.seed(1)
vol <- array(rnorm(125), c(5, 5, 5))
vol[3, 3, 3] <- 50                       # an outlier
coords <- as.matrix(expand.grid(1:3, 1:3, 1:3))
med <- filtrage3Dmed(vol, operator_values = array(1, c(3, 3, 3)),
                     voxel_coords = coords, propagate_na = TRUE)
med[3, 3, 3]                             # the outlier is gone
}
\keyword{smooth}
