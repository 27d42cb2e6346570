# Lesions of both signs: the mirror positions they are told from, the side
# each is placed on, the smooth left-right trend removed before scoring, and
# the settings analyse_image passes through.

test_that("mirror voxels reflect across the line within a voxel and leave the grid as NA", {
  cases <- list(
    list(name = "straight line through a half voxel", d = c(20, 24, 3), vs = c(2, 2, 2),
         centre = c(9.5, 11.5, 1), angle = 0),
    list(name = "off-centre line through a whole voxel", d = c(21, 24, 3), vs = c(2, 2, 2),
         centre = c(8, 11.5, 1), angle = 0),
    list(name = "tilted line", d = c(30, 30, 2), vs = c(2, 2, 2), centre = c(14.2, 14.5, 0),
         angle = 7),
    list(name = "tilted line, voxels twice as long front to back", d = c(30, 16, 2),
         vs = c(1, 2, 3), centre = c(14.6, 7.5, 0), angle = -5),
    # under a roll each slice has its own line, 0.8 voxel further per slice
    list(name = "a line that moves from slice to slice", d = c(30, 30, 6), vs = c(2, 2, 2.5),
         centre = c(14.2, 14.5, 2.5), angle = 4, slope = 0.8))
  for (case in cases) {
    img <- sorvane_image(array(1, case$d), voxel_size = case$vs)
    ml <- Sorvane:::midline_geometry(img)
    ml$centre_voxel <- case$centre
    ml$angle <- case$angle
    ml$slope <- case$slope
    m <- Sorvane:::mirror_voxels(ml, case$d, case$vs)
    g <- arrayInd(seq_len(prod(case$d)), case$d) - 1
    has <- which(!is.na(m))
    f <- Sorvane:::midline_frame(ml, g)
    # across the line the mirror lies on the other side, as far from it as
    # rounding to the grid allows; along it, at the same place; same slice
    tol <- sqrt(sum(case$vs[1:2]^2)) / 2 + 1e-9
    expect_true(all(abs(f[has, "across"] + f[m[has], "across"]) <= 2 * tol), label = case$name)
    expect_true(all(abs(f[has, "along"] - f[m[has], "along"]) <= 2 * tol), label = case$name)
    expect_identical(g[has, 3], g[m[has], 3], label = case$name)
    # where the reflection falls on the grid the voxel is its mirror's mirror
    exact <- case$angle == 0
    if (exact) expect_identical(m[m[has]], has, label = case$name)
    # the grid's columns whose reflection leaves it have none
    far <- abs(f[, "across"]) > case$vs[1] * case$d[1]
    expect_true(all(is.na(m[far])), label = case$name)
  }
  # a line through the middle of an even grid reflects it whole
  img <- sorvane_image(array(1, c(20, 24, 3)), voxel_size = c(2, 2, 2))
  ml <- Sorvane:::midline_geometry(img)
  ml$centre_voxel <- c(9.5, 11.5, 1)
  ml$angle <- 0
  m <- Sorvane:::mirror_voxels(ml, c(20, 24, 3), c(2, 2, 2))
  expect_false(anyNA(m))
  g <- arrayInd(as.vector(m), c(20, 24, 3)) - 1
  expect_identical(g[, 1], 19 - (arrayInd(seq_along(m), c(20, 24, 3)) - 1)[, 1])
})

# A search in which no voxel passes `grow` has nothing to map beyond the
# tolerance: it reports no lesion (the extremes' map of no voxel once
# stopped it with an error about an empty mask).
test_that("a search without candidates reports no lesion and scores 0", {
  d <- c(40, 40, 6)
  g <- arrayInd(seq_len(prod(d)), d)
  v <- array(100 + 20 * cos(g[, 2] / 3), d)
  v[abs(g[, 1] - 20.5) > 15] <- 0
  set.seed(8)
  noisy <- v + array(stats::rnorm(prod(d), 0, 1), d) * (v > 0)
  cases <- list(list(name = "left-right symmetric image", v = v, threshold = 3.5, grow = 2),
                list(name = "noise far below grow", v = noisy, threshold = 60, grow = 50))
  for (case in cases) {
    img <- sorvane_image(case$v, voxel_size = c(2, 2, 2))
    les <- find_lesions(img, case$v > 0, threshold = case$threshold, grow = case$grow)
    expect_identical(nrow(les$table), 0L, label = case$name)
    expect_true(les$scored > 0, label = case$name)
    expect_true(all(unclass(les$score)[!is.na(unclass(les$score))] == 0), label = case$name)
  }
})

