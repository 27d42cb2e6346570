\name{calcGroupsW}
\alias{calcGroupsW}
\title{Connected groups of voxels from a neighbourhood matrix}
\description{
Splits voxels into spatially connected groups by breadth-first search in the
sparse neighbourhood matrix W: voxel \code{v} reaches voxel \code{u} when
\code{u} is stored in column \code{v} of W. Seeds are taken in index order, so
group numbers increase with the smallest voxel index of each group. The
search can be restricted to a subset of the voxels (voxels outside it are
never reached) and to a largest number of groups.
}
\usage{
calcGroupsW(W_i, W_p, subset = -1L, max_groups = .Machine$integer.max,
            verbose = FALSE)
}
\arguments{
  \item{W_i}{whole numbers: the 0-based row indices of W in compressed
    sparse column form (slot \code{i} of a \code{dgCMatrix}); or W itself, a
    sparse matrix of the Matrix package in any form (general, symmetric,
    triangular, pattern, triplet), with \code{W_p} left out. Give a symmetric
    matrix (\code{dsCMatrix}) itself, not its slots: they hold one triangle
    only, and read as W they describe another graph.}
  \item{W_p}{whole numbers: the column pointers of W (slot \code{p}); the
    number of voxels is \code{length(W_p) - 1}.}
  \item{subset}{whole numbers: a negative first element groups every voxel
    of W; otherwise the 0-based indices of the voxels to group, ascending,
    without repeats.}
  \item{max_groups}{a whole number: the largest number of groups to extract
    (0 or less extracts none); by default there is no limit.}
  \item{verbose}{\code{TRUE} to show a progress bar on R's console.}
}
\value{
A list of five elements, in this order:
  \item{group}{integer vector, one element per voxel of W: the group number
    (from 1) of each voxel, \code{-1} for voxels outside the subset or not
    reached.}
  \item{group_subset}{integer vector, one element per subset voxel (in
    ascending order): its group number; \code{NA_real_} when every voxel is
    grouped.}
  \item{group_size}{integer vector: the number of voxels of each group.}
  \item{nb_groups}{integer: the number of groups found.}
  \item{cv}{logical: \code{TRUE} when every voxel to group was assigned,
    \code{FALSE} when \code{max_groups} stopped the search.}
  With no voxel to group, \code{group}, \code{group_subset} and
  \code{group_size} are \code{NA_real_}, \code{nb_groups} is 0 and \code{cv}
  \code{TRUE}; with exactly one, \code{group}, \code{group_size} and
  \code{nb_groups} are the integer 1. When the user interrupts, the first four
  elements are \code{NA_real_} and \code{cv} is \code{FALSE}.
}
\section{Errors}{
  An R error of class \code{"sorvane_argument_error"} when \code{W_i},
  \code{W_p} or \code{subset} is not a vector of whole numbers (or holds
  \code{NA}), when \code{W_p} or \code{subset} is empty, or when
  \code{max_groups} or \code{verbose} is not a single value of its kind.
  From the library: column pointers that do not start at 0, decrease or do
  not end at \code{length(W_i)}, row indices outside the voxels, and subsets
  that are out of range, not ascending or repeated give errors naming the
  argument and the position.
  Errors found by the library are raised against the call, of class
  \code{"sorvane_native_error"} (which also inherits \code{"sorvane_error"}),
  after the classes of its kind (see \link{Sorvane-package});
  the message starts with the function's name, then says what is wrong in
  terms of the arguments where the library's own text does not (a
  coordinate outside the grid, positions counted from 1), and ends with the
  library's text in full.
}
\seealso{
  \code{\link{calcGroupsCoords}} for the same groups from grid positions,
  without a matrix; \code{\link{calcRadius}} for the centre and radius of a
  group; \code{\link{calcBlockW}} for blocks of non-neighbours in the same
  graph; \code{\link{calcMultiPotential}}, which groups each class with this
  search.
  The high-level side: \code{\link{neighbourhood_matrix}}.
  \code{\link{Sorvane-package}} maps tasks to functions;
  \code{vignette("native-interface", package = "Sorvane")} shows the
  fourteen native functions at work.
}
\examples{
# two components of a chain of six voxels: 0-1-2 and 4-5; voxel 3 alone
from <- c(0, 1, 4)
to <- c(1, 2, 5)
W <- Matrix::sparseMatrix(i = c(to, from) + 1, j = c(from, to) + 1, x = 1,
                          dims = c(6, 6))
res <- calcGroupsW(W@i, W@p)
res$group        # 1 1 1 2 3 3
res$group_size   # 3 1 2
# voxels 0, 2 and 5 only: 0 and 2 are no longer connected
calcGroupsW(W@i, W@p, subset = c(0, 2, 5))$group_subset
}
\keyword{cluster}
