# A small brain phantom (brain_phantom): two hemispheres that mirror each
# other across a line through (centre_x, centre_y) tilted by `angle` degrees
# (the frame of calcHemi), three tissues, a bright ball-shaped lesion in one
# hemisphere, noise and a few missing voxels. The brain reaches through the
# whole stack of slices, as in a thin slab of a scan; the header places
# voxel 0 at the world's origin.
phantom <- function(size = c(40, 48, 10), angle = 3, offset = 0.7,
                    lesion = TRUE, noise = 4, seed = 1, voxel_size = c(2, 2, 2),
                    missing = 0.002) {
  set.seed(seed)
  a <- angle * pi / 180
  ball <- data.frame(across = 0.22 * size[1] * voxel_size[1],
                     along = 0.1 * size[2] * voxel_size[2], up = 0,
                     radius = 3.2 * voxel_size[1], sign = 1, contrast = 0.6)
  ph <- Sorvane:::brain_phantom(size, voxel_size, yaw = angle, offset = offset * voxel_size[1] * cos(a),
                                lesions = if (lesion) ball, noise = noise, missing = missing,
                                semi_axes = c(0.44, 0.45, 0.714))
  t <- ph$truth
  clean <- c(0, 30, 70, 100)[t$tissue + 1L]
  clean[t$lesions > 0] <- 160
  # millimetres from voxel 0, as an array given without a header has them
  image <- Sorvane::sorvane_image(ph$image, xform = diag(c(voxel_size, 1)))
  list(image = image, clean = array(clean, size), brain = t$brain, lesion = t$lesions > 0,
       centre_x = t$lines$centre_x[1], centre_y = t$lines$centre_y[1], angle = angle)
}

# Distance in voxels from the found line's centre to the true line, and the
# angle error in degrees.
midline_error <- function(ml, truth) {
  a <- truth$angle * pi / 180
  p <- ml$centre_voxel[1:2] - c(truth$centre_x, truth$centre_y)
  c(voxels = abs(p[1] * cos(a) - p[2] * sin(a)), degrees = abs(ml$angle - truth$angle))
}

dice <- function(a, b) 2 * sum(a & b) / (sum(a) + sum(b))

oro_template <- function(name = "mniLR.nii.gz") {
  skip_if_not_installed("oro.nifti")
  Sorvane::read_image(system.file("nifti", name, package = "oro.nifti"))
}

# mritc's T1 and mask: raw bytes of 91 x 109 x 91 voxels of 2 mm.
mritc_volume <- function(name) {
  skip_if_not_installed("mritc")
  con <- gzfile(system.file("extdata", name, package = "mritc"), "rb")
  on.exit(close(con))
  array(readBin(con, "integer", 91 * 109 * 91, size = 1, signed = FALSE), c(91, 109, 91))
}

# The real-image tests take seconds each: not under the sanitizers.
skip_slow_images <- function() {
  skip_on_cran()
  if (nzchar(Sys.getenv("SORVANE_SANITIZED")))
    skip("real-image analyses take too long under the sanitizers")
}

