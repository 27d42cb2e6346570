\name{calcContro}
\alias{calcContro}
\title{Contralateral normalisation}
\description{
Normalises voxel values by the opposite hemisphere. For every voxel of
\code{index_k} it looks for the voxels of \code{index_k_contro} that lie near
its mirror image \eqn{(-p_0, p_1)} across the mid-line (within a square of
half-width \code{window}), derives a reference value for each parameter from
them, and returns the voxel's value minus that reference. The reference is
the distance-weighted mean of the candidates (weights
\eqn{2 \cdot window - \mathrm{dist}}), their median, or the value of the
single best-matching candidate; when several are switched on, the last of
mean, median, closest decides. A voxel is normalised only when some
candidate lies within distance 1 of its mirror image.
}
\usage{
calcContro(param_values, hemi_coords, index_k, index_k_contro, window,
           dist_weight, match_column, value_scale, use_mean, use_median,
           use_closest, record_matches = FALSE)
}
\arguments{
  \item{param_values}{numeric matrix, one row per voxel, one column per
    parameter: the values to normalise.}
  \item{hemi_coords}{numeric matrix, one row per voxel and at least two
    columns: the signed position across the mid-line (0 on it, opposite
    signs in the two hemispheres) and the position along it.}
  \item{index_k}{whole numbers: 0-based rows of the voxels to normalise.}
  \item{index_k_contro}{whole numbers: 0-based rows of the contralateral
    voxels that may serve as references.}
  \item{window}{a number: the half-width of the search window, which also
    sets the weights of the mean.}
  \item{dist_weight}{a number: the weight of the distance in the
    closest-match score \eqn{dist \cdot b + |value difference| / scale}.}
  \item{match_column}{a whole number: the 0-based column of
    \code{param_values} compared by the closest match.}
  \item{value_scale}{a number: the divisor of the value difference in the
    closest-match score.}
  \item{use_mean, use_median, use_closest}{\code{TRUE} or \code{FALSE}: the
    reference rules to apply.}
  \item{record_matches}{\code{TRUE} to report which voxels took part.}
}
\value{
A list of three elements, in this order:
  \item{valeur_NormContro}{double matrix, one row per voxel of
    \code{index_k} and one column per parameter: the value minus its
    contralateral reference, \code{NA} where no reference was formed.}
  \item{index_plot_k}{logical vector, one element per voxel of
    \code{index_k}: \code{TRUE} for the voxels that were normalised (all
    \code{FALSE} unless \code{record_matches}).}
  \item{index_plot_k_contro}{logical vector, one element per voxel of
    \code{index_k_contro}: \code{TRUE} for those that served as candidates
    (all \code{FALSE} unless \code{record_matches}).}
}
\section{Errors}{
  An R error of class \code{"sorvane_argument_error"} when a matrix is not
  numeric, \code{hemi_coords} has fewer than two columns or not one row per
  row of \code{param_values}, an index vector is not whole numbers without
  \code{NA}, or a scalar is not a single value of its kind. From the
  library: rows outside the matrices, or a \code{match_column} outside the
  parameters when the closest match runs, give
  \code{"Mat::operator(): index out of bounds"}.
  Errors found by the library are raised against the call, of class
  \code{"sorvane_native_error"} (which also inherits \code{"sorvane_error"}),
  after the classes of its kind (see \link{Sorvane-package});
  the message starts with the function's name, then says what is wrong in
  terms of the arguments where the library's own text does not (a
  coordinate outside the grid, positions counted from 1), and ends with the
  library's text in full.
}
\seealso{
  \code{\link{calcHemi}} to find the mid-line whose frame gives
  \code{hemi_coords}.
  The high-level side: \code{\link{contralateral_map}}, \code{\link{slice_lists}}.
  \code{\link{Sorvane-package}} maps tasks to functions;
  \code{vignette("native-interface", package = "Sorvane")} shows the
  fourteen native functions at work.
}
\examples{
# one row of voxels across the mid-line; the right one at +3 is brighter
p0 <- c(-3, -2, -1, 1, 2, 3)
values <- cbind(c(10, 11, 12, 12, 11, 25))
hemi <- cbind(p0, 0)
right <- which(p0 > 0) - 1
left <- which(p0 < 0) - 1
res <- calcContro(values, hemi, right, left, window = 0.5, dist_weight = 1,
                  match_column = 0, value_scale = 1, use_mean = TRUE,
                  use_median = FALSE, use_closest = FALSE)
res$valeur_NormContro   # 0 0 15: only the bright voxel stands out
}
\keyword{spatial}
