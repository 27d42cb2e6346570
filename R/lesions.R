# Lesions: connected groups of voxels that differ from their contralateral
# side by more than such differences vary in their own part of the brain,
# each placed on the side whose value departs from its surroundings.

find_lesions <- function(image, mask = NULL, midline = NULL, threshold = 3.5,
                         grow = 2, min_volume = 60,
                         direction = c("both", "bright", "dark"), min_reference = NULL,
                         margin = 0, ignore = NULL, trend_degree = 3, window = 21,
                         min_contrast = 0.1, min_one_sided = 0.5, max_alike = 0.3,
                         tolerance = 2) {
  call <- sys.call()
  img <- image_arg(image, call)
  settings <- lesion_settings(threshold, grow, min_volume, choice_arg(direction, call),
                              min_reference, margin, trend_degree, window, min_contrast,
                              min_one_sided, max_alike, tolerance, call)
  inside <- mask_arg(mask, img, call)
  values <- array(as.double(unclass(img)), dim(img))
  ignored <- ignored_voxels(ignore, img, call)
  usable <- inside & !is.na(values) & !ignored
  warn_assumed_voxel_size(img, call)
  # The mid-line and the map share one analysis input, and so one table.
  input <- new_analysis_input(img, usable, call)
  if (is.null(midline)) midline <- find_midline(input)
  difference <- contralateral_map(input, midline)
  lesions_in_map(img, difference, inside, ignored, midline, settings, call)
}

# The settings of the lesion search, checked in one place for find_lesions
# and analyse_image alike.
lesion_settings <- function(threshold, grow, min_volume, direction, min_reference, margin,
                            trend_degree, window, min_contrast, min_one_sided, max_alike,
                            tolerance, call) {
  threshold <- number_arg(threshold, positive = TRUE, call = call)
  grow <- number_arg(grow, positive = TRUE, call = call)
  if (grow > threshold) argument_error("grow must not exceed threshold", call)
  min_volume <- number_arg(min_volume, positive = TRUE, call = call)
  if (!is.numeric(margin) || length(margin) != 1L || !is.finite(margin) || margin < 0)
    argument_error("margin must be a single number of millimetres, 0 or more", call)
  if (!is.null(min_reference) &&
      (!is.numeric(min_reference) || length(min_reference) != 1L || is.na(min_reference)))
    argument_error("min_reference must be a single number", call)
  if (!is.numeric(trend_degree) || length(trend_degree) != 1L || is.na(trend_degree) ||
      !trend_degree %in% 0:3)
    argument_error("trend_degree must be 0 (no trend removed), 1, 2 or 3", call)
  window <- number_arg(window, positive = TRUE, call = call)
  if (!is.numeric(min_contrast) || length(min_contrast) != 1L || !is.finite(min_contrast) ||
      min_contrast < 0)
    argument_error("min_contrast must be a single number, 0 or more", call)
  if (!is.numeric(min_one_sided) || length(min_one_sided) != 1L || is.na(min_one_sided) ||
      min_one_sided < 0 || min_one_sided > 1)
    argument_error("min_one_sided must be a single number from 0 to 1", call)
  if (!is.numeric(max_alike) || length(max_alike) != 1L || is.na(max_alike) ||
      max_alike < 0 || max_alike > 1)
    argument_error("max_alike must be a single number from 0 to 1", call)
  if (!is.numeric(tolerance) || length(tolerance) != 1L || !is.finite(tolerance) ||
      tolerance < 0)
    argument_error("tolerance must be a single number of millimetres, 0 or more", call)
  list(threshold = threshold, grow = grow, min_volume = min_volume, direction = direction,
       min_reference = min_reference, margin = margin,
       trend_degree = as.integer(trend_degree), window = window,
       min_contrast = as.double(min_contrast), min_one_sided = as.double(min_one_sided),
       max_alike = as.double(max_alike), tolerance = as.double(tolerance))
}