# find_midline's search asking for one line at a time, each when it is first
# needed (the search before it asked for batches): the same lines must be
# logged in the same order.
lazy_midline_search <- function(data, geometry, centre_range, angle_range, max_voxels) {
  to_coord <- function(mm) mm / geometry$unit
  deg <- pi / 180
  limits <- c(centre = to_coord(3 * centre_range), angle = 3 * angle_range * deg)
  levels <- list(coarse = Sorvane:::phase_groups(data, min(max_voxels, 20000)),
                 medium = Sorvane:::phase_groups(data, min(max_voxels, 60000)),
                 fine = Sorvane:::phase_groups(data, max_voxels))
  rows <- list()
  score <- function(level, cx, angle) {
    value <- Sorvane:::hemi_score(data, levels[[level]], cx, angle)
    rows[[length(rows) + 1L]] <<- data.frame(level = level, centre = cx, angle = angle,
                                             value = value)
    value
  }
  coarse <- local({
    step_c <- to_coord(centre_range / 3); step_a <- angle_range / 3 * deg
    cache <- new.env()
    value_at <- function(i, j) {
      key <- paste(i, j)
      if (is.null(cache[[key]]))
        cache[[key]] <- score("coarse", data$centre_x + i * step_c, j * step_a)
      cache[[key]]
    }
    at <- c(0L, 0L)
    repeat {
      ci <- at[1] + -3:3; aj <- at[2] + -3:3
      crit <- outer(ci, aj, Vectorize(value_at))
      best <- which(crit == max(crit), arr.ind = TRUE)[1, ]
      edge <- c(best[1] %in% c(1L, 7L), best[2] %in% c(1L, 7L))
      move <- c(ci[best[1]], aj[best[2]]) - at
      allowed <- abs(at + move) * c(step_c, step_a) + 3 * c(step_c, step_a) <= limits
      if (!any(edge & allowed)) break
      at <- at + ifelse(edge & allowed, move, 0L)
    }
    list(centre = data$centre_x + ci[best[1]] * step_c, angle = aj[best[2]] * step_a,
         centres = data$centre_x + ci * step_c, angles = aj * step_a, values = crit,
         on_edge = any(edge))
  })
  refine <- function(level, centre, angle, step_c, step_a) {
    cache <- new.env()
    value_at <- function(cx, a) {
      key <- sprintf("%.9f %.12f", cx, a)
      if (is.null(cache[[key]])) cache[[key]] <- score(level, cx, a)
      cache[[key]]
    }
    for (move in 1:8) {
      fc <- vapply(-2:2, function(k) value_at(centre + k * step_c, angle), 0)
      fa <- vapply(-2:2, function(k) value_at(centre, angle + k * step_a), 0)
      vc <- Sorvane:::parabola_vertex(fc); va <- Sorvane:::parabola_vertex(fa)
      if (!is.na(vc) && !is.na(va) && abs(vc) <= 1 && abs(va) <= 1 && move > 1L)
        return(list(centre = centre + vc * step_c, angle = angle + va * step_a,
                    value = score(level, centre + vc * step_c, angle + va * step_a),
                    on_edge = FALSE))
      centre <- centre + step_c * Sorvane:::clamp_move(vc, fc)
      angle <- angle + step_a * Sorvane:::clamp_move(va, fa)
      if (abs(centre - data$centre_x) > limits[["centre"]] || abs(angle) > limits[["angle"]]) break
    }
    list(centre = centre, angle = angle, value = score(level, centre, angle), on_edge = TRUE)
  }
  medium <- refine("medium", coarse$centre, coarse$angle, to_coord(1), 1 * deg)
  fine <- refine("fine", medium$centre, medium$angle,
                 to_coord(geometry$unit * geometry$steps[1] * 0.5), 0.4 * deg)
  list(centre = fine$centre, angle = fine$angle, value = fine$value, coarse = coarse,
       on_edge = coarse$on_edge || medium$on_edge || fine$on_edge,
       evaluations = do.call(rbind, rows), levels = levels, limits = limits)
}

# A ball of a phantom (centre across and along its line in voxels, slice z,
# radius in voxels) whose values are multiplied by `factor`: the image, with
# the ball as a logical array.
phantom_ball <- function(p, across, along, z, radius, factor) {
  d <- dim(p$image)
  g <- arrayInd(seq_len(prod(d)), d) - 1
  a <- p$angle * pi / 180
  u <- g[, 1] - p$centre_x
  v <- g[, 2] - p$centre_y
  dd <- u * cos(a) - v * sin(a)
  tt <- u * sin(a) + v * cos(a)
  ball <- array(sqrt((dd - across)^2 + (tt - along)^2 + (g[, 3] - z)^2) <= radius, d) & p$brain
  img <- p$image
  img[ball] <- img[ball] * factor
  list(image = img, ball = ball)
}
