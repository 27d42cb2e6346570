\name{simulPotts}
\alias{simulPotts}
\title{Simulation of a Potts label field}
\description{
Draws a spatial label field from a Potts model by sequential Gibbs sampling.
Every voxel carries one of G class labels, stored as a row of 0/1
indicators. In every iteration each voxel in turn receives a new label drawn
from its conditional class probabilities, which grow with the weighted
number of neighbours that carry the class (\code{W_local}) and, optionally,
with the class's regional potential (\code{\link{calcMultiPotential}}). An
optional convergence test stops early once the conditional probabilities no
longer change. Draws come from R's generator: \code{set.seed} makes runs
reproducible.
}
\usage{
simulPotts(W_local, W_regional, initial_labels, coords, site_order, rho,
           ring_distances, max_iterations, cv_criterion, use_regional,
           show_progress = FALSE)
}
\arguments{
  \item{W_local}{square sparse matrix (\code{dgCMatrix}), one row and column per voxel:
    neighbour weights. Any sparse form of the Matrix package is accepted (symmetric, triangular,
    pattern, triplet): it is expanded to the general \code{dgCMatrix} first,
    a symmetric matrix to both triangles and a pattern matrix to weights 1.}
  \item{W_regional}{square sparse matrix (\code{dgCMatrix}) of ring numbers; used only when
    \code{use_regional} is \code{TRUE}.}
  \item{initial_labels}{numeric matrix, one row per voxel and one column per
    class: the starting labels as 0/1 indicator rows.}
  \item{coords}{numeric matrix, one row per voxel: positions, for the
    regional potential.}
  \item{site_order}{whole numbers: a negative first element draws a random
    visiting order at every iteration; otherwise the 0-based voxels in sweep
    order.}
  \item{rho}{two numbers: the weights of the local and of the regional
    potential.}
  \item{ring_distances}{numeric vector: the reference distance of each ring
    of \code{W_regional}.}
  \item{max_iterations}{a whole number: the number of iterations (fewer when
    the convergence test stops early).}
  \item{cv_criterion}{a number: a value above 0 switches the convergence test
    on with that tolerance.}
  \item{use_regional}{\code{TRUE} to include the regional potential.}
  \item{show_progress}{\code{TRUE} to show a progress bar on R's console.}
}
\value{
A list of four elements, in this order:
  \item{simulation}{double matrix, voxels x classes: the final labels.}
  \item{V}{double matrix, voxels x classes: the regional potential as last
    computed (all 0 when \code{use_regional} is \code{FALSE}).}
  \item{cv_criterion}{double: the argument, unchanged.}
  \item{cv}{logical: \code{TRUE} when the convergence test stopped the run,
    \code{FALSE} when it never did, \code{NA} when the test is off.}
  When the user interrupts, the library returns a list of three elements,
  \code{simulation} and \code{V} filled with \code{NA} and \code{cv}
  \code{FALSE}, which the function turns into an interrupt (see Interrupts).
}
\section{Interrupts}{
  Ctrl-C is polled once per sweep (and inside the group search of the regional
  potential). The
  library then ends the run with the three-element list described under Value; the function turns that into an
  interrupt of class \code{c("sorvane_interrupt", "interrupt", "condition")}:
  a handler of \code{"interrupt"} conditions (\code{tryCatch(..., interrupt
  = )}) sees it, and without one R goes back to the top level, which ends a
  script, as Ctrl-C in R code does. The next call runs as usual.
}
\section{Errors}{
  An R error of class \code{"sorvane_argument_error"} when a matrix does not
  have one row per voxel, a neighbourhood matrix is not a square sparse matrix of the Matrix package of that size, \code{rho} does not hold two numbers,
  \code{site_order} is neither negative-first nor one entry per voxel, or a
  scalar is not a single value of its kind. The library reports malformed
  matrices and visiting orders, and a \code{rho[2]} that is not a finite
  number when \code{use_regional} is \code{FALSE} (it would make every
  potential NaN).
  Errors found by the library are raised against the call, of class
  \code{"sorvane_native_error"} (which also inherits \code{"sorvane_error"}),
  after the classes of its kind (see \link{Sorvane-package});
  the message starts with the function's name, then says what is wrong in
  terms of the arguments where the library's own text does not (a
  coordinate outside the grid, positions counted from 1), and ends with the
  library's text in full.
}
\seealso{
  \code{\link{simulPottsFast}}, the lean variant with the local potential
  only; \code{\link{calcPotts}} for regularisation with the same potentials;
  \code{\link{calcMultiPotential}} for the regional potential;
  \code{\link{calcBlockW}} for blocks of non-neighbours.
  The high-level side: \code{\link{simulate_potts}}, \code{\link{neighbourhood_matrix}}, \code{\link{regional_matrix}}.
  \code{\link{Sorvane-package}} maps tasks to functions;
  \code{vignette("native-interface", package = "Sorvane")} shows the
  fourteen native functions at work.
}
\examples{
set.seed(5)
tab <- voxel_table(sorvane_image(array(0, c(12, 12, 1))))
W <- neighbourhood_matrix(tab, connectivity = 6)
start <- diag(3)[sample(3, 144, replace = TRUE), ]
res <- simulPotts(W, W, start, tab$coords, site_order = -1, rho = c(1.2, 0),
                  ring_distances = 1, max_iterations = 20, cv_criterion = 0,
                  use_regional = FALSE)
image(matrix(max.col(res$simulation), 12), col = hcl.colors(3))
}
\keyword{datagen}
