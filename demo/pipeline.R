# The Sorvane pipeline on a whole brain-like volume: filtering, the lesion's
# connected groups and radius, Potts regularisation and simulation, the
# search for the mid-sagittal line and contralateral normalisation.
#
#   Rscript demo/pipeline.R [OUTPUT_DIR] [--input=FILE.nii[.gz]|FILE.rds]
#                           [--size=NXxNYxNZ] [--lib=DIR] [--seed=N]
#
# Without --input the script builds a synthetic phantom (default size
# 100x120x40) whose mid-line, tissue classes and lesion are known, and reports
# how far the results lie from them. OUTPUT_DIR (default demo-output) receives
# the PNG figures and summary.dcf, the summary in machine-readable form.

parse_args <- function(args) {
  opts <- list(out = "demo-output", input = NULL, size = c(100L, 120L, 40L),
               lib = NULL, seed = 20240L)
  for (a in args) {
    if (grepl("^--input=", a)) {
      opts$input <- sub("^--input=", "", a)
    } else if (grepl("^--size=", a)) {
      size <- suppressWarnings(as.integer(strsplit(sub("^--size=", "", a), "x")[[1]]))
      if (length(size) != 3L || anyNA(size) || any(size < 8L))
        stop("--size must look like 100x120x40, each at least 8", call. = FALSE)
      opts$size <- size
    } else if (grepl("^--lib=", a)) {
      opts$lib <- sub("^--lib=", "", a)
    } else if (grepl("^--seed=", a)) {
      opts$seed <- as.integer(sub("^--seed=", "", a))
    } else if (grepl("^--", a)) {
      stop("unknown option ", a, call. = FALSE)
    } else {
      opts$out <- a
    }
  }
  opts
}

opts <- parse_args(commandArgs(trailingOnly = TRUE))
if (!is.null(opts$lib)) .libPaths(c(normalizePath(opts$lib), .libPaths()))
suppressPackageStartupMessages({
  library(Sorvane)
  library(Matrix)
})
if (!capabilities("png"))
  stop("this R cannot write PNG files (capabilities('png') is FALSE)", call. = FALSE)
dir.create(opts$out, showWarnings = FALSE, recursive = TRUE)
set.seed(opts$seed)

timings <- list()
summary_lines <- character(0)
record <- list()

# Runs one step, prints its title and time, and keeps the time.
step <- function(title, expr) {
  cat(sprintf("\n== %s\n", title))
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  dt <- proc.time()[["elapsed"]] - t0
  timings[[title]] <<- dt
  cat(sprintf("   (%.2f s)\n", dt))
  invisible(value)
}
say <- function(...) {
  line <- sprintf(...)
  summary_lines <<- c(summary_lines, line)
  cat("   ", line, "\n", sep = "")
}

png_file <- function(name, width = 1200, height = 450) {
  path <- file.path(opts$out, name)
  type <- if (capabilities("cairo")) "cairo" else getOption("bitmapType")
  grDevices::png(path, width = width, height = height, type = type)
  path
}

# The volume: a synthetic phantom, or a NIfTI file.

deg <- pi / 180

# Signed distance across a line through (cx, cy) tilted by `angle`, and the
# position along it; the library's symmetry criterion uses the same frame.
line_frame <- function(x, y, cx, cy, angle) {
  u <- x - cx
  v <- y - cy
  list(d = u * cos(angle) - v * sin(angle), t = u * sin(angle) + v * cos(angle))
}