# The lesions of an image given its contralateral differences.
#
# 1. Scored voxels: those with a contralateral reference, neither fluid,
#    away from clipped voxels, and on the brain's rim only where the
#    mirror position is on the rim too (elsewhere the rim's partial volume
#    with what lies beyond differs from side to side).
# 2. The smooth part of the relative differences (a coil's or a bias field's
#    left-right gradient, whose log-ratio is odd across the mid-line) is
#    fitted by robust least squares on polynomials odd across the line and
#    removed.
# 3. Each difference is scored against the robust spread of the differences
#    in a window around it, so that grey matter, whose differences vary more,
#    and white matter are each held to their own variation.
# 4. Every abnormality shows as a positive group somewhere: at a bright lesion
#    or at the mirror of a dark one. The side whose value departs from its own
#    surroundings is where the lesion is; the other is its reflection and is
#    not reported.
lesions_in_map <- function(img, difference, inside, ignored, midline, settings, call) {
  d <- dim(img)
  # as.double() drops the attributes in its one copy; dim<- then sets the
  # grid in place (array(unclass(x)) made two more whole-grid copies).
  values <- as.double(img)
  dim(values) <- d
  difference <- as.double(difference)
  dim(difference) <- d
  vs <- attr(img, "voxel_size")
  reference <- values - difference
  usable <- inside & !is.na(values) & !ignored
  in_mask <- which(inside)
  mirror <- mirror_voxels(midline, d, vs, in_mask)
  fluid <- fluid_voxels(values, usable)
  classes <- attr(fluid, "classes")
  steps <- pmin(d, pmax(0L, round(settings$margin / vs)))
  across <- midline$axes[["slice"]]
  if (d[across] <= 4L * steps[across]) steps[across] <- 0L
  interior <- if (any(steps > 0L)) erode(inside, steps) else inside
  rim <- inside & !erode(inside, as.integer(d > 2L))
  near_ignored <- dilate(ignored)
  # Read in the mask only: nothing outside it is scored.
  twin <- mirror[in_mask]
  mirror_rim <- !is.na(twin)
  mirror_rim[mirror_rim] <- rim[twin[mirror_rim]]
  scored <- array(FALSE, d)
  scored[in_mask] <- !is.na(difference[in_mask]) & interior[in_mask] & !near_ignored[in_mask] &
    !fluid[in_mask] & !fluid_value(reference[in_mask], classes) & rim[in_mask] == mirror_rim
  rm(twin, mirror_rim, rim, interior, fluid)
  if (!is.null(settings$min_reference)) scored <- scored & reference >= settings$min_reference
  if (!any(scored))
    data_error("no voxel has a contralateral reference to be scored against", call)
  trend <- lesion_trend(difference, reference, scored, midline, d, settings$trend_degree,
                        in_mask)
  # The scores are worked out at the scored voxels, in the order of which().
  at <- which(scored)
  corrected <- difference[at] - trend$relative[at] * reference[at]
  score <- lesion_scores(corrected, at, d, vs, settings$window)
  # The difference beyond the tolerance is never larger than the plain one,
  # so only voxels whose plain score passes `grow` can pass it there: the
  # extreme images are mapped at those voxels and around their mirrors only.
  passing <- which(abs(corrected) > settings$grow * score$local)
  candidate <- array(FALSE, d)
  candidate[at[passing]] <- TRUE
  beyond <- beyond_tolerance(values, difference, usable, candidate, mirror, midline,
                             settings$tolerance, img, trend$relative)
  score$z[at] <- 0
  score$z[at[passing]] <- beyond / score$local[passing]
  # Only the candidates' scores can pass `grow`: the others are 0 or missing.
  found <- lesion_sides(score$z, values, reference, usable & !near_ignored, mirror, settings, vs,
                        which(candidate))
  brain <- sum(usable)
  # The grids no longer needed go before the result's are made.
  rm(mirror, near_ignored, difference, candidate, corrected, usable, scored)
  if (settings$direction != "both")
    found <- found[vapply(found, function(f) f$sign == settings$direction, logical(1))]
  table <- lesion_table(found, score$z, img, midline, reference, classes)
  labels <- array(0L, d)
  for (k in seq_along(found)) labels[found[[k]]$cells] <- k
  structure(c(list(table = table, labels = image_like(labels, img),
                   score = image_like(score$z, img), midline = midline,
                   spread = score$spread, centre = score$centre,
                   trend = image_like(trend$relative, img), removed = trend$summary,
                   scored = length(at), scored_share = length(at) / brain,
                   ignored = sum(inside & ignored)),
              settings[c("threshold", "grow", "min_volume", "direction", "margin",
                         "trend_degree", "window", "min_contrast", "min_one_sided",
                         "max_alike", "tolerance")],
              list(min_reference = settings$min_reference)),
            class = "sorvane_lesions")
}

# The voxel at each voxel's mirror position across the mid-line, in the same
# slice: 1-based positions in the grid, NA where the mirror falls outside it
# (and at the voxels not among `cells`). Built on the line's centre and
# angle and its in-plane grid steps, as the contralateral map reflects its
# voxels; under a roll each slice is reflected about its own line.
mirror_voxels <- function(midline, d, voxel_size, cells = seq_len(prod(d))) {
  out <- array(NA_integer_, d)
  out[cells] <- native_call(.Call(Sorvane_lesion_mirrors_cpp, as.integer(cells),
                                  as.integer(d), line_axes(midline), line_geometry(midline)))
  out
}

# The line as the native loops take it: its left-right, front-back and slice
# axes, and its centre's voxels on them, its slope, in-plane steps, unit and
# the cosine and sine of its angle (those of midline_frame).
line_axes <- function(midline) as.integer(midline$axes[c("lr", "ap", "slice")])
line_geometry <- function(midline) {
  a <- midline$angle * pi / 180
  as.double(c(midline$centre_voxel[line_axes(midline)],
              if (is.null(midline$slope)) 0 else midline$slope,
              midline$steps[1:2], midline$unit, cos(a), sin(a)))
}

