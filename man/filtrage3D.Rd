\name{filtrage3D}
\alias{filtrage3D}
\title{Weighted and bilateral filter of a volume}
\description{
The filter of \code{\link{filtrage2D}} carried over to a volume: for every
listed voxel, the three-dimensional operator is laid over the volume centred
on the voxel, and the weighted sum of the values under the window
(\code{Mres}) and the sum of the absolute weights used (\code{Wres}) are
returned, with the same optional bilateral weighting and missing-value
rules. In bilateral mode every usable cell, zero weights included, gets its
similarity weight.
}
\usage{
filtrage3D(volume_values, volume_dims = dim(volume_values), operator_values,
           operator_dims = dim(operator_values), voxel_coords,
           bilateral = FALSE, propagate_na)
}
\arguments{
  \item{volume_values}{numeric vector (or three-dimensional array) of voxel
    values in column-major order; \code{NA} marks a missing voxel.}
  \item{volume_dims}{three whole numbers: rows, columns and slices of the
    volume; by default the dimensions of \code{volume_values}, which must then be a
    three-dimensional array.}
  \item{operator_values}{numeric vector (or array) of operator weights in
    column-major order.}
  \item{operator_dims}{three whole numbers: the operator's size; by default
    the dimensions of \code{operator_values}, which must then be a
    three-dimensional array.}
  \item{voxel_coords}{numeric matrix with one row per voxel to filter and at
    least three columns: 0-based row, column and slice.}
  \item{bilateral}{\code{TRUE} to weight each cell by its value similarity to
    the filtered voxel.}
  \item{propagate_na}{\code{TRUE}: a missing window cell makes the voxel's
    \code{Mres} \code{NA}; \code{FALSE}: it is skipped.}
}
\value{
A list of two double arrays with dimensions \code{volume_dims}:
  \item{Mres}{for each listed voxel the sum of weight times value;
    \code{NA} for a voxel cut short and for every voxel not listed.}
  \item{Wres}{for each listed voxel the sum of absolute weights (partial for
    a voxel cut short); \code{NA} for every voxel not listed.}
}
\section{Errors}{
  An R error of class \code{"sorvane_argument_error"} when the values are
  not numeric, a dimension vector is missing or holds something other than
  whole numbers, or \code{voxel_coords} is not a numeric matrix with at least
  three columns. From the library: dimension vectors without exactly three
  non-negative elements, or value vectors shorter than their dimensions,
  give an error naming the argument; a coordinate outside the volume gives
  \code{"Cube::operator(): index out of bounds"}; an operator dimension of 0
  gives \code{"c++ exception (unknown reason)"}.
  Errors found by the library are raised against the call, of class
  \code{"sorvane_native_error"} (which also inherits \code{"sorvane_error"}),
  after the classes of its kind (see \link{Sorvane-package});
  the message starts with the function's name, then says what is wrong in
  terms of the arguments where the library's own text does not (a
  coordinate outside the grid, positions counted from 1), and ends with the
  library's text in full.
}
\seealso{
  \code{\link{filtrage3Dmed}} for the median of the same window;
  \code{\link{filtrage2D}} and \code{\link{filtrage2Dmed}} for slices.
  The high-level side: \code{\link{filter_image}}.
  \code{\link{Sorvane-package}} maps tasks to functions;
  \code{vignette("native-interface", package = "Sorvane")} shows the
  fourteen native functions at work.
}
\examples{
vol <- array(as.numeric(1:64), c(4, 4, 4))
res <- filtrage3D(vol, operator_values = array(1, c(3, 3, 3)),
                  voxel_coords = cbind(1, 1, 1), propagate_na = TRUE)
res$Mres[2, 2, 2] / res$Wres[2, 2, 2]   # mean of the 27 values around (1, 1, 1)
}
\keyword{smooth}