make_phantom <- function(size) {
  nx <- size[1]; ny <- size[2]; nz <- size[3]
  sx <- nx / 100; sy <- ny / 120; sz <- nz / 40
  truth <- list(angle = 3.5 * deg, cx = (nx - 1) / 2 + 1.3 * sx, cy = (ny - 1) / 2)
  grid <- expand.grid(x = seq_len(nx) - 1, y = seq_len(ny) - 1, z = seq_len(nz) - 1)
  f <- line_frame(grid$x, grid$y, truth$cx, truth$cy, truth$angle)
  # Everything below depends on |d|: both hemispheres are mirror images.
  ad <- abs(f$d) / sx
  t <- f$t / sy
  zc <- (grid$z - (nz - 1) / 2) / (nz / 2)
  shrink <- sqrt(pmax(1 - (0.85 * zc)^2, 0))
  rho <- sqrt((ad / 44)^2 + (t / 54)^2) / pmax(shrink, 1e-6)
  phi <- atan2(t, ad)
  brain <- rho <= 1 & shrink > 0.3
  gyri <- 0.05 * sin(11 * phi + 2 * zc) + 0.03 * sin(23 * phi)
  tissue <- integer(nrow(grid))                         # 0 = outside
  tissue[brain] <- 2L                                   # grey matter
  tissue[brain & rho < 0.84 + gyri] <- 3L               # white matter
  ventricle <- ((ad - 7) / 4)^2 + ((t - 4) / 13)^2 + (zc / 0.45)^2 <= 1
  nucleus <- ((ad - 17) / 5)^2 + ((t + 8) / 7)^2 + (zc / 0.5)^2 <= 1
  sulcus <- brain & rho > 0.9 & abs(sin(11 * phi + 2 * zc)) < 0.12
  tissue[brain & nucleus] <- 2L
  tissue[brain & (ventricle | sulcus)] <- 1L            # CSF
  tissue[brain & ad < 1.2 & rho > 0.55] <- 1L           # the fissure
  intensity <- c(30, 70, 100)[pmax(tissue, 1L)]
  intensity[tissue == 0L] <- 0
  # The lesion: a bright ball in the hemisphere of positive d.
  lesion_centre <- c(d = 21 * sx, t = 14 * sy, z = round((nz - 1) / 2 + 2 * sz))
  lesion_r <- 5 * min(sx, sy, sz * 1.5)
  lesion <- brain & sqrt((f$d - lesion_centre[["d"]])^2 + (f$t - lesion_centre[["t"]])^2 +
                         (grid$z - lesion_centre[["z"]])^2) <= lesion_r
  intensity[lesion] <- 160
  # Two small bright spots near it: groups of their own.
  for (spot in list(c(28, -20, -3), c(12, 30, 4))) {
    near <- sqrt((f$d - spot[1] * sx)^2 + (f$t - spot[2] * sy)^2 +
                 (grid$z - lesion_centre[["z"]] - round(spot[3] * sz))^2) <= 1.8
    intensity[brain & near] <- 160
  }
  values <- intensity + rnorm(length(intensity), sd = 8)
  values[!brain] <- rnorm(sum(!brain), sd = 2)
  missing <- sample(which(brain), max(3L, round(0.002 * sum(brain))))
  values[missing] <- NA
  list(values = array(values, size), brain = array(brain, size),
       tissue = array(tissue, size), lesion = array(lesion, size),
       truth = truth, lesion_slice = lesion_centre[["z"]] + 1L,
       lesion_radius = lesion_r, missing = length(missing))
}

# A volume from a NIfTI file (read with RNifti) or from an R array saved with
# saveRDS. Its brain is the voxels above the 20th percentile, and its three
# classes come from k-means on their intensities; it has no known mid-line or
# lesion.
read_volume <- function(path) {
  if (!file.exists(path)) stop("no file ", path, call. = FALSE)
  if (grepl("\\.rds$", path, ignore.case = TRUE)) {
    values <- readRDS(path)
  } else {
    if (!requireNamespace("RNifti", quietly = TRUE))
      stop("reading ", path, " needs the R package RNifti, which is not installed.\n",
           "Install it (for instance apt-get install r-cran-rnifti) or run the demo ",
           "without --input to use the built-in phantom.", call. = FALSE)
    values <- as.array(RNifti::readNifti(path))
  }
  if (length(dim(values)) > 3L) values <- values[, , , 1]
  if (length(dim(values)) != 3L || !is.numeric(values))
    stop(path, " does not hold a 3-D numeric volume", call. = FALSE)
  storage.mode(values) <- "double"
  finite <- is.finite(values)
  brain <- finite & values > stats::quantile(values[finite], 0.2)
  km <- stats::kmeans(values[brain], centers = stats::quantile(values[brain], c(0.1, 0.5, 0.9)))
  tissue <- array(0L, dim(values))
  tissue[brain] <- rank(km$centers)[km$cluster]
  list(values = values, brain = array(brain, dim(values)), tissue = tissue,
       lesion = NULL, truth = NULL, lesion_slice = NULL, lesion_radius = NA,
       missing = sum(!finite))
}

