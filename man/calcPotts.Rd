\name{calcPotts}
\alias{calcPotts}
\title{Potts regularisation of class probabilities}
\description{
Regularises a map of class probabilities over space. Every voxel carries a
probability for each of G classes; a Potts-type update raises or lowers the
probability of a class at a voxel according to how strongly the class is
present around it, locally through the weighted neighbours of
\code{W_local} and optionally regionally through the regional potential of
\code{\link{calcMultiPotential}}. Voxels are updated one at a time (each sees
the values already updated in the same sweep), and sweeps run until the
largest change of a sweep falls to \code{cv_criterion} or
\code{max_iterations} is reached.
}
\usage{
calcPotts(W_local, W_regional, initial_prob, rho, coords, site_order,
          max_iterations, cv_criterion, use_regional, ring_distances,
          group_threshold, neutral_potential, min_group_size, split_groups,
          last_vs_others, use_prior, excess_form, trace_level = 0L)
}
\arguments{
  \item{W_local}{square sparse matrix (\code{dgCMatrix}), one row and column per voxel: the
    stored value of entry (u, v) is the weight of neighbour u in the local
    potential of v. Any sparse form of the Matrix package is accepted (symmetric, triangular,
    pattern, triplet): it is expanded to the general \code{dgCMatrix} first,
    a symmetric matrix to both triangles and a pattern matrix to weights 1.}
  \item{W_regional}{square sparse matrix (\code{dgCMatrix}) of ring numbers (see
    \code{\link{calcMultiPotential}}); read only when \code{use_regional} is
    \code{TRUE}.}
  \item{initial_prob}{numeric matrix, one row per voxel and one column per
    class: the initial class probabilities, also the prior factor of every
    update when \code{use_prior} is \code{TRUE}.}
  \item{rho}{numeric vector: \code{rho[1]} weights the local potential,
    \code{rho[2]} the regional one (needed when \code{use_regional} is
    \code{TRUE}).}
  \item{coords}{numeric matrix, one row per voxel: positions, for the
    regional potential.}
  \item{site_order}{whole numbers: a negative first element draws a new
    random visiting order at every iteration (from R's generator, so
    \code{set.seed} makes runs reproducible); otherwise the 0-based voxels in
    the order of every sweep.}
  \item{max_iterations}{a whole number: the largest number of iterations.}
  \item{cv_criterion}{a number: the tolerance on the largest probability
    change of a sweep.}
  \item{use_regional}{\code{TRUE} to include the regional potential.}
  \item{ring_distances, group_threshold, neutral_potential, min_group_size,
    split_groups}{the settings of the regional potential, passed to
    \code{\link{calcMultiPotential}}.}
  \item{last_vs_others}{\code{TRUE} to compute the regional potential of the
    last class only and give every other class its complement.}
  \item{use_prior}{\code{TRUE}: every update multiplies by
    \code{initial_prob}; \code{FALSE}: by 1.}
  \item{excess_form}{\code{TRUE} to use the excess forms of both potentials
    (only neighbour probabilities above the voxel's prior count locally).}
  \item{trace_level}{a whole number: 1 writes one star per iteration, 2 one
    line per iteration (\code{"iteration j : totaldiff = .. | maxdiff = .."}),
    anything else nothing.}
}
\value{
A list of four elements, in this order:
  \item{predicted}{list of G double vectors, one per class, each with one
    element per voxel: the class probabilities after the last sweep.}
  \item{spatialPrior}{double matrix, voxels x classes: the exponential of the
    weighted potentials after the last sweep.}
  \item{cv}{logical: \code{TRUE} when the last sweep's largest change was at
    most \code{cv_criterion}.}
  \item{iter_max}{integer: the number of iterations performed.}
}
\section{Interrupts}{
  Ctrl-C is polled once per sweep (and inside the group search of the regional
  potential). The
  library then ends the run with its NA-filled result (every probability and
  prior \code{NA}, \code{cv} \code{FALSE}, \code{iter_max} \code{NA}); the function turns that into an
  interrupt of class \code{c("sorvane_interrupt", "interrupt", "condition")}:
  a handler of \code{"interrupt"} conditions (\code{tryCatch(..., interrupt
  = )}) sees it, and without one R goes back to the top level, which ends a
  script, as Ctrl-C in R code does. The next call runs as usual.
}
\section{Errors}{
  An R error of class \code{"sorvane_argument_error"} when
  \code{initial_prob} or \code{coords} is not a numeric matrix with one row
  per voxel, a neighbourhood matrix is not a square sparse matrix of that
  size, \code{rho} is too short, \code{site_order} is neither negative-first
  nor one entry per voxel, or a scalar is not a single value of its kind.
  The library reports malformed matrices and visiting orders, and refuses a
  \code{rho} that is not finite (\code{rho[2]} only with the regional
  potential) and probabilities that are \code{NA}, \code{NaN} or infinite:
  either would make every result \code{NaN} and yet report convergence.
  Errors found by the library are raised against the call, of class
  \code{"sorvane_native_error"} (which also inherits \code{"sorvane_error"}),
  after the classes of its kind (see \link{Sorvane-package});
  the message starts with the function's name, then says what is wrong in
  terms of the arguments where the library's own text does not (a
  coordinate outside the grid, positions counted from 1), and ends with the
  library's text in full.
}
\seealso{
  \code{\link{calcMultiPotential}} for the regional potential;
  \code{\link{simulPotts}} and \code{\link{simulPottsFast}} to draw label
  fields from the same model.
  The high-level side: \code{\link{potts_regularise}}, \code{\link{segment_tissues}}, \code{\link{neighbourhood_matrix}}, \code{\link{regional_matrix}}.
  \code{\link{Sorvane-package}} maps tasks to functions;
  \code{vignette("native-interface", package = "Sorvane")} shows the
  fourteen native functions at work.
}
\examples{
# a 10 x 10 slice, two classes split down the middle, probabilities blurred
# by noise; 8-neighbourhood (26 neighbours in a volume of one slice)
set.seed(3)
tab <- voxel_table(sorvane_image(array(0, c(10, 10, 1))))
W <- neighbourhood_matrix(tab, connectivity = 26)
truth <- tab$coords[, 1] < 5
p1 <- plogis(ifelse(truth, 1, -1) + rnorm(100, sd = 1.5))
prob <- cbind(p1, 1 - p1)
res <- calcPotts(W, W, prob, rho = 0.5, coords = tab$coords, site_order = -1,
                 max_iterations = 30, cv_criterion = 1e-4, use_regional = FALSE,
                 ring_distances = 1, group_threshold = 0.5, neutral_potential = 0.5,
                 min_group_size = 1, split_groups = TRUE, last_vs_others = FALSE,
                 use_prior = TRUE, excess_form = FALSE)
res$iter_max
# share of voxels on the right side of the split, before and after
c(noisy = mean((prob[, 1] > 0.5) == truth),
  regularised = mean((res$predicted[[1]] > 0.5) == truth))
}
\keyword{spatial}
