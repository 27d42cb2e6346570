\name{analyse_image}
\alias{analyse_image}
\alias{print.sorvane_analysis}
\alias{summary.sorvane_analysis}
\alias{plot.sorvane_analysis}
\title{The analyses of one brain image in one call}
\description{
Filters the image, finds its mid-sagittal line, maps it against its
contralateral side and looks for lesions; with \code{output_dir}, writes the
results there. The result depends on the arguments alone (nothing is
random), so the call can be mapped over a cohort (\code{\link{run_pipeline}}).
}
\usage{
analyse_image(image, mask = NULL, output_dir = NULL,
              filter = c("bilateral", "gaussian", "median"), size = 3,
              threshold = 3.5, grow = 2, min_volume = 60,
              direction = c("both", "bright", "dark"), min_reference = NULL,
              margin = 0, trend_degree = 3, window = 21, min_contrast = 0.1,
              min_one_sided = 0.5, max_alike = 0.3, tolerance = 2, ignore = NULL,
              figures = TRUE, volume = NULL, mask_settings = list(),
              midline_settings = list())
\method{print}{sorvane_analysis}(x, ...)
\method{summary}{sorvane_analysis}(object, ...)
\method{plot}{sorvane_analysis}(x, slice = NULL, ...)
}
\arguments{
  \item{image}{the image: anything \code{\link{sorvane_image}} accepts, a
    NIfTI file name for instance.}
  \item{mask}{the brain's voxels (as in \code{\link{filter_image}});
    \code{NULL} for \code{\link{brain_mask}(image)}.}
  \item{output_dir}{a folder to write the results to, or \code{NULL}.}
  \item{filter, size}{the filter (see \code{\link{filter_image}}).}
  \item{threshold, grow, min_volume, direction, min_reference, margin,
    trend_degree, window, min_contrast, min_one_sided, max_alike, tolerance}{the
    lesion search's settings, passed to it as they are (see
    \code{\link{find_lesions}}, whose defaults they share): both bright and
    dark lesions by default.}
  \item{ignore}{the voxels left out of every step: \code{NULL} for those at
    the ceiling of the file's integer type and their neighbours,
    \code{FALSE} for none, or a logical array (as in
    \code{\link{find_lesions}}).}
  \item{figures}{whether to draw the PNG figures into \code{output_dir}.}
  \item{volume}{for a 4-D image (a file, an array or a NIfTI image object):
    the volume to analyse, from 1; \code{NULL} for a 3-D image.}
  \item{mask_settings}{a named list of \code{\link{brain_mask}}'s
    arguments (\code{threshold}, \code{opening}, \code{closing}, ...) for
    the mask made when \code{mask} is \code{NULL}; an error with a mask
    of your own, which they would not change.}
  \item{midline_settings}{a named list of \code{\link{find_midline}}'s
    arguments (\code{centre_range}, \code{angle_range}, \code{scale},
    \code{max_voxels}).}
  \item{x, object}{a result of \code{analyse_image}.}
  \item{slice}{for \code{plot}: the 0-based slice shown.}
  \item{...}{unused.}
}
\details{
Voxels at the ceiling of the file's integer type (clipped values, and the
text some templates burn in) and their neighbours are left out of every
step, unless \code{ignore} says otherwise. The steps are \code{\link{filter_image}}, \code{\link{find_midline}}
on the filtered image, \code{\link{contralateral_map}} and the lesion search
of \code{\link{find_lesions}} at the given settings.

In \code{output_dir}: \code{filtered.nii.gz}, \code{contralateral.nii.gz}
and \code{lesions.nii.gz} (the lesion labels), written on the input's
header; \code{summary.dcf}, the summary's fields; and the figures
\code{01-filtered.png}, \code{02-midline.png} (an axial and a coronal
view with the plane's trace) and
\code{03-contralateral-lesions.png} (the filtered slice with the lesions,
the contralateral differences and the lesions' z-scores, each signed map
with its colour bar; bright lesions drawn in red, dark ones in blue), whose
slices are labelled with the anatomical sides read from the header.
}
\value{
An object of class \code{"sorvane_analysis"}: a list of the input
(\code{image}), \code{filtered}, \code{midline}, \code{contralateral},
\code{lesions}, the counts \code{brain_voxels}, \code{missing_voxels} and
\code{clipped_voxels}, the seconds of each step (\code{seconds}: the mask,
the filter, the mid-line, the contralateral map, the lesions, the files
when written, and the total) and the
\code{files} written. \code{summary} gives one row: the source, the
geometry, the counts, the mid-sagittal plane (its middle slice's centre in
mm and angle, its yaw and roll in degrees and whether the roll was
estimated, its criterion, whether its search ended on an edge) and the
lesions (number, of them bright and dark, total and largest volume, highest
absolute score, spread of the contralateral differences, share of the brain
scored and the median left-right trend removed, in percent).
}
\section{Errors}{
The errors of the steps (classes \code{"sorvane_argument_error"} and
\code{"sorvane_data_error"}), and those of \code{\link{read_image}} for a
file it cannot read (a 4-D file, whose volume must be chosen with
\code{read_image(path, volume = k)}, or a colour image).
}
\seealso{\code{\link{filter_image}}, \code{\link{find_midline}}, \code{\link{contralateral_map}}, \code{\link{find_lesions}}, \code{\link{run_pipeline}}.}
\examples{
d <- c(40, 44, 8)
g <- arrayInd(seq_len(prod(d)), d) - 1
across <- abs(g[, 1] - 19.6)
r <- sqrt((across / 17)^2 + ((g[, 2] - 21.5) / 20)^2)
fluid <- ((across - 4) / 2.5)^2 + ((g[, 2] - 21.5) / 6)^2 <= 1
head <- array(r <= 1, d)
values <- array(ifelse(fluid, 30, ifelse(r < 0.75, 100, 70)) +
                  rnorm(prod(d), sd = 2), d)
values[27:30, 26:29, 3:6] <- 130             # brighter on one side
values[10:13, 14:17, 3:6] <- 75              # darker on the other
res <- analyse_image(sorvane_image(values, voxel_size = 2), head, filter = "median")
summary(res)[, c("midline_x_mm", "midline_angle_deg", "lesions", "bright_lesions",
                 "dark_lesions")]
}