# Voxels at the ceiling of an integer file type are clipped (an 8-bit image
# at 255, a 16-bit one at 32767 or 65535): their true brightness is unknown,
# and text burned into templates is written at that value. They are left out
# unless `ignore` says otherwise (FALSE keeps them, a logical array chooses).
ignored_voxels <- function(ignore, img, call) {
  if (is.null(ignore)) return(ceiling_voxels(img))
  if (isFALSE(ignore)) return(array(FALSE, dim(img)))
  if (!is.logical(ignore) || !identical(as.integer(dim(ignore)), as.integer(dim(img))))
    argument_error("ignore must be NULL, FALSE or a logical array of the image's dimensions",
                   call)
  out <- array(as.vector(ignore), dim(img))
  out[is.na(out)] <- FALSE
  out
}

type_ceiling <- function(datatype) {
  ceilings <- c(uint8 = 255, int8 = 127, int16 = 32767, uint16 = 65535,
                int32 = 2147483647)
  if (is.null(datatype) || !datatype %in% names(ceilings)) return(NA_real_)
  ceilings[[datatype]]
}

# Clipped voxels and their neighbours (one voxel along each axis): text is
# drawn with a rim of blended values just below the ceiling.
ceiling_voxels <- function(img) {
  top <- type_ceiling(attr(img, "datatype"))
  if (is.na(top)) return(array(FALSE, dim(img)))
  values <- unclass(img)
  at_top <- array(!is.na(values) & values == top, dim(img))
  if (!any(at_top)) return(at_top)
  dilate(at_top)
}

# Fluid (CSF): one of the two outer classes of a three-class k-means of the
# brain's values, dark in T1-weighted images and bright in T2-weighted ones.
# Fluid differs from both tissues more than they differ from each other, so
# the bright class is fluid when it lies at least 1.5 times as far from the
# middle class as the dark class does (T2-weighted); otherwise the dark class
# is. Ventricles and sulci are seldom symmetric, so voxels that are fluid, or
# whose contralateral reference is, are not scored. (Scoring the voxels as
# dark as fluid, as a dark lesion in grey matter can be, reported the wider
# sulci of one side of mritc's T1 as dark lesions.)
fluid_voxels <- function(values, usable) {
  v <- values[usable]
  centres <- stats::quantile(v, c(0.1, 0.5, 0.9), names = FALSE)
  out <- array(FALSE, dim(values))
  if (length(unique(centres)) < 3L) return(structure(out, classes = NULL))
  # The classes' centres from an even subsample: the k-means of a whole
  # brain costs more than the rest of the search, for the same centres.
  fit <- v[unique(round(seq(1, length(v), length.out = min(length(v), 60000L))))]
  # k-means from the deciles alone can settle with fluid and grey matter in
  # one class and white matter split in two (a brain mostly white matter:
  # the phantom's centres 65, 92, 100 for 30, 70, 100), which leaves all
  # grey matter unscored; the fit of the lowest within-class sum of a few
  # starts from quantiles is kept.
  starts <- list(centres, c(0.05, 0.3, 0.7), c(0.02, 0.2, 0.6), c(0.1, 0.35, 0.8))
  best <- NULL
  for (start in starts) {
    at <- if (identical(start, centres)) start else stats::quantile(fit, start, names = FALSE)
    if (length(unique(at)) < 3L) next
    km <- tryCatch(stats::kmeans(fit, centers = at), error = function(e) NULL)
    if (!is.null(km) && (is.null(best) || km$tot.withinss < best$tot.withinss)) best <- km
  }
  if (is.null(best)) return(structure(out, classes = NULL))
  centres <- sort(best$centers[, 1])
  gaps <- diff(centres)
  # When neither outer class stands out, the image is taken for T1-weighted
  # (fluid darkest), the contrast of most structural scans.
  fluid <- if (gaps[2] >= 1.5 * gaps[1]) 3L else 1L
  classes <- list(centres = centres, fluid = fluid)
  out[usable] <- fluid_value(v, classes)
  structure(out, classes = classes)
}

# Whether each value lies nearest the fluid class's centre (NA is not fluid).
fluid_value <- function(x, classes) {
  out <- if (is.null(dim(x))) logical(length(x)) else array(FALSE, dim(x))
  if (is.null(classes)) return(out)
  c <- classes$centres
  nearest <- findInterval(x, (c[-1] + c[-3]) / 2) + 1L
  out[] <- !is.na(x) & !is.na(nearest) & nearest == classes$fluid
  out
}

