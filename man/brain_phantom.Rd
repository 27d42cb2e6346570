\name{brain_phantom}
\alias{brain_phantom}
\title{A brain phantom whose answers are known}
\description{
Builds a head whose two hemispheres mirror each other exactly across a
mid-sagittal plane of chosen yaw, roll and offset: cerebrospinal fluid,
grey and white matter (ventricles, deep grey nuclei, sulci and the fissure
between the hemispheres), lesions of either sign in chosen places, noise, a
smooth multiplicative bias field and missing voxels. It returns the image
with its header and the truth: the plane, its line in every slice, the
tissues, the brain, the lesions and the field. The package's examples,
demonstration, tests, vignette and benchmarks all use it.
}
\usage{
brain_phantom(dim = c(80L, 96L, 64L), voxel_size = c(2, 2, 2), yaw = 3,
              roll = 0, offset = 1.5,
              tissues = c(csf = 30, grey = 70, white = 100),
              lesions = data.frame(across = 25, along = 15, up = 5,
                                   radius = 6, sign = 1),
              noise = 4, bias = 0, missing = 0.002,
              background = c("zero", "missing"),
              semi_axes = c(0.44, 0.45, 0.42))
}
\arguments{
  \item{dim}{the grid's three extents (each at least 4).}
  \item{voxel_size}{the voxels' sizes in millimetres. The anatomy is laid
    out as shares of the field of view, so grids of the same field and
    other voxel sizes hold the same head.}
  \item{yaw}{the plane's turn about the grid's third axis (within the axial
    slices), in degrees, below 45 in absolute value.}
  \item{roll}{the plane's turn about the grid's second (front-back) axis, in
    degrees, below 45 in absolute value: the plane's line then moves from
    slice to slice.}
  \item{offset}{the plane's distance from the grid's centre along its
    normal, in millimetres.}
  \item{tissues}{the values of CSF, grey and white matter (positive).}
  \item{lesions}{\code{NULL} (a healthy brain) or a data frame with one row
    per ball: \code{across} (mm from the plane along its normal, positive on
    the side the normal points to), \code{along} (mm front to back within
    the plane), \code{up} (mm along the plane's third axis), \code{radius}
    (mm), \code{sign} (1 brighter, -1 darker than white matter) and
    optionally \code{contrast} (a share of white matter's value, 0.45
    unless given).}
  \item{noise}{the standard deviation of the Gaussian noise added to every
    voxel.}
  \item{bias}{the amplitude of the smooth multiplicative field, in
    (-1, 1): \eqn{1 + b \sin(\pi (u + v + w) / 6)} over the grid's
    positions scaled to [-1, 1].}
  \item{missing}{the share of the brain's voxels set to \code{NaN}.}
  \item{background}{outside the brain: \code{"zero"} (small positive
    noise about 0) or \code{"missing"} (\code{NaN}).}
  \item{semi_axes}{the brain's half-widths across, along and up the plane,
    as shares of the field; above 0.5 the brain is cut by the grid's faces,
    as in a thin stack of slices.}
}
\value{
A list of \code{image}, a \code{\link{sorvane_image}} whose xform puts the
world origin at the grid's centre, and \code{truth}: \code{normal} and
\code{offset} (the plane holds the world points \eqn{p} with
\eqn{n \cdot p = offset}), \code{yaw}, \code{roll}, \code{lines} (each
slice's line: its 0-based centre where it crosses the middle row, and its
angle), \code{tissue} (0 background, 1 CSF, 2 grey, 3 white matter),
\code{brain} (logical), \code{lesions} (each voxel's lesion number, 0
elsewhere), \code{lesion_table} (the lesions given, with their voxel
counts), \code{missing} (the linear indices set to \code{NaN}), \code{gain}
(the bias field) and \code{classes}.
}
\seealso{\code{\link{find_midline}}, \code{\link{find_lesions}},
  \code{\link{segment_tissues}}, \code{\link{analyse_image}}}
\examples{
set.seed(1)
ph <- brain_phantom(c(40, 48, 32), voxel_size = c(4, 4, 4), yaw = 5,
                    lesions = data.frame(across = 25, along = 10, up = 0,
                                         radius = 8, sign = -1))
ph$truth$lesion_table
table(ph$truth$tissue)
}
