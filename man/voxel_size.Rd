\name{voxel_size}
\alias{voxel_size}
\alias{voxel_size<-}
\alias{voxel_to_world}
\title{An image's voxel size and its voxel-to-world transform}
\description{
Read an image's voxel size (mm along its three axes) and its voxel-to-world
transform, or give it a new voxel size. The two always agree: a new voxel
size scales each column of the transform by the ratio of the new size to
the old one, so that the axes keep their directions and voxel
\code{(0, 0, 0)} stays where it was in the world; \code{write_image} then
writes both into the header.
}
\usage{
voxel_size(x)
voxel_size(x) <- value
voxel_to_world(x)
}
\arguments{
  \item{x}{an image, in any form \code{\link{sorvane_image}} accepts.}
  \item{value}{1 or 3 positive numbers: the new voxel size in mm.}
}
\value{
\code{voxel_size}: 3 numbers (mm). \code{voxel_to_world}: the 4 x 4 matrix
taking 0-based voxel coordinates \code{(i, j, k, 1)} to world coordinates
in mm. The replacement form returns the image (a \code{"sorvane_image"})
with both changed.
}
\section{Errors}{
  An error of class \code{"sorvane_argument_error"} when \code{x} is not an
  image or \code{value} is not 1 or 3 finite positive numbers.
}
\seealso{\code{\link{sorvane_image}}, whose \code{voxel_size} argument does
the same.}
\examples{
img <- sorvane_image(array(0, c(10, 10, 5)), voxel_size = c(1, 1, 3))
voxel_size(img)
voxel_size(img) <- 2
voxel_to_world(img)
}
\keyword{manip}