vol <- step("volume", {
  v <- if (is.null(opts$input)) make_phantom(opts$size) else read_volume(opts$input)
  dims <- dim(v$values)
  say("volume: %d x %d x %d voxels, %d in the brain, %d missing",
      dims[1], dims[2], dims[3], sum(v$brain), v$missing)
  v
})
dims <- dim(vol$values)
nx <- dims[1]; ny <- dims[2]; nz <- dims[3]
brain_idx <- which(vol$brain)                     # 1-based linear indices
brain_xyz <- arrayInd(brain_idx, dims) - 1L       # 0-based (x, y, z)
show_slice <- if (is.null(vol$lesion_slice)) nz %/% 2 else vol$lesion_slice
record$volume <- paste(dims, collapse = "x")
record$brain_voxels <- length(brain_idx)

grey <- grDevices::grey.colors(256, start = 0, end = 1)
heat <- grDevices::hcl.colors(256, "Inferno")
show <- function(img, main, col = grey, zlim = NULL) {
  if (is.null(zlim)) zlim <- range(img, finite = TRUE)
  graphics::image(seq_len(nrow(img)), seq_len(ncol(img)), img, col = col, zlim = zlim,
                  asp = 1, axes = FALSE, xlab = "", ylab = "", main = main, useRaster = TRUE)
}

# 1. Bilateral and median filtering of the volume.

filtered <- step("1. bilateral and median filtering", {
  gauss <- exp(-as.matrix(expand.grid(-1:1, -1:1, -1:1))^2 %*% c(1, 1, 1) / 2)
  op <- array(gauss, c(3, 3, 3))
  present <- brain_xyz[!is.na(vol$values[brain_idx]), , drop = FALSE]
  # The similarity spread is taken over the listed voxels, so the bilateral
  # filter lists the voxels that hold a value; the median fills the others.
  bil <- filtrage3D(vol$values, operator_values = op, voxel_coords = present,
                    bilateral = TRUE, propagate_na = FALSE)
  bilateral <- bil$Mres / bil$Wres
  med <- filtrage3Dmed(vol$values, operator_values = array(1, c(3, 3, 3)),
                       voxel_coords = brain_xyz, propagate_na = FALSE)
  gap <- is.na(bilateral) & vol$brain
  bilateral[gap] <- med[gap]
  truth_values <- NULL
  if (!is.null(vol$truth)) {
    clean <- c(30, 70, 100)[pmax(vol$tissue, 1L)]
    clean[vol$lesion] <- 160
    err <- function(x) sqrt(mean((x[brain_idx] - clean[brain_idx])^2, na.rm = TRUE))
    say("filtering: error to the noise-free phantom %.1f (raw), %.1f (bilateral), %.1f (median)",
        err(vol$values), err(bilateral), err(med))
    record$rmse_raw <- err(vol$values)
    record$rmse_bilateral <- err(bilateral)
    record$rmse_median <- err(med)
  }
  say("filtering: %d missing voxels filled by the median filter", sum(gap))
  png_file("01-filtering.png")
  graphics::par(mfrow = c(1, 3), mar = c(1, 1, 3, 1))
  zl <- range(vol$values[, , show_slice], na.rm = TRUE)
  show(vol$values[, , show_slice], sprintf("raw, slice %d", show_slice), zlim = zl)
  show(bilateral[, , show_slice], "bilateral 3x3x3", zlim = zl)
  show(med[, , show_slice], "median 3x3x3", zlim = zl)
  grDevices::dev.off()
  list(bilateral = bilateral, median = med)
})

# Neighbourhood graphs over listed voxels: the package's builders over
# voxel tables of the brain (rows in the order of brain_idx), in grid steps.

# The displacements to the six face neighbours of a grid of k axes.
faces <- function(k) {
  o <- diag(k)
  rbind(o, -o)
}

# 2. The lesion's connected groups and its radius.

