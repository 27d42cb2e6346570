# Accuracy and speed of find_midline's plane on real heads (the MNI template
# of oro.nifti, mritc's T1 and RNifti's example head), each made exactly
# symmetric about its own mid-sagittal plane and then turned (yaw, about the
# slices' normal), rolled (about the front-back axis) and shifted by
# sub-voxel amounts.
#
#   Rscript bench/bench-midline.R [LIB] [--quick] [HEAD ...]
#
# HEAD: mniLR (the head the defaults were first chosen on), mritc, example
# (all three by default); a head that is not installed is skipped, saying so.
# --quick keeps 6 of each head's 14 volumes (the four corners and the first
# two random motions), to try a change before the full run.
#
# The template's own plane is found first (find_midline on the template as
# it is). The symmetric head is the continuous function
# f(w) = (v(w) + v(M w)) / 2, with v the template's trilinear interpolation
# and M the mirror about that plane: f is symmetric about the plane exactly,
# whatever the grid. Each test volume samples f once, at the world positions
# of the template's grid turned about the brain's centre and shifted; its
# true plane is the template's plane carried back by that motion.
#
# Per volume: the largest distance (voxels, across the line) between the
# found and the true trace over every brain slice, the errors of yaw and
# roll, the lesions find_lesions reports with its defaults (and with the
# README's mask, brain_mask(img, opening = 8)), and find_midline's time at
# one thread against the one-line search (every slice the same line, as
# before planes were estimated) on the same volume. Last, the time at the
# default thread count, with the load average.
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
args <- args[args != "--quick"]
if (length(args) >= 1) .libPaths(c(normalizePath(args[[1]]), .libPaths()))
suppressPackageStartupMessages(library(Sorvane))
default_threads <- sorvane_threads()
sorvane_threads(1)
loadavg <- function() if (file.exists("/proc/loadavg"))
  paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ") else "unknown"

