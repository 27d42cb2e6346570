\name{potts_regularise}
\alias{potts_regularise}
\title{Regularise class probabilities with the Potts model}
\description{
The Potts regularisation of \code{\link{calcPotts}} with defaults, for users
who bring their own class probabilities: every voxel's probabilities are
pulled towards those of its neighbours in \code{W} (and optionally towards
the classes' regional groups) until the largest change of a sweep falls to
\code{tolerance}. The probabilities are checked first: a matrix that does not
hold probabilities is refused, so that no result reports convergence on
numbers that mean nothing.
}
\usage{
potts_regularise(prob, W, rho = NULL, max_iterations = 50, tolerance = 1e-4,
                 use_prior = TRUE, excess_form = FALSE, order = "natural",
                 W_regional = NULL, rho_regional = 1, coords = NULL,
                 ring_distances = NULL, group_threshold = 0.5,
                 neutral_potential = 0.5, min_group_size = 1,
                 split_groups = TRUE, last_vs_others = FALSE)
}
\arguments{
  \item{prob}{numeric matrix, one row per voxel and one column per class:
    probabilities from 0 to 1 without \code{NA}, every row summing to 1
    (within 1e-6).}
  \item{W}{the neighbourhood: a square sparse matrix of the Matrix package of
    any kind (general, symmetric, triangular, pattern, logical, triplet),
    coerced to a \code{dgCMatrix}; entry (u, v) is the weight of neighbour u
    for voxel v (see \code{\link{neighbourhood_matrix}}).}
  \item{rho}{the local interaction strength; by default 4 divided by the
    largest column sum of \code{W}, so that a voxel with all its neighbours
    feels a total pull of 4 whatever the connectivity and weights (0 when
    \code{W} has no entry).}
  \item{max_iterations}{the largest number of sweeps.}
  \item{tolerance}{the sweeps stop once the largest change of a probability
    in a sweep is at most this.}
  \item{use_prior}{\code{TRUE}: every update multiplies by \code{prob} (the
    data keep their say); \code{FALSE}: the neighbours alone decide.}
  \item{excess_form}{\code{TRUE} to count only neighbour probabilities above
    the voxel's own prior (see \code{\link{calcPotts}}).}
  \item{order}{\code{"natural"}: every sweep visits the voxels in row order
    (the result does not depend on R's generator); \code{"random"}: a new
    random order per sweep, reproducible with \code{set.seed} but slower on
    large images.}
  \item{W_regional}{\code{NULL} for the local potential only, or a sparse
    matrix of ring numbers (see \code{\link{regional_matrix}}) to add the
    regional potential.}
  \item{rho_regional}{the strength of the regional potential.}
  \item{coords}{with \code{W_regional}: numeric matrix of positions, one row
    per voxel.}
  \item{ring_distances}{with \code{W_regional}: the reference distance of
    every ring, in the units of \code{coords}; by default ring r (0-based)
    reaches distance r + 1.}
  \item{group_threshold, neutral_potential, min_group_size, split_groups,
    last_vs_others}{the settings of the regional potential (see
    \code{\link{calcMultiPotential}} and \code{\link{calcPotts}}).}
}
\value{
A list:
  \item{prob}{the regularised probabilities, a matrix of the shape of
    \code{prob}.}
  \item{labels}{integer vector: the most probable class of every voxel.}
  \item{spatial_prior}{matrix: the exponential of the weighted potentials
    after the last sweep.}
  \item{converged}{\code{TRUE} when the last sweep's largest change was at
    most \code{tolerance}, \code{FALSE} when \code{max_iterations} ended the
    run first.}
  \item{iterations}{the number of sweeps run.}
}
\section{Errors}{
  An error of class \code{"sorvane_argument_error"} naming the argument when
  \code{prob} holds \code{NA}, negative or infinite values or rows that do
  not sum to 1, when \code{W} is not a square sparse matrix with one row per
  voxel, when \code{W_regional} holds values other than ring numbers or no
  ring 0 (its stored zeros removed, see \code{\link{regional_matrix}}), or
  when a setting is not a single value of its kind; an error of
  class \code{"sorvane_data_error"} when \code{rho} is so large that the
  exponential overflows and the probabilities become undefined.
}
\seealso{\code{\link{segment_tissues}}, which fits class probabilities to an
image and regularises them with this model; \code{\link{calcPotts}},
\code{\link{simulate_potts}}, \code{\link{neighbourhood_matrix}},
\code{\link{regional_matrix}}.}
\examples{
# a 20 x 20 slice in two halves, probabilities blurred by noise; its
# 4-neighbourhood (the 6-neighbourhood of a one-slice grid), stored as a
# symmetric matrix, which is accepted like the general form
set.seed(1)
tab <- voxel_table(array(0, c(20, 20, 1)))
W <- Matrix::forceSymmetric(neighbourhood_matrix(tab, connectivity = 6))
truth <- tab$coords[, 1] < 10
p <- plogis(ifelse(truth, 1, -1) + rnorm(400, sd = 1.5))
res <- potts_regularise(cbind(p, 1 - p), W)
res$iterations
c(noisy = mean((p > 0.5) == truth), regularised = mean((res$labels == 1) == truth))
}
\keyword{spatial}
