# Accuracy and speed of find_midline on the MNI template of oro.nifti, rotated
# in the axial plane by known angles and shifted by known sub-voxel amounts.
#
#   Rscript bench/bench-midline.R [LIB]
#
# Last, the time of find_midline on the template as it is at 1, 2 and 8
# threads (best of five runs each), with the load average: the accuracy runs
# before it use one thread.
#
# Two versions of the template: made exactly symmetric about its plane x = 0
# (the mean of the template and its mirror image), so that every transformed
# copy has an exact answer; and the template as it is, scored against the
# plane x = 0 of the template's space, which its anatomy matches only
# approximately. Each copy is resampled with bilinear interpolation in the
# axial plane; the line found is compared with the transformed plane where it
# crosses the brain's centre (distance in voxels) and in angle (degrees).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) >= 1) .libPaths(c(normalizePath(args[[1]]), .libPaths()))
suppressPackageStartupMessages(library(Sorvane))
sorvane_threads(1)

rotate_slices <- function(v, theta, shift, centre) {
  d <- dim(v)
  grid <- as.matrix(expand.grid(x = seq_len(d[1]) - 1, y = seq_len(d[2]) - 1))
  # The output voxel p samples the input at R(-theta) (p - centre - shift) + centre.
  px <- grid[, 1] - centre[1] - shift[1]
  py <- grid[, 2] - centre[2] - shift[2]
  sx <- cos(theta) * px + sin(theta) * py + centre[1]
  sy <- -sin(theta) * px + cos(theta) * py + centre[2]
  x0 <- floor(sx); y0 <- floor(sy); fx <- sx - x0; fy <- sy - y0
  ok <- x0 >= 0 & y0 >= 0 & x0 < d[1] - 1 & y0 < d[2] - 1
  at <- function(dx, dy) (x0[ok] + dx) + (y0[ok] + dy) * d[1] + 1
  out <- array(0, d)
  w <- cbind((1 - fx[ok]) * (1 - fy[ok]), fx[ok] * (1 - fy[ok]),
             (1 - fx[ok]) * fy[ok], fx[ok] * fy[ok])
  cells <- which(ok)
  for (k in seq_len(d[3])) {
    s <- v[, , k]
    val <- w[, 1] * s[at(0, 0)] + w[, 2] * s[at(1, 0)] + w[, 3] * s[at(0, 1)] +
      w[, 4] * s[at(1, 1)]
    out[cells + (k - 1) * d[1] * d[2]] <- val
  }
  out
}

# Distance (voxels) from the found centre to the true line and angle error.
line_error <- function(ml, truth_point, truth_angle) {
  a <- truth_angle
  p <- unname(ml$centre_voxel[1:2] - truth_point)
  c(distance = abs(p[[1]] * cos(a) - p[[2]] * sin(a)),
    angle = abs(ml$angle - a * 180 / pi))
}

template <- read_image(system.file("nifti", "mniLR.nii.gz", package = "oro.nifti"))
v <- array(as.double(unclass(template)), dim(template))
xf <- attr(template, "xform")
plane_i <- (0 - xf[1, 4]) / xf[1, 1]              # voxel column of x = 0
mirrored <- v[rev(seq_len(dim(v)[1])), , ]         # mirror about column 45
versions <- list(symmetrised = (v + mirrored) / 2, template = v)

set.seed(14)
n <- 12
transforms <- data.frame(angle = round(c(-12, 12, stats::runif(n - 2, -12, 12)), 2),
                         shift_x = round(stats::runif(n, -1, 1), 2),
                         shift_y = round(stats::runif(n, -1, 1), 2))
centre <- (dim(v)[1:2] - 1) / 2
rows <- list()
for (name in names(versions)) {
  for (r in seq_len(nrow(transforms))) {
    tr <- transforms[r, ]
    theta <- tr$angle * pi / 180
    moved <- rotate_slices(versions[[name]], theta, c(tr$shift_x, tr$shift_y), centre)
    img <- sorvane_image(moved, voxel_size = attr(template, "voxel_size"), xform = xf)
    mask <- brain_mask(img)
    t0 <- proc.time()[["elapsed"]]
    ml <- find_midline(img, mask = mask)
    secs <- proc.time()[["elapsed"]] - t0
    # The plane's point (plane_i, centre_y) and direction after the transform.
    p0 <- c(plane_i, centre[2]) - centre
    truth_point <- c(cos(theta) * p0[1] - sin(theta) * p0[2],
                     sin(theta) * p0[1] + cos(theta) * p0[2]) + centre +
      c(tr$shift_x, tr$shift_y)
    err <- line_error(ml, truth_point, -theta)
    rows[[length(rows) + 1L]] <- data.frame(version = name, tr, found_angle = ml$angle,
                                            error_voxels = err[["distance"]],
                                            error_deg = err[["angle"]],
                                            on_edge = ml$on_edge,
                                            brain_voxels = sum(mask), seconds = secs)
  }
}
res <- do.call(rbind, rows)
print(res, digits = 3, row.names = FALSE)
for (name in names(versions)) {
  r <- res[res$version == name, ]
  cat(sprintf("%s: median error %.3f voxel, %.3f deg; max %.3f voxel, %.3f deg; median time %.2f s (%d brain voxels)\n",
              name, stats::median(r$error_voxels), stats::median(r$error_deg),
              max(r$error_voxels), max(r$error_deg), stats::median(r$seconds),
              as.integer(stats::median(r$brain_voxels))))
}

mask <- brain_mask(template)
loadavg <- function() paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")
load_before <- if (file.exists("/proc/loadavg")) loadavg() else "unknown"
best <- vapply(c(1, 2, 8), function(k) {
  sorvane_threads(k)
  invisible(find_midline(template, mask = mask))
  min(vapply(1:5, function(r) {
    t0 <- proc.time()[["elapsed"]]
    find_midline(template, mask = mask)
    proc.time()[["elapsed"]] - t0
  }, 0))
}, 0)
sorvane_threads(1)
cat(sprintf(paste("find_midline threads (template, %d brain voxels, best of 5): 1: %.3f s,",
                  "2: %.3f s (%.1fx), 8: %.3f s (%.1fx); load average before: %s, after: %s\n"),
            sum(mask), best[1], best[2], best[1] / best[2], best[3], best[1] / best[3],
            load_before, if (file.exists("/proc/loadavg")) loadavg() else "unknown"))
