# The mid-sagittal line: the line of the axial plane about which the brain is
# most symmetric, found with the symmetry criterion (calcHemi) over centres
# and angles, coarse to fine.
#
# The criterion compares each voxel with the weighted mean of the voxels
# around its mirror image. When the mirror images fall exactly on the voxel
# grid (a line at 0 degrees through a whole or half voxel) that mean is one
# voxel instead of a blend of several, and the criterion jumps. The search
# therefore never scores a grid-aligned line: angles are kept a micro-radian
# away from the axes, and the slices are split into four phase groups whose
# centres are shifted by a quarter of the mirror grid's period in turn
# (-3/16, -1/16, 1/16, 3/16 voxel), so that every candidate line is scored as
# the mean over all sub-voxel phases rather than at one of them.

find_midline <- function(image, mask = NULL, scale = NULL, centre_range = 12,
                         angle_range = 15, max_voxels = 250000) {
  fit_midline(image, mask, scale, centre_range, angle_range, max_voxels, sys.call(),
              hemi_scores)
}

# find_midline with the scorer of candidate lines given: hemi_scores, or
# hemi_scores_one_by_one, which gives the same numbers one calcHemi call at a
# time.
fit_midline <- function(image, mask, scale, centre_range, angle_range, max_voxels,
                        call, score_lines) {
  img <- image_arg(image, call)
  inside <- mask_arg(mask, img, call)
  values <- as.double(unclass(img))
  present <- inside & !is.na(values)
  check_analysable(values[present], call)
  centre_range <- positive_number(centre_range, call)
  angle_range <- positive_number(angle_range, call)
  max_voxels <- positive_number(max_voxels, call)
  geometry <- midline_geometry(img)
  table <- voxel_table(img, mask = present)
  if (is.null(scale)) scale <- value_spread(table$values)
  scale <- positive_number(scale, call)
  data <- hemi_data(table, geometry, scale)
  if (length(data$slices) == 0L || all(lengths(data$slices) < 2L))
    data_error("the mask holds too few voxels per slice to compare the hemispheres", call)
  search <- midline_search(data, geometry, centre_range, angle_range, max_voxels,
                           score_lines)
  midline_result(search, data, geometry, img)
}

positive_number <- function(x, call) {
  name <- deparse1(substitute(x))
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x <= 0 || !is.finite(x))
    argument_error(sprintf("%s must be a single positive number", name), call)
  as.double(x)
}

# A tenth of the spread between the 5th and 95th percentiles: value
# differences of that size count as half-similar.
value_spread <- function(values) {
  q <- stats::quantile(values, c(0.05, 0.95), names = FALSE)
  s <- 0.1 * (q[2] - q[1])
  if (s > 0) s else stats::sd(values)
}

# Which voxel axes are left-right, anterior-posterior and across the slices
# (from the direction cosines of the header), and the integer multipliers
# that put both in-plane axes on one physical step: the criterion works on
# whole-number coordinates, so an aspect of 1:2 becomes steps of 1 and 2.
midline_geometry <- function(img) {
  xf <- attr(img, "xform")
  vs <- attr(img, "voxel_size")
  r <- abs(xf[1:3, 1:3])
  lr <- which.max(r[1, ])
  rest <- setdiff(1:3, lr)
  ap <- rest[which.max(r[2, rest])]
  slice <- setdiff(rest, ap)
  ratio <- vs[ap] / vs[lr]
  grid <- expand.grid(px = 1:4, py = 1:4)
  err <- abs(grid$py / grid$px - ratio)
  best <- grid[which.min(err + 1e-9 * (grid$px + grid$py)), ]
  list(axes = c(lr = lr, ap = ap, slice = slice), voxel_size = vs, xform = xf,
       steps = c(best$px, best$py), unit = vs[lr] / best$px,
       aspect_error = abs(best$py / best$px - ratio) / ratio, dim = dim(img))
}

# The criterion's inputs: whole-number in-plane coordinates on the common
# step, the values, and the non-empty slices as lists of 0-based rows.
hemi_data <- function(table, geometry, scale) {
  ax <- geometry$axes
  slices <- slice_lists(table, axis = ax[["slice"]])
  slices <- slices[lengths(slices) > 0L]
  x <- as.integer(table$coords[, ax[["lr"]]] * geometry$steps[1])
  y <- as.integer(table$coords[, ax[["ap"]]] * geometry$steps[2])
  list(x = x, y = y, values = table$values, slices = slices, scale = scale,
       slice_index = vapply(slices, function(s) table$coords[s[1] + 1L, ax[["slice"]]], 0),
       centre_x = mean(x), centre_y = (min(y) + max(y)) / 2,
       period = geometry$steps[1] / 2, n = length(x))
}