mritc_t1 <- function() {
  if (!requireNamespace("mritc", quietly = TRUE)) return(NULL)
  read <- function(name) {
    con <- gzfile(system.file("extdata", name, package = "mritc"), "rb")
    on.exit(close(con))
    array(readBin(con, "integer", 91 * 109 * 91, size = 1, signed = FALSE), c(91, 109, 91))
  }
  list(image = sorvane_image(read("t1.rawb.gz"), voxel_size = c(2, 2, 2)),
       mask = read("mask.rawb.gz") > 0)
}
read_head <- function(head) {
  path <- switch(head,
                 mniLR = system.file("nifti", "mniLR.nii.gz", package = "oro.nifti"),
                 example = system.file("extdata", "example.nii.gz", package = "RNifti"),
                 mritc = if (requireNamespace("mritc", quietly = TRUE)) "mritc" else "",
                 stop("unknown head ", head))
  if (identical(path, "")) return(NULL)
  if (head == "mritc") return(mritc_t1()$image)
  read_image(path)
}
heads <- if (length(args) >= 2) args[-1] else c("mniLR", "mritc", "example")
last_volume <- NULL
for (head in heads) {
  template <- read_head(head)
  if (is.null(template)) {
    cat(sprintf("%s: not installed, skipped\n", head))
    next
  }
  v <- array(as.double(unclass(template)), dim(template))
  d <- dim(v)
  xf <- attr(template, "xform")
  a <- xf[1:3, 1:3]
  t0 <- xf[1:3, 4]

  # Trilinear interpolation of v at 0-based voxel positions (one row each);
  # 0 outside the grid.
  trilinear <- function(p) {
    f <- floor(p)
    w <- p - f
    ok <- f[, 1] >= 0 & f[, 2] >= 0 & f[, 3] >= 0 &
      f[, 1] < d[1] - 1 & f[, 2] < d[2] - 1 & f[, 3] < d[3] - 1
    out <- numeric(nrow(p))
    f <- f[ok, , drop = FALSE]
    w <- w[ok, , drop = FALSE]
    acc <- 0
    for (dx in 0:1) for (dy in 0:1) for (dz in 0:1) {
      weight <- (if (dx) w[, 1] else 1 - w[, 1]) * (if (dy) w[, 2] else 1 - w[, 2]) *
        (if (dz) w[, 3] else 1 - w[, 3])
      at <- (f[, 1] + dx) + (f[, 2] + dy) * d[1] + (f[, 3] + dz) * d[1] * d[2] + 1
      acc <- acc + weight * v[at]
    }
    out[ok] <- acc
    out
  }
  to_voxel <- function(w) t(solve(a, t(w) - t0))
  grid_world <- local({
    g <- as.matrix(expand.grid(0:(d[1] - 1), 0:(d[2] - 1), 0:(d[3] - 1)))
    t(a %*% t(g) + t0)
  })

  own <- find_midline(template, mask = brain_mask(template))
  n0 <- own$normal
  d0 <- own$offset_mm
  mirror <- function(w) w - 2 * outer(as.vector(w %*% n0) - d0, n0)
  centre_w <- as.vector(xf %*% c(own$centre_voxel, 1))[1:3]

  rot_z <- function(g) matrix(c(cos(g), sin(g), 0, -sin(g), cos(g), 0, 0, 0, 1), 3)
  rot_y <- function(g) matrix(c(cos(g), 0, -sin(g), 0, 1, 0, sin(g), 0, cos(g)), 3)

  # The volume for one motion: output world q samples f at R (q - c) + c + s.
  moved_volume <- function(yaw, roll, shift_mm) {
    r <- rot_y(roll * pi / 180) %*% rot_z(yaw * pi / 180)
    w <- t(r %*% (t(grid_world) - centre_w) + centre_w + shift_mm)
    vals <- (trilinear(to_voxel(w)) + trilinear(to_voxel(mirror(w)))) / 2
    # the true plane: n0 . (R (q - c) + c + s) = d0
    n <- as.vector(t(r) %*% n0)
    off <- d0 - sum(n0 * centre_w) - sum(n0 * shift_mm) + sum(n * centre_w)
    list(image = sorvane_image(array(vals, d), voxel_size = attr(template, "voxel_size"),
                               xform = xf),
         normal = n, offset = off)
  }

  # Left-right voxel where a world plane crosses the row ap = y0 of slice k
  # (axes of the template: 1 left-right, 2 front-back, 3 slices).
  trace_x <- function(n, off, y0, k) {
    nv <- as.vector(t(a) %*% n)
    dv <- off - sum(n * t0)
    (dv - nv[2] * y0 - nv[3] * k) / nv[1]
  }
  yaw_roll <- function(n) {
    n <- n / sqrt(sum(n^2)) * sign(n[1])
    c(yaw = atan2(n[2], n[1]) * 180 / pi, roll = asin(n[3]) * 180 / pi)
  }

  set.seed(24)
  corners <- expand.grid(yaw = c(-12, 12), roll = c(-10, 10))
  n_random <- 10
  motions <- rbind(corners,
                   data.frame(yaw = round(stats::runif(n_random, -12, 12), 2),
                              roll = round(stats::runif(n_random, -10, 10), 2)))
  motions$shift_x <- round(stats::runif(nrow(motions), -1, 1), 2)
  motions$shift_y <- round(stats::runif(nrow(motions), -1, 1), 2)
  motions$shift_z <- round(stats::runif(nrow(motions), -1, 1), 2)
  if (quick) motions <- motions[1:6, ]
  voxel_mm <- attr(template, "voxel_size")

  line_fit <- function(img, mask)
    Sorvane:::fit_midline(img, mask, NULL, 12, 15, 250000, quote(find_midline()),
                          Sorvane:::hemi_scores, plane = FALSE)
  elapsed <- function(expr) {
    t1 <- proc.time()[["elapsed"]]
    force(expr)
    proc.time()[["elapsed"]] - t1
  }

  cat(sprintf("%s's own plane: normal (%.4f, %.4f, %.4f), offset %.2f mm, yaw %.2f, roll %.2f\n",
              head, n0[1], n0[2], n0[3], d0, own$yaw, own$roll))
  cat(sprintf("load average before: %s\n", loadavg()))
  rows <- list()
  for (r in seq_len(nrow(motions))) {
    m <- motions[r, ]
    vol <- moved_volume(m$yaw, m$roll, c(m$shift_x, m$shift_y, m$shift_z) * voxel_mm)
    img <- vol$image
    mask <- brain_mask(img)
    ml <- NULL
    plane_s <- elapsed(ml <- find_midline(img, mask = mask))
    line_s <- elapsed(line_fit(img, mask))
    brain <- ml$slices$brain
    k <- ml$slices$slice[brain]
    y0 <- ml$centre_voxel[2]
    truth <- trace_x(vol$normal, vol$offset, y0, k)
    across <- abs(ml$slices$centre_voxel[brain] - truth) * cos(ml$angle * pi / 180)
    angles <- yaw_roll(vol$normal)
    les <- find_lesions(img)
    les8 <- find_lesions(img, mask = brain_mask(img, opening = 8))
    rows[[r]] <- data.frame(m, true_yaw = angles[["yaw"]], true_roll = angles[["roll"]],
                            trace_max_voxels = max(across), trace_middle_voxels =
                              across[which.min(abs(k - ml$centre_voxel[3]))],
                            yaw_error = abs(ml$yaw - angles[["yaw"]]),
                            roll_error = abs(ml$roll - angles[["roll"]]),
                            on_edge = ml$on_edge, lesions = nrow(les$table),
                            lesions_opening8 = nrow(les8$table),
                            plane_s = plane_s, line_s = line_s)
  }
  res <- do.call(rbind, rows)
  print(res, digits = 3, row.names = FALSE)
  cat(sprintf(paste0("%s over %d volumes: trace error median %.3f, worst %.3f voxel (largest over each ",
                     "volume's brain slices); yaw error median %.3f, worst %.3f deg; roll error ",
                     "median %.3f, worst %.3f deg; on edge %d\n"),
              head, nrow(res), stats::median(res$trace_max_voxels), max(res$trace_max_voxels),
              stats::median(res$yaw_error), max(res$yaw_error),
              stats::median(res$roll_error), max(res$roll_error), sum(res$on_edge)))
  cat(sprintf("%s lesions reported: defaults %d volumes with any (%d in all); README mask %d (%d)\n",
              head, sum(res$lesions > 0), sum(res$lesions), sum(res$lesions_opening8 > 0),
              sum(res$lesions_opening8)))
  cat(sprintf("%s one thread: plane %.2f s, one line %.2f s (median), ratio of medians %.2f, median of ratios %.2f\n",
              head, stats::median(res$plane_s), stats::median(res$line_s),
              stats::median(res$plane_s) / stats::median(res$line_s),
              stats::median(res$plane_s / res$line_s)))

  last_volume <- moved_volume(motions$yaw[5], motions$roll[5], c(0.3, -0.2, 0.4) * voxel_mm)$image
}

