\name{calcHemi}
\alias{calcHemi}
\title{Symmetry of the two hemispheres about a candidate mid-line}
\description{
Scores one candidate mid-sagittal line, given by a point
(\code{center_x}, \code{center_y}) and a tilt \code{angle} in the plane of
the slices. With \eqn{u = x - c_x} and \eqn{v = y - c_y}, a voxel lies at the
signed distance \eqn{d = u \cos a - v \sin a} across the line and at the
position \eqn{t = u \sin a + v \cos a} along it; the line splits every slice
into the side \eqn{d > 0} and the rest. Each voxel is compared with the
voxels of the other side of its own slice whose mirror images
\eqn{(-d, t)} fall within an open square of half-width 1 around it: the
voxel's value is compared with their weighted mean (weights
\eqn{2 - \mathrm{dist}}), scoring \eqn{1 / (\delta^p / s^p + 1)} (similarity)
or \eqn{\delta^p / s^p} (dissimilarity). To find the mid-line, call it over a
grid of angles and centres and keep the best \code{compromise}.
}
\usage{
calcHemi(coord_x, coord_y, slice_voxels, n_slices = length(slice_voxels),
         voxel_values, ignored_integer = 0L, center_x, center_y, angle,
         penalty_na, scale, power, similarity)
}
\arguments{
  \item{coord_x, coord_y}{whole numbers, one per voxel: the two in-plane
    coordinates, in voxel units.}
  \item{slice_voxels}{list with one vector per slice: the 0-based positions
    (into \code{coord_x}, \code{coord_y}, \code{voxel_values}) of its
    voxels. Voxels are compared only within their slice.}
  \item{n_slices}{a whole number: how many elements of \code{slice_voxels}
    to process (the first ones); by default all.}
  \item{voxel_values}{numeric vector, one value per voxel. Values are not
    tested for \code{NA}: leave missing voxels out of \code{slice_voxels}.}
  \item{ignored_integer}{a whole number, not used.}
  \item{center_x, center_y}{numbers: a point of the line.}
  \item{angle}{a number: the line's tilt in radians, accepted from
    \eqn{-\pi/2} to \eqn{\pi/2} (0 is the line \eqn{x = c_x}). Beyond that
    range the result is the out-of-range sentinel, with a warning of class
    \code{"sorvane_argument_warning"}, since such an angle is most likely
    in degrees.}
  \item{penalty_na}{a number: the weight of the share of voxels without
    mirror neighbours in \code{compromise}; 0 or less for none.}
  \item{scale}{a number: \eqn{s}, the scale of value differences.}
  \item{power}{a number: \eqn{p}, the exponent of value differences.}
  \item{similarity}{\code{TRUE}: scores are similarities in (0, 1], higher is
    better; \code{FALSE}: dissimilarities, lower is better.}
}
\value{
A list of four elements, in this order:
  \item{criteria}{double: the sum of the voxels' scores.}
  \item{numberAssociated}{integer: the number of voxels that found mirror
    neighbours.}
  \item{pcNA}{double: the share of voxels that found none.}
  \item{compromise}{double: the mean score, minus \code{pcNA^penalty_na}
    (similarity) or plus \code{pcNA * penalty_na} (dissimilarity) when
    \code{penalty_na} is positive.}
  When \eqn{|angle| > \pi/2}, \code{criteria}, \code{numberAssociated} and
  \code{pcNA} are \code{NA_real_} and \code{compromise} is the integer
  \code{-1} (similarity) or \code{100000}; when no voxel is associated,
  \code{criteria} is \code{NA_real_}, \code{numberAssociated} 0L,
  \code{pcNA} 1L and \code{compromise} the same integer.
}
\section{Errors}{
  An R error of class \code{"sorvane_argument_error"} when the coordinates
  are not whole numbers without \code{NA}, the per-voxel vectors differ in
  length, \code{slice_voxels} is not a list of numeric vectors,
  \code{n_slices} exceeds its length, or a scalar is not a single value of
  its kind. Positions outside the voxels are reported by the library.
  Errors found by the library are raised against the call, of class
  \code{"sorvane_native_error"} (which also inherits \code{"sorvane_error"}),
  after the classes of its kind (see \link{Sorvane-package});
  the message starts with the function's name, then says what is wrong in
  terms of the arguments where the library's own text does not (a
  coordinate outside the grid, positions counted from 1), and ends with the
  library's text in full.
}
\seealso{
  \code{\link{calcContro}}, which normalises each voxel by its mirror
  neighbours across the line found.
  The high-level side: \code{\link{find_midline}}, \code{\link{slice_lists}}.
  \code{\link{Sorvane-package}} maps tasks to functions;
  \code{vignette("native-interface", package = "Sorvane")} shows the
  fourteen native functions at work.
}
\examples{
# a slice symmetric about x = 10.5; score vertical lines around it
xy <- expand.grid(x = 0:21, y = 0:9)
value <- cos(abs(xy$x - 10.5)) + xy$y / 10
score <- sapply(c(8.5, 9.5, 10.5, 11.5, 12.5), function(cx)
  calcHemi(xy$x, xy$y, list(seq_len(nrow(xy)) - 1), voxel_values = value,
           center_x = cx, center_y = 4.5, angle = 0, penalty_na = 0,
           scale = 0.1, power = 2, similarity = TRUE)$compromise)
score   # highest at 10.5
}
\keyword{spatial}