# The slices a level of the search scores: all of them when they hold at most
# `budget` voxels, otherwise evenly spaced ones holding about that many (at
# least eight), dealt in turn into the four phase groups. With fewer than
# eight slices every group holds all of them, so each line is scored four
# times, once per phase.
phase_groups <- function(data, budget) {
  sizes <- lengths(data$slices)
  n <- length(sizes)
  keep <- seq_len(n)
  if (sum(sizes) > budget && n > 8L) {
    count <- max(8L, min(n, round(n * budget / sum(sizes))))
    keep <- unique(round(seq(1, n, length.out = count)))
  }
  pieces <- data$slices[keep]
  groups <- if (length(pieces) < 8L) rep(list(pieces), 4L)
            else unname(split(pieces, (seq_along(pieces) - 1L) %% 4L))
  list(groups = groups, voxels = sum(lengths(pieces)), slices = length(keep))
}

# Keeps an angle off the grid directions, where the criterion jumps.
off_grid_angle <- function(angle) {
  eps <- 1e-6
  for (axis in c(-pi / 2, 0, pi / 2))
    if (abs(angle - axis) < eps) angle <- axis + if (axis > 0) -eps else eps
  angle
}

# The criterion of one candidate line (centre_x at the fixed centre_y, angle
# in radians), pooled over the phase groups: the mean similarity of the
# voxels that found mirror neighbours, less the share that found none.
hemi_score <- function(data, level, centre_x, angle) {
  shift <- (c(-3, -1, 1, 3) / 8) * data$period
  crit <- 0
  num <- 0
  total <- 0
  for (g in seq_along(level$groups)) {
    slices <- level$groups[[g]]
    res <- .Call(Sorvane_calcHemi_cpp, data$x, data$y, slices, length(slices),
                 data$values, 0L, centre_x + shift[g], data$centre_y,
                 off_grid_angle(angle),
                 1, data$scale, 2, TRUE)
    total <- total + sum(lengths(slices))
    if (isTRUE(res$numberAssociated > 0)) {
      crit <- crit + res$criteria
      num <- num + res$numberAssociated
    }
  }
  if (num == 0) return(-1)
  crit / num - (total - num) / total
}

# hemi_score of a batch of lines, in one call whose threads take the (line,
# group) pairs: the per-slice threads of calcHemi have too little to share
# on the few slices of a group.
hemi_scores <- function(data, level, centre_x, angle) {
  shift <- (c(-3, -1, 1, 3) / 8) * data$period
  .Call(Sorvane_hemi_lines_cpp, data$x, data$y, level$groups, data$values,
        as.double(centre_x), data$centre_y, vapply(angle, off_grid_angle, 0),
        shift[seq_along(level$groups)], data$scale, 2)$score
}

hemi_scores_one_by_one <- function(data, level, centre_x, angle)
  vapply(seq_along(centre_x), function(k) hemi_score(data, level, centre_x[k], angle[k]), 0)

# Coarse grid on a few slices, then two local refinements on more slices:
# each refinement fits a parabola along each axis through the best line and
# its two neighbours, and moves on until the optimum lies inside them. The
# coarse grid is moved whenever its best line lies on its edge, up to the
# limits of the search; a search that still ends on an edge says so.
#
# Each step asks for all the lines it needs at once (score_lines scores a
# batch); the lines are logged in the order in which a line-by-line search
# would first meet them.
midline_search <- function(data, geometry, centre_range, angle_range, max_voxels,
                           score_lines = hemi_scores) {
  to_coord <- function(mm) mm / geometry$unit
  deg <- pi / 180
  limits <- c(centre = to_coord(3 * centre_range), angle = 3 * angle_range * deg)
  levels <- list(coarse = phase_groups(data, min(max_voxels, 20000)),
                 medium = phase_groups(data, min(max_voxels, 60000)),
                 fine = phase_groups(data, max_voxels))
  log <- new.env()
  log$rows <- list()
  score <- function(level, cx, angle) {
    value <- score_lines(data, levels[[level]], cx, angle)
    log$rows[[length(log$rows) + 1L]] <- data.frame(level = level, centre = cx,
                                                    angle = angle, value = value)
    value
  }
  coarse <- coarse_grid(score, data$centre_x, to_coord(centre_range / 3),
                        angle_range / 3 * deg, limits)
  medium <- refine_line(score, "medium", coarse$centre, coarse$angle,
                        to_coord(1), 1 * deg, data$centre_x, limits)
  fine <- refine_line(score, "fine", medium$centre, medium$angle,
                      to_coord(geometry$unit * geometry$steps[1] * 0.5), 0.4 * deg,
                      data$centre_x, limits)
  list(centre = fine$centre, angle = fine$angle, value = fine$value,
       coarse = coarse, on_edge = coarse$on_edge || medium$on_edge || fine$on_edge,
       evaluations = do.call(rbind, log$rows), levels = levels, limits = limits)
}