# The smooth left-right part of the relative differences. A multiplicative
# field b (a coil's or a bias field's) makes log(value / reference)
# = log(b(p) / b(mirror of p)) odd across the mid-line whatever its shape,
# so that log-ratio is fitted, by robust (Tukey biweight) least squares on
# the monomials a^i t^j z^k with i odd and i + j + k up to `degree` (a, a t,
# a z, a^3, ... in the line's frame), on an even subsample of the scored
# voxels. (The plain ratio 2 g s / (1 - g s) of a gradient 1 + g s is not
# odd: its even part left a few per cent at the brain's sides.) Its fitted
# relative difference exp(fit) - 1 at every voxel with a reference.
lesion_trend <- function(difference, reference, scored, midline, d, degree,
                         at = seq_len(prod(d))) {
  # `at`: the ascending positions outside which no difference is known.
  none <- list(relative = array(0, d),
               summary = c(degree = degree, median_percent = 0, p95_percent = 0,
                           max_percent = 0))
  if (degree == 0L) return(none)
  rows <- which(scored)
  rows <- rows[which(reference[rows] > 0 & difference[rows] + reference[rows] > 0)]
  if (length(rows) < 50L) return(none)
  powers <- expand.grid(i = seq(1L, degree, by = 2L), j = 0:degree, k = 0:degree)
  powers <- powers[powers$i + powers$j + powers$k <= degree, ]
  powers <- powers[order(powers$i + powers$j + powers$k), ]
  basis <- function(cells) {
    grid <- arrayInd(cells, d) - 1
    f <- midline_frame(midline, grid) / 100
    z <- (grid[, midline$axes[["slice"]]] - midline$centre_voxel[midline$axes[["slice"]]]) *
      midline$voxel_size[midline$axes[["slice"]]] / 100
    # Each power once: x^e is what R's `^` gives (x itself for e = 1, which
    # pow() returns exactly), shared by the monomials that use it.
    raised <- function(x) lapply(0:degree, function(k) if (k == 1L) x else x^k)
    a <- raised(f[, "across"])
    t <- raised(f[, "along"])
    z <- raised(z)
    out <- vapply(seq_len(nrow(powers)), function(p)
      a[[powers$i[p] + 1L]] * t[[powers$j[p] + 1L]] * z[[powers$k[p] + 1L]],
      numeric(length(cells)))
    dim(out) <- c(length(cells), nrow(powers))
    out
  }
  fit_rows <- rows[unique(round(seq(1, length(rows), length.out = min(length(rows), 40000L))))]
  X <- basis(fit_rows)
  y <- log((difference[fit_rows] + reference[fit_rows]) / reference[fit_rows])
  w <- rep(1, length(y))
  coef <- rep(0, ncol(X))
  for (iteration in 1:10) {
    fit <- tryCatch(stats::lm.wfit(X, y, w), error = function(e) NULL)
    if (is.null(fit) || any(!is.finite(fit$coefficients))) return(none)
    coef <- fit$coefficients
    r <- y - drop(X %*% coef)
    s <- stats::mad(r, center = 0)
    if (!(s > 0)) break
    u <- r / (4.685 * s)
    w <- ifelse(abs(u) < 1, (1 - u^2)^2, 0)
  }
  has <- at[which(!is.na(difference[at]) & !is.na(reference[at]))]
  relative <- array(0, d)
  # The fit at every voxel in one native loop, which forms each monomial and
  # its sum as basis() and the matrix product do: the brain's basis would be
  # a matrix of 7 to 10 columns of doubles.
  slice <- midline$axes[["slice"]]
  relative[has] <- native_call(.Call(Sorvane_lesion_trend_cpp, has, as.integer(d),
                                     line_axes(midline), line_geometry(midline),
                                     as.double(midline$voxel_size[slice]),
                                     as.integer(as.matrix(powers)), as.double(coef)))
  p <- 100 * abs(relative[rows])
  list(relative = relative,
       summary = c(degree = degree, median_percent = stats::median(p),
                   p95_percent = stats::quantile(p, 0.95, names = FALSE),
                   max_percent = max(p)))
}

# Robust z-scores: each difference less the median of all scored ones, over
# the robust spread of the differences around it. The spread is the median
# absolute deviation (scaled to a standard deviation) of each block of
# window / 3 mm, then the median over the 3 x 3 x 3 blocks around a voxel's
# block: a lesion filling a block or two does not raise it. Blocks with
# fewer than 20 scored voxels take no part; a voxel with none around takes
# the image's spread; no spread is taken under half the image's.
# `difference` holds the scored voxels' values and `cells` their positions;
# the z-scores come as a grid, the local spreads at those voxels.
lesion_scores <- function(difference, cells, d, voxel_size, window) {
  centre <- stats::median(difference)
  spread <- stats::mad(difference, center = centre)
  z <- array(NA_real_, d)
  if (!(spread > 0)) {
    z[cells] <- 0
    return(list(z = z, spread = spread, centre = centre,
                local = rep(Inf, length(cells))))
  }
  size <- pmax(1L, round(window / 3 / voxel_size))
  size[d == 1L] <- 1L
  nb <- pmax(1, ceiling(d / size))
  dev <- abs(difference - centre)
  blocks <- native_call(.Call(Sorvane_lesion_block_medians_cpp, cells, as.integer(d),
                              as.double(size), dev))
  block <- blocks$block
  med <- rep(NA_real_, prod(nb))
  med[blocks$occupied] <- 1.4826 * blocks$median
  med[tabulate(block, prod(nb)) < 20L] <- NA
  med <- array(med, nb)
  around <- matrix(NA_real_, prod(nb), 27L)
  k <- 0L
  for (i in -1:1) for (j in -1:1) for (l in -1:1) {
    k <- k + 1L
    around[, k] <- as.vector(shift_blocks(med, c(i, j, l)))
  }
  smooth <- group_medians(as.vector(around), rep(seq_len(prod(nb)), 27L), prod(nb))
  smooth[!is.finite(smooth)] <- spread
  s <- pmax(smooth[block], 0.5 * spread)
  z[cells] <- (difference - centre) / s
  list(z = z, spread = spread, centre = centre, local = s)
}

