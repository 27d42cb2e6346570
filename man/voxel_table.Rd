\name{voxel_table}
\alias{voxel_table}
\alias{as_image}
\alias{print.sorvane_voxels}
\title{The voxels of a mask as a table, and per-voxel results as an image}
\description{
\code{voxel_table} lists the voxels of a mask in the layout the library's
functions take: their 0-based grid coordinates, linear positions and values,
with the grid's dimensions and voxel size. \code{as_image} puts per-voxel
results (one value per row of the table) back into an image of the table's
geometry, ready for \code{\link{write_image}}.
}
\usage{
voxel_table(image, mask = NULL)
as_image(values, table, outside = NA)
\method{print}{sorvane_voxels}(x, ...)
}
\arguments{
  \item{image}{the image (anything \code{\link{sorvane_image}} accepts).}
  \item{mask}{the voxels to list: a logical or 0/1 array or image of the
    image's grid, or a NIfTI file of one (\code{NA} selects nothing). By
    default every voxel whose value is not missing.}
  \item{values}{a numeric or logical vector, one value per voxel of
    \code{table}, in its order.}
  \item{table}{a voxel table.}
  \item{outside}{the value of the voxels outside the table: \code{NA} or a
    number (such as 0 for labels).}
  \item{x}{a voxel table.}
  \item{...}{ignored.}
}
\value{
\code{voxel_table}: a list of class \code{"sorvane_voxels"}, rows ordered by
linear position:
  \item{coords}{integer matrix, n x 3: the 0-based coordinates i, j, k.}
  \item{index}{integer vector: the 0-based linear positions
    \code{i + j * d1 + k * d1 * d2}.}
  \item{values}{double vector: the voxels' values, \code{NA} where missing.}
  \item{dim}{integer vector: the grid's dimensions d1, d2, d3.}
  \item{voxel_size}{double vector: the voxel size in mm.}
  \item{xform}{the 4 x 4 voxel-to-world transform.}
  \item{reference}{the image's attributes, for \code{as_image}.}
\code{as_image}: a \code{\link{sorvane_image}} of the table's geometry and
header, of the type of \code{values} (an integer or logical result stays so
when \code{outside} fits that type).
}
\section{Errors}{
  Errors of class \code{"sorvane_argument_error"}: an image or mask of
  another form, a mask on another grid (or placed elsewhere in space), a
  mask with values other than 0 and 1, \code{values} of the wrong length.
}
\seealso{\code{\link{sorvane_image}}, \code{\link{neighbourhood_matrix}}, \code{\link{regional_matrix}}, \code{\link{slice_lists}}, \code{\link{write_image}}.}
\examples{
img <- sorvane_image(array(1:60, c(3, 4, 5)), voxel_size = 2)
tab <- voxel_table(img, img > 40)
tab
head(tab$coords)
tab$index[1:3]                        # 40 41 42: 0-based positions
doubled <- as_image(2 * tab$values, tab, outside = 0)
doubled[3, 2, 4]                      # 2 * 42
}
\keyword{manip}