# The trend is evaluated at every voxel by a native loop; its values must be
# those of R's own monomials and of their sum term by term, in the order of
# the reference BLAS's matrix-vector product that the R code used (written
# out here, so that a tuned BLAS under R does not change what is expected),
# to the last bit, for a line that is tilted and moves from slice to slice,
# at any thread count.
test_that("the trend's native values are R's basis times its coefficients, bit for bit", {
  set.seed(4)
  d <- c(30L, 28L, 12L)
  img <- sorvane_image(array(1, d), voxel_size = c(1.5, 2, 2.5))
  ml <- Sorvane:::midline_geometry(img)
  ml$centre_voxel <- c(14.3, 13.6, 5.5)
  ml$angle <- 6.5
  ml$slope <- 0.3
  powers <- expand.grid(i = c(1L, 3L), j = 0:3, k = 0:3)
  powers <- powers[powers$i + powers$j + powers$k <= 3, ]
  coef <- stats::rnorm(nrow(powers), 0, 0.05)
  cells <- sort(sample(prod(d), 3000))
  g <- arrayInd(cells, d) - 1
  f <- Sorvane:::midline_frame(ml, g) / 100
  z <- (g[, 3] - ml$centre_voxel[3]) * ml$voxel_size[3] / 100
  X <- vapply(seq_len(nrow(powers)), function(p)
    f[, "across"]^powers$i[p] * f[, "along"]^powers$j[p] * z^powers$k[p], numeric(length(z)))
  sum <- numeric(nrow(X))
  for (p in seq_along(coef)) sum <- sum + coef[p] * X[, p]
  want <- expm1(sum)
  got <- expect_same_at_threads(function()
    .Call(Sorvane:::Sorvane_lesion_trend_cpp, cells, d, Sorvane:::line_axes(ml),
          Sorvane:::line_geometry(ml), ml$voxel_size[3], as.integer(as.matrix(powers)), coef))
  expect_identical(got, want)
})

# The spread's blocks and their medians come from a native loop: they must
# be R's (block numbers in R's order, the middle of an even count, ties,
# missing values left out, an empty block NA), whatever the thread count.
test_that("the blocks of the local spread and their medians are those R makes", {
  set.seed(6)
  d <- c(37L, 23L, 9L)
  cells <- sort(sample(prod(d), 5000))
  x <- round(abs(stats::rnorm(length(cells))), 1)
  x[sample(length(x), 40)] <- NA
  for (size in list(c(7, 7, 7), c(3, 5, 2), c(1, 1, 1), c(40, 30, 10))) {
    nb <- pmax(1, ceiling(d / size))
    block <- drop(((arrayInd(cells, d) - 1) %/% rep(size, each = length(cells))) %*%
                    cumprod(c(1, nb[-3]))) + 1
    want <- Sorvane:::group_medians(x, block, prod(nb))
    got <- expect_same_at_threads(function()
      .Call(Sorvane:::Sorvane_lesion_block_medians_cpp, cells, d, size, x))
    expect_identical(got$block, as.integer(block), info = toString(size))
    expect_identical(got$occupied, which(!is.na(want)), info = toString(size))
    expect_identical(got$median, want[!is.na(want)], info = toString(size))
  }
  one <- .Call(Sorvane:::Sorvane_lesion_block_medians_cpp, 1L, d, c(3, 3, 3), 1)
  expect_identical(one[c("occupied", "median")], list(occupied = 1L, median = 1))
  # Far more blocks than values (a grid of 4.3e9 cut into 2.4e8 blocks): the
  # values are sorted by block instead of counted into every block, and only
  # the blocks that hold values come back.
  far <- .Call(Sorvane:::Sorvane_lesion_block_medians_cpp, c(53L, 28L, 10L, 28L), c(46341L, 46341L, 2L),
               c(3, 3, 2), c(1, 2, 3, 5))
  expect_identical(far, list(block = c(18L, 10L, 4L, 10L), occupied = c(4L, 10L, 18L),
                             median = c(3, 3.5, 1)))
})