lesion <- step("2. the lesion's connected groups and radius", {
  med <- filtered$median
  threshold <- if (is.null(vol$truth)) {
    stats::quantile(med[brain_idx], 0.995, na.rm = TRUE)
  } else (100 + 160) / 2
  W6 <- neighbourhood_matrix(voxel_table(vol$brain, mask = vol$brain), connectivity = 6)
  candidate <- which(med[brain_idx] > threshold)          # positions in the brain list
  groups <- calcGroupsW(W6@i, W6@p, subset = candidate - 1L, verbose = TRUE)
  sizes <- groups$group_size
  biggest <- which.max(sizes)
  in_lesion <- candidate[groups$group_subset == biggest]
  say("lesion: %d voxels above %.0f fall into %d connected groups; the largest holds %d voxels",
      length(candidate), threshold, groups$nb_groups, sizes[biggest])
  record$lesion_voxels <- sizes[biggest]
  if (!is.null(vol$lesion)) {
    true_lesion <- which(vol$lesion[brain_idx])
    overlap <- length(intersect(true_lesion, in_lesion))
    say("lesion: the phantom's lesion holds %d voxels, %d of them found (%.0f%%)",
        length(true_lesion), overlap, 100 * overlap / length(true_lesion))
    record$lesion_true_voxels <- length(true_lesion)
    record$lesion_overlap <- overlap
  }
  xyz <- brain_xyz[candidate, , drop = FALSE]
  lin <- as.integer(xyz %*% c(1, nx, nx * ny))
  from_grid <- calcGroupsCoords(xyz, lin, min_index = min(lin), max_index = max(lin),
                                offsets = faces(3), dims = dims, verbose = TRUE)
  record$groups_agree <- identical(from_grid$group, groups$group_subset)
  say("lesion: the search from grid coordinates finds the same groups: %s",
      record$groups_agree)
  cat("   ")
  radius <- calcRadius(xyz, weights = rep(1, nrow(xyz)), threshold = 0,
                       mask = groups$group_subset == biggest, verbose = TRUE)
  ball <- 4 / 3 * radius$radius        # a uniform ball's mean distance is 3/4 of its radius
  say("lesion: centre (%.1f, %.1f, %.1f), radius %.2f voxels (mean distance to the centre), a ball of radius %.1f",
      radius$coord_bary[1], radius$coord_bary[2], radius$coord_bary[3], radius$radius, ball)
  record$lesion_radius <- radius$radius
  record$lesion_ball_radius <- ball
  if (!is.null(vol$lesion)) {
    say("lesion: the phantom's lesion is a ball of radius %.1f", vol$lesion_radius)
    record$lesion_true_radius <- vol$lesion_radius
  }
  label <- array(NA_real_, dims)
  label[brain_idx[candidate]] <- groups$group_subset
  z <- brain_xyz[in_lesion, 3]
  at <- as.integer(names(which.max(table(z))))
  png_file("02-lesion-groups.png", 800, 450)
  graphics::par(mfrow = c(1, 2), mar = c(1, 1, 3, 1))
  show(med[, , at + 1], sprintf("median-filtered, slice %d", at + 1))
  projected <- suppressWarnings(apply(label, c(1, 2), max, na.rm = TRUE))
  projected[!is.finite(projected)] <- NA
  show(med[, , at + 1], sprintf("%d groups above %.0f, all slices", groups$nb_groups, threshold))
  graphics::image(seq_len(nx), seq_len(ny), projected, add = TRUE, useRaster = TRUE,
                  col = grDevices::hcl.colors(max(groups$nb_groups, 2), "Dark 3"))
  circle <- seq(0, 2 * pi, length.out = 100)
  graphics::lines(radius$coord_bary[1] + 1 + ball * cos(circle),
                  radius$coord_bary[2] + 1 + ball * sin(circle), col = "red", lwd = 2)
  grDevices::dev.off()
  list(W6 = W6, candidate = candidate, voxels = in_lesion, threshold = threshold,
       slice = at)
})

# 3. Potts regularisation of a noisy three-class map, and simulated fields.

