\name{align_midline}
\alias{align_midline}
\title{An image resampled with its mid-sagittal plane on the grid's middle}
\description{
Tilt correction: the image resampled on a grid turned so that the plane
found by \code{\link{find_midline}} becomes the grid's central sagittal
plane. The grid turns, the head stays: the result's voxel-to-world transform
is written so that every world position shows the same anatomy as before.
With \code{inverse = TRUE} an image on the aligned grid (labels or a mask
found there) is brought back to the original grid.
}
\usage{
align_midline(image, plane, method = NULL, inverse = FALSE)
}
\arguments{
  \item{image}{the image (anything \code{\link{sorvane_image}} accepts) on
    the grid \code{plane} was found on, or, with \code{inverse = TRUE}, on
    the aligned grid (which has the same dimensions).}
  \item{plane}{a result of \code{\link{find_midline}}.}
  \item{method}{\code{"trilinear"} or \code{"nearest"}; by default
    trilinear interpolation for intensities (double values) and the nearest
    voxel for labels and masks (integer or logical values), whose type is
    kept.}
  \item{inverse}{\code{TRUE} to map an image from the aligned grid back to
    the original one.}
}
\details{
The aligned grid's axes are the original ones turned by the smallest
rotation that takes the left-right voxel axis onto the plane's normal,
about the plane's point on the middle slice, and moved along the normal
until the grid's central left-right position (voxel \eqn{(n - 1) / 2},
0-based) lies on the plane. Its voxel sizes and dimensions are the
original's. When the header's axes are not perpendicular (a sheared
transform), the other axes of the turned grid are not exactly in the plane.

Each output voxel is computed alone, so the result is the same at any
number of threads (\code{\link{sorvane_threads}}). Outside the input's
field of view intensities are NA and labels 0 (masks \code{FALSE}); a
trilinear blend that touches a missing value is missing.

Going there and back loses what each interpolation loses: the inverse of a
trilinear resampling smooths once more, and labels moved by the nearest
voxel twice may shift by one voxel where the grids disagree.
}
\value{
A \code{\link{sorvane_image}} of the same dimensions and voxel sizes, whose
\code{xform} is the aligned grid's (or, with \code{inverse = TRUE}, the
original grid's).
}
\section{Errors}{
An error of class \code{"sorvane_argument_error"} when \code{plane} is not a
result of \code{find_midline} on an image of these dimensions, is a
line-only result from an earlier version (it holds no world plane), or when
\code{method} or \code{inverse} is malformed.
}
\seealso{\code{\link{find_midline}}, \code{\link{contralateral_map}}}
\examples{
# a head symmetric about a plane turned by 6 degrees and rolled by 8
d <- c(36, 40, 24)
g <- arrayInd(seq_len(prod(d)), d) - 1
p <- sweep(g, 2, (d - 1) / 2) * 2
n <- c(cos(8 * pi / 180) * cos(6 * pi / 180), sin(6 * pi / 180),
       -sin(8 * pi / 180) * cos(6 * pi / 180))
across <- abs(p \%*\% n)
head <- rowSums(sweep(p, 2, c(30, 36, 22), "/")^2) <= 1
img <- sorvane_image(array(ifelse(head, 60 + 30 * cos(across / 4) + p[, 2] / 3, 0), d),
                     voxel_size = 2)
ml <- find_midline(img, array(head, d))
aligned <- align_midline(img, ml)
mask <- align_midline(array(head, d), ml)
find_midline(aligned, mask)    # about 0 degrees and no slope
back <- align_midline(mask, ml, inverse = TRUE)
}
\keyword{spatial}
