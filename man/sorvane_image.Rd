\name{sorvane_image}
\alias{sorvane_image}
\alias{print.sorvane_image}
\title{An image: a 3-D array with its geometry}
\description{
Makes a \code{"sorvane_image"} from a 3-D array (a matrix is taken as one
slice), another image, a NIfTI file name (see \code{\link{read_image}}), an
RNifti \code{"niftiImage"} or an oro.nifti \code{"nifti"} object. Every
function of the package that takes an image accepts any of these.
}
\usage{
sorvane_image(x, voxel_size = NULL, xform = NULL)
\method{print}{sorvane_image}(x, ...)
}
\arguments{
  \item{x}{the image, in one of the forms above.}
  \item{voxel_size}{1 or 3 positive numbers: the voxel's size in mm along
    the first, second and third axes. By default the header's, or 1 for an
    array. A new size also scales the voxel-to-world transform (see
    \code{\link{voxel_size}}), unless \code{xform} is given too.}
  \item{xform}{a 4 x 4 matrix taking 0-based voxel coordinates
    \code{(i, j, k, 1)} to world coordinates in mm. By default the header's;
    for an array, the diagonal of the voxel size.}
  \item{...}{ignored.}
}
\value{
The voxel values as a 3-D array (double, integer or logical; NaN and
infinite values turned into \code{NA}, the count of infinite ones in the
attribute \code{infinite}) of class \code{"sorvane_image"} with the attributes
\code{voxel_size}, \code{xform}, \code{datatype} (the type the values were
read as, such as \code{"int16"}; for an array, the type of its storage) and
\code{source} (the file, or \code{NA}). An image from a NIfTI file or object
also keeps its header (attribute \code{nifti_header}), which
\code{\link{write_image}} writes back. Arithmetic on the image keeps the
attributes.
}
\section{Errors}{
  An error of class \code{"sorvane_argument_error"} when \code{x} is none of
  the accepted forms (for instance a vector, or an array of 4 dimensions
  with more than one volume), or when \code{voxel_size} or \code{xform} is
  malformed.
}
\seealso{\code{\link{read_image}}, \code{\link{voxel_table}}, \code{\link{brain_mask}}.}
\examples{
img <- sorvane_image(array(rnorm(8 * 8 * 4), c(8, 8, 4)), voxel_size = c(1, 1, 2.5))
img
voxel_to_world(img)
}
\keyword{classes}