potts <- step("3. Potts regularisation and simulation", {
  in_slice <- which(brain_xyz[, 3] == show_slice - 1L)
  xy <- brain_xyz[in_slice, 1:2, drop = FALSE]
  n2 <- nrow(xy)
  # The slice's 8-neighbourhood weighted by inverse distance, and the rings of
  # its neighbours up to distance 3 (ring numbers 0, 1, 2).
  slice_mask <- array(FALSE, dims)
  slice_mask[brain_idx[in_slice]] <- TRUE
  slice_table <- voxel_table(slice_mask, mask = slice_mask)
  W_local <- neighbourhood_matrix(slice_table, connectivity = 26,
                                  weights = "inverse_distance", voxel_size = c(1, 1, 1))
  W_regional <- regional_matrix(slice_table, rings = 3, voxel_size = c(1, 1, 1))
  ring_distances <- c(1, 2, 3)
  truth <- vol$tissue[brain_idx[in_slice]]
  # A noisy map: each class's evidence blurred by noise, then normalised.
  logits <- 1.1 * outer(truth, 1:3, "==") + matrix(rnorm(3 * n2), n2)
  prob <- exp(logits) / rowSums(exp(logits))
  cat("   regularisation, one star per iteration: ")
  reg <- calcPotts(W_local, W_regional, prob, rho = c(0.9, 1.5), coords = xy,
                   site_order = -1L, max_iterations = 40L, cv_criterion = 1e-3,
                   use_regional = TRUE, ring_distances = ring_distances,
                   group_threshold = 0.5, neutral_potential = 0.5, min_group_size = 10L,
                   split_groups = TRUE, last_vs_others = FALSE, use_prior = TRUE,
                   excess_form = FALSE, trace_level = 1L)
  regularised <- max.col(do.call(cbind, reg$predicted), ties.method = "first")
  noisy <- max.col(prob, ties.method = "first")
  say("Potts: %d voxels of slice %d, %d iterations (%s); agreement with the %s classes %.1f%% (noisy map) -> %.1f%% (regularised)",
      n2, show_slice, reg$iter_max, if (reg$cv) "converged" else "the iteration limit",
      if (is.null(vol$truth)) "k-means" else "true",
      100 * mean(noisy == truth), 100 * mean(regularised == truth))
  record$potts_noisy_agreement <- mean(noisy == truth)
  record$potts_regularised_agreement <- mean(regularised == truth)
  wm <- calcMultiPotential(W_local, W_regional, reg$predicted[[3]], group_threshold = 0.5,
                           coords = xy, ring_distances = ring_distances,
                           min_group_size = 10L, split_groups = TRUE,
                           neutral_potential = 0.5)
  say("Potts: regional potential of white matter from %d connected region%s of 10 voxels or more (largest radius %.1f)",
      length(wm$Radius), if (length(wm$Radius) == 1) "" else "s", max(c(wm$Radius, 0)))
  blocks <- calcBlockW(W_local@i, W_local@p, site_order = -1L,
                       site_distance = as.numeric(xy[, 2]), window_step = 1)
  say("Potts: the 8-neighbourhood graph splits into %d blocks of non-neighbours (sizes %s)",
      blocks$n_groups, paste(blocks$size_groups, collapse = ", "))
  record$blocks <- blocks$n_groups
  start <- diag(3)[sample(3, n2, replace = TRUE), ]
  cat("   simulation of a label field with the regional potential:\n")
  sim <- simulPotts(W_local, W_regional, start, xy, site_order = -1L, rho = c(1.1, 1),
                    ring_distances = ring_distances, max_iterations = 30L,
                    cv_criterion = 0, use_regional = TRUE, show_progress = TRUE)
  fast <- simulPottsFast(W_local@i, W_local@p, W_local@x, site_order = -1L,
                         initial_labels = start, rho_local = 1.1, n_iterations = 30L)
  share <- function(labels) paste(sprintf("%.0f%%", 100 * colMeans(labels)), collapse = "/")
  say("Potts: simulated fields, class shares %s (with the regional potential) and %s (local only)",
      share(sim$simulation), share(fast))
  on_slice <- function(values) {
    img <- matrix(NA_real_, nx, ny)
    img[xy + 1] <- values
    img
  }
  classes <- grDevices::hcl.colors(3, "Zissou 1")
  png_file("03-potts.png", 1200, 800)
  graphics::par(mfrow = c(2, 3), mar = c(1, 1, 3, 1))
  show(on_slice(truth), "true classes", col = classes, zlim = c(1, 3))
  show(on_slice(noisy), sprintf("noisy map (%.0f%% right)", 100 * mean(noisy == truth)),
       col = classes, zlim = c(1, 3))
  show(on_slice(regularised), sprintf("Potts regularised (%.0f%% right)",
                                      100 * mean(regularised == truth)),
       col = classes, zlim = c(1, 3))
  show(on_slice(wm$V), "regional potential, white matter", col = heat)
  show(on_slice(max.col(sim$simulation)), "simulated field (regional)", col = classes,
       zlim = c(1, 3))
  show(on_slice(max.col(fast)), "simulated field (fast, local)", col = classes,
       zlim = c(1, 3))
  grDevices::dev.off()
  list(agreement = mean(regularised == truth))
})

