\name{regional_matrix}
\alias{regional_matrix}
\title{The regional matrix: rings of neighbours by distance}
\description{
Builds the regional matrix that the Potts computations read
(\code{\link{calcMultiPotential}}, \code{\link{calcPotts}},
\code{\link{simulPotts}}): row \code{u} is stored in column \code{v} with the
value \code{r} when voxel \code{u} lies in ring \code{r} around voxel
\code{v}, that is at a distance in \eqn{(r w, (r + 1) w]} for the ring width
\eqn{w}, for rings \code{0} to \code{rings - 1}.
}
\usage{
regional_matrix(table, rings = 3, ring_width = 1, voxel_size = c(1, 1, 1))
}
\arguments{
  \item{table}{a voxel table (\code{\link{voxel_table}}).}
  \item{rings}{a whole number from 1 to 1000: the number of rings.}
  \item{ring_width}{a positive number: the width of a ring, in the units of
    \code{voxel_size}.}
  \item{voxel_size}{3 positive numbers: the voxel's size along each axis.
    By default distances are in voxels, the units of the table's
    \code{coords}; give \code{table$voxel_size} (and coordinates in mm to
    the Potts functions) for rings in millimetres.}
}
\value{
A symmetric n x n \code{dgCMatrix} with sorted, unique row indices in every
column and no diagonal entry; its stored values are ring numbers. The
matching \code{ring_distances} of the Potts functions are
\code{ring_width * seq_len(rings)}.
}
\section{Ring 0 is stored as zeros}{
  The nearest ring has the number 0, so its entries are stored zeros: they
  are neighbours although their value is 0. \code{Matrix::drop0()} removes
  them, and so do most arithmetic operations on the matrix (adding a matrix,
  multiplying by a number); the Potts functions would then silently miss the
  nearest ring. Use the matrix as it is returned, or build it again; the
  package's high-level Potts functions refuse a regional matrix whose ring 0
  is gone.
}
\section{Errors}{
  An error of class \code{"sorvane_data_error"} when the table holds no
  voxel, or the matrix would be too large; of class
  \code{"sorvane_argument_error"} when \code{table} is not a voxel table or
  a setting is malformed.
}
\seealso{\code{\link{neighbourhood_matrix}}; the native functions that read
  the rings: \code{\link{calcMultiPotential}}, \code{\link{calcPotts}},
  \code{\link{simulPotts}}.}
\examples{
img <- array(1, c(12, 12, 1))               # one slice
tab <- voxel_table(img)
W_regional <- regional_matrix(tab, rings = 3)
table(W_regional@x)                          # entries of rings 0, 1 and 2
length(Matrix::drop0(W_regional)@x)          # ring 0 lost
}
\keyword{manip}