# A 7 x 7 grid of centres and angles around (centre, 0), moved by whole
# steps while its best line sits on its border and the limits allow.
coarse_grid <- function(score, centre, step_c, step_a, limits) {
  offsets <- -3:3
  origin <- c(centre, 0)
  cache <- new.env()
  at <- c(0L, 0L)
  on_edge <- FALSE
  repeat {
    ci <- at[1] + offsets
    aj <- at[2] + offsets
    i <- rep(ci, times = 7L)
    j <- rep(aj, each = 7L)
    keys <- paste(i, j)
    new <- vapply(keys, function(key) is.null(cache[[key]]), TRUE, USE.NAMES = FALSE)
    if (any(new)) {
      values <- score("coarse", origin[1] + i[new] * step_c, j[new] * step_a)
      for (k in seq_along(values)) cache[[keys[new][k]]] <- values[k]
    }
    crit <- matrix(vapply(keys, function(key) cache[[key]], 0, USE.NAMES = FALSE), 7L, 7L)
    best <- which(crit == max(crit), arr.ind = TRUE)[1, ]
    edge <- c(best[1] %in% c(1L, 7L), best[2] %in% c(1L, 7L))
    move <- c(ci[best[1]], aj[best[2]]) - at
    allowed <- abs(at + move) * c(step_c, step_a) + 3 * c(step_c, step_a) <= limits
    if (!any(edge & allowed)) {
      on_edge <- any(edge)
      break
    }
    at <- at + ifelse(edge & allowed, move, 0L)
  }
  list(centre = origin[1] + ci[best[1]] * step_c, angle = aj[best[2]] * step_a,
       centres = origin[1] + ci * step_c, angles = aj * step_a, values = crit,
       on_edge = on_edge)
}

# The vertex of the least-squares parabola through values at offsets -2..2
# (in steps): NA when they do not bend downwards. Five points rather than
# three keep the small dip of the criterion right at the axis directions
# (where rows of mirror images line up) from pulling the fit.
parabola_vertex <- function(f) {
  x <- -2:2
  fit <- stats::lm.fit(cbind(1, x, x^2), f)$coefficients
  if (!all(is.finite(fit)) || fit[3] >= 0) return(NA_real_)
  -fit[[2]] / (2 * fit[[3]])
}

refine_line <- function(score, level, centre, angle, step_c, step_a, origin,
                        limits, max_moves = 8L) {
  cache <- new.env()
  for (move in seq_len(max_moves)) {
    # The five centres at the angle, then the five angles at the centre (the
    # middle line twice, scored once).
    cx <- c(centre + (-2:2) * step_c, rep(centre, 5L))
    a <- c(rep(angle, 5L), angle + (-2:2) * step_a)
    keys <- sprintf("%.9f %.12f", cx, a)
    new <- !duplicated(keys) &
      vapply(keys, function(key) is.null(cache[[key]]), TRUE, USE.NAMES = FALSE)
    if (any(new)) {
      values <- score(level, cx[new], a[new])
      for (k in seq_along(values)) cache[[keys[new][k]]] <- values[k]
    }
    f <- vapply(keys, function(key) cache[[key]], 0, USE.NAMES = FALSE)
    fc <- f[1:5]
    fa <- f[6:10]
    vc <- parabola_vertex(fc)
    va <- parabola_vertex(fa)
    inside <- !is.na(vc) && !is.na(va) && abs(vc) <= 1 && abs(va) <= 1
    if (inside && move > 1L) {
      centre <- centre + vc * step_c
      angle <- angle + va * step_a
      return(list(centre = centre, angle = angle, value = score(level, centre, angle),
                  on_edge = FALSE))
    }
    centre <- centre + step_c * clamp_move(vc, fc)
    angle <- angle + step_a * clamp_move(va, fa)
    if (abs(centre - origin) > limits[["centre"]] || abs(angle) > limits[["angle"]]) break
  }
  list(centre = centre, angle = angle, value = score(level, centre, angle), on_edge = TRUE)
}

# The next centre of the five-point window: the fitted vertex when there is
# one, else the best point, never more than two steps away.
clamp_move <- function(vertex, f) {
  if (is.na(vertex)) return(which.max(f) - 3)
  max(-2, min(2, vertex))
}