# The extremes around the candidates are read at listed voxels only: they
# must be those of the whole grid's boxes over the usable voxels (ties and
# boxes wider than the grid included), whatever the thread count.
test_that("the extremes around listed voxels are those of the whole grid's boxes", {
  set.seed(3)
  d <- c(40L, 30L, 20L)
  v <- array(round(stats::rnorm(prod(d)), 1), d)
  usable <- array(stats::runif(prod(d)) < 0.7, d)
  cells <- which(usable)
  for (steps in list(c(1, 1, 1), c(2, 0, 1), c(0, 0, 0), c(50, 50, 50))) {
    high <- Sorvane:::box_extreme(ifelse(usable, v, -Inf), steps, TRUE)[cells]
    low <- Sorvane:::box_extreme(ifelse(usable, v, Inf), steps, FALSE)[cells]
    got <- expect_same_at_threads(function()
      .Call(Sorvane:::Sorvane_lesion_box_extremes_cpp, v, usable, d, steps, cells))
    expect_identical(got, cbind(high, low, deparse.level = 0), info = toString(steps))
  }
  # a voxel whose box holds no usable voxel has no extremes
  none <- .Call(Sorvane:::Sorvane_lesion_box_extremes_cpp, v, array(FALSE, d), d, c(1, 1, 1), 5L)
  expect_identical(none, matrix(c(-Inf, Inf), 1))
  expect_error(.Call(Sorvane:::Sorvane_lesion_box_extremes_cpp, v, usable, d, c(1, 1, 1),
                     prod(d) + 1L), "cells must be voxels of the grid")
})

# A phantom with a bright ball on one side and a dark one on the other
# (white matter times 1.5 and times 0.7), each side in turn: each is reported
# once, with its sign, on its own side, and nothing at the mirror positions.
test_that("bright and dark lesions are reported with their sign on their own side", {
  base <- phantom(size = c(64, 76, 10), lesion = FALSE, seed = 5)
  cases <- list(list(bright = 14, dark = -14), list(bright = -14, dark = 14))
  for (case in cases) {
    label <- sprintf("bright at %+d, dark at %+d", case$bright, case$dark)
    b <- phantom_ball(base, case$bright, 8, 4.5, 3.2, 1.5)
    p <- base
    p$image <- b$image
    k <- phantom_ball(p, case$dark, -10, 4.5, 3.2, 0.7)
    mirror_of <- function(ball_across, along)
      phantom_ball(base, -ball_across, along, 4.5, 3.2, 1)$ball
    filtered <- filter_image(k$image, base$brain)
    ml <- find_midline(filtered, base$brain)
    les <- find_lesions(filtered, base$brain, ml)
    labels <- unclass(les$labels)
    expect_identical(sort(les$table$sign), c("bright", "dark"), label = label)
    at <- function(ball) setdiff(unique(labels[ball]), 0L)
    expect_identical(les$table$sign[at(b$ball)], "bright", label = label)
    expect_identical(les$table$sign[at(k$ball)], "dark", label = label)
    expect_gte(dice(labels == at(b$ball), b$ball), 0.7)
    expect_gte(dice(labels == at(k$ball), k$ball), 0.7)
    expect_length(at(mirror_of(case$bright, 8)), 0L)
    expect_length(at(mirror_of(case$dark, -10)), 0L)
    # the header's x axis runs towards R: positive across is right
    side <- function(x) if (x > 0) "R" else "L"
    expect_identical(les$table$hemisphere[at(b$ball)], side(case$bright), label = label)
    expect_identical(les$table$hemisphere[at(k$ball)], side(case$dark), label = label)
    expect_true(all(les$table$tissue == "white matter"), label = label)
    # one sign at a time gives that lesion alone, at the same voxels
    for (direction in c("bright", "dark")) {
      one <- find_lesions(filtered, base$brain, ml, direction = direction)
      expect_identical(one$table$sign, direction, label = paste(label, direction))
      ball <- if (direction == "bright") b$ball else k$ball
      expect_identical(unclass(one$labels) > 0L, labels == at(ball),
                       label = paste(label, direction))
    }
  }
})

test_that("the hemisphere follows the header's orientation", {
  p <- phantom(size = c(64, 76, 10), seed = 6)
  flipped <- sorvane_image(unclass(p$image), voxel_size = c(2, 2, 2),
                           xform = rbind(c(-2, 0, 0, 0), c(0, 2, 0, 0), c(0, 0, 2, 0),
                                         c(0, 0, 0, 1)))
  sides <- vapply(list(p$image, flipped), function(img)
    find_lesions(filter_image(img, p$brain), p$brain)$table$hemisphere, "")
  expect_identical(sides, c("R", "L"))
})

# A healthy phantom times 1 + g * (across / half-width): the relative
# difference to the mirror is (1 + g s) / (1 - g s) - 1, odd across the line.
# The trend removes it, with either sign of g.
gradient_phantom <- function(gain, seed = 7) {
  base <- phantom(size = c(64, 76, 10), lesion = FALSE, seed = seed)
  d <- dim(base$image)
  g <- arrayInd(seq_len(prod(d)), d) - 1
  a <- base$angle * pi / 180
  across <- (g[, 1] - base$centre_x) * cos(a) - (g[, 2] - base$centre_y) * sin(a)
  s <- pmax(-1, pmin(1, across / max(abs(across[base$brain]))))
  list(image = base$image * array(1 + gain * s, d), brain = base$brain)
}

