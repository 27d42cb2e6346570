\name{contralateral_map}
\alias{contralateral_map}
\title{Each voxel against its contralateral side}
\description{
For every voxel of the mask, its value minus the distance-weighted mean (or
the median) of the voxels of the other hemisphere that lie around its mirror
image across the mid-sagittal plane, slice by slice, with
\code{\link{calcContro}}: each slice is mirrored about the plane's own line
in it, so a rolled head, whose line moves from slice to slice, is compared
slice by slice with the right side. The mirror image is taken within the
slice: under a roll of r degrees a voxel d mm from the plane has its exact 3-D
mirror image 2 d sin(r) mm off the slice, so for a strongly rolled head
\code{\link{align_midline}} first gives slices in which the mirror images
are exact.
}
\usage{
contralateral_map(image, midline, mask = NULL, window = 0.5,
                  reference = c("mean", "median"))
}
\arguments{
  \item{image}{the image (anything \code{\link{sorvane_image}} accepts).}
  \item{midline}{the plane, a result of \code{\link{find_midline}} on an
    image of the same dimensions; a line-only result saved by an earlier
    version mirrors every slice about its one line, and gives the map it gave
    then (as does a plane of roll 0).}
  \item{mask}{the voxels to compare (as in \code{\link{filter_image}});
    \code{NULL} for \code{\link{brain_mask}(image)}. Voxels without a value
    are left out, on both sides.}
  \item{window}{the half-width, in voxel steps, of the square around the
    mirror image in which contralateral voxels are taken. The default takes
    the voxels nearest the mirror image (one when it falls on a voxel);
    1 takes a 3 x 3 neighbourhood, which blurs the reference.}
  \item{reference}{the distance-weighted \code{"mean"} of those voxels or
    their \code{"median"}.}
}
\value{
A \code{\link{sorvane_image}} of doubles: positive where a voxel is brighter
than its contralateral side; NA outside the mask and where no voxel of the
other side lies within one voxel step of the mirror image.
}
\section{Errors}{
An error of class \code{"sorvane_argument_error"} when \code{midline} is not
a mid-line of an image of these dimensions; of class
\code{"sorvane_data_error"} when the mask holds no voxel with a value or the
image is constant in it.
}
\seealso{\code{\link{find_lesions}}, \code{\link{find_midline}}; the native
  function it calls: \code{\link{calcContro}}.}
\examples{
d <- c(32, 36, 6)
g <- arrayInd(seq_len(prod(d)), d) - 1
across <- abs(g[, 1] - 15.6)
head <- array((across / 13)^2 + ((g[, 2] - 17.5) / 16)^2 <= 1, d)
values <- array(60 + 30 * cos(across / 2) + rnorm(prod(d)), d)
values[22:24, 18:20, 3:4] <- 150             # bright on one side only
ml <- find_midline(values, mask = head)
map <- contralateral_map(values, ml, mask = head)
round(range(map, na.rm = TRUE))              # the spot and its mirror twin
}
\keyword{spatial}
