\name{calcGroupsCoords}
\alias{calcGroupsCoords}
\title{Connected groups of voxels from grid coordinates}
\description{
Splits the voxels of an image into spatially connected groups without a
neighbourhood matrix: the voxels are given by their integer grid positions,
and a voxel's neighbours are the voxels found at its position plus each of a
list of displacement vectors. The search is the breadth-first search of
\code{\link{calcGroupsW}} (seeds in row order, groups numbered from 1); the
result adds the table from grid positions to voxels.
}
\usage{
calcGroupsCoords(coords, linear_index, min_index, max_index, offsets, dims,
                 max_groups = .Machine$integer.max, verbose = FALSE)
}
\arguments{
  \item{coords}{numeric matrix, one row per voxel and at least one column
    per axis of \code{offsets}: the 0-based grid position of each voxel
    (whole numbers).}
  \item{linear_index}{whole numbers, one per voxel: the 0-based linear index
    of each voxel's position, the first axis varying fastest
    (\code{sum(coords[v, ] * cumprod(c(1, dims))[seq_along(dims)])}). The
    library checks it against \code{coords}: every coordinate must lie on the
    grid (from 0 to \code{dims - 1}) and at the position the linear index
    names, or within one step of it for a coordinate that is not a whole
    number.}
  \item{min_index}{a whole number: when positive it is subtracted from every
    linear index and from \code{max_index}, which shrinks the grid tables to
    the span actually used (pass \code{min(linear_index)}); 0 leaves the
    indices alone.}
  \item{max_index}{a whole number: the largest linear index of a voxel (before
    the shift); sizes the grid tables.}
  \item{offsets}{numeric matrix, one row per displacement and one column per
    axis (whole numbers). Displacements are followed as listed: give both a
    displacement and its opposite for a symmetric neighbourhood.}
  \item{dims}{whole numbers, at least one per axis: the grid's size along
    each axis.}
  \item{max_groups}{a whole number: the largest number of groups to extract;
    by default there is no limit.}
  \item{verbose}{\code{TRUE} to show a progress bar that advances with the
    number of voxels assigned.}
}
\value{
A list of six elements, in this order:
  \item{group}{integer vector, one element per voxel (row of \code{coords}):
    its group number from 1, or \code{-1} when no group reached it.}
  \item{group_subset}{\code{NA_real_}.}
  \item{group_size}{integer vector: the number of voxels of each group.}
  \item{nb_groups}{integer: the number of groups.}
  \item{cv}{logical: \code{TRUE} when every voxel was assigned.}
  \item{availableObs}{integer vector with one element per linear index from
    \code{min_index} (when positive, else 0) to \code{max_index}: the 0-based
    row of the voxel at that position, \code{-1} where there is none.}
  With no voxel, one voxel, or after a user interrupt the list has the five
  elements of the special forms of \code{\link{calcGroupsW}}.
}
\section{Errors}{
  An R error of class \code{"sorvane_argument_error"} when a matrix is not
  numeric, \code{coords} has fewer columns than \code{offsets},
  \code{linear_index} does not have one whole number per voxel, \code{dims}
  has fewer elements than there are axes, or a scalar is not a single value
  of its kind. Linear indices outside the grid tables, repeated, or at
  another position than the coordinates, and coordinates off the grid, are
  reported by the library.
  Errors found by the library are raised against the call, of class
  \code{"sorvane_native_error"} (which also inherits \code{"sorvane_error"}),
  after the classes of its kind (see \link{Sorvane-package});
  the message starts with the function's name, then says what is wrong in
  terms of the arguments where the library's own text does not (a
  coordinate outside the grid, positions counted from 1), and ends with the
  library's text in full.
}
\seealso{
  \code{\link{calcGroupsW}} for the same search in a neighbourhood matrix;
  \code{\link{calcRadius}} for the centre and radius of a group;
  \code{\link{voxel_coordinates}} for the coordinates of a mask's voxels
  (\code{voxel_coordinates(mask, origin = 0)} with \code{which(mask) - 1L}
  as \code{linear_index}); \code{\link{label_components}} for the
  components of a whole mask.
  The high-level side: \code{\link{find_lesions}}.
  \code{\link{Sorvane-package}} maps tasks to functions;
  \code{vignette("native-interface", package = "Sorvane")} shows the
  fourteen native functions at work.
}
\examples{
# a 4 x 3 grid with two blobs, 4-neighbourhood
img <- matrix(c(1, 1, 0, 0,
                1, 0, 0, 1,
                0, 0, 1, 1), 4)
xy <- which(img == 1, arr.ind = TRUE) - 1
lin <- xy[, 1] + 4 * xy[, 2]
faces <- rbind(c(1, 0), c(-1, 0), c(0, 1), c(0, -1))
res <- calcGroupsCoords(xy, lin, min_index = min(lin), max_index = max(lin),
                        offsets = faces, dims = c(4, 3))
res$group
res$group_size
}
\keyword{cluster}