# The extreme references beyond the tolerance must be scaled by the trend
# as the plain reference is: subtracting the plain reference's trend left
# part of the trend in the score, of either sign on the gradient's brighter
# side: small false groups (|z| 3.5 to 6) in 5 of these 6 runs.
test_that("a smooth left-right gradient gives no lesion", {
  for (gain in c(0.1, -0.1)) for (seed in 7:9) {
    p <- gradient_phantom(gain, seed)
    filtered <- filter_image(p$image, p$brain)
    les <- find_lesions(filtered, p$brain)
    expect_identical(nrow(les$table), 0L, label = paste("gain", gain, "seed", seed))
  }
})

test_that("a smooth left-right gradient is removed and reported", {
  base <- phantom(size = c(64, 76, 10), lesion = FALSE, seed = 7)
  d <- dim(base$image)
  g <- arrayInd(seq_len(prod(d)), d) - 1
  a <- base$angle * pi / 180
  across <- (g[, 1] - base$centre_x) * cos(a) - (g[, 2] - base$centre_y) * sin(a)
  half <- max(abs(across[base$brain]))
  for (gain in c(0.1, -0.1)) {
    s <- pmax(-1, pmin(1, across / half))
    img <- base$image * array(1 + gain * s, d)
    filtered <- filter_image(img, base$brain)
    ml <- find_midline(filtered, base$brain)
    les <- find_lesions(filtered, base$brain, ml)
    truth <- (1 + gain * s) / (1 - gain * s) - 1
    scored <- !is.na(unclass(les$score))
    fitted <- unclass(les$trend)[scored]
    # a cubic on a ramp clipped at the brain's widest point: close, not exact
    expect_lt(stats::median(abs(fitted - truth[scored])), 0.005)
    expect_lt(max(abs(fitted - truth[scored])), 0.06)
    expect_equal(les$removed[["median_percent"]], 100 * stats::median(abs(truth[scored])),
                 tolerance = 0.1)
    expect_output(print(les), "trend removed \\(degree 3\\)")
    # no trend removed: the share is 0 and the fit is not in the scores
    none <- find_lesions(filtered, base$brain, ml, trend_degree = 0)
    expect_identical(unname(none$removed[["median_percent"]]), 0)
    expect_true(all(unclass(none$trend) == 0))
  }
})

test_that("analyse_image passes the lesion settings through and draws both signs", {
  base <- phantom(size = c(64, 76, 10), lesion = FALSE, seed = 8)
  k <- phantom_ball(base, -14, -10, 4.5, 3.2, 0.7)
  cases <- list(
    list(args = list(), lesions = 1L, dark = 1L),
    list(args = list(direction = "bright"), lesions = 0L, dark = 0L),
    list(args = list(direction = "dark"), lesions = 1L, dark = 1L),
    list(args = list(threshold = 50, grow = 2), lesions = 0L, dark = 0L),
    list(args = list(min_volume = 1e5), lesions = 0L, dark = 0L))
  for (case in cases) {
    res <- do.call(analyse_image, c(list(k$image, base$brain), case$args))
    row <- summary(res)
    label <- deparse(case$args)
    expect_identical(row$lesions, case$lesions, label = label)
    expect_identical(row$dark_lesions, case$dark, label = label)
    for (name in names(case$args))
      expect_equal(res$lesions[[name]], case$args[[name]], label = paste(label, name))
  }
  expect_gt(row$scored_share, 0.5)
  res <- analyse_image(k$image, base$brain)
  png(tempfile(fileext = ".png"), 1350, 450)
  on.exit(grDevices::dev.off())
  expect_silent(plot(res))
  expect_silent(plot(res$lesions))
  expect_output(print(res$lesions), "1 lesion \\(0 bright, 1 dark")
})

