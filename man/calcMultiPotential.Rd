\name{calcMultiPotential}
\alias{calcMultiPotential}
\title{Regional potential of one class}
\description{
The regional potential that the Potts computations add to the local one: the
voxels whose membership in the class reaches \code{group_threshold} are split
into connected groups (or kept as one group); groups smaller than
\code{min_group_size} are discarded; each retained group gets a radius (the
membership-weighted mean distance of its voxels to their weighted centre);
every voxel that sees a group through the regional neighbourhood, in a ring
whose distance does not exceed that radius, receives for that group the
average over rings of the mean membership of its regional neighbours in each
ring; and the regional potential of a voxel is the largest such value over
the groups.
}
\usage{
calcMultiPotential(W_local, W_regional, membership, group_threshold, coords,
                   ring_distances, min_group_size, split_groups,
                   neutral_potential)
}
\arguments{
  \item{W_local}{square sparse matrix (\code{dgCMatrix}), one row and column per voxel: the
    graph in which groups are connected (its values are not used). Any sparse form of the Matrix package is accepted (symmetric, triangular,
    pattern, triplet): it is expanded to the general \code{dgCMatrix} first,
    a symmetric matrix to both triangles and a pattern matrix to weights 1.}
  \item{W_regional}{square sparse matrix (\code{dgCMatrix}): the regional neighbourhood; a
    stored entry (row u, column v, value r) says that u is a regional
    neighbour of v in ring r. Ring numbers are whole numbers from 0 to
    \code{length(ring_distances) - 1}; ring 0 is a stored zero, so build the
    matrix with explicit zeros kept.}
  \item{membership}{numeric vector, one value per voxel: the class's
    probability (or 0/1 label) at each voxel; a matrix of several columns
    (one per class) is refused.}
  \item{group_threshold}{a number: voxels at or above it are eligible for a
    group (only those strictly above it count for the group's radius).}
  \item{coords}{numeric matrix, one row per voxel: the voxels' positions.}
  \item{ring_distances}{numeric vector: the reference distance of each ring,
    non-decreasing.}
  \item{min_group_size}{a whole number: groups with fewer voxels are
    discarded, and their voxels get \code{neutral_potential}.}
  \item{split_groups}{\code{TRUE}: one group per connected component of the
    eligible voxels in \code{W_local}; \code{FALSE}: all eligible voxels form
    one group.}
  \item{neutral_potential}{a number: the potential given where no ring
    average is formed (a group with a single viewer, or seen in no ring).}
}
\value{
A list of two elements, in this order:
  \item{V}{double vector, one element per voxel: the regional potential.}
  \item{Radius}{double vector, one radius per retained group (exactly one
    when \code{split_groups} is \code{FALSE}).}
  When the user interrupts, the library returns \code{V} filled with
  \code{NA} and an empty \code{Radius}, which the function turns into an
  interrupt (see Interrupts).
}
\section{Interrupts}{
  Ctrl-C is polled inside the group search (after the search when it runs on
  several threads). The library then ends the computation with the result
  described under Value; the function turns that into an interrupt of class
  \code{c("sorvane_interrupt", "interrupt", "condition")}: a handler of
  \code{"interrupt"} conditions (\code{tryCatch(..., interrupt = )}) sees
  it, and without one R goes back to the top level, which ends a script, as
  Ctrl-C in R code does. The next call runs as usual.
}
\section{Errors}{
  An R error of class \code{"sorvane_argument_error"} when a neighbourhood
  matrix is not a square sparse matrix (\code{dgCMatrix}) with one row per voxel,
  \code{coords} does not have one row per voxel, or a scalar is not a single
  value of its kind. Malformed matrices and ring numbers are reported by the
  library.
  Errors found by the library are raised against the call, of class
  \code{"sorvane_native_error"} (which also inherits \code{"sorvane_error"}),
  after the classes of its kind (see \link{Sorvane-package});
  the message starts with the function's name, then says what is wrong in
  terms of the arguments where the library's own text does not (a
  coordinate outside the grid, positions counted from 1), and ends with the
  library's text in full.
}
\seealso{
  \code{\link{calcPotts}} and \code{\link{simulPotts}}, which add this
  potential to the local one; \code{\link{calcGroupsW}} for the group search
  and \code{\link{calcRadius}} for the radius.
  The high-level side: \code{\link{regional_matrix}}.
  \code{\link{Sorvane-package}} maps tasks to functions;
  \code{vignette("native-interface", package = "Sorvane")} shows the
  fourteen native functions at work.
}
\examples{
# a 6 x 6 slice; the class occupies a 3 x 3 square in one corner
tab <- voxel_table(sorvane_image(array(0, c(6, 6, 1))))
W_local <- neighbourhood_matrix(tab, connectivity = 6)   # 4 neighbours in the slice
W_regional <- regional_matrix(tab, rings = 2)            # rings (0, 1] and (1, 2]
membership <- as.numeric(tab$coords[, 1] < 3 & tab$coords[, 2] < 3)
res <- calcMultiPotential(W_local, W_regional, membership, group_threshold = 0.5,
                          coords = tab$coords, ring_distances = c(1, 2),
                          min_group_size = 2, split_groups = TRUE,
                          neutral_potential = 0.5)
res$Radius
matrix(round(res$V, 2), 6)
}
\keyword{spatial}