# How far each candidate's value lies beyond the brightest and the darkest
# values within `tolerance` mm (a box, along each axis) of its mirror
# position: positive above the first, negative below the second, 0 in
# between; one value per voxel of `candidate`, in the order of which(). A
# boundary between tissues that lies a voxel or two further out on one side
# differs from its mirror but not from the mirror's neighbours; a lesion
# differs from them all. The two extremes are mapped like the image itself,
# so each reference is the same blend of mirror voxels, and each reference
# is scaled by the fitted trend (1 + relative) before it is compared:
# subtracting the trend of the plain reference instead left the trend's
# share of the box's range (the tissue boundary beside the mirror) in the
# score, bright on a bias field's bright side and dark on its dark side, as
# false lesions under a 10% left-right gradient.
beyond_tolerance <- function(values, difference, usable, candidate, mirror, midline,
                             tolerance, img, relative) {
  d <- dim(values)
  cells <- which(candidate)
  # No candidate (a symmetric image): nothing to map.
  if (length(cells) == 0L) return(numeric(0))
  steps <- pmin(d - 1L, round(tolerance / attr(img, "voxel_size")))
  # No box: the extremes are the values themselves.
  if (all(steps == 0L))
    return(difference[cells] - relative[cells] * (values[cells] - difference[cells]))
  # The candidates and the usable voxels of their slice within two steps of
  # their mirror voxels (the rounded mirror positions), which hold every
  # voxel their references are taken from.
  twins <- mirror[cells]
  twins <- twins[!is.na(twins)]
  ax <- midline$axes
  stride <- cumprod(c(1, d[-3]))
  offsets <- as.vector(outer((-2:2) * stride[ax[["lr"]]], (-2:2) * stride[ax[["ap"]]], `+`))
  near <- as.vector(outer(twins, offsets, `+`))
  near <- near[near >= 1 & near <= prod(d)]
  region <- logical(prod(d))
  region[cells] <- TRUE
  region[near] <- TRUE
  region <- which(region & usable)
  extremes <- native_call(.Call(Sorvane_lesion_box_extremes_cpp, values, usable,
                                as.integer(d), as.double(steps), region))
  reference <- candidate_references(region, extremes, midline, d, candidate[region])
  v <- values[cells]
  scale <- 1 + relative[cells]
  above <- v - scale * reference[, 1]
  below <- v - scale * reference[, 2]
  out <- numeric(length(cells))
  up <- !is.na(above) & above > 0
  down <- !is.na(below) & below < 0
  out[up] <- above[up]
  out[down] <- below[down]
  out[is.na(above) | is.na(below)] <- NA
  out
}

# The contralateral references of the `wanted` voxels of `cells` (1-based,
# ascending) for each column of `columns`, taken among `cells` of the other
# side as contralateral_map takes them (calcContro's distance-weighted mean
# within half a step): one row per wanted voxel. Each voxel's reference
# depends on the other side's voxels alone, so only the wanted ones are
# mapped. The reference is the value less its difference, as the map gives
# it.
candidate_references <- function(cells, columns, midline, d, wanted) {
  coords <- arrayInd(cells, d) - 1L
  table <- structure(list(coords = coords, index = cells - 1L, dim = as.integer(d)),
                     class = "sorvane_voxels")
  hemi <- midline_frame(midline, coords) / midline$unit
  difference <- matrix(NA_real_, length(cells), ncol(columns))
  for (side in slice_sides(table, hemi, midline)) {
    mapped <- side[[1]][wanted[side[[1]] + 1L]]
    if (length(mapped) == 0L) next
    res <- native_call(.Call(Sorvane_calcContro_cpp, columns, hemi, mapped, side[[2]],
                             0.5, 1, 0L, 1, TRUE, FALSE, FALSE, FALSE))
    difference[mapped + 1L, ] <- res$valeur_NormContro
  }
  difference[!is.finite(difference)] <- NA
  (columns - difference)[wanted, , drop = FALSE]
}


# The median of x within each group 1..n (NA for a group with no value),
# from one sort of all values.
group_medians <- function(x, group, n) {
  keep <- !is.na(x)
  x <- x[keep]
  group <- group[keep]
  o <- order(group, x)
  x <- x[o]
  counts <- tabulate(group, n)
  first <- cumsum(counts) - counts
  out <- rep(NA_real_, n)
  has <- counts > 0L
  lo <- first[has] + (counts[has] + 1L) %/% 2L
  hi <- first[has] + counts[has] %/% 2L + 1L
  out[has] <- (x[lo] + x[hi]) / 2
  out
}