# 4. The mid-sagittal line: the symmetry criterion over angles and centres.

midline <- step("4. search for the mid-line", {
  values <- filtered$median[brain_idx]
  z <- brain_xyz[, 3]
  per_slice <- tabulate(z + 1L, nz)
  # The slices with the most brain voxels carry the clearest symmetry.
  used <- sort(order(per_slice, decreasing = TRUE)[seq_len(min(8L, nz))]) - 1L
  slices <- lapply(used, function(k) which(z == k) - 1L)
  cy <- (ny - 1) / 2
  centre0 <- (nx - 1) / 2                 # the search starts from the image centre
  score <- function(cx, angle)
    calcHemi(brain_xyz[, 1], brain_xyz[, 2], slices, voxel_values = values,
             center_x = cx, center_y = cy, angle = angle, penalty_na = 1,
             scale = 10, power = 2, similarity = TRUE)$compromise
  grid_search <- function(centres, angles, label) {
    crit <- matrix(NA_real_, length(centres), length(angles))
    cat("   ", label, "\n", sep = "")
    bar <- utils::txtProgressBar(max = length(angles), style = 1, width = 50, file = stderr())
    for (j in seq_along(angles)) {
      for (i in seq_along(centres)) crit[i, j] <- score(centres[i], angles[j])
      utils::setTxtProgressBar(bar, j)
    }
    close(bar)
    best <- which(crit == max(crit), arr.ind = TRUE)[1, ]
    list(centres = centres, angles = angles, crit = crit,
         cx = centres[best[1]], angle = angles[best[2]])
  }
  coarse <- grid_search(centre0 + seq(-8, 8, by = 2), seq(-10, 10, by = 2) * deg,
                        "coarse grid: centres 2 voxels apart, angles 2 degrees apart")
  fine <- grid_search(coarse$cx + seq(-1.5, 1.5, by = 0.25),
                      coarse$angle + seq(-2, 2, by = 0.25) * deg,
                      "fine grid around the best: 0.25 voxel, 0.25 degree")
  n_eval <- length(coarse$crit) + length(fine$crit)
  say("mid-line: %d candidate lines on %d slices; best centre x = %.2f at y = %.1f, angle %.2f degrees",
      n_eval, length(used), fine$cx, cy, fine$angle / deg)
  record$midline_cx <- fine$cx
  record$midline_angle_deg <- fine$angle / deg
  if (!is.null(vol$truth)) {
    # Distance between the two lines where they cross the reference row y = cy.
    offset <- abs(fine$cx - vol$truth$cx)
    angle_error <- abs(fine$angle - vol$truth$angle) / deg
    say("mid-line: true centre x = %.2f, angle %.2f degrees; error %.2f voxels, %.2f degrees",
        vol$truth$cx, vol$truth$angle / deg, offset, angle_error)
    record$midline_true_cx <- vol$truth$cx
    record$midline_true_angle_deg <- vol$truth$angle / deg
    record$midline_error_voxels <- offset
    record$midline_error_deg <- angle_error
  }
  png_file("04-midline-criterion.png", 1200, 450)
  graphics::par(mfrow = c(1, 3), mar = c(4.5, 4.5, 3, 1))
  graphics::image(coarse$centres, coarse$angles / deg, coarse$crit, col = heat,
                  xlab = "centre x (voxels)", ylab = "angle (degrees)",
                  main = "criterion, coarse grid")
  graphics::points(fine$cx, fine$angle / deg, pch = 3, col = "cyan", cex = 2)
  at_best <- fine$crit[which(fine$centres == fine$cx), ]
  graphics::plot(fine$angles / deg, at_best, type = "b", pch = 19,
                 xlab = "angle (degrees)", ylab = "compromise",
                 main = sprintf("criterion over the angles at x = %.2f", fine$cx))
  if (!is.null(vol$truth)) graphics::abline(v = vol$truth$angle / deg, col = "darkgreen", lty = 2)
  graphics::par(mar = c(1, 1, 3, 1))
  show(filtered$median[, , show_slice], "best line (red), true line (green)")
  draw_line <- function(cx, angle, col, lty) {
    t <- seq(-ny, ny, length.out = 2)
    # Points with d = 0: x = cx + t sin a, y = cy + t cos a (1-based image axes).
    graphics::lines(cx + t * sin(angle) + 1, cy + t * cos(angle) + 1, col = col, lty = lty, lwd = 2)
  }
  if (!is.null(vol$truth)) draw_line(vol$truth$cx, vol$truth$angle, "green", 1)
  draw_line(fine$cx, fine$angle, "red", 2)
  grDevices::dev.off()
  list(cx = fine$cx, cy = cy, angle = fine$angle)
})

