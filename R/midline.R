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
# time. plane = FALSE keeps one line for all slices; `tuning` holds further
# arguments of plane_search.
fit_midline <- function(image, mask, scale, centre_range, angle_range, max_voxels,
                        call, score_lines, plane = TRUE, realign = plane, start = NULL,
                        stages = plane_stages, tuning = list()) {
  input <- analysis_input(image, mask, call)
  img <- input$image
  centre_range <- number_arg(centre_range, positive = TRUE, call = call)
  angle_range <- number_arg(angle_range, positive = TRUE, call = call)
  max_voxels <- number_arg(max_voxels, positive = TRUE, call = call)
  geometry <- midline_geometry(img)
  table <- input_table(input)
  if (is.null(scale)) scale <- value_spread(table$values)
  scale <- number_arg(scale, positive = TRUE, call = call)
  data <- hemi_data(table, geometry, scale)
  if (length(data$slices) == 0L || all(lengths(data$slices) < 2L))
    data_error("the mask holds too few voxels per slice to compare the hemispheres", call)
  stack <- stack_extent(data, geometry)
  if (!plane) stack <- list(enough = FALSE, reason = "one line for all slices was asked for")
  if (!stack$enough) {
    search <- midline_search(data, geometry, centre_range, angle_range, max_voxels,
                             score_lines)
    return(midline_result(search, data, geometry, img, stack))
  }
  # The first plane's line needs to be only as close as the joint refinement
  # or the turned searches start from: its medium step takes the coarse
  # step's slices.
  if (realign && is.null(tuning$medium_budget)) tuning$medium_budget <- 20000
  search <- do.call(plane_search, c(list(data, geometry, centre_range, angle_range, max_voxels,
                                          score_lines, start = start, rough = realign,
                                          stages = stages), tuning))
  if (realign && abs(plane_roll(search, geometry)) >= realign_roll &&
      near_isotropic(geometry)) {
    return(realigned_plane(search, input, data, geometry, stack, centre_range,
                           angle_range, max_voxels, call, score_lines))
  }
  if (realign) search <- search$finish()
  result <- midline_result(search, data, geometry, img, stack)
  # A search that stops before its last step still scores its plane on all
  # the slices, so that planes on different grids compare on the same voxels.
  if (!"fine" %in% stages)
    result$fine_criterion <- search$score("fine", search$centre, search$angle, search$slope)
  result
}

# Under a roll the criterion's mirror of a voxel stays in its slice while
# the true one leaves it, by twice its distance from the plane times the
# roll's sine: the outline of the brain above and below then pulls each
# slice's line, and the plane found on the slices as they are comes out with
# too little roll (on real 2-mm heads turned by 12 degrees and rolled by 10,
# a roll of 3 to 4 degrees). On a grid turned so that the plane found is its
# central sagittal plane that pull is gone, and what is left of the roll is
# small: the plane is found again there and carried back to the world.
# Below this roll (degrees) the first plane stands.
realign_roll <- 0.5

# The turned searches: each resamples the image, so their grids keep one
# slice in `turned_thinning` on stacks of at least twelve times as many
# brain slices (a turned stack of under eight would lose its roll); their
# joint refinement scores at most `turned_budget` voxels and stops after its
# first set of lines when the vertices lie within `turned_settle` steps of
# its start (centre, angle, slope: the slope's parabola is trusted across
# its whole window, the roll it sees being what the next turned grid
# corrects). Only the first turned search fits lines on slabs first; the
# later ones start with the slope of their grid, near the plane. Chosen on
# the 42 volumes of bench/bench-midline.R (three heads): against every
# slice, slabs each time and 60000 voxels, the turned searches take about
# half the time and the errors stay well inside the targets (worst trace
# 0.19 voxel of 0.6, roll 0.21 degree of 0.5); 30000 voxels let one MNI
# volume's roll err by 0.59 degree, one slice in three more than doubled
# the median roll error.
turned_thinning <- 2L
turned_budget <- 40000
turned_settle <- c(0.25, 0.25, 1)

# Resampling a stack of slices much thicker than its in-plane voxels onto a
# turned grid blurs it across the slices more than the roll's pull costs:
# on such stacks the first plane stands (on a phantom of 1.5 x 1.5 x 4 mm
# voxels rolled by 6 degrees the turned grids left a roll error of 0.55
# degree, the slices as they are 0.26).
near_isotropic <- function(geometry) {
  vs <- geometry$voxel_size
  ax <- geometry$axes
  vs[ax[["slice"]]] <= 1.5 * min(vs[ax[["lr"]]], vs[ax[["ap"]]])
}

# The roll of a search's plane in degrees (its start, when it was rough).
plane_roll <- function(search, geometry) {
  slope <- search$slope / geometry$steps[1]
  thickness <- geometry$voxel_size[geometry$axes[["slice"]]]
  atan(slope * geometry$voxel_size[geometry$axes[["lr"]]] / thickness) * 180 / pi
}

