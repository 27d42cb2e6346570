\name{filter_image}
\alias{filter_image}
\title{Smooth an image inside its mask}
\description{
Filters every voxel of the mask with a window of \code{size} voxels along
each axis: a Gaussian weighted mean, a bilateral mean (the Gaussian weights
times the similarity of the neighbour's value to the voxel's), or the median.
The values are those of the volume filters (\code{\link{filtrage3D}},
\code{\link{filtrage3Dmed}}) called on the mask's voxels, or of the slice
filters (\code{\link{filtrage2D}}, \code{\link{filtrage2Dmed}}) for an
image of a single slice, to the bit; the image is filtered in one pass of
the package's threads (\code{\link{sorvane_threads}}), without a table of
the voxels' coordinates.
}
\usage{
filter_image(image, mask = NULL, method = c("bilateral", "gaussian", "median"),
             size = 3)
}
\arguments{
  \item{image}{the image: anything \code{\link{sorvane_image}} accepts (a
    3-D array, a \code{sorvane_image}, a NIfTI file name, an RNifti or
    oro.nifti image).}
  \item{mask}{the voxels to filter: a logical or 0/1 array or image of the
    same geometry, or a file; \code{NULL} for \code{\link{brain_mask}(image)}.}
  \item{method}{\code{"bilateral"} (the default), \code{"gaussian"} or
    \code{"median"}.}
  \item{size}{the window's width in voxels along each axis: an odd number
    from 1 to 15. The Gaussian weights fall with the distance in
    millimetres, with a standard deviation of \code{(size - 1) / 2} times
    the smallest voxel side, so thick slices weigh their neighbours less.}
}
\details{
Only voxels of the mask take part: values outside it are not mixed into the
brain's edge. Missing values (NA, NaN) are left out of every window, and a
missing voxel of the mask receives the Gaussian mean of its neighbours
(bilateral and Gaussian methods) or their median, so the result is complete
inside the mask wherever a window holds a value. The bilateral similarity
uses the spread of the mask's values (see \code{\link{filtrage3D}}).
At the faces of the grid a window holds only its cells inside the grid: no
value is padded or repeated from the edge (ITK's median filter repeats the
edge voxel, so the two agree everywhere but on the faces).
}
\value{
A \code{\link{sorvane_image}} of doubles with the input's geometry: the
filtered values inside the mask, NA outside. Attribute \code{filter} holds
the method and size.
}
\section{Errors}{
An error of class \code{"sorvane_data_error"} when the mask holds no voxel
with a value or the image is constant inside it; of class
\code{"sorvane_argument_error"} for a malformed image, mask or size.
}
\seealso{\code{\link{find_midline}}, \code{\link{brain_mask}}; the native
  filters whose values it gives: \code{\link{filtrage3D}}, \code{\link{filtrage3Dmed}}.}
\examples{
d <- c(20, 20, 6)
values <- array(rnorm(prod(d), 100, 10), d)
values[6:12, 6:12, 2:5] <- 150
mask <- array(TRUE, d)
smooth <- filter_image(values, mask, method = "median")
c(raw = sd(values[1:4, 1:4, ]), median = sd(smooth[1:4, 1:4, ]))
}
\keyword{smooth}
