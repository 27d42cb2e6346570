\name{filtrage2D}
\alias{filtrage2D}
\title{Weighted and bilateral filter of a slice}
\description{
For every listed voxel of a slice, lays the operator matrix over the slice
with the operator's centre on that voxel and returns two sums over the cells
of the window: operator weight times voxel value (\code{Mres}) and the
absolute weight (\code{Wres}). The two sums are returned separately; their
ratio \code{Mres / Wres} is the normalised filtered value. In bilateral mode
every non-zero weight is further multiplied by a Gaussian similarity
\eqn{\exp(-d^2 / (2 s^2))} between the neighbour's value and the value of the
filtered voxel, \eqn{s} being the standard deviation of the listed voxels'
values. Only the listed voxels are computed.
}
\usage{
filtrage2D(slice, operator_matrix, voxel_coords, bilateral = FALSE,
           propagate_na)
}
\arguments{
  \item{slice}{numeric matrix: the slice; \code{NA} marks a missing voxel.}
  \item{operator_matrix}{numeric matrix of weights (any size, possibly
    negative; \code{NA} marks a missing cell). The window is centred on the
    voxel for odd sizes and reaches one step further before the voxel than
    after it for even sizes.}
  \item{voxel_coords}{numeric matrix with one row per voxel to filter and at
    least two columns: the 0-based row and column of the voxel in the slice
    (further columns are ignored).}
  \item{bilateral}{\code{TRUE} to weight each cell by its value similarity to
    the filtered voxel.}
  \item{propagate_na}{\code{TRUE}: a window cell outside the slice, with a
    missing value or a missing weight makes the voxel's \code{Mres}
    \code{NA}; \code{FALSE}: such cells are skipped.}
}
\value{
A list of two numeric matrices of the slice's size:
  \item{Mres}{double matrix: for each listed voxel the sum of weight times
    value over its usable cells; \code{NA} for a voxel cut short by
    \code{propagate_na} and for every voxel not listed.}
  \item{Wres}{double matrix: for each listed voxel the sum of absolute
    weights over the same cells (partial for a voxel cut short); \code{NA}
    for every voxel not listed.}
}
\section{Errors}{
  An R error of class \code{"sorvane_argument_error"} when \code{slice},
  \code{operator_matrix} or \code{voxel_coords} is not a numeric matrix,
  when \code{voxel_coords} has fewer than two columns, or when a flag is not
  \code{TRUE} or \code{FALSE}. From the library: a listed coordinate outside
  the slice gives \code{"Mat::operator(): index out of bounds"}; an operator
  with no rows or no columns gives \code{"c++ exception (unknown reason)"}.
  Errors found by the library are raised against the call, of class
  \code{"sorvane_native_error"} (which also inherits \code{"sorvane_error"}),
  after the classes of its kind (see \link{Sorvane-package});
  the message starts with the function's name, then says what is wrong in
  terms of the arguments where the library's own text does not (a
  coordinate outside the grid, positions counted from 1), and ends with the
  library's text in full.
}
\seealso{
  \code{\link{filtrage2Dmed}} for the median of the same window;
  \code{\link{filtrage3D}} and \code{\link{filtrage3Dmed}} for volumes.
  The high-level side: \code{\link{filter_image}}.
  \code{\link{Sorvane-package}} maps tasks to functions;
  \code{vignette("native-interface", package = "Sorvane")} shows the
  fourteen native functions at work.
}
\examples{
slice <- matrix(as.numeric(1:16), 4)
coords <- cbind(c(1, 2), c(1, 2))   # voxels (1, 1) and (2, 2), 0-based
res <- filtrage2D(slice, matrix(1, 3, 3), coords, propagate_na = TRUE)
res$Mres / res$Wres                  # 3 x 3 box mean at the two voxels
edge <- filtrage2D(slice, matrix(1, 3, 3), coords, bilateral = TRUE,
                   propagate_na = FALSE)
edge$Mres[2, 2] / edge$Wres[2, 2]
}
\keyword{smooth}