# The real images the package is tested on: the plane's trace on the middle
# slice against the one line of the same search without a plane.
real <- list(
  example = list(image = system.file("extdata", "example.nii.gz", package = "RNifti")),
  mniLR = list(image = system.file("nifti", "mniLR.nii.gz", package = "oro.nifti")),
  mniRL = list(image = system.file("nifti", "mniRL.nii.gz", package = "oro.nifti")),
  mritc = mritc_t1())
for (name in names(real)) {
  r <- real[[name]]
  if (is.null(r) || identical(r$image, "")) next
  img <- if (is.character(r$image)) read_image(r$image) else r$image
  mask <- if (is.null(r$mask)) brain_mask(img) else r$mask
  ml <- find_midline(img, mask = mask)
  line <- line_fit(img, mask)
  cat(sprintf(paste0("%-8s plane: yaw %6.2f, roll %6.2f deg%s; middle slice %.1f: trace %.3f, ",
                     "line %.3f, apart %.3f voxel; angle apart %.3f deg\n"),
              name, ml$yaw, ml$roll, if (ml$roll_estimated) "" else " (not estimated)",
              ml$centre_voxel[3], ml$centre_voxel[1], line$centre_voxel[1],
              abs(ml$centre_voxel[1] - line$centre_voxel[1]), abs(ml$angle - line$angle)))
}

sorvane_threads(default_threads)
img <- last_volume
mask <- brain_mask(img)
invisible(find_midline(img, mask = mask))
best <- min(vapply(1:5, function(i) elapsed(find_midline(img, mask = mask)), 0))
cat(sprintf("find_midline at %d threads (default), best of 5: %.3f s; load average after: %s\n",
            default_threads, best, loadavg()))
