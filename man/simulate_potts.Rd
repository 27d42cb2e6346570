\name{simulate_potts}
\alias{simulate_potts}
\title{Draw a label field from the Potts model}
\description{
Gibbs sampling of a label field over the neighbourhood \code{W}: every sweep
redraws each voxel's class from its conditional probabilities, which grow
with the weight of its neighbours in the class. With \code{W_regional} the
regional potential of the classes' groups is added (\code{\link{simulPotts}});
without it the lean sampler \code{\link{simulPottsFast}} runs.
}
\usage{
simulate_potts(W, classes = 2, rho = NULL, sweeps = 20, initial = NULL,
               order = "random", W_regional = NULL, rho_regional = 1,
               coords = NULL, ring_distances = NULL, tolerance = 0,
               progress = FALSE)
}
\arguments{
  \item{W}{the neighbourhood: a square sparse matrix of the Matrix package of
    any kind, coerced to a \code{dgCMatrix}.}
  \item{classes}{the number of classes.}
  \item{rho}{the interaction strength; by default 3 divided by the largest
    column sum of \code{W}: near the strength at which Potts fields on the
    usual grids order themselves, so the field holds patches of many
    sizes.}
  \item{sweeps}{the number of sweeps.}
  \item{initial}{the starting classes, 1 to \code{classes}, one per voxel; by
    default drawn uniformly.}
  \item{order}{\code{"random"} (a new order per sweep) or \code{"natural"}
    (row order).}
  \item{W_regional, rho_regional, coords, ring_distances}{the regional
    potential, as in \code{\link{potts_regularise}}.}
  \item{tolerance}{with \code{W_regional}: a value above 0 stops the sweeps
    once the conditional probabilities change by less than it.}
  \item{progress}{with \code{W_regional}: \code{TRUE} shows a progress
    bar.}
}
\value{
A list:
  \item{labels}{integer vector, the class of every voxel after the last
    sweep.}
  \item{converged}{with \code{W_regional} and \code{tolerance} above 0,
    whether the sweeps stopped on the tolerance; \code{NA} otherwise.}
}
\details{
All draws come from R's generator: the same \code{set.seed} gives the same
field.
}
\section{Errors}{
  An error of class \code{"sorvane_argument_error"} naming the argument when
  \code{W} is not a square sparse matrix, \code{initial} does not hold one
  class number per voxel, or a setting is not a single value of its kind;
  an error of class \code{"sorvane_data_error"} when the user interrupts
  the regional sampler.
}
\seealso{\code{\link{simulPotts}}, \code{\link{simulPottsFast}}, \code{\link{potts_regularise}}, \code{\link{neighbourhood_matrix}}.}
\examples{
# three classes on a 30 x 30 grid with its 4-neighbourhood
set.seed(2)
xy <- as.matrix(expand.grid(0:29, 0:29))
near <- which(as.matrix(dist(xy)) == 1, arr.ind = TRUE)
W <- Matrix::sparseMatrix(i = near[, 1], j = near[, 2], x = 1, dims = c(900, 900))
field <- simulate_potts(W, classes = 3, sweeps = 30)
table(field$labels)
image(matrix(field$labels, 30), col = gray.colors(3))
}
\keyword{spatial}