# An array of blocks moved by `by` blocks along each axis, NA where it moved in.
shift_blocks <- function(x, by) {
  d <- dim(x)
  out <- array(NA_real_, d)
  to <- from <- lapply(d, seq_len)
  for (a in 1:3) {
    if (abs(by[a]) >= d[a]) return(out)
    to[[a]] <- seq_len(d[a] - abs(by[a])) + max(by[a], 0)
    from[[a]] <- seq_len(d[a] - abs(by[a])) + max(-by[a], 0)
  }
  do.call(`[<-`, c(list(out), to, list(value = do.call(`[`, c(list(x), from, drop = FALSE)))))
}

# Groups of voxels above `grow` (26-connected) that hold at least one voxel
# above `threshold` and reach `min_volume` cubic millimetres: 1-based
# positions in the image, largest group first.
lesion_groups <- function(z, threshold, grow, min_volume, voxel_size, at = NULL) {
  # `at`: the ascending positions outside which no score passes `grow`.
  cells <- if (is.null(at)) which(!is.na(z) & z > grow) else at[which(z[at] > grow)]
  if (length(cells) == 0L) return(list())
  label <- connected_groups(cells, dim(z))
  groups <- split(cells, label)
  core <- vapply(groups, function(g) any(z[g] > threshold), logical(1))
  big <- lengths(groups) * prod(voxel_size) >= min_volume
  groups <- groups[core & big]
  unname(groups[order(lengths(groups), decreasing = TRUE)])
}

connected_groups <- function(cells, dims) {
  if (length(cells) == 1L) return(1L)
  xyz <- arrayInd(cells, dims) - 1
  lin <- as.integer(cells - 1L)
  offsets <- as.matrix(expand.grid(-1:1, -1:1, -1:1))
  offsets <- offsets[rowSums(abs(offsets)) > 0, , drop = FALSE]
  calcGroupsCoords(xyz, lin, min(lin), max(lin), offsets, dims)$group
}

# Which side each abnormality lies on. A group of scores of one sign (at
# least one beyond `threshold`, grown over those beyond `grow`) is either a
# lesion of that sign where it is or the reflection of a lesion of the other
# sign at its mirror position, where the scores of the other sign are. Each
# side is compared with its own surroundings (side_contrast): a lesion
# departs from them and its reflection does not, so the sum of the two
# departures is the lesion's. Where both sides depart about equally in
# opposite directions (a boundary between tissues that lies further out on
# one side, a sulcus wider on one side) the difference is anatomy rather than
# a lesion: the group is kept only when the sum is at least `min_one_sided`
# of the two departures' total and at least `min_contrast` of the
# contralateral reference, and when at most `max_alike` of the surroundings
# resemble it more than they resemble that reference (a lesion stands out
# of its surroundings; a ventricle or sulcus wider on one side continues
# into fluid like itself). Groups are taken strongest first; a group and its
# reflection are decided once, and only the lesion's side is reported.
lesion_sides <- function(z, values, reference, usable, mirror, settings, voxel_size, at) {
  d <- dim(z)
  groups <- list()
  member <- list()
  for (sign in c(1, -1)) {
    signed <- sign * z
    core <- lesion_groups(signed, settings$threshold, settings$grow, settings$min_volume,
                          voxel_size, at)
    for (g in core) groups[[length(groups) + 1L]] <- list(cells = g, sign = sign,
                                                          peak = max(signed[g]))
  }
  if (length(groups) == 0L) return(list())
  for (sign in c(1, -1)) {
    low <- at[which(sign * z[at] < -settings$grow)]
    if (length(low)) {
      ids <- connected_groups(low, d)
      # the grown groups of the other sign, to be found at mirror positions
      member[[as.character(-sign)]] <- split(low, ids)
      lab <- integer(prod(d))
      lab[low] <- ids
      member[[paste0("at", -sign)]] <- lab
    }
  }
  groups <- groups[order(-vapply(groups, `[[`, 0, "peak"))]
  taken <- logical(prod(d))
  found <- list()
  for (g in groups) {
    cells <- g$cells
    if (any(taken[cells])) next
    twin <- unique(mirror[cells])
    twin <- twin[!is.na(twin)]
    lab <- member[[paste0("at", -g$sign)]]
    ids <- if (is.null(lab)) integer(0) else setdiff(unique(lab[twin]), 0L)
    taken[cells] <- TRUE
    # Both sides must have been scored, the mirror's group beyond `grow` with
    # the other sign: a side without a reference cannot be told from its
    # reflection. The mirror's group need not pass `threshold` too: its
    # score is taken beyond the extremes around the lesion, whose rim pulls
    # them towards the tissue, so it falls short of the lesion's own (a
    # 6-mm ball of +30% in the MNI template's deep grey matter: 7.9 at the
    # ball, 2.6 at its mirror).
    if (length(ids) == 0L) next
    other <- sort(unlist(member[[as.character(-g$sign)]][as.character(ids)], use.names = FALSE))
    taken[other] <- TRUE
    expected <- stats::median(reference[cells], na.rm = TRUE)
    here <- side_contrast(cells, values, usable, d, voxel_size, expected)
    there <- side_contrast(other, values, usable, d, voxel_size, stats::median(values[cells]))
    departure <- g$sign * (here[["contrast"]] + there[["contrast"]])
    balance <- abs(departure) / max(abs(here[["contrast"]]) + abs(there[["contrast"]]), 1e-12)
    if (balance < settings$min_one_sided ||
        abs(departure) < settings$min_contrast * abs(expected)) next
    at_group <- departure >= 0
    sign <- if (at_group) g$sign else -g$sign
    chosen <- list(cells = if (at_group) cells else other,
                   sign = if (sign > 0) "bright" else "dark",
                   alike = if (at_group) here[["alike"]] else there[["alike"]],
                   contrast = 100 * abs(departure) / abs(expected), balance = balance)
    if (chosen$alike > settings$max_alike) next
    if (length(chosen$cells) * prod(voxel_size) < settings$min_volume) next
    found[[length(found) + 1L]] <- chosen
  }
  found[order(lengths(lapply(found, `[[`, "cells")), decreasing = TRUE)]
}

