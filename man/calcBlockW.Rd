\name{calcBlockW}
\alias{calcBlockW}
\title{Blocks of mutually non-neighbouring voxels}
\description{
Partitions the sites (voxels) of a sparse neighbourhood matrix W into blocks
of sites that are not neighbours of each other, by greedy colouring in a
given order: each site goes into the first block that holds none of its
neighbours, or opens a new block. Every site carries a distance, and a site
is only compared with the block members whose distance lies inside a window
that slides upwards as the processing advances, which keeps the cost low on
large graphs. The blocks hold no two neighbours when W is symmetric, the
distances do not decrease along the order and neighbouring sites differ in
distance by at most \code{window_step}. Sites of one block can be updated
together by a sampler.
}
\usage{
calcBlockW(W_i, W_p, site_order = -1L, site_distance, window_step,
           verbose = FALSE)
}
\arguments{
  \item{W_i}{whole numbers: the 0-based row indices of W in compressed
    sparse column form (slot \code{i} of a \code{dgCMatrix}); or W itself, a
    sparse matrix of the Matrix package in any form (general, symmetric,
    triangular, pattern, triplet), with \code{W_p} left out. Give a symmetric
    matrix (\code{dsCMatrix}) itself, not its slots: they hold one triangle
    only, and read as W they describe another graph.}
  \item{W_p}{whole numbers: column pointers of W (slot \code{p}); there are
    \code{length(W_p) - 1} sites.}
  \item{site_order}{whole numbers: a negative first element takes the sites
    in their natural order; otherwise every site once, 0-based, in processing
    order.}
  \item{site_distance}{numeric vector, one distance per site (indexed by
    site, not by position in the order).}
  \item{window_step}{a number: the width of one step of the distance window.}
  \item{verbose}{\code{TRUE} to show a progress bar.}
}
\value{
A list of three elements, in this order:
  \item{ls_groups}{list with one integer vector per block, in creation
    order: the block's sites (0-based) in placement order.}
  \item{size_groups}{integer vector: the number of sites of each block.}
  \item{n_groups}{integer: the number of blocks.}
  When the user interrupts, each element is \code{NA_real_}.
}
\section{Errors}{
  An R error of class \code{"sorvane_argument_error"} when the structure
  vectors are not whole numbers, \code{site_order} is neither negative-first
  nor one entry per site, \code{site_distance} does not hold one number per
  site, or a scalar is not a single value of its kind. Malformed structures
  and site orders are reported by the library with the argument's name.
  Errors found by the library are raised against the call, of class
  \code{"sorvane_native_error"} (which also inherits \code{"sorvane_error"}),
  after the classes of its kind (see \link{Sorvane-package});
  the message starts with the function's name, then says what is wrong in
  terms of the arguments where the library's own text does not (a
  coordinate outside the grid, positions counted from 1), and ends with the
  library's text in full.
}
\seealso{
  \code{\link{calcGroupsW}} for connected groups of the same graph;
  \code{\link{simulPotts}} and \code{\link{simulPottsFast}}, samplers whose
  sweeps visit the sites of such graphs.
  The high-level side: \code{\link{neighbourhood_matrix}}.
  \code{\link{Sorvane-package}} maps tasks to functions;
  \code{vignette("native-interface", package = "Sorvane")} shows the
  fourteen native functions at work.
}
\examples{
# a 4 x 4 slice with its 4-neighbourhood: two blocks, like a chessboard
tab <- voxel_table(sorvane_image(array(0, c(4, 4, 1))))
W <- neighbourhood_matrix(tab, connectivity = 6)
res <- calcBlockW(W@i, W@p, site_distance = tab$coords[, 2], window_step = 1)
res$n_groups
res$ls_groups
}
\keyword{cluster}