# A roll moves the line from slice to slice by the slice thickness times its
# tangent; over a thin stack that movement is lost in the noise of the
# per-slab lines, so the roll is estimated only on at least 8 brain slices
# spanning at least 30 mm.
stack_extent <- function(data, geometry) {
  k <- data$slice_index
  thickness <- geometry$voxel_size[geometry$axes[["slice"]]]
  mm <- (max(k) - min(k) + 1) * thickness
  enough <- length(k) >= 8L && mm >= 30
  list(enough = enough, slices = length(k), mm = mm,
       reason = if (enough) "" else
         sprintf("%d brain slices spanning %.0f mm (needs 8 and 30 mm)", length(k), mm))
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
  index <- vapply(slices, function(s) table$coords[s[1] + 1L, ax[["slice"]]], 0)
  list(x = x, y = y, values = table$values, slices = slices, scale = scale,
       slice_index = index, k0 = stats::median(index),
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
hemi_score <- function(data, level, centre_x, angle, slope = 0) {
  shift <- group_shifts(data, level, slope)
  crit <- 0
  num <- 0
  total <- 0
  for (g in seq_along(level$groups)) {
    slices <- level$groups[[g]]
    res <- native_call(.Call(Sorvane_calcHemi_cpp, data$x, data$y, slices, length(slices),
                 data$values, 0L, centre_x + shift[g], data$centre_y,
                 off_grid_angle(angle),
                 1, data$scale, 2, TRUE))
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
#
# A plane's lines differ from slice to slice: its level holds one group per
# slice, and the centre of group g is moved by slope * offset[g] slices on
# top of its phase. The lines of one slope share a call.
hemi_scores <- function(data, level, centre_x, angle, slope = 0) {
  slope <- rep_len(as.double(slope), length(centre_x))
  out <- numeric(length(centre_x))
  for (s in unique(slope)) {
    at <- which(slope == s)
    out[at] <- native_call(.Call(Sorvane_hemi_lines_cpp, data$x, data$y, level$groups, data$values,
                     as.double(centre_x[at]), data$centre_y,
                     vapply(angle[at], off_grid_angle, 0),
                     group_shifts(data, level, s), data$scale, 2))$score
  }
  out
}

hemi_scores_one_by_one <- function(data, level, centre_x, angle, slope = 0) {
  slope <- rep_len(as.double(slope), length(centre_x))
  vapply(seq_along(centre_x),
         function(k) hemi_score(data, level, centre_x[k], angle[k], slope[k]), 0)
}

# The shift of each group's centre: its sub-voxel phase, plus, on a level of
# single slices, the plane's movement from the reference slice.
group_shifts <- function(data, level, slope) {
  phase <- (c(-3, -1, 1, 3) / 8) * data$period
  if (is.null(level$offset)) return(phase[seq_along(level$groups)])
  shift <- phase[(seq_along(level$groups) - 1L) %% 4L + 1L]
  if (slope != 0) shift <- shift + slope * level$offset
  shift
}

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

# The vertex of the least-squares parabola through values at offsets x (in
# steps, -2..2 by default): NA when they do not bend downwards. Five points rather than
# three keep the small dip of the criterion right at the axis directions
# (where rows of mirror images line up) from pulling the fit.
parabola_vertex <- function(f, x = -2:2) {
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

# The next centre of the window of 2 * half + 1 points: the fitted vertex
# when there is one, else the best point, never more than half steps away.
clamp_move <- function(vertex, f, half = 2L) {
  if (is.na(vertex)) return(which.max(f) - (half + 1L))
  max(-half, min(half, vertex))
}

# The levels of a plane's search: the slices kept as by phase_groups (from
# `pool`, all brain slices by default), one group each, with their phase
# dealt in turn and their offset from the reference slice k0.
slice_groups <- function(data, budget, pool = seq_along(data$slices)) {
  sizes <- lengths(data$slices[pool])
  keep <- pool
  if (sum(sizes) > budget && length(pool) > 8L) {
    count <- max(8L, min(length(pool), round(length(pool) * budget / sum(sizes))))
    keep <- pool[unique(round(seq(1, length(pool), length.out = count)))]
  }
  list(groups = lapply(data$slices[keep], list), offset = data$slice_index[keep] - data$k0,
       voxels = sum(lengths(data$slices[keep])), slices = length(keep))
}

# The plane: the line search's first two steps give one line for the whole
# stack; a line on each of five slabs (its centre only, at that angle) and a
# Theil-Sen fit of those centres against the slice give the centre's slope;
# angle, centre and slope are then refined together on single-slice groups,
# on more slices and then on all of them (or max_voxels of them). The slope
# is in steps of the criterion's grid per slice.
#
# `medium_budget` and `plane_budget` cap the voxels of those steps, and
# `plane_settle` lets the joint refinement stop after its first lines (as
# refine_plane's `settle`).
#
# `stages` names the steps taken, of "coarse", "medium", "slabs", "plane"
# and "fine"; without the coarse grid, `start` (a centre in the criterion's
# units and an angle in radians, near which the line is known to lie) takes
# its place. A `rough` search stops before the joint refinement and returns
# with `finish`, which carries it out when called.
plane_search <- function(data, geometry, centre_range, angle_range, max_voxels,
                         score_lines = hemi_scores, plane_level = TRUE, start = NULL,
                         rough = FALSE, stages = plane_stages, plane_budget = 60000,
                         plane_settle = 0, medium_budget = 60000) {
  if (!plane_level) stages <- setdiff(stages, "plane")
  to_coord <- function(mm) mm / geometry$unit
  deg <- pi / 180
  thickness <- geometry$voxel_size[geometry$axes[["slice"]]]
  slope_of <- function(roll) tan(roll) * thickness / geometry$unit
  limits <- c(centre = to_coord(3 * centre_range), angle = 3 * angle_range * deg,
              slope = slope_of(min(3 * angle_range, 45) * deg))
  slabs <- split(seq_along(data$slices),
                 cut(seq_along(data$slices), 5L, labels = FALSE))
  slab_budget <- min(max_voxels, 60000) / 5
  levels <- c(list(coarse = phase_groups(data, min(max_voxels, 20000)),
                   medium = phase_groups(data, min(max_voxels, medium_budget))),
              stats::setNames(lapply(slabs, function(p) slice_groups(data, slab_budget, p)),
                              paste0("slab", seq_along(slabs))),
              if ("plane" %in% stages)
                list(plane = slice_groups(data, min(max_voxels, plane_budget))),
              list(fine = slice_groups(data, max_voxels)))
  log <- new.env()
  log$rows <- list()
  score <- function(level, cx, angle, slope = 0) {
    value <- score_lines(data, levels[[level]], cx, angle, slope)
    log$rows[[length(log$rows) + 1L]] <- list(level = level, centre = cx, angle = angle,
                                              slope = rep_len(slope, length(cx)),
                                              value = value)
    value
  }
  # The lines scored so far, one row each (a data frame per call would cost
  # the turned searches a tenth of their time).
  logged <- function() {
    rows <- log$rows
    data.frame(level = rep(vapply(rows, `[[`, "", "level"), lengths(lapply(rows, `[[`, "value"))),
               centre = as.double(unlist(lapply(rows, `[[`, "centre"))),
               angle = as.double(unlist(lapply(rows, `[[`, "angle"))),
               slope = as.double(unlist(lapply(rows, `[[`, "slope"))),
               value = as.double(unlist(lapply(rows, `[[`, "value"))))
  }
  line_score <- function(level, cx, angle) score(level, cx, angle, 0)
  coarse <- if ("coarse" %in% stages)
    coarse_grid(line_score, data$centre_x, to_coord(centre_range / 3),
                angle_range / 3 * deg, limits[1:2])
  else list(centre = start[[1]], angle = start[[2]], on_edge = FALSE)
  medium <- if ("medium" %in% stages)
    refine_line(line_score, "medium", coarse$centre, coarse$angle,
                to_coord(1), 1 * deg, data$centre_x, limits[1:2])
  else coarse
  slab_lines <- NULL
  start <- list(centre = medium$centre, slope = 0)
  if ("slabs" %in% stages) {
    slab_lines <- lapply(seq_along(slabs), function(j) {
      level <- paste0("slab", j)
      fit <- refine_centre(function(cx) score(level, cx, rep(medium$angle, length(cx))),
                           medium$centre, to_coord(2), data$centre_x, limits)
      c(slice = mean(levels[[level]]$offset), centre = fit$centre, ok = !fit$on_edge)
    })
    slab_lines <- as.data.frame(do.call(rbind, slab_lines))
    start <- robust_line(slab_lines, medium$centre)
  }
  mid <- list(centre = start$centre, angle = medium$angle, slope = start$slope,
              on_edge = FALSE)
  finish <- function() {
    if ("plane" %in% stages)
      mid <- refine_plane(score, "plane", start$centre, medium$angle, start$slope,
                          c(to_coord(1), 1 * deg, slope_of(1 * deg)), data$centre_x, limits,
                          settle = plane_settle)
    if (!"fine" %in% stages)
      return(list(centre = mid$centre, angle = mid$angle, slope = mid$slope,
                  value = if (is.null(mid$value)) NA_real_ else mid$value,
                  coarse = coarse, slabs = slab_lines,
                  on_edge = coarse$on_edge || medium$on_edge || mid$on_edge,
                  evaluations = logged(), levels = levels, limits = limits,
                  score = score))
    last_step(mid)
  }
  # The joint refinement on all the slices from `from`, the search as a whole.
  last_step <- function(from) {
    fine <- refine_plane(score, "fine", from$centre, from$angle, from$slope,
                         c(to_coord(geometry$unit * geometry$steps[1] * 0.5), 0.4 * deg,
                           slope_of(0.4 * deg)),
                         data$centre_x, limits, settle = 0.25,
                         half = c(1L, 2L, 1L))
    # A slope that moves the line by less than a tenth of a voxel over the
    # whole stack is below what the search resolves (its rolls scatter by
    # about 0.2 degree): it is taken as none, so that a head without a roll
    # keeps one line for all slices rather than a drift made of noise.
    span <- max(data$slice_index) - min(data$slice_index)
    if (fine$slope != 0 && abs(fine$slope) * span < 0.1 * geometry$steps[1]) {
      fine$slope <- 0
      fine$value <- score("fine", fine$centre, fine$angle, 0)
    }
    list(centre = fine$centre, angle = fine$angle, slope = fine$slope, value = fine$value,
         coarse = coarse, slabs = slab_lines,
         on_edge = coarse$on_edge || medium$on_edge || from$on_edge || fine$on_edge,
         evaluations = logged(), levels = levels, limits = limits,
         score = score)
  }
  if (!rough) return(finish())
  list(centre = mid$centre, angle = mid$angle, slope = mid$slope, value = NA_real_,
       coarse = coarse, slabs = slab_lines, on_edge = coarse$on_edge || medium$on_edge,
       evaluations = logged(), levels = levels, limits = limits,
       score = score, finish = finish)
}

plane_stages <- c("coarse", "medium", "slabs", "plane", "fine")

# The centre alone, refined as refine_line refines it: five centres, a
# least-squares parabola, moves until its vertex lies inside them.
refine_centre <- function(score, centre, step, origin, limits, max_moves = 8L) {
  for (move in seq_len(max_moves)) {
    f <- score(centre + (-2:2) * step)
    v <- parabola_vertex(f)
    if (!is.na(v) && abs(v) <= 1 && move > 1L)
      return(list(centre = centre + v * step, on_edge = FALSE))
    centre <- centre + step * clamp_move(v, f)
    if (abs(centre - origin) > limits[["centre"]]) break
  }
  list(centre = centre, on_edge = TRUE)
}

# The plane found again on grids turned to candidate planes (the grids of
# align_midline, kept to the brain's box; see aligned_box). On a grid turned
# to the true plane every
# voxel's true mirror lies in its slice: its turned image shows no roll and
# is the most symmetric. Each turned search gives its line's centre and
# angle, the roll it still sees and the criterion of its plane on all its
# slices. On real heads the roll it sees is a part of the roll left, with
# its sign, and nearly all of it close to the plane: stepping by it
# converges, and each step of a degree or more is kept while the turned
# image scores higher (closer, the criterion is too flat to judge a step).
# Close to the plane the roll seen can overshoot the roll left: once two
# grids see it with opposite signs, the step is interpolated between them.
# On a smooth outline (an ellipsoid's) it can be seen with the opposite
# sign or not at all; once a step scores lower (the first one is then tried
# the other way too), the tilt is searched by the criterion alone: stepping
# out, twice as far each time, until the best candidate has a worse one on
# either side, then parabolas through the best
# and its neighbours, until the next step is under a fifth of a degree or
# `passes` candidates have been scored. `realigned` records the tilt of each
# candidate (degrees); a search that ends with its best candidate at the
# edge of those scored, or still stepping, is reported as on its edge.
realigned_plane <- function(search, input, data, geometry, stack, centre_range, angle_range,
                            max_voxels, call, score_lines, passes = 9L) {
  img <- input$image
  span <- apply(input_table(input)$coords, 2L, range)
  # Outside the brain the image is missing: the turned image's voxels then
  # hold a value only where all their trilinear neighbours lie in the brain,
  # and one resampling gives both the image and its mask.
  masked <- img
  masked[!input$present] <- NA
  every <- if (length(data$slices) >= turned_thinning * 12L) turned_thinning else 1L
  turned <- function(s, first = FALSE) {
    plane <- midline_result(s, data, geometry, img, stack)
    aligned <- aligned_box(masked, plane, span, every)
    inside <- !is.na(unclass(aligned))
    middle <- (dim(aligned)[geometry$axes[["lr"]]] - 1) * geometry$steps[1] / 2
    # The turned image's voxels are all finite and its mask is where they
    # have a value: the checks of analysis_input hold by construction.
    turned_input <- structure(list(image = aligned, inside = inside, present = inside,
                                   voxel_size = attr(aligned, "voxel_size"),
                                   cache = new.env(parent = emptyenv())),
                              class = "sorvane_analysis_input")
    again <- fit_midline(turned_input, NULL, data$scale, min(centre_range, 6),
                         min(angle_range, 6), max_voxels, call, score_lines,
                         realign = FALSE, start = c(middle, 0),
                         stages = c(if (first) "slabs", "plane"),
                         tuning = list(plane_budget = turned_budget,
                                       plane_settle = turned_settle))
    tilt <- slice_tilt(plane$normal, geometry)
    list(tilt = tilt, left = slice_tilt(again$normal, geometry) - tilt,
         value = again$fine_criterion, again = again)
  }
  best_of <- function() tried[[which.max(vapply(tried, `[[`, 0, "value"))]]
  at <- function(tilt) {
    plane <- line_of_plane(search, best_of()$again, tilt, data, geometry)
    tried[[length(tried) + 1L]] <<- turned(plane)
    tried[[length(tried)]]
  }
  tried <- list(turned(search, first = TRUE))
  current <- tried[[1]]
  previous <- NULL
  settled <- FALSE
  repeat {
    step <- max(-15, min(15, current$left))
    # Two grids that see the roll left with opposite signs hold the plane
    # between them: the next one goes where the line through what they saw
    # crosses zero, as a step beyond it would only swing back.
    if (!is.null(previous) && sign(previous$left) != sign(current$left))
      step <- current$left * (previous$tilt - current$tilt) / (current$left - previous$left)
    if (abs(step) < 0.25) {
      settled <- TRUE
      break
    }
    if (length(tried) >= passes) break
    following <- at(current$tilt + step)
    if (abs(step) >= 1 && following$value < current$value) {
      if (length(tried) == 2L) at(current$tilt - step)
      break
    }
    previous <- current
    current <- following
  }
  if (settled) {
    search <- line_of_plane(search, current$again, current$tilt + step, data, geometry)
    edge <- FALSE
  } else {
    spacing <- max(0.5, abs(current$left) / 4)
    edge <- TRUE
    while (length(tried) < passes) {
      tilts <- vapply(tried, `[[`, 0, "tilt")
      values <- vapply(tried, `[[`, 0, "value")
      b <- which.max(values)
      below <- which(tilts < tilts[b])
      above <- which(tilts > tilts[b])
      if (!length(below) || !length(above)) {
        at(tilts[b] + if (length(below)) spacing else -spacing)
        spacing <- 2 * spacing
        next
      }
      lo <- below[which.max(tilts[below])]
      hi <- above[which.min(tilts[above])]
      around <- c(lo, b, hi)
      top <- parabola_vertex(values[around], tilts[around])
      next_tilt <- if (is.na(top)) tilts[b] else min(max(top, tilts[lo]), tilts[hi])
      if (abs(next_tilt - tilts[b]) < 0.2) {
        edge <- FALSE
        break
      }
      at(next_tilt)
    }
    best <- best_of()
    search <- line_of_plane(search, best$again, best$tilt, data, geometry)
  }
  search$value <- search$score("fine", search$centre, search$angle, search$slope)
  search$on_edge <- search$on_edge || edge
  result <- midline_result(search, data, geometry, img, stack)
  result$realigned <- vapply(tried, `[[`, 0, "tilt")
  result
}

# The unit normal of the image's slices in the world, and a plane's tilt
# towards it (degrees): its roll for axial slices under a plain header.
slice_normal <- function(geometry) {
  a <- geometry$xform[1:3, 1:3]
  u <- a[, geometry$axes[["lr"]]]
  v <- a[, geometry$axes[["ap"]]]
  n <- cross_product(u, v)
  n / sqrt(sum(n^2))
}

slice_tilt <- function(normal, geometry) {
  asin(max(-1, min(1, sum(normal * slice_normal(geometry))))) * 180 / pi
}

# The search's line on this image for the plane through the point of
# `found` with its direction within the slices and the given tilt (degrees).
line_of_plane <- function(search, found, tilt, data, geometry) {
  e <- slice_normal(geometry)
  within <- found$normal - sum(found$normal * e) * e
  within <- within / sqrt(sum(within^2))
  t <- tilt * pi / 180
  normal <- cos(t) * within + sin(t) * e
  line <- plane_on_grid(normal, sum(normal * found$centre_mm), data, geometry)
  search[c("centre", "angle", "slope")] <- line[c("centre", "angle", "slope")]
  search
}

# The line (criterion units, as a search gives it) where the world plane
# n . w = offset crosses the image's slices: the inverse of plane_in_world.
plane_on_grid <- function(normal, offset, data, geometry) {
  ax <- geometry$axes
  nv <- as.vector(t(geometry$xform[1:3, 1:3]) %*% normal)
  dv <- offset - sum(normal * geometry$xform[1:3, 4])
  if (nv[ax[["lr"]]] < 0) {
    nv <- -nv
    dv <- -dv
  }
  px <- geometry$steps[1]
  y <- data$centre_y / geometry$steps[2]
  x <- (dv - nv[ax[["ap"]]] * y - nv[ax[["slice"]]] * data$k0) / nv[ax[["lr"]]]
  list(centre = x * px, angle = atan2(-nv[ax[["ap"]]] / geometry$steps[2], nv[ax[["lr"]]] / px),
       slope = -nv[ax[["slice"]]] / nv[ax[["lr"]]] * px)
}

# The slab centres' line against the slice (offsets from k0): Theil-Sen's
# median of pairwise slopes and median intercept, so that one slab misled by
# its anatomy does not tilt it. Fewer than three usable slabs give slope 0.
robust_line <- function(slabs, centre) {
  ok <- slabs[slabs$ok > 0, , drop = FALSE]
  if (nrow(ok) < 3L) return(list(centre = centre, slope = 0))
  pairs <- utils::combn(nrow(ok), 2L)
  dk <- ok$slice[pairs[2, ]] - ok$slice[pairs[1, ]]
  slopes <- (ok$centre[pairs[2, ]] - ok$centre[pairs[1, ]])[dk != 0] / dk[dk != 0]
  if (length(slopes) == 0L) return(list(centre = centre, slope = 0))
  slope <- stats::median(slopes)
  list(centre = stats::median(ok$centre - slope * ok$slice), slope = slope)
}

# refine_line with a third axis, the slope: five lines along each of centre,
# angle and slope through the current plane, a parabola on each, all three
# moved together until every vertex lies inside its five.
#
# The last level starts from the previous one's optimum and stops after its
# first move when every vertex lies within `settle` steps of it (one
# number, or one per axis): the optimum has not moved, and a second set of
# lines would only confirm it.
# `half` sets each axis's lines on either side: the last level takes one for
# centre and slope, whose criterion is smooth and whose wider parabolas
# there were biased by its flanks (on the MNI benchmark the trace's worst
# error went from 0.30 to 0.20 voxel, the roll's from 0.29 to 0.21 degree),
# and keeps two for the angle, where the dip at the axis directions lies.
refine_plane <- function(score, level, centre, angle, slope, steps, origin, limits,
                         max_moves = 8L, settle = 0, half = c(2L, 2L, 2L)) {
  cache <- new.env()
  p <- c(centre, angle, slope)
  offsets <- lapply(half, function(h) -h:h)
  for (move in seq_len(max_moves)) {
    axis <- rep(1:3, lengths(offsets))
    lines <- matrix(p, length(axis), 3L, byrow = TRUE)
    lines[cbind(seq_along(axis), axis)] <- p[axis] + unlist(offsets) * steps[axis]
    keys <- sprintf("%.9f %.12f %.12f", lines[, 1], lines[, 2], lines[, 3])
    new <- !duplicated(keys) &
      vapply(keys, function(key) is.null(cache[[key]]), TRUE, USE.NAMES = FALSE)
    if (any(new)) {
      values <- score(level, lines[new, 1], lines[new, 2], lines[new, 3])
      for (k in seq_along(values)) cache[[keys[new][k]]] <- values[k]
    }
    f <- split(vapply(keys, function(key) cache[[key]], 0, USE.NAMES = FALSE), axis)
    v <- vapply(1:3, function(j) parabola_vertex(f[[j]], offsets[[j]]), 0)
    if (all(!is.na(v) & abs(v) <= 1) && (move > 1L || all(abs(v) <= settle))) {
      p <- p + v * steps
      return(list(centre = p[1], angle = p[2], slope = p[3],
                  value = score(level, p[1], p[2], p[3]), on_edge = FALSE))
    }
    p <- p + steps * vapply(1:3, function(j) clamp_move(v[j], f[[j]], half[j]), 0)
    if (abs(p[1] - origin) > limits[["centre"]] || abs(p[2]) > limits[["angle"]] ||
        abs(p[3]) > limits[["slope"]]) break
  }
  list(centre = p[1], angle = p[2], slope = p[3],
       value = score(level, p[1], p[2], p[3]), on_edge = TRUE)
}

# The search's plane in the image's voxels and millimetres. Its line on the
# middle slice is given by the point where it crosses the middle of the
# brain's front-to-back extent, and its angle; the line of slice k has the
# same angle and its centre moved by `slope` left-right voxels per slice.
midline_result <- function(search, data, geometry, img, stack) {
  ax <- geometry$axes
  px <- geometry$steps[1]
  slope <- if (is.null(search$slope)) 0 else search$slope
  voxel <- numeric(3)
  voxel[ax[["lr"]]] <- search$centre / px
  voxel[ax[["ap"]]] <- data$centre_y / geometry$steps[2]
  voxel[ax[["slice"]]] <- data$k0
  mm <- (geometry$xform %*% c(voxel, 1))[1:3]
  plane <- plane_in_world(voxel, search$angle, slope / px, ax, geometry)
  evals <- search$evaluations
  if (is.null(evals$slope)) evals$slope <- 0
  evals <- data.frame(level = evals$level, centre_voxel = evals$centre / px,
                      angle_deg = evals$angle * 180 / pi, slope_voxel = evals$slope / px,
                      value = evals$value)
  coarse <- search$coarse
  surface <- list(centre_voxel = coarse$centres / px,
                  angle_deg = coarse$angles * 180 / pi, value = coarse$values)
  used <- vapply(search$levels, function(l) c(l$slices, l$voxels), numeric(2))
  k <- seq_len(geometry$dim[ax[["slice"]]]) - 1
  slices <- data.frame(slice = k, centre_voxel = voxel[ax[["lr"]]] + slope / px * (k - data$k0),
                       angle_deg = search$angle * 180 / pi,
                       brain = k %in% data$slice_index)
  slabs <- search$slabs
  if (!is.null(slabs))
    slabs <- data.frame(slice = slabs$slice + data$k0, centre_voxel = slabs$centre / px,
                        found = slabs$ok > 0)
  structure(list(centre_voxel = voxel, centre_mm = mm,
                 angle = search$angle * 180 / pi, slope = slope / px,
                 normal = plane$normal, offset_mm = plane$offset,
                 yaw = plane$yaw, roll = plane$roll,
                 roll_estimated = stack$enough, roll_note = stack$reason,
                 slices = slices, slabs = slabs,
                 criterion = search$value,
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

# The plane through the line of the middle slice (0-based voxel `point`,
# angle in radians from the front-back axis towards the left-right one) whose
# centre moves `slope` left-right voxels per slice, as n . w = offset in
# world millimetres with a unit normal n pointing to +x. Yaw is the normal's
# turn from x towards y, roll its rise towards z, in degrees.
plane_in_world <- function(point, angle, slope, ax, geometry) {
  n <- numeric(3)
  n[ax[["lr"]]] <- geometry$steps[1] * cos(angle)
  n[ax[["ap"]]] <- -geometry$steps[2] * sin(angle)
  n[ax[["slice"]]] <- if (slope == 0) 0 else -geometry$steps[1] * slope * cos(angle)
  d <- sum(n * point)
  a <- geometry$xform[1:3, 1:3]
  t <- geometry$xform[1:3, 4]
  nw <- solve(t(a), n)
  dw <- d + sum(nw * t)
  len <- sqrt(sum(nw^2))
  sgn <- if (nw[1] < 0) -1 else 1
  nw <- sgn * nw / len + 0     # + 0: no negative zero
  list(normal = nw, offset = sgn * dw / len,
       yaw = atan2(nw[2], nw[1]) * 180 / pi, roll = asin(max(-1, min(1, nw[3]))) * 180 / pi)
}

# The line of each slice of a result: its centre (left-right voxel, at the
# result's front-back centre) and angle. Results from before planes hold one
# line for every slice.
slice_centres <- function(midline, k) {
  slope <- if (is.null(midline$slope)) 0 else midline$slope
  ax <- midline$axes
  midline$centre_voxel[ax[["lr"]]] + slope * (k - midline$centre_voxel[ax[["slice"]]])
}

# Signed distance across the line of each voxel's own slice and position along
# it, in millimetres, of voxels given by 0-based coordinates (one row each).
midline_frame <- function(midline, coords) {
  ax <- midline$axes
  centre <- if (is.null(midline$slope) || midline$slope == 0)
    midline$centre_voxel[ax[["lr"]]] else slice_centres(midline, coords[, ax[["slice"]]])
  u <- (coords[, ax[["lr"]]] - centre) * midline$steps[1] * midline$unit
  v <- (coords[, ax[["ap"]]] - midline$centre_voxel[ax[["ap"]]]) *
    midline$steps[2] * midline$unit
  a <- midline$angle * pi / 180
  cbind(across = u * cos(a) - v * sin(a), along = u * sin(a) + v * cos(a))
}

print.sorvane_midline <- function(x, ...) {
  ax <- x$axes
  plane <- !is.null(x$normal)
  cat(if (plane) "Mid-sagittal plane\n" else "Mid-sagittal line\n")
  if (plane) {
    cat(sprintf("  plane    %.4f x %+.4f y %+.4f z = %.2f mm (world)\n",
                x$normal[1], x$normal[2], x$normal[3], x$offset_mm))
    cat(sprintf("  yaw      %.2f degrees, roll %.2f degrees%s\n", x$yaw, x$roll,
                if (isTRUE(x$roll_estimated)) "" else " (not estimated)"))
  }
  cat(sprintf("  centre   (%.2f, %.2f, %.2f) mm, voxel (%.2f, %.2f, %.2f) (0-based)%s\n",
              x$centre_mm[1], x$centre_mm[2], x$centre_mm[3],
              x$centre_voxel[1], x$centre_voxel[2], x$centre_voxel[3],
              if (plane) ", middle slice" else ""))
  cat(sprintf("  angle    %.2f degrees from voxel axis %d towards axis %d\n",
              x$angle, ax[["ap"]], ax[["lr"]]))
  if (plane && isTRUE(x$roll_estimated))
    cat(sprintf("  centre moves %.4f voxel along axis %d per slice (axis %d)\n",
                x$slope, ax[["lr"]], ax[["slice"]]))
  if (length(x$realigned))
    cat(sprintf("  found again on grids turned to it: %d candidate plane%s scored\n",
                length(x$realigned), if (length(x$realigned) > 1L) "s" else ""))
  if (plane && !isTRUE(x$roll_estimated))
    cat(sprintf("  note: roll taken as 0, the stack is too thin to estimate it: %s\n",
                x$roll_note))
  cat(sprintf("  criterion %.4f from %d candidate lines; %d slices (%d voxels) at the last step\n",
              x$criterion, nrow(x$evaluations), x$slices_used[["fine"]],
              x$voxels_used[["fine"]]))
  if (x$on_edge)
    cat(sprintf(paste0("  WARNING: the search ended on the edge of its range (+/- %.0f mm,",
                       " +/- %.0f degrees):\n  the line is not a trustworthy optimum\n"),
                x$search_limits[["centre_mm"]], x$search_limits[["angle_deg"]]))
  if (x$aspect_error > 0.01)
    cat(sprintf("  note: in-plane voxel sizes approximated to %d:%d (%.1f%% off)\n",
                x$steps[1], x$steps[2], 100 * x$aspect_error))
  invisible(x)
}

# One row: the plane in world millimetres and its angles, the middle slice's
# line, and how far the result can be trusted. A line-only result from
# before planes has no plane columns to fill: they are NA.
summary.sorvane_midline <- function(object, ...) {
  pick <- function(x, i = 1L) if (is.null(x)) NA_real_ else x[[i]]
  data.frame(normal_x = pick(object$normal, 1L), normal_y = pick(object$normal, 2L),
             normal_z = pick(object$normal, 3L), offset_mm = pick(object$offset_mm),
             yaw_deg = pick(object$yaw), roll_deg = pick(object$roll),
             roll_estimated = isTRUE(object$roll_estimated),
             centre_x_mm = object$centre_mm[1], centre_y_mm = object$centre_mm[2],
             centre_z_mm = object$centre_mm[3], angle_deg = object$angle,
             slope_voxel = if (is.null(object$slope)) 0 else object$slope,
             criterion = object$criterion, on_edge = object$on_edge)
}

# Without an image, the criterion over the first grid of candidate lines;
# with one, an axial slice and a coronal section with the plane's trace.
plot.sorvane_midline <- function(x, image = NULL, slice = NULL, ...) {
  if (is.null(image)) {
    s <- x$surface
    graphics::image(s$centre_voxel, s$angle_deg, s$value,
                    col = grDevices::hcl.colors(64, "Inferno"),
                    xlab = sprintf("centre along voxel axis %d", x$axes[["lr"]]),
                    ylab = "angle (degrees)", main = "symmetry criterion, coarse grid", ...)
    graphics::points(x$centre_voxel[x$axes[["lr"]]], x$angle, pch = 3, col = "cyan",
                     cex = 2, lwd = 2)
    return(invisible(x))
  }
  old <- graphics::par(mfrow = c(1, 2))
  on.exit(graphics::par(old))
  img <- image_arg(image)
  ax <- x$axes
  if (is.null(slice)) slice <- round(x$centre_voxel[ax[["slice"]]])
  show_slice(img, slice, ax, main = sprintf("axial, slice %d", slice))
  draw_midline(x, slice = slice)
  row <- round(x$centre_voxel[ax[["ap"]]])
  coronal <- c(lr = ax[["lr"]], ap = ax[["slice"]], slice = ax[["ap"]])
  show_slice(img, row, coronal, main = sprintf("coronal, row %d", row))
  tr <- coronal_trace(x, row)
  graphics::lines(tr$x + 1, tr$slice + 1, col = "red", lwd = 2)
  invisible(x)
}

# Where each slice's line crosses the front-back row `row` (0-based voxels):
# its centre moved along the line by the row's distance from the centre.
coronal_trace <- function(x, row) {
  ax <- x$axes
  k <- seq_len(x$dim[ax[["slice"]]]) - 1
  dy <- (row - x$centre_voxel[ax[["ap"]]]) * x$steps[2] / x$steps[1]
  list(x = slice_centres(x, k) + dy * tan(x$angle * pi / 180), slice = k)
}

# The line of one slice (the middle one by default) drawn over it as
# show_slice draws it (1-based axes).
draw_midline <- function(x, col = "red", slice = NULL) {
  ax <- x$axes
  if (is.null(slice)) slice <- x$centre_voxel[ax[["slice"]]]
  a <- x$angle * pi / 180
  len <- max(x$dim) * 2
  t <- c(-len, len)
  # Points with zero distance across the line, back in voxel steps.
  cx <- slice_centres(x, slice) + t * sin(a) / x$steps[1]
  cy <- x$centre_voxel[ax[["ap"]]] + t * cos(a) / x$steps[2]
  graphics::lines(cx + 1, cy + 1, col = col, lwd = 2)
}