# A group's mean value less the median of the usable voxels of a shell
# around it, from just beyond its face neighbours out to 6 mm (at least two
# voxels), worked out in the group's bounding box.
side_contrast <- function(cells, values, usable, d, voxel_size, expected) {
  reach <- max(2L, round(6 / min(voxel_size)))
  xyz <- arrayInd(cells, d)
  lo <- pmax(1L, apply(xyz, 2L, min) - reach - 1L)
  hi <- pmin(d, apply(xyz, 2L, max) + reach + 1L)
  box <- lapply(1:3, function(a) lo[a]:hi[a])
  inner <- array(FALSE, hi - lo + 1L)
  inner[sweep(xyz, 2L, lo - 1L)] <- TRUE
  near <- dilate(inner)
  outer <- near
  for (step in seq_len(reach - 1L)) outer <- dilate(outer)
  shell <- outer & !near & do.call(`[`, c(list(usable), box, drop = FALSE))
  around <- do.call(`[`, c(list(values), box, drop = FALSE))[shell]
  inside <- mean(values[cells], na.rm = TRUE)
  if (length(around) == 0L || is.na(inside)) return(c(contrast = 0, alike = 0))
  c(contrast = inside - stats::median(around, na.rm = TRUE),
    alike = mean(abs(around - inside) < abs(around - expected), na.rm = TRUE))
}

# The names of the intensity classes from darkest to brightest: fluid dark
# (T1-weighted) or bright (T2-weighted) tells which contrast the image has.
intensity_class_names <- function(classes) {
  if (is.null(classes)) return(c("dark", "middle", "bright"))
  if (classes$fluid == 1L) c("CSF", "grey matter", "white matter")
  else c("white matter", "grey matter", "CSF")
}

# One row per lesion: its sign, size, centre and radius in millimetres (the
# radius is calcRadius's mean distance to the centre, which is 3/4 of the
# radius of a solid ball), its scores, the tissue its contralateral
# reference belongs to (what should be there) and its hemisphere from the
# header's side of the mid-line.
lesion_table <- function(found, z, img, midline, reference, classes) {
  xf <- attr(img, "xform")
  vs <- attr(img, "voxel_size")
  sides <- side_letters(xf, midline$axes[["lr"]])
  names <- intensity_class_names(classes)
  rows <- lapply(seq_along(found), function(k) {
    cells <- found[[k]]$cells
    vox <- arrayInd(cells, dim(img)) - 1
    mm <- t(xf[1:3, 1:3] %*% t(vox) + xf[1:3, 4])
    if (nrow(mm) >= 2L) {
      r <- calcRadius(mm, rep(1, nrow(mm)), threshold = 0)
      centre <- r$coord_bary
      radius <- r$radius
    } else {
      centre <- mm[1, ]
      radius <- 0
    }
    across <- mean(midline_frame(midline, vox)[, "across"])
    ref <- stats::median(reference[cells], na.rm = TRUE)
    tissue <- if (is.null(classes) || is.na(ref)) NA_character_ else {
      cc <- classes$centres
      names[findInterval(ref, (cc[-1] + cc[-3]) / 2) + 1L]
    }
    score <- abs(z[cells])
    data.frame(label = k, sign = found[[k]]$sign, voxels = length(cells),
               volume_mm3 = length(cells) * prod(vs),
               centre_x_mm = centre[1], centre_y_mm = centre[2], centre_z_mm = centre[3],
               radius_mm = radius, mean_abs_z = mean(score, na.rm = TRUE),
               max_abs_z = max(score, na.rm = TRUE),
               contrast_pct = found[[k]]$contrast, one_sided = found[[k]]$balance,
               alike = found[[k]]$alike,
               tissue = tissue,
               hemisphere = if (across > 0) sides[2] else sides[1],
               stringsAsFactors = FALSE)
  })
  if (length(rows) == 0L)
    return(data.frame(label = integer(0), sign = character(0), voxels = integer(0),
                      volume_mm3 = numeric(0), centre_x_mm = numeric(0),
                      centre_y_mm = numeric(0), centre_z_mm = numeric(0),
                      radius_mm = numeric(0), mean_abs_z = numeric(0),
                      max_abs_z = numeric(0), contrast_pct = numeric(0),
                      one_sided = numeric(0), alike = numeric(0),
                      tissue = character(0),
                      hemisphere = character(0), stringsAsFactors = FALSE))
  do.call(rbind, rows)
}