# 5. Contralateral normalisation: each voxel minus its mirror neighbours.

contro <- step("5. contralateral normalisation", {
  values <- cbind(filtered$median[brain_idx])
  frame <- line_frame(brain_xyz[, 1], brain_xyz[, 2], midline$cx, midline$cy, midline$angle)
  hemi <- cbind(frame$d, frame$t)
  normalised <- rep(NA_real_, length(brain_idx))
  for (k in sort(unique(brain_xyz[, 3]))) {
    here <- brain_xyz[, 3] == k
    a <- which(here & frame$d > 0) - 1L
    b <- which(here & frame$d <= 0) - 1L
    for (side in list(list(a, b), list(b, a))) {
      res <- calcContro(values, hemi, side[[1]], side[[2]], window = 1, dist_weight = 1,
                        match_column = 0L, value_scale = 1, use_mean = TRUE,
                        use_median = FALSE, use_closest = FALSE)
      normalised[side[[1]] + 1L] <- res$valeur_NormContro[, 1]
    }
  }
  map <- array(NA_real_, dims)
  map[brain_idx] <- normalised
  healthy <- normalised
  if (!is.null(vol$lesion)) {
    in_lesion <- vol$lesion[brain_idx]
    healthy <- normalised[!in_lesion & !is.na(normalised)]
    # The lesion's mirror image is the other place where differences are large.
    lesion_value <- mean(normalised[in_lesion], na.rm = TRUE)
    contrast <- (lesion_value - mean(healthy)) / stats::sd(healthy)
    say("contralateral: lesion %+.1f on average against %+.1f +/- %.1f elsewhere (%.0f standard deviations)",
        lesion_value, mean(healthy), stats::sd(healthy), contrast)
    record$contro_lesion <- lesion_value
    record$contro_contrast <- contrast
  }
  say("contralateral: %d of %d brain voxels normalised", sum(!is.na(normalised)),
      length(normalised))
  png_file("05-contralateral.png", 800, 450)
  graphics::par(mfrow = c(1, 2), mar = c(1, 1, 3, 1))
  show(filtered$median[, , show_slice], sprintf("median-filtered, slice %d", show_slice))
  lim <- max(abs(map[, , show_slice]), na.rm = TRUE)
  show(map[, , show_slice], "value minus contralateral mean",
       col = grDevices::hcl.colors(256, "Blue-Red 3"), zlim = c(-lim, lim))
  grDevices::dev.off()
  map
})

# Summary.

cat("\n== summary\n")
for (line in summary_lines) cat("  ", line, "\n")
cat("   time per step:\n")
cat(sprintf("     %-45s %6.2f s\n", names(timings), unlist(timings)), sep = "")
cat(sprintf("     %-45s %6.2f s\n", "total", sum(unlist(timings))))
record$total_seconds <- sum(unlist(timings))
write.dcf(as.data.frame(lapply(record, function(x) format(x, digits = 6)),
                        check.names = FALSE),
          file.path(opts$out, "summary.dcf"))
cat("   figures and summary.dcf in", normalizePath(opts$out), "\n")
