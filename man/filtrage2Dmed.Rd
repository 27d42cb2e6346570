\name{filtrage2Dmed}
\alias{filtrage2Dmed}
\title{Median filter of a slice}
\description{
Replaces every listed voxel of a slice by the median of the voxel values
under an operator window. The operator acts as a mask: a cell with a
non-zero, non-\code{NA} weight selects the voxel beneath it, whatever the
weight's size or sign. The window is placed as in \code{\link{filtrage2D}}.
Only the listed voxels are computed.
}
\usage{
filtrage2Dmed(slice, operator_matrix, voxel_coords, propagate_na)
}
\arguments{
  \item{slice}{numeric matrix: the slice; \code{NA} marks a missing voxel.}
  \item{operator_matrix}{numeric matrix: the mask.}
  \item{voxel_coords}{numeric matrix with one row per voxel to filter and at
    least two columns: 0-based row and column.}
  \item{propagate_na}{\code{TRUE}: a window cell outside the slice or with a
    missing value makes the voxel's result \code{NA}; \code{FALSE}: such
    cells are skipped. Cells with an \code{NA} weight are always skipped.}
}
\value{
A double matrix of the slice's size: for each listed voxel the median of its
selected values, or \code{NA} when the voxel was cut short by
\code{propagate_na}; \code{NA} for every voxel not listed.
}
\section{Errors}{
  An R error of class \code{"sorvane_argument_error"} when an argument has
  the wrong type or \code{voxel_coords} has fewer than two columns. From the
  library: a coordinate outside the slice gives
  \code{"Mat::operator(): index out of bounds"}; an empty operator, or a
  listed voxel that is not cut short but selects no value (for instance an
  operator of zeros), gives \code{"c++ exception (unknown reason)"}.
  Errors found by the library are raised against the call, of class
  \code{"sorvane_native_error"} (which also inherits \code{"sorvane_error"}),
  after the classes of its kind (see \link{Sorvane-package});
  the message starts with the function's name, then says what is wrong in
  terms of the arguments where the library's own text does not (a
  coordinate outside the grid, positions counted from 1), and ends with the
  library's text in full.
}
\seealso{
  \code{\link{filtrage2D}} for weighted and bilateral sums over the same
  window; \code{\link{filtrage3Dmed}} and \code{\link{filtrage3D}} for
  volumes.
  The high-level side: \code{\link{filter_image}}.
  \code{\link{Sorvane-package}} maps tasks to functions;
  \code{vignette("native-interface", package = "Sorvane")} shows the
  fourteen native functions at work.
}
\examples{
slice <- matrix(c(1, 9, 2, 8, 100, 3, 7, 4, 6), 3)
filtrage2Dmed(slice, matrix(1, 3, 3), cbind(1, 1), propagate_na = TRUE)
# corner voxel, outside cells skipped: median of four values
filtrage2Dmed(slice, matrix(1, 3, 3), cbind(0, 0), propagate_na = FALSE)[1, 1]
}
\keyword{smooth}
