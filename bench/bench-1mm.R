# The main job on the MNI template resampled to 1 mm, at a given thread count
# (the session's default when none is given).
#
#   /usr/bin/time -v Rscript bench/bench-1mm.R [LIB] [THREADS]   # peak memory: "Maximum resident set size"
#
# The template (91 x 109 x 91 voxels of 2 mm) is resampled by trilinear
# interpolation to 181 x 217 x 181 voxels of 1 mm over the same field; its
# burned-in letters keep the value 255 of the 8-bit type they were drawn in.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1) .libPaths(c(normalizePath(args[[1]]), .libPaths()))
suppressPackageStartupMessages(library(Sorvane))
if (length(args) >= 2) sorvane_threads(as.integer(args[[2]]))
made <- proc.time()[["elapsed"]]
template <- read_image(system.file("nifti", "mniLR.nii.gz", package = "oro.nifti"))
v <- array(as.double(unclass(template)), dim(template))
d <- 2L * dim(template) - 1L
# Trilinear interpolation at the half-way points of a grid twice as fine is
# separable: along each axis in turn, the old voxels at the odd places and
# the mean of each two neighbours between them. Every value on the way is a
# multiple of 1/8 below 256, exact in doubles, so the order of the sums
# cannot change a voxel (the voxel-by-voxel interpolation this replaced gave
# the same grid in 2.4 s instead of 0.9).
doubled <- function(a, axis) {
  size <- dim(a)
  n <- size[axis]
  # The array seen as (before the axis, the axis, after it).
  b <- array(a, c(prod(size[seq_len(axis - 1L)]), n, prod(size[-seq_len(axis)])))
  out <- array(0, c(dim(b)[1], 2L * n - 1L, dim(b)[3]))
  out[, seq(1L, 2L * n - 1L, by = 2L), ] <- b
  out[, seq(2L, 2L * n - 2L, by = 2L), ] <- b[, -n, , drop = FALSE] / 2 + b[, -1L, , drop = FALSE] / 2
  size[axis] <- 2L * n - 1L
  array(out, size)
}
fine <- array(as.integer(round(doubled(doubled(doubled(v, 1L), 2L), 3L))), d)
xf <- attr(template, "xform")
xf[1:3, 1:3] <- xf[1:3, 1:3] / 2
img <- sorvane_image(fine, voxel_size = c(1, 1, 1), xform = xf)
attr(img, "datatype") <- "uint8"
rm(fine, v)
made <- proc.time()[["elapsed"]] - made
invisible(gc(reset = TRUE))
t0 <- proc.time()[["elapsed"]]
res <- analyse_image(img, output_dir = file.path(tempdir(), "mni-1mm"))
total <- proc.time()[["elapsed"]] - t0
heap <- sum(gc()[, 6])
row <- summary(res)
cat(sprintf("1-mm MNI, %d threads: %s voxels, %d in the brain; %s; total %.1f s\n",
            sorvane_threads(), paste(d, collapse = " x "), row$brain_voxels,
            paste(sprintf("%s %.2f s", names(res$seconds), res$seconds), collapse = ", "), total))
cat(sprintf("mid-line x = %.2f mm, angle %.2f degrees; lesions %d\n", row$midline_x_mm,
            row$midline_angle_deg, row$lesions))
cat(sprintf("the 1-mm image read and resampled in %.1f s before the analysis\n", made))
cat(sprintf("R heap at most %.0f MB during the analysis (the library's own buffers not counted)\n",
            heap))