test_that("analyse_image passes the mask's and the mid-line's settings to their steps", {
  base <- phantom(size = c(40, 48, 10), lesion = FALSE, seed = 3)
  a <- analyse_image(base$image, mask_settings = list(opening = 2, closing = 0),
                     midline_settings = list(centre_range = 5, angle_range = 7))
  expect_identical(a$brain_voxels, sum(unclass(brain_mask(base$image, opening = 2, closing = 0))))
  # the search may move up to three times its first range
  expect_equal(unname(a$midline$search_limits[c("centre_mm", "angle_deg")]), 3 * c(5, 7))
  plain <- analyse_image(base$image)
  expect_identical(plain$brain_voxels, sum(unclass(brain_mask(base$image))))
  cases <- list(
    list(args = list(mask_settings = list(bogus = 1)),
         error = "mask_settings must be a named list of arguments of brain_mask"),
    list(args = list(midline_settings = list(3)),
         error = "midline_settings must be a named list of arguments of find_midline"),
    list(args = list(mask = base$brain, mask_settings = list(opening = 1)),
         error = "mask_settings are brain_mask's: give them without a mask of your own"))
  for (case in cases)
    expect_error(do.call(analyse_image, c(list(base$image), case$args)), case$error,
                 class = "sorvane_argument_error")
})

# The one phantom generator with lesions of both signs in white matter and
# a bright one in the cortex (69% of it grey matter), under its smooth bias
# field of either sign: every ball is reported once, with its sign, on its
# own side (its voxels, not its mirror's), and nothing else is.
test_that("lesions of both signs in grey and white matter are found under a bias field", {
  balls <- data.frame(across = c(-22, 22, -46), along = c(30, -30, -10), up = c(8, -8, 0),
                      radius = c(6, 6, 4.5), sign = c(1, -1, 1), contrast = 0.3)
  tissue <- c("white matter", "white matter", "grey matter")
  for (bias in c(0, 0.1, -0.1)) {
    label <- sprintf("bias %+.1f", bias)
    set.seed(2)
    p <- Sorvane:::brain_phantom(c(64, 76, 40), lesions = balls, bias = bias)
    truth <- p$truth
    les <- find_lesions(filter_image(p$image, truth$brain), truth$brain)
    labels <- unclass(les$labels)
    mirror <- Sorvane:::mirror_voxels(les$midline, dim(labels), c(2, 2, 2))
    for (k in seq_len(nrow(balls))) {
      ball <- truth$lesions == k
      hit <- setdiff(unique(labels[ball]), 0L)
      expect_length(hit, 1L)
      expect_identical(les$table$sign[hit], if (balls$sign[k] > 0) "bright" else "dark",
                       label = paste(label, "ball", k))
      expect_identical(les$table$tissue[hit], tissue[k], label = paste(label, "ball", k))
      expect_gte(dice(labels == hit[1], ball), 0.7)
      # the ball's mirror voxels are in no lesion
      twin <- mirror[which(ball)]
      expect_false(any(labels[twin[!is.na(twin)]] > 0L), label = paste(label, "mirror", k))
    }
    expect_identical(nrow(les$table), nrow(balls), label = label)
  }
})

# Two tissues, symmetric but for their boundary a voxel further out on one
# side (within the 2-mm tolerance), times a left-right gain whose trend is
# given exactly: nothing lies beyond the tolerance but the gain's change
# over a voxel. Subtracting the plain reference's trend from the extremes'
# differences instead left 2.6 to 3 (on values of 60 to 100) at the boundary.
test_that("the differences beyond the tolerance carry no part of the trend", {
  d <- c(20, 16, 4)
  g <- arrayInd(seq_len(prod(d)), d) - 1
  across <- g[, 1] - 9.5
  base <- ifelse(abs(across) < ifelse(across > 0, 5, 4), 100, 60)
  usable <- array(TRUE, d)
  for (gain in c(0.1, -0.1)) {
    field <- 1 + gain * across / 10
    img <- sorvane_image(array(base * field, d), voxel_size = c(2, 2, 2))
    ml <- Sorvane:::midline_geometry(img)
    ml$centre_voxel <- c(9.5, 7.5, 1.5)
    ml$angle <- 0
    class(ml) <- c("sorvane_midline", class(ml))
    input <- Sorvane:::new_analysis_input(img, usable, NULL)
    difference <- array(as.double(unclass(contralateral_map(input, ml))), d)
    values <- array(as.double(unclass(img)), d)
    relative <- array(field / (1 - gain * across / 10) - 1, d)
    mirror <- Sorvane:::mirror_voxels(ml, d, c(2, 2, 2))
    beyond <- Sorvane:::beyond_tolerance(values, difference, usable, !is.na(difference), mirror,
                                         ml, 2, img, relative)
    expect_false(anyNA(beyond))
    # the boundary differs from its mirror by 33 to 40
    expect_gt(max(abs(difference)), 30)
    expect_lt(max(abs(beyond)), 1.5, label = paste("gain", gain))
  }
})
