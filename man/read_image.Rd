\name{read_image}
\alias{read_image}
\alias{write_image}
\title{Read a NIfTI image, write a result that overlays it}
\description{
\code{read_image} reads a NIfTI file (\code{.nii} or \code{.nii.gz}) into a
\code{\link{sorvane_image}}: the voxel values as a 3-D array, with what an
analysis needs from the header (voxel size in mm, the voxel-to-world
transform, the data type). NIfTI's NaN and infinite voxels become
\code{NA}, R's missing value, which the library's functions test (how many
were infinite is kept in the attribute \code{infinite} and printed). A header
whose \code{dim} counts no dimension or gives an extent of 0 or below is
refused. \code{write_image} writes an image
(typically a result put back with \code{\link{as_image}}) with the header of a
reference image, so that it lies over the input in any viewer.
}
\usage{
read_image(path, volume = NULL)
write_image(x, path, reference = NULL)
}
\arguments{
  \item{path}{a single file name. For \code{write_image} it must end in
    \code{.nii} or \code{.nii.gz} (compressed) and its folder must exist.}
  \item{volume}{for a 4-D file (a series of volumes), the number (from 1) of
    the volume to read; it must be given for such files.}
  \item{x}{the image to write: a \code{sorvane_image}, a 3-D array, or
    anything else \code{\link{sorvane_image}} accepts; a segmentation of
    \code{\link{segment_tissues}} writes its label image, marked with
    NIfTI's label intent and the classes' names by number in the header's
    description (in place of the reference's).}
  \item{reference}{the image whose header (voxel size, orientation, units,
    description) the file takes: a file name or an image. By default
    \code{x}'s own, which an image read from a file, or put back from a voxel
    table of one, carries. It must have \code{x}'s grid.}
}
\details{
Files are read and written with the package RNifti, which must be installed
(\code{install.packages("RNifti")}); the intensity scaling of the header is
applied on reading. Only images of single numbers can be read: RGB and RGBA
colour images, complex images and 128-bit floating-point images are refused.

\code{write_image} stores logical and integer images as labels, in the
smallest integer type that holds them (\code{uint8}, \code{int16} or
\code{int32}; a missing label is written as 0, since integer files have no
missing value), and double images as maps in \code{float32}, with
\code{NA} written as NaN. An image without a NIfTI header of its own (made
from an array) is written with its \code{voxel_size} and \code{xform}.
The file is written beside \code{path} under a temporary name, read back and
only then renamed to \code{path}: a failed write (a full disk) raises an
error of class \code{"sorvane_io_error"} naming the path and leaves an
earlier file at \code{path} as it was.
}
\value{
\code{read_image}: a \code{\link{sorvane_image}} whose \code{source} is the
file's full path and whose \code{datatype} is the file's (such as
\code{"int16"}). \code{write_image}: \code{path}, invisibly.
}
\section{Errors}{
  Errors of class \code{"sorvane_argument_error"} name the argument: a path
  that is not a single file name or names no file, a file that is not a
  NIfTI image, a 4-D file without \code{volume} (the message gives the
  number of volumes) or a \code{volume} out of range, voxels of a
  non-scalar type (the message names it, such as \code{rgb24 (colour)}), a
  reference whose grid differs from \code{x}'s, and RNifti not installed.
}
\seealso{\code{\link{voxel_table}}, \code{\link{brain_mask}},
  \code{\link{sorvane_image}}; \code{vignette("Sorvane")} goes from a NIfTI
  file to a lesion map.}
\examples{
if (requireNamespace("RNifti", quietly = TRUE)) {
  path <- system.file("extdata", "example.nii.gz", package = "RNifti")
  img <- read_image(path)
  img
  # a map of the brain's voxels, written over the input's header
  tab <- voxel_table(img, brain_mask(img))
  out <- file.path(tempdir(), "z-score.nii.gz")
  write_image(as_image(as.vector(scale(tab$values)), tab), out)
  read_image(out)
}
}
\keyword{file}