# The search's line in the image's voxels and millimetres: the point where it
# crosses the middle of the brain's front-to-back extent, on the middle slice.
midline_result <- function(search, data, geometry, img) {
  ax <- geometry$axes
  voxel <- numeric(3)
  voxel[ax[["lr"]]] <- search$centre / geometry$steps[1]
  voxel[ax[["ap"]]] <- data$centre_y / geometry$steps[2]
  voxel[ax[["slice"]]] <- stats::median(data$slice_index)
  mm <- (geometry$xform %*% c(voxel, 1))[1:3]
  evals <- search$evaluations
  evals$centre <- evals$centre / geometry$steps[1]
  evals$angle <- evals$angle * 180 / pi
  names(evals)[2:3] <- c("centre_voxel", "angle_deg")
  coarse <- search$coarse
  surface <- list(centre_voxel = coarse$centres / geometry$steps[1],
                  angle_deg = coarse$angles * 180 / pi, value = coarse$values)
  used <- vapply(search$levels, function(l) c(l$slices, l$voxels), numeric(2))
  structure(list(centre_voxel = voxel, centre_mm = mm,
                 angle = search$angle * 180 / pi, criterion = search$value,
                 on_edge = search$on_edge, axes = ax,
                 search_limits = c(centre_mm = search$limits[["centre"]] * geometry$unit,
                                   angle_deg = search$limits[["angle"]] * 180 / pi),
                 surface = surface, evaluations = evals,
                 slices_used = used[1, ], voxels_used = used[2, ],
                 scale = data$scale, steps = geometry$steps, unit = geometry$unit,
                 aspect_error = geometry$aspect_error,
                 dim = geometry$dim, voxel_size = geometry$voxel_size,
                 xform = geometry$xform),
            class = "sorvane_midline")
}

# Signed distance across the line and position along it, in millimetres, of
# voxels given by 0-based coordinates (one row each).
midline_frame <- function(midline, coords) {
  ax <- midline$axes
  u <- (coords[, ax[["lr"]]] - midline$centre_voxel[ax[["lr"]]]) *
    midline$steps[1] * midline$unit
  v <- (coords[, ax[["ap"]]] - midline$centre_voxel[ax[["ap"]]]) *
    midline$steps[2] * midline$unit
  a <- midline$angle * pi / 180
  cbind(across = u * cos(a) - v * sin(a), along = u * sin(a) + v * cos(a))
}

print.sorvane_midline <- function(x, ...) {
  ax <- x$axes
  cat("Mid-sagittal line\n")
  cat(sprintf("  centre   (%.2f, %.2f, %.2f) mm, voxel (%.2f, %.2f, %.2f) (0-based)\n",
              x$centre_mm[1], x$centre_mm[2], x$centre_mm[3],
              x$centre_voxel[1], x$centre_voxel[2], x$centre_voxel[3]))
  cat(sprintf("  angle    %.2f degrees from voxel axis %d towards axis %d\n",
              x$angle, ax[["ap"]], ax[["lr"]]))
  cat(sprintf("  criterion %.4f from %d candidate lines; %d slices (%d voxels) at the last step\n",
              x$criterion, nrow(x$evaluations), x$slices_used[["fine"]],
              x$voxels_used[["fine"]]))
  if (x$on_edge)
    cat(sprintf("  WARNING: the search ended on the edge of its range (+/- %.0f mm, +/- %.0f degrees):\n  the line is not a trustworthy optimum\n",
                x$search_limits[["centre_mm"]], x$search_limits[["angle_deg"]]))
  if (x$aspect_error > 0.01)
    cat(sprintf("  note: in-plane voxel sizes approximated to %d:%d (%.1f%% off)\n",
                x$steps[1], x$steps[2], 100 * x$aspect_error))
  invisible(x)
}

plot.sorvane_midline <- function(x, image = NULL, slice = NULL, ...) {
  if (!is.null(image)) {
    old <- graphics::par(mfrow = c(1, 2))
    on.exit(graphics::par(old))
  }
  s <- x$surface
  graphics::image(s$centre_voxel, s$angle_deg, s$value,
                  col = grDevices::hcl.colors(64, "Inferno"),
                  xlab = sprintf("centre along voxel axis %d", x$axes[["lr"]]),
                  ylab = "angle (degrees)", main = "symmetry criterion, coarse grid", ...)
  graphics::points(x$centre_voxel[x$axes[["lr"]]], x$angle, pch = 3, col = "cyan",
                   cex = 2, lwd = 2)
  if (!is.null(image)) {
    img <- image_arg(image)
    if (is.null(slice)) slice <- round(x$centre_voxel[x$axes[["slice"]]])
    show_slice(img, slice, x$axes, main = sprintf("mid-line, slice %d", slice))
    draw_midline(x)
  }
  invisible(x)
}

# The line drawn over a slice shown by show_slice (1-based axes).
draw_midline <- function(x, col = "red") {
  ax <- x$axes
  a <- x$angle * pi / 180
  len <- max(x$dim) * 2
  t <- c(-len, len)
  # Points with zero distance across the line, back in voxel steps.
  cx <- x$centre_voxel[ax[["lr"]]] + t * sin(a) / x$steps[1]
  cy <- x$centre_voxel[ax[["ap"]]] + t * cos(a) / x$steps[2]
  graphics::lines(cx + 1, cy + 1, col = col, lwd = 2)
}
