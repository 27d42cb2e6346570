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
template <- read_image(system.file("nifti", "mniLR.nii.gz", package = "oro.nifti"))
v <- array(as.double(unclass(template)), dim(template))
d <- 2L * dim(template) - 1L
at <- function(n) (seq_len(n) - 1) / 2
interpolate <- function(v, x, y, z) {
  x0 <- pmin(floor(x), dim(v)[1] - 2); y0 <- pmin(floor(y), dim(v)[2] - 2)
  z0 <- pmin(floor(z), dim(v)[3] - 2)
  fx <- x - x0; fy <- y - y0; fz <- z - z0
  out <- 0
  for (dx in 0:1) for (dy in 0:1) for (dz in 0:1) {
    w <- (if (dx) fx else 1 - fx) * (if (dy) fy else 1 - fy) * (if (dz) fz else 1 - fz)
    out <- out + w * v[cbind(x0 + dx + 1, y0 + dy + 1, z0 + dz + 1)]
  }
  out
}
# One slice at a time, so that the script's peak memory is the analysis'
# rather than the resampling's (each voxel's arithmetic is the same).
fine <- array(0L, d)
plane <- expand.grid(x = at(d[1]), y = at(d[2]))
for (k in seq_len(d[3])) {
  fine[, , k] <- as.integer(round(interpolate(v, plane$x, plane$y, rep(at(d[3])[k], nrow(plane)))))
}
rm(plane)
xf <- attr(template, "xform")
xf[1:3, 1:3] <- xf[1:3, 1:3] / 2
img <- sorvane_image(fine, voxel_size = c(1, 1, 1), xform = xf)
attr(img, "datatype") <- "uint8"
rm(fine, v)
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
cat(sprintf("R heap at most %.0f MB during the analysis (the library's own buffers not counted)\n",
            heap))
