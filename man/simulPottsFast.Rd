\name{simulPottsFast}
\alias{simulPottsFast}
\title{Fast simulation of a Potts label field}
\description{
The lean variant of \code{\link{simulPotts}}: sequential Gibbs sampling of a
label field with the local potential only, from a neighbourhood matrix given
as its three vectors. It has no regional potential, no convergence test and no
progress bar, and returns the final labels alone.
}
\usage{
simulPottsFast(W_i, W_p, W_x, site_order, initial_labels, rho_local,
               n_voxels = nrow(initial_labels),
               n_classes = ncol(initial_labels), n_iterations)
}
\arguments{
  \item{W_i}{whole numbers: the 0-based row indices of W in compressed
    sparse column form (slot \code{i} of a \code{dgCMatrix}); or W itself, a
    sparse matrix of the Matrix package in any form (general, symmetric,
    triangular, pattern, triplet), with \code{W_p} and \code{W_x} left out. Give a symmetric
    matrix (\code{dsCMatrix}) itself, not its slots: they hold one triangle
    only, and read as W they describe another graph.}
  \item{W_p}{whole numbers: column pointers of W (slot \code{p}),
    \code{n_voxels + 1} of them.}
  \item{W_x}{numeric vector: the stored values of W (slot \code{x}), the
    weight of each neighbour.}
  \item{site_order}{whole numbers: a negative first element draws a random
    visiting order at every sweep; otherwise the 0-based voxels in sweep
    order.}
  \item{initial_labels}{numeric matrix, one row per voxel and one column per
    class: starting labels as 0/1 indicator rows.}
  \item{rho_local}{a number: the weight of the local potential.}
  \item{n_voxels, n_classes}{whole numbers: the rows and columns of
    \code{initial_labels} (the defaults).}
  \item{n_iterations}{a whole number: the number of sweeps.}
}
\value{
A double matrix with the size of \code{initial_labels}: the final labels, one
0/1 indicator row per voxel.
}
\section{Interrupts}{
  Ctrl-C is polled once per sweep. The
  library then ends the run with the labels' matrix filled with \code{NA}; the function turns that into an
  interrupt of class \code{c("sorvane_interrupt", "interrupt", "condition")}:
  a handler of \code{"interrupt"} conditions (\code{tryCatch(..., interrupt
  = )}) sees it, and without one R goes back to the top level, which ends a
  script, as Ctrl-C in R code does. The next call runs as usual.
}
\section{Errors}{
  An R error of class \code{"sorvane_argument_error"} when
  \code{initial_labels} is not a numeric matrix, \code{n_voxels} or
  \code{n_classes} differ from its size, \code{W_p} does not have
  \code{n_voxels + 1} elements, \code{W_x} does not have one value per row
  index, \code{site_order} is neither negative-first nor one entry per voxel,
  or a scalar is not a single value of its kind. The library reports
  malformed structures and visiting orders.
  Errors found by the library are raised against the call, of class
  \code{"sorvane_native_error"} (which also inherits \code{"sorvane_error"}),
  after the classes of its kind (see \link{Sorvane-package});
  the message starts with the function's name, then says what is wrong in
  terms of the arguments where the library's own text does not (a
  coordinate outside the grid, positions counted from 1), and ends with the
  library's text in full.
}
\seealso{
  \code{\link{simulPotts}} for the full sampler (regional potential,
  convergence test, progress bar); \code{\link{calcPotts}} for
  regularisation.
  The high-level side: \code{\link{simulate_potts}}, \code{\link{neighbourhood_matrix}}.
  \code{\link{Sorvane-package}} maps tasks to functions;
  \code{vignette("native-interface", package = "Sorvane")} shows the
  fourteen native functions at work.
}
\examples{
set.seed(8)
tab <- voxel_table(sorvane_image(array(0, c(20, 20, 1))))
W <- neighbourhood_matrix(tab, connectivity = 6)
start <- diag(2)[sample(2, 400, replace = TRUE), ]
labels <- simulPottsFast(W@i, W@p, W@x, site_order = -1, initial_labels = start,
                         rho_local = 1, n_iterations = 25)
image(matrix(labels[, 1], 20), col = c("navy", "gold"))
}
\keyword{datagen}
