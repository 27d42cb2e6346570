\name{slice_lists}
\alias{slice_lists}
\title{The voxels of a table slice by slice}
\description{
Splits the voxels of a voxel table by slice along one axis, in the form the
hemisphere functions take (\code{slice_voxels} of \code{\link{calcHemi}}).
}
\usage{
slice_lists(table, axis = 3)
}
\arguments{
  \item{table}{a voxel table (\code{\link{voxel_table}}).}
  \item{axis}{1, 2 or 3: the axis across which the slices are cut.}
}
\value{
A list with one integer vector per slice of the grid along \code{axis} (its
\code{dim[axis]} slices, empty ones included): element \code{s + 1} holds the
0-based table rows of the voxels whose coordinate along \code{axis} is
\code{s}, in table order.
}
\section{Errors}{
  An error of class \code{"sorvane_data_error"} when the table holds no
  voxel; of class \code{"sorvane_argument_error"} for a malformed table or
  axis.
}
\seealso{\code{\link{voxel_table}}, \code{\link{calcHemi}}, \code{\link{calcContro}}, \code{\link{find_midline}}.}
\examples{
img <- array(rnorm(6 * 6 * 3), c(6, 6, 3))
tab <- voxel_table(img, img > 0)
slices <- slice_lists(tab)
lengths(slices)
res <- calcHemi(tab$coords[, 1], tab$coords[, 2], slices,
                voxel_values = tab$values, center_x = 2.5, center_y = 2.5,
                angle = 0, penalty_na = 0, scale = 1, power = 2,
                similarity = TRUE)
res$numberAssociated
}
\keyword{manip}
