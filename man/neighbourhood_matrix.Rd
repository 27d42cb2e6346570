\name{neighbourhood_matrix}
\alias{neighbourhood_matrix}
\title{The neighbourhood matrix of the voxels of a table}
\description{
Builds the sparse neighbourhood matrix W of the voxels of a voxel table: row
\code{u} is stored in column \code{v} when voxel \code{u} is one of the 6,
18 or 26 grid neighbours of voxel \code{v}. W is the matrix that
\code{\link{calcGroupsW}}, \code{\link{calcBlockW}}, \code{\link{calcPotts}}
and the other graph functions take.
}
\usage{
neighbourhood_matrix(table, connectivity = 26,
                     weights = c("unit", "inverse_distance"),
                     voxel_size = table$voxel_size)
}
\arguments{
  \item{table}{a voxel table (\code{\link{voxel_table}}); its linear
    positions say where each voxel lies.}
  \item{connectivity}{6 (neighbours through faces), 18 (and edges) or 26
    (and corners).}
  \item{weights}{\code{"unit"}: every stored value is 1;
    \code{"inverse_distance"}: the inverse of the distance between the two
    voxels' centres, in the units of \code{voxel_size}.}
  \item{voxel_size}{3 positive numbers: the voxel's size along each axis,
    used by the inverse-distance weights.}
}
\value{
A symmetric n x n \code{dgCMatrix} (general storage, not the symmetric
class), n the number of voxels of the table, with sorted, unique row indices
in every column and no diagonal entry.
}
\details{
The matrix is built by the library in time proportional to the number of
stored entries, and its slots are written in place: the memory used is the
result's.
}
\section{Errors}{
  An error of class \code{"sorvane_data_error"} when the table holds no
  voxel, or when the matrix would hold more than \eqn{2^{31} - 1} entries;
  of class \code{"sorvane_argument_error"} when \code{table} is not a voxel
  table or a setting is malformed.
}
\seealso{\code{\link{regional_matrix}}, \code{\link{slice_lists}}; the native
  functions that read such matrices: \code{\link{calcGroupsW}},
  \code{\link{calcBlockW}}, \code{\link{calcPotts}}, \code{\link{simulPotts}}.}
\examples{
img <- array(rnorm(10 * 10 * 5), c(10, 10, 5))
tab <- voxel_table(img, img > 0)
W <- neighbourhood_matrix(tab, connectivity = 6)
dim(W)
groups <- calcGroupsW(W@i, W@p)
groups$nb_groups
}
\keyword{manip}