# An array in the geometry of `img`, which is already a checked image: its
# attributes are copied rather than checked again, all but the file's data
# type, which belongs to the values read.
image_like <- function(values, img) {
  if (length(values) != length(img)) values <- array(values, dim(img))
  a <- attributes(img)
  a$datatype <- NULL
  # set in place: the grid is not copied again
  attributes(values) <- a
  values
}


print.sorvane_lesions <- function(x, ...) {
  n <- nrow(x$table)
  rule <- sprintf("robust |z| > %g (grown to %g) against the local spread, at least %g mm^3",
                  x$threshold, x$grow, x$min_volume)
  what <- switch(x$direction, both = "bright or dark", x$direction)
  if (n == 0L) {
    cat(sprintf("No lesion: no %s group of voxels with %s\n", what, rule))
  } else {
    signs <- table(factor(x$table$sign, c("bright", "dark")))
    cat(sprintf("%d lesion%s (%d bright, %d dark; %s)\n", n, if (n == 1L) "" else "s",
                signs[["bright"]], signs[["dark"]], rule))
    print(x$table, digits = 4, row.names = FALSE)
  }
  cat(sprintf("%d voxels (%.0f%% of the brain) scored against their contralateral side",
              x$scored, 100 * x$scored_share))
  if (x$ignored > 0)
    cat(sprintf("; %d voxels at the ceiling of the file's type left out", x$ignored))
  cat("\n")
  if (x$trend_degree > 0L)
    cat(sprintf(paste("smooth left-right trend removed (degree %d): median %.1f%%,",
                      "95%% of voxels under %.1f%%\n"),
                x$trend_degree, x$removed[["median_percent"]], x$removed[["p95_percent"]]))
  invisible(x)
}

summary.sorvane_lesions <- function(object, ...) {
  t <- object$table
  data.frame(lesions = nrow(t), bright = sum(t$sign == "bright"), dark = sum(t$sign == "dark"),
             total_volume_mm3 = sum(t$volume_mm3),
             largest_volume_mm3 = if (nrow(t)) max(t$volume_mm3) else 0,
             max_score = if (nrow(t)) max(t$max_abs_z) else NA_real_,
             voxels_scored = object$scored, scored_share = object$scored_share,
             spread = object$spread, trend_percent = object$removed[["median_percent"]])
}

# Lesion outlines over a slice: bright lesions in red, dark ones in blue.
plot.sorvane_lesions <- function(x, image = NULL, slice = NULL, ...) {
  ax <- x$midline$axes
  if (is.null(slice)) slice <- lesion_slice(x)
  if (is.null(image)) {
    lim <- score_limit(x$score, slice, ax)
    show_slice(x$score, slice, ax, main = sprintf("robust z, slice %d", slice),
               col = diverging_colours(), zlim = c(-lim, lim))
    colour_bar(c(-lim, lim), diverging_colours(), "z")
  } else {
    show_slice(image_arg(image), slice, ax,
               main = sprintf("%d lesion%s, slice %d", nrow(x$table),
                              if (nrow(x$table) == 1L) "" else "s", slice))
  }
  draw_lesions(x, slice)
  draw_midline(x$midline, col = "orange", slice = slice)
  invisible(x)
}

draw_lesions <- function(x, slice) {
  ax <- x$midline$axes
  lab <- slice_matrix(x$labels, slice, ax)
  if (!any(lab > 0L)) return(invisible())
  sign <- ifelse(x$table$sign == "bright", 1L, 2L)
  m <- matrix(NA_integer_, nrow(lab), ncol(lab))
  m[lab > 0L] <- sign[lab[lab > 0L]]
  graphics::image(seq_len(nrow(m)), seq_len(ncol(m)), m, add = TRUE, zlim = c(1, 2),
                  col = grDevices::adjustcolor(c("red", "dodgerblue"), 0.6), useRaster = TRUE)
  graphics::legend("bottomright", legend = c("bright", "dark"), fill = c("red", "dodgerblue"),
                   bty = "n", cex = 0.8)
}

diverging_colours <- function() grDevices::hcl.colors(256, "Blue-Red 3")

# A symmetric colour range for a slice of a signed map: its largest
# finite absolute value.
score_limit <- function(values, slice, ax) {
  m <- slice_matrix(values, slice, ax)
  if (!any(is.finite(m))) return(1)
  max(abs(range(m, finite = TRUE)), 1e-9)
}
