# The imaging layer: images in and out, masks, voxel tables and the graph
# builders.

builder_cases <- list(
  list(dims = c(4, 5, 3), keep = 0.5, seed = 1),
  list(dims = c(3, 3, 3), keep = 1, seed = 2),            # every voxel, every edge
  list(dims = c(6, 1, 1), keep = 0.7, seed = 3),          # a line
  list(dims = c(5, 4, 1), keep = 0.6, seed = 4),          # one slice
  list(dims = c(3, 4, 5), keep = 0.3, seed = 5, voxel_size = c(1, 2, 0.5)),
  list(dims = c(3, 3, 3), keep = 14, seed = 6),           # one voxel, in the middle
  list(dims = c(1, 1, 1), keep = 1, seed = 7)             # one voxel, the whole grid
)

test_that("neighbourhood matrices hold the pairs one step apart, with their weights", {
  for (case in builder_cases) {
    tab <- random_table(case$dims, case$keep, case$seed,
                        if (is.null(case$voxel_size)) c(1, 1, 1) else case$voxel_size)
    if (case$seed >= 6) expect_length(tab$index, 1)
    for (conn in c(6, 18, 26)) for (w in c("unit", "inverse_distance")) {
      W <- neighbourhood_matrix(tab, conn, w)
      label <- sprintf("case %d, %d neighbours, %s", case$seed, conn, w)
      expect_s4_class(W, "dgCMatrix")
      expect_equal(W@Dim, rep(length(tab$index), 2), label = label)
      expect_equal(triplets(W), plain_neighbours(tab, conn, w == "inverse_distance"),
                   label = label)
      expect_true(Matrix::isSymmetric(W), label = label)
    }
  }
})

test_that("regional matrices hold ring numbers, ring 0 as stored zeros", {
  for (case in builder_cases) {
    vs <- if (is.null(case$voxel_size)) c(1, 1, 1) else case$voxel_size
    tab <- random_table(case$dims, case$keep, case$seed, vs)
    for (setting in list(list(rings = 3, width = 1), list(rings = 2, width = 1.5),
                         list(rings = 1, width = 0.9))) {
      R <- regional_matrix(tab, setting$rings, setting$width, vs)
      expect_equal(triplets(R), plain_rings(tab, setting$rings, setting$width, vs),
                   label = sprintf("case %d, %d rings of %g", case$seed, setting$rings,
                                   setting$width))
    }
  }
  tab <- random_table(c(3, 3, 3), 1, 2)
  R <- regional_matrix(tab, 3)
  expect_true(any(R@x == 0))
  expect_identical(Sorvane:::regional_arg(R, 27L, 3L), R)
  expect_error(Sorvane:::regional_arg(Matrix::drop0(R), 27L, 3L), "no ring 0",
               class = "sorvane_argument_error")
  expect_error(Sorvane:::regional_arg(R, 27L, 2L), "from 0 to 1",
               class = "sorvane_argument_error")
  prob <- cbind(runif(27), 0)
  prob[, 2] <- 1 - prob[, 1]
  W <- neighbourhood_matrix(tab, 6)
  expect_error(potts_regularise(prob, W, W_regional = Matrix::drop0(R), coords = tab$coords),
               "W_regional holds no ring 0", class = "sorvane_argument_error")
})

test_that("builders agree with index arithmetic on tables of many runs of columns", {
  # Several thousand voxels: the kernel walks its columns in runs, each run
  # starting its own cursors, which a table of a few voxels never shows.
  tables <- list(
    volume = random_table(c(30, 25, 12), 0.7, 11, c(0.9, 1.3, 2.5)),
    sparse = random_table(c(40, 40, 20), 0.08, 12),
    slice = random_table(c(90, 80, 1), 0.6, 13))
  for (name in names(tables)) {
    tab <- tables[[name]]
    vs <- tab$voxel_size
    expect_gt(length(tab$index), 2500)
    for (conn in c(6, 26)) {
      steps <- cube_steps(conn)
      inverse <- 1 / sqrt(colSums((t(steps) * vs)^2))
      expect_equal(triplets(neighbourhood_matrix(tab, conn, "inverse_distance")),
                   displaced_pairs(tab, steps, inverse), label = paste(name, conn))
    }
    for (setting in list(list(rings = 3, width = 1), list(rings = 2, width = 1.5))) {
      r <- ring_steps(setting$rings, setting$width, vs)
      expect_equal(triplets(regional_matrix(tab, setting$rings, setting$width, vs)),
                   displaced_pairs(tab, r$steps, r$ring),
                   label = paste(name, setting$rings, "rings"))
    }
  }
})

test_that("the builders' groups are igraph's components of the same mask", {
  skip_if_not_installed("igraph")
  for (seed in 1:3) {
    set.seed(seed)
    set <- array(runif(6 * 5 * 4) < 0.45, c(6, 5, 4))
    tab <- voxel_table(array(1, dim(set)), set)
    for (conn in c(6, 18, 26)) {
      W <- neighbourhood_matrix(tab, conn)
      truth <- igraph::components(igraph::graph_from_adjacency_matrix(W, "undirected"))
      ours <- calcGroupsW(W@i, W@p)$group
      grid <- Sorvane:::grid_labels(set, conn)$labels[tab$index + 1L]
      label <- sprintf("seed %d, %d neighbours", seed, conn)
      expect_equal(as_partition(ours), as_partition(truth$membership), label = label)
      expect_equal(as_partition(grid), as_partition(truth$membership), label = label)
    }
  }
})

test_that("slice lists hold each slice's table rows in table order", {
  tab <- random_table(c(4, 5, 3), 0.5, 1)
  for (axis in 1:3) {
    want <- split(seq_along(tab$index) - 1L, factor(tab$coords[, axis], 0:(tab$dim[axis] - 1)))
    expect_equal(slice_lists(tab, axis), unname(want))
  }
})

test_that("builders refuse empty tables and malformed settings by name", {
  tab <- random_table(c(3, 3, 3), 0.5, 1)
  empty <- voxel_table(array(1, c(3, 3, 3)), array(FALSE, c(3, 3, 3)))
  cases <- list(
    list(quote(neighbourhood_matrix(empty)), "sorvane_data_error", "no voxel"),
    list(quote(regional_matrix(empty)), "sorvane_data_error", "no voxel"),
    list(quote(slice_lists(empty)), "sorvane_data_error", "no voxel"),
    list(quote(neighbourhood_matrix(tab, 8)), "sorvane_argument_error", "connectivity"),
    list(quote(neighbourhood_matrix(tab, weights = "gauss")), "sorvane_argument_error", "weights"),
    list(quote(neighbourhood_matrix(tab, voxel_size = c(1, 0, 1))), "sorvane_argument_error",
         "voxel_size"),
    list(quote(neighbourhood_matrix(list(index = 0L))), "sorvane_argument_error", "voxel table"),
    list(quote(regional_matrix(tab, 0)), "sorvane_argument_error", "rings"),
    list(quote(regional_matrix(tab, 2, ring_width = -1)), "sorvane_argument_error", "ring_width"),
    list(quote(slice_lists(tab, 4)), "sorvane_argument_error", "axis"))
  for (case in cases) expect_error(eval(case[[1]]), case[[3]], class = case[[2]],
                                   label = deparse1(case[[1]]))
  # The routines check for themselves what the R functions check first.
  expect_error(.Call("Sorvane_neighbourhood_matrix_cpp", c(3L, 1L), c(3L, 3L, 3L), 6L,
                     FALSE, c(1, 1, 1)), "ascending")
  expect_error(.Call("Sorvane_neighbourhood_matrix_cpp", 27L, c(3L, 3L, 3L), 6L,
                     FALSE, c(1, 1, 1)), "lie in")
  expect_error(.Call("Sorvane_regional_matrix_cpp", 0L, c(1000L, 1000L, 1L), 1000L, 1e6,
                     c(1, 1, 1)), "displacements")
  expect_error(.Call("Sorvane_slice_lists_cpp", integer(0), c(3L, 3L, 3L), 0L), "at least one")
  huge <- rep(.Machine$integer.max, 3L)
  expect_error(.Call("Sorvane_neighbourhood_matrix_cpp", 0L, huge, 6L, FALSE, c(1, 1, 1)),
               "at most 2147483647 voxels")
  expect_error(.Call("Sorvane_slice_lists_cpp", 0L, c(2L, huge[1:2]), 0L),
               "at most 2147483647 voxels")
  expect_error(.Call("Sorvane_regional_matrix_cpp", 0L, huge, 3L, 1, c(1, 1, 1)),
               "at most 2147483647 voxels")
  expect_error(.Call("Sorvane_grid_distance_cpp", TRUE, huge), "at most 2147483647 voxels")
})

test_that("the city-block distance to the background is the plain one", {
  for (seed in 1:8) {
    set.seed(seed)
    d <- if (seed == 8) c(7, 1, 1) else sample(1:6, 3, TRUE)
    set <- array(runif(prod(d)) < 0.8, d)
    expect_equal(Sorvane:::grid_distance(set), plain_distance(set), label = paste("seed", seed))
  }
})

# The grid routines take a mask's NA as outside, as mask_arg does: an NA
# cell neither joins a group nor counts as part of the set in the distance.
test_that("the grid routines read NA cells of a mask as outside", {
  row <- array(c(TRUE, TRUE, NA, TRUE, TRUE), c(5, 1, 1))
  g <- .Call("Sorvane_label_components_cpp", row, dim(row), 6L, list())
  expect_identical(attr(g, "group_size"), c(2L, 2L))
  expect_identical(as.vector(g), c(1L, 1L, 0L, 2L, 2L))
  expect_equal(as.vector(.Call("Sorvane_grid_distance_cpp", row, dim(row))),
               c(1L, 1L, 0L, 1L, 1L))
  for (seed in 1:4) {
    set.seed(seed)
    d <- sample(2:5, 3, TRUE)
    set <- array(runif(prod(d)) < 0.7, d)
    set[sample(length(set), 3)] <- NA
    outside <- set
    outside[is.na(outside)] <- FALSE
    for (conn in c(6L, 26L))
      expect_identical(.Call("Sorvane_label_components_cpp", set, d, conn, list()),
                       .Call("Sorvane_label_components_cpp", outside, d, conn, list()),
                       label = paste("seed", seed, conn))
    expect_equal(.Call("Sorvane_grid_distance_cpp", set, d), plain_distance(outside),
                     label = paste("seed", seed))
  }
})

# Squared step lengths leave the range of doubles for voxel sizes near
# 1e-200 or 1e200: the weights must still be the inverse lengths.
test_that("inverse-distance weights hold for extreme voxel sizes", {
  tab <- voxel_table(array(TRUE, c(2, 2, 2)))
  cases <- list(
    list(size = c(1e-200, 1, 1), conn = 6, along = c(x = 1e200, y = 1, z = 1)),
    list(size = c(1e200, 1e200, 1e200), conn = 6, along = c(x = 1e-200, y = 1e-200, z = 1e-200)),
    list(size = c(1e-200, 1e-200, 1e-200), conn = 26, along = NULL),
    list(size = c(1e200, 1e200, 1e200), conn = 26, along = NULL),
    list(size = c(1e-200, 1, 1e200), conn = 26, along = NULL))
  for (case in cases) {
    W <- neighbourhood_matrix(tab, case$conn, "inverse_distance", voxel_size = case$size)
    t <- triplets(W)
    step <- abs(tab$coords[t$i + 1L, , drop = FALSE] - tab$coords[t$j + 1L, , drop = FALSE])
    # the length from the longest component, which keeps every factor in range
    lengths <- apply(sweep(step, 2, case$size, `*`), 1, function(l) {
      m <- max(l)
      m * sqrt(sum((l / m)^2))
    })
    label <- paste(format(case$size), collapse = " ")
    expect_true(all(is.finite(t$x) & t$x > 0), label = label)
    expect_equal(t$x, 1 / lengths, tolerance = 1e-14, label = label)
    if (!is.null(case$along)) {
      axis <- max.col(step)
      expect_equal(t$x, unname(case$along[axis]), tolerance = 1e-14, label = label)
    }
  }
  diagonal <- neighbourhood_matrix(tab, 26, "inverse_distance", voxel_size = rep(1e200, 3))
  expect_equal(max(diagonal@x), 1e-200)
  expect_equal(min(diagonal@x), 1e-200 / sqrt(3))
})

# Otsu's threshold written from its definition: the cut of the 256-bin
# histogram that leaves the smallest spread within the two sides, each
# value taken at its bin's middle; the threshold is the cut's upper edge.
plain_otsu <- function(values) {
  lo <- min(values); hi <- max(values)
  width <- (hi - lo) / 256
  bin <- pmin(floor((values - lo) / width), 255) + 1
  mids <- lo + (seq_len(256) - 0.5) * width
  best <- NA; within_best <- Inf
  for (k in 1:255) {
    below <- mids[bin[bin <= k]]
    above <- mids[bin[bin > k]]
    if (!length(below) || !length(above)) next
    within <- sum((below - mean(below))^2) + sum((above - mean(above))^2)
    if (within < within_best * (1 - 1e-9)) {
      best <- k; within_best <- within
    }
  }
  lo + best * width
}

test_that("brain_mask's automatic threshold is Otsu's cut of the histogram", {
  # one value in the middle of every bin of [0, 256], the ends included: a
  # flat histogram is cut in its middle, at 128
  flat <- c(0, seq(0.5, 255.5), 256)
  mask <- brain_mask(array(flat, c(2, 3, 43)), opening = 0, fill = FALSE)
  expect_identical(attr(mask, "threshold"), 128)
  expect_identical(plain_otsu(flat), 128)
  set.seed(3)
  skewed <- list(
    two_peaks = c(rnorm(300, 40, 6), rnorm(100, 150, 20)),
    three_tissues = c(rnorm(200, 30, 5), rnorm(500, 70, 8), rnorm(300, 100, 8)),
    lognormal = rlnorm(800, 3, 0.6))
  for (name in names(skewed)) {
    v <- skewed[[name]]
    expected <- plain_otsu(v)
    expect_equal(Sorvane:::otsu_threshold(v), expected, tolerance = 1e-12, label = name)
    img <- array(v[seq_len(400)], c(4, 10, 10))
    expect_equal(attr(brain_mask(img, opening = 0, fill = FALSE), "threshold"),
                 plain_otsu(img), tolerance = 1e-12, label = name)
    # missing values count as the given background, inside the range or below it
    gaps <- v
    gaps[seq(1, length(v), by = 7)] <- NA
    for (bg in c(min(v) + 1, min(v) - 50))
      expect_equal(Sorvane:::otsu_threshold(gaps, bg),
                   plain_otsu(c(gaps[!is.na(gaps)], rep(bg, sum(is.na(gaps))))),
                   tolerance = 1e-12, label = paste(name, "with missing values at", bg))
  }
})

test_that("the grid's histogram counts as findInterval and tabulate count", {
  # R's own count of the values that are not missing, within the mask
  plain_histogram <- function(x, breaks, mask) {
    keep <- !is.na(x) & (if (is.null(mask)) TRUE else !is.na(mask) & mask)
    v <- as.double(x[keep])
    list(present = as.double(length(v)), min = min(v, Inf), max = max(v, -Inf),
         nan = as.double(sum(is.nan(x) & (if (is.null(mask)) TRUE else !is.na(mask) & mask))),
         infinite = as.double(sum(is.infinite(v))),
         counts = if (length(breaks)) as.double(tabulate(
           findInterval(v, breaks, rightmost.closed = TRUE), length(breaks) - 1L)) else numeric(0))
  }
  set.seed(11)
  walk <- c(rnorm(200), NA, NaN, Inf, -Inf, 3, -3)
  cases <- list(
    integers = list(x = c(sample(-5:20, 300, TRUE), NA), breaks = seq(-5, 20, length.out = 9)),
    doubles_with_na_nan_inf = list(x = walk, breaks = seq(-3, 3, length.out = 257)),
    # values on the breaks, the last one among them: the last interval is closed
    on_the_breaks = list(x = c(0, 1, 2, 3, 4, 4), breaks = 0:4),
    tied_breaks = list(x = c(1, 1, 2, 5, 7), breaks = c(1, 1, 2, 5, 5)),
    logical = list(x = c(TRUE, FALSE, NA, TRUE), breaks = c(0, 0.5, 1)),
    masked = list(x = walk, breaks = seq(-1, 1, length.out = 5), mask = c(walk > -1 | is.na(walk))),
    masked_with_na = list(x = 1:6, breaks = c(0, 3, 6), mask = c(TRUE, NA, FALSE, TRUE, TRUE, TRUE)),
    no_breaks = list(x = array(c(2.5, NA, -1), c(1, 3, 1)), breaks = numeric(0)),
    nothing_present = list(x = c(NA_real_, NaN), breaks = c(0, 1)))
  for (name in names(cases)) {
    k <- cases[[name]]
    got <- Sorvane:::value_histogram(k$x, k$breaks, k$mask)
    expect_identical(got, plain_histogram(k$x, k$breaks, k$mask), label = name)
  }
  # a grid of many blocks, counted on one thread and on several
  big <- round(rnorm(3e5, 100, 30))
  big[sample(length(big), 1000)] <- NA
  breaks <- seq(min(big, na.rm = TRUE), max(big, na.rm = TRUE), length.out = 257L)
  got <- expect_same_at_threads(function() Sorvane:::value_histogram(big, breaks))
  expect_identical(got, plain_histogram(big, breaks, NULL))
  errors <- list(
    list(args = list(1:3, c(0, 2, 1)), "breaks must be finite and must not decrease \\(break 3\\)"),
    list(args = list(1:3, c(0, NA)), "breaks must be finite"),
    list(args = list(1:3, numeric(0), c(1, 0, 1)), "mask must be NULL or a logical vector"),
    list(args = list(1:3, numeric(0), TRUE), "mask must be NULL or a logical vector"),
    list(args = list(letters, numeric(0)), "values must be numeric or logical"))
  for (e in errors)
    expect_error(do.call(Sorvane:::value_histogram, e$args), paste0("^value_histogram: ", e[[2]]))
})

test_that("voxel tables list the mask's voxels and as_image puts values back", {
  values <- array(as.double(1:60), c(3, 4, 5))
  values[2, 2, 2] <- NA
  img <- sorvane_image(values, voxel_size = c(1, 2, 3))
  tab <- voxel_table(img)
  expect_s3_class(tab, "sorvane_voxels")
  expect_equal(length(tab$index), 59)
  expect_false(anyNA(tab$values))
  expect_identical(tab$index, as.integer(tab$coords %*% c(1L, 3L, 12L)))
  expect_identical(tab$values, values[tab$index + 1L])
  expect_false(is.unsorted(tab$index, strictly = TRUE))
  expect_equal(tab$voxel_size, c(1, 2, 3))
  expect_equal(tab$xform, diag(c(1, 2, 3, 1)))
  back <- as_image(tab$values, tab)
  expect_s3_class(back, "sorvane_image")
  expect_identical(unclass(back)[!is.na(values)], values[!is.na(values)])
  expect_true(is.na(unclass(back)[2, 2, 2]))
  expect_equal(attr(back, "voxel_size"), c(1, 2, 3))
  labels <- as_image(seq_along(tab$index), tab, outside = 0)
  expect_type(unclass(labels), "integer")
  expect_identical(unclass(labels)[2, 2, 2], 0L)
  expect_type(unclass(as_image(tab$values > 30, tab, outside = FALSE)), "logical")
  expect_error(as_image(1:3, tab), "59 elements", class = "sorvane_argument_error")
  expect_error(as_image(tab$values, list()), "voxel table", class = "sorvane_argument_error")
  # a mask made from an image with a missing value holds NA there: outside
  expect_warning(part <- voxel_table(img, values > 50), "1 missing values, taken as outside",
                 class = "sorvane_argument_warning")
  expect_identical(part$index, which(values > 50) - 1L)
})

test_that("masks come from images, arrays of 0 and 1, files, or brain_mask", {
  img <- sorvane_image(array(rnorm(60), c(3, 4, 5)))
  set <- array(c(TRUE, FALSE), c(3, 4, 5))
  expect_identical(Sorvane:::mask_arg(set, img), set)
  expect_identical(Sorvane:::mask_arg(set * 1, img), set)
  expect_identical(Sorvane:::mask_arg(sorvane_image(set), img), set)
  with_na <- set * 1
  with_na[1] <- NA
  expect_warning(from_na <- Sorvane:::mask_arg(with_na, img), "missing values",
                 class = "sorvane_argument_warning")
  expect_false(from_na[1])
  expect_error(Sorvane:::mask_arg(set * 2, img), "only 0 and 1", class = "sorvane_argument_error")
  expect_error(Sorvane:::mask_arg(set[, , 1:2], img), "grid of 3 x 4 x 2",
               class = "sorvane_argument_error")
  expect_error(Sorvane:::mask_arg("no such file.nii", img), "no file",
               class = "sorvane_argument_error")
  expect_error(Sorvane:::mask_arg(list(), img), "must be a mask", class = "sorvane_argument_error")
  f <- function(image, mask) Sorvane:::mask_arg(mask, image)
  expect_error(f(img, 1:3), "mask must be a mask")
})

test_that("brain_mask keeps the brain, drops what a thin bridge joins to it, fills holes", {
  d <- c(44, 44, 44)
  xyz <- arrayInd(seq_len(prod(d)), d)
  r <- sqrt(rowSums(sweep(xyz, 2, c(22.5, 22.5, 22.5))^2))
  values <- array(10 + rnorm(prod(d)), d)
  values[r < 13] <- 100                      # the brain
  values[r < 2.5] <- 10                      # a dark hole inside it
  values[r > 16 & r < 18] <- 100             # a shell around it
  values[21:23, 21:23, 34:40] <- 100         # a thin bridge to the shell
  in_bridge <- as.vector(array(seq_len(prod(d)), d)[21:23, 21:23, 34:40])
  # the closing may round the corner where the bridge's root meets the brain
  near_bridge <- as.vector(array(seq_len(prod(d)), d)[15:29, 15:29, 34:40])
  for (closing in c(0, 6)) {
    mask <- brain_mask(sorvane_image(values, voxel_size = 1), closing = closing)
    expect_s3_class(mask, "sorvane_image")
    kept <- as.vector(mask)
    label <- paste("closing", closing)
    expect_true(all(kept[r < 12]), label = label)                          # the hole filled
    expect_gt(mean(kept[r < 13]), 0.99, label = label)
    expect_false(any(kept[r > 15 & !seq_along(r) %in% in_bridge]), label = label)  # no shell
    root <- if (closing == 0) in_bridge else near_bridge
    expect_true(all(which(kept & r >= 13) %in% root), label = label)  # at most the bridge's root
  }
  expect_error(brain_mask(array(5, c(4, 4, 4))), "constant", class = "sorvane_data_error")
  expect_error(brain_mask(array(NA_real_, c(4, 4, 4))), "no voxel", class = "sorvane_data_error")
  expect_error(brain_mask(values, threshold = 1000), "above the threshold",
               class = "sorvane_data_error")
  expect_error(brain_mask(values, opening = -1), "opening", class = "sorvane_argument_error")
})

# A T1's CSF is darker than the tissue threshold; where tissue encloses it
# (a sulcus open to the surface only through a narrow mouth) the closing
# takes it in, but never voxels without a value.
test_that("brain_mask's closing takes in a dark cleft enclosed by tissue", {
  d <- c(36, 36, 36)
  xyz <- arrayInd(seq_len(prod(d)), d)
  r <- sqrt(rowSums(sweep(xyz, 2, c(18.5, 18.5, 18.5))^2))
  values <- array(10 + rnorm(prod(d)), d)
  values[r < 12] <- 100
  cleft <- array(FALSE, d)
  cleft[18:19, 10:27, 19:36] <- TRUE                 # a slot 2 voxels wide, open at the top
  cleft <- cleft & r < 12
  deep <- as.vector(cleft & r < 9)                   # well inside the ball's outline
  # without the opening, whose erosion rounds the cleft's walls
  cases <- list(list(closing = 0, cleft = 10, kept = FALSE),
                list(closing = 3, cleft = 10, kept = TRUE),
                list(closing = 3, cleft = NA, kept = FALSE))
  for (case in cases) {
    v <- values
    v[cleft] <- case$cleft
    mask <- suppressWarnings(brain_mask(sorvane_image(v, voxel_size = 1), opening = 0,
                                        closing = case$closing))
    kept <- as.vector(mask)
    label <- sprintf("closing %g, cleft %s", case$closing, case$cleft)
    expect_identical(all(kept[deep]), case$kept, label = label)
    expect_identical(any(kept[deep]), case$kept, label = label)
    expect_true(all(kept[r < 11.5 & !as.vector(cleft)]), label = label)
    expect_false(any(kept[r > 13]), label = label)   # the outline does not grow
  }
  for (bad in list(-1, NA_real_, Inf, c(2, 4), "4", NULL))
    expect_error(brain_mask(values, closing = bad), "closing must be",
                 class = "sorvane_argument_error")
})

# On a skull-stripped image the CSF on the brain's surface lies between the
# tissue and where the image ends; no tissue encloses it. In a head the same
# CSF borders the skull, and the mask must not grow into it.
test_that("brain_mask takes in the surface CSF where the image ends next to it", {
  d <- c(40, 40, 40)
  xyz <- arrayInd(seq_len(prod(d)), d)
  r <- sqrt(rowSums(sweep(xyz, 2, c(20.5, 20.5, 20.5))^2))
  tissue <- r < 10
  csf <- r >= 10 & r < 12
  stripped <- function(outside) {
    v <- array(ifelse(tissue, 100, 30) + rnorm(prod(d)), d)
    v[!tissue & !csf] <- outside
    v
  }
  scalp <- array(0, d)
  scalp[r >= 12 & r < 16] <- 10 + rnorm(sum(r >= 12 & r < 16))      # the skull
  scalp[r >= 16 & r < 18] <- 100 + rnorm(sum(r >= 16 & r < 18))
  cases <- list(list(name = "missing outside", values = stripped(NA), closing = 4, kept = TRUE),
                list(name = "zero outside", values = stripped(0), closing = 4, kept = TRUE),
                list(name = "zero outside, no closing", values = stripped(0), closing = 0,
                     kept = FALSE),
                list(name = "skull and scalp", values = stripped(0) + scalp, closing = 4,
                     kept = FALSE))
  for (case in cases) {
    mask <- suppressWarnings(brain_mask(sorvane_image(case$values, voxel_size = 1),
                                        closing = case$closing))
    kept <- as.vector(mask)
    expect_true(all(kept[tissue & r < 9]), label = case$name)
    expect_identical(mean(kept[csf & r >= 10.5]) > 0.95, case$kept, label = case$name)
    expect_identical(any(kept[csf & r >= 10.5]), case$kept, label = case$name)
    expect_false(any(kept[r >= 12.5]), label = case$name)
  }
})

# Without the closing and the surface step mritc's T1 lost half its CSF (it
# lies below Otsu's cut between background and tissue).
test_that("brain_mask keeps the CSF of mritc's T1, with zero and NaN backgrounds and in its head", {
  skip_slow_images()
  t1 <- mritc_volume("t1.rawb.gz")
  truth <- mritc_volume("mask.rawb.gz") > 0
  tissue <- lapply(c(csf = "csf", gm = "gm", wm = "wm"),
                   function(x) mritc_volume(paste0(x, ".rawb.gz")) > 0)
  for (outside in c(0, NaN)) {
    v <- array(as.double(t1), dim(t1))
    v[!truth] <- outside
    img <- sorvane_image(v, voxel_size = 2)
    mask <- unclass(suppressWarnings(brain_mask(img))) > 0
    unclosed <- unclass(suppressWarnings(brain_mask(img, closing = 0))) > 0
    kept <- vapply(tissue, function(t) mean(mask[t]), 0)
    label <- paste("background", outside)
    expect_gt(kept[["csf"]], mean(unclosed[tissue$csf]) + 0.1, label = label)
    expect_gt(kept[["csf"]], 0.8, label = label)
    expect_gt(kept[["gm"]], 0.95, label = label)
    expect_gt(kept[["wm"]], 0.95, label = label)
    expect_lte(sum(mask & !truth) / sum(mask), 0.02, label = label)
  }
  # In the head as shipped the CSF at the brain's surface lies as dark as the
  # skull beside it: the closing takes in less of it, and must not take in
  # the skull.
  mask <- unclass(brain_mask(sorvane_image(t1, voxel_size = 2))) > 0
  expect_gt(mean(mask[tissue$csf]), 0.6)
  expect_gt(mean(mask[tissue$gm]), 0.94)
  expect_lte(sum(mask & !truth) / sum(mask), 0.02)
})

test_that("images come from arrays, RNifti and oro.nifti objects, with their geometry", {
  img <- sorvane_image(matrix(c(1, NaN, 3, 4), 2))
  expect_equal(dim(img), c(2, 2, 1))
  expect_true(is.na(img[2]) && !is.nan(img[2]))
  expect_equal(attr(img, "voxel_size"), c(1, 1, 1))
  expect_equal(attr(img, "xform"), diag(4))
  expect_equal(attr(img + 1, "voxel_size"), c(1, 1, 1))
  expect_output(print(img), "2 x 2 x 1 voxels")
  moved <- sorvane_image(img, xform = diag(c(2, 2, 2, 1)))
  expect_equal(attr(moved, "xform"), diag(c(2, 2, 2, 1)))
  expect_error(sorvane_image("a"), "no file", class = "sorvane_argument_error")
  expect_error(sorvane_image(1:5), "x must be an image", class = "sorvane_argument_error")
  expect_error(sorvane_image(array(0, c(2, 2, 2, 2))), "4-D image of 2 volumes; choose one",
               class = "sorvane_argument_error")
  expect_error(sorvane_image(array(0, c(2, 2, 2, 2, 2))), "must be an image")
  expect_error(sorvane_image(img, voxel_size = c(1, -1, 1)), "voxel_size")
  expect_error(sorvane_image(img, xform = diag(3)), "xform")
  skip_if_not_installed("RNifti")
  path <- system.file("extdata", "example.nii.gz", package = "RNifti")
  from_file <- read_image(path)
  nim <- RNifti::readNifti(path)
  from_object <- sorvane_image(nim)
  expect_identical(as.vector(from_object), as.vector(from_file))
  expect_equal(attr(from_object, "xform"), attr(from_file, "xform"))
  skip_if_not_installed("oro.nifti")
  oro <- oro.nifti::readNIfTI(path)
  from_oro <- sorvane_image(oro)
  expect_equal(as.vector(from_oro), as.double(as.vector(from_file)))
  expect_equal(attr(from_oro, "voxel_size"), c(2.5, 2.5, 2.5))
})

test_that("a new voxel size rescales the voxel-to-world transform and moves no origin", {
  # An oblique transform, as a scanner writes for a tilted slab: the axes
  # keep their directions, each column takes the new length, and voxel
  # (0, 0, 0) stays where it was in the world.
  turn <- cbind(c(cos(0.3), sin(0.3), 0), c(-sin(0.3), cos(0.3), 0), c(0, 0, 1))
  oblique <- rbind(cbind(turn %*% diag(c(2, 2, 3)), c(-90, -120, -60)), c(0, 0, 0, 1))
  img <- sorvane_image(array(0, c(4, 5, 6)), voxel_size = c(2, 2, 3), xform = oblique)
  cases <- list(list(size = c(1, 1, 1.5)), list(size = 0.5), list(size = c(2, 4, 3)))
  for (case in cases) {
    size <- rep_len(case$size, 3L)
    resized <- img
    voxel_size(resized) <- case$size
    m <- voxel_to_world(resized)
    expect_equal(voxel_size(resized), size)
    expect_equal(sqrt(colSums(m[1:3, 1:3]^2)), size)
    expect_equal(m[, 4], oblique[, 4])
    expect_equal(m[1:3, 1:3] %*% diag(1 / size), turn)
    expect_identical(sorvane_image(img, voxel_size = case$size), resized)
  }
  expect_error(voxel_size(img) <- c(1, 0, 1), "voxel_size", class = "sorvane_argument_error")
  expect_error(voxel_size(1:3), "must be an image", class = "sorvane_argument_error")
  skip_if_not_installed("RNifti")
  path <- system.file("extdata", "example.nii.gz", package = "RNifti")
  nim <- read_image(path)
  halved <- sorvane_image(nim, voxel_size = voxel_size(nim) / 2)
  target <- tempfile(fileext = ".nii.gz")
  write_image(halved, target)
  back <- read_image(target)
  expect_equal(voxel_size(back), voxel_size(nim) / 2)
  expect_equal(voxel_to_world(back), voxel_to_world(halved), tolerance = 1e-5)
})

test_that("read, table, image, write and read again give the same values and placement", {
  skip_if_not_installed("RNifti")
  skip_if_not_installed("oro.nifti")
  files <- c(system.file("extdata", "example.nii.gz", package = "RNifti"),
             system.file("nifti", "mniLR.nii.gz", package = "oro.nifti"),
             system.file("nifti", "mniRL.nii.gz", package = "oro.nifti"))
  for (path in files) {
    img <- read_image(path)
    tab <- voxel_table(img)
    map <- tempfile(fileext = ".nii.gz")
    write_image(as_image(tab$values, tab), map)
    back <- read_image(map)
    expect_identical(as.vector(unclass(back)), as.double(as.vector(unclass(img))),
                     label = basename(path))
    expect_identical(placement(map), placement(path), label = basename(path))
    expect_equal(attr(back, "xform"), attr(img, "xform"))
    expect_identical(attr(back, "datatype"), "float32")
    labels <- tempfile(fileext = ".nii")
    write_image(as_image(as.integer(tab$values > median(tab$values)), tab), labels, reference = path)
    expect_identical(attr(read_image(labels), "datatype"), "uint8")
    expect_identical(placement(labels), placement(path), label = basename(path))
  }
})

# With NaN outside a skull-stripped brain, the threshold was chosen among
# the brain's own tissues: mritc's T1 kept 38% of its grey matter. Missing
# voxels now count as the zero background they stand for, and a mask that
# cuts into an image missing outside the brain is warned of.
test_that("on a turned, rolled and biased phantom brain_mask keeps the brain and its CSF", {
  set.seed(5)
  ph <- brain_phantom(dim = c(50, 60, 36), voxel_size = 2.5, yaw = -4, roll = 3,
                      bias = 0.1, background = "missing", lesions = NULL)
  brain <- ph$truth$brain
  dice <- function(a, b) 2 * sum(a & b) / (sum(a) + sum(b))
  zero <- ph$image
  zero[is.na(zero) & !brain] <- 0
  masks <- list(zero = unclass(brain_mask(zero)) > 0,
                missing = suppressWarnings(unclass(brain_mask(ph$image)) > 0))
  expect_gt(dice(masks$zero, masks$missing), 0.98)
  for (m in masks) {
    expect_gt(dice(m, brain), 0.98)
    expect_gt(mean(m[ph$truth$tissue == 1L]), 0.85)
  }
})

test_that("brain_mask gives the same brain for NaN and zero backgrounds", {
  skip_slow_images()
  t1 <- mritc_volume("t1.rawb.gz")
  truth <- mritc_volume("mask.rawb.gz") > 0
  dice <- function(a, b) 2 * sum(a & b) / (sum(a) + sum(b))
  twin <- function(outside, ...) {
    v <- array(as.double(t1), dim(t1))
    v[!truth] <- outside
    mask <- withCallingHandlers(brain_mask(sorvane_image(v, voxel_size = 2), ...),
                                sorvane_mask_warning = function(w) {
                                  shares <<- c(shares, conditionMessage(w))
                                  invokeRestart("muffleWarning")
                                })
    unclass(mask) > 0
  }
  shares <- character()
  zero <- twin(0)
  expect_length(shares, 0)
  missing <- twin(NaN)
  expect_gt(dice(zero, missing), 0.98)
  expect_gt(sum(missing & truth) / sum(truth), 0.8)
  # without the closing the mask leaves out the CSF, and the share it keeps
  # of the present voxels is named
  expect_length(shares, 0)
  twin(NaN, closing = 0)
  expect_match(shares, "the mask keeps 8[0-9]\\.[0-9]% of the image's 237067 voxels with a value")
})

test_that("brain_mask gives one solid region on the shipped scans", {
  skip_if_not_installed("RNifti")
  skip_if_not_installed("oro.nifti")
  scans <- list(
    list(path = system.file("extdata", "example.nii.gz", package = "RNifti"), share = c(0.1, 0.3)),
    list(path = system.file("nifti", "mniLR.nii.gz", package = "oro.nifti"), share = c(0.25, 0.45)))
  for (scan in scans) {
    mask <- brain_mask(scan$path)
    set <- array(as.vector(mask), dim(mask))
    label <- basename(scan$path)
    expect_gt(mean(set), scan$share[1], label = label)
    expect_lt(mean(set), scan$share[2], label = label)
    expect_length(Sorvane:::grid_labels(set, 6L)$sizes, 1)
    expect_identical(Sorvane:::fill_holes(set), set, label = label)
    expect_equal(attr(mask, "xform"), attr(read_image(scan$path), "xform"))
  }
})

# A header whose extents are 0 or negative was read as an image of another
# shape (a tenth of the data); a dim[0] of 0 ended in R's own message.
test_that("NIfTI headers with impossible extents are refused by field", {
  skip_if_not_installed("RNifti")
  file <- tempfile(fileext = ".nii")
  RNifti::writeNifti(RNifti::asNifti(array(as.double(1:1000), c(10, 10, 10))), file,
                     datatype = "float32")
  with_dim <- function(dim) {
    out <- tempfile(fileext = ".nii")
    raw <- readBin(file, "raw", file.size(file))
    # dim[0..7] are int16 at byte 40 of a NIfTI-1 header
    raw[41:56] <- writeBin(as.integer(dim), raw(), size = 2L, endian = .Platform$endian)
    writeBin(raw, out)
    out
  }
  cases <- list(list(dim = c(3, 10, -10, 10, 1, 1, 1, 1), msg = "10 x -10 x 10"),
                list(dim = c(3, 10, 0, 10, 1, 1, 1, 1), msg = "10 x 0 x 10"),
                list(dim = c(0, 10, 10, 10, 1, 1, 1, 1), msg = "dim\\[0\\] of 0"))
  for (case in cases) {
    expect_error(read_image(with_dim(case$dim)), case$msg, class = "sorvane_argument_error")
  }
  expect_identical(dim(read_image(with_dim(c(3, 10, 10, 10, 1, 1, 1, 1)))), c(10L, 10L, 10L))
  # RNifti fills the voxels of a file cut short with zeros, saying so only on
  # the console
  short <- tempfile(fileext = ".nii")
  writeBin(readBin(file, "raw", file.size(file))[1:2000], short)
  expect_error(read_image(short), "cut short: its header asks for 4352 bytes, the file holds 2000",
               class = "sorvane_argument_error")
})

# RNifti reports no failed write: a full disk gave back the path as if all
# were well, and writing straight to the target could destroy the old file.
# The child process may write files of 4 KB at most (ulimit -f, with the
# signal that would end it ignored), as on a disk that is full.
test_that("write_image fails loudly on a failed write and keeps the earlier file", {
  skip_if_not_installed("RNifti")
  skip_on_os("windows")
  dir <- tempfile("sorvane-write-")
  dir.create(dir)
  target <- file.path(dir, "image.nii")
  write_image(sorvane_image(array(as.double(1:27), c(3, 3, 3))), target)
  before <- readBin(target, "raw", file.size(target))
  script <- file.path(dir, "child.R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "suppressPackageStartupMessages(library(Sorvane))",
               sprintf("target <- %s", deparse(target)),
               "img <- sorvane_image(array(as.double(1:8000), c(20, 20, 20)))",
               "e <- tryCatch({ write_image(img, target); 'written' },",
               "              sorvane_io_error = function(e) conditionMessage(e))",
               "cat(e)"), script)
  rscript <- shQuote(file.path(R.home("bin"), "Rscript"))
  out <- system2("sh", c("-c", shQuote(sprintf("trap '' XFSZ; ulimit -f 4 && exec %s --vanilla %s",
                                               rscript, shQuote(script)))), stdout = TRUE,
                 stderr = FALSE)
  expect_match(paste(out, collapse = "\n"), "path: could not write .*image\\.nii")
  expect_identical(readBin(target, "raw", file.size(target) + 1), before)
  expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)),
                   c("child.R", "image.nii"))
})

test_that("NIfTI files: NaN is missing, 4-D needs a volume, colour is refused", {
  skip_if_not_installed("RNifti")
  values <- array(c(1.5, NaN, 3), c(3, 2, 2))
  img <- read_image(nifti_file(values, "float32"))
  expect_identical(is.na(as.vector(img)), is.nan(as.vector(values)))
  expect_false(any(is.nan(as.vector(img))))
  four <- system.file("extdata", "example_4d.nii.gz", package = "RNifti")
  expect_error(read_image(four), "4-D image of 3 volumes.*volume =",
               class = "sorvane_argument_error")
  expect_identical(as.vector(read_image(four, volume = 2)),
                   as.vector(RNifti::readNifti(four, volumes = 2)))
  expect_error(read_image(four, volume = 4), "from 1 to 3", class = "sorvane_argument_error")
  rgb <- system.file("extdata", "example_rgb.nii.gz", package = "RNifti")
  expect_error(read_image(rgb), "rgb24 \\(colour\\)", class = "sorvane_argument_error")
  whole <- nifti_file(array(as.double(1:4000), c(20, 20, 10)), "float32")
  cut <- tempfile(fileext = ".nii.gz")
  writeBin(readBin(whole, "raw", file.size(whole))[seq_len(file.size(whole) %/% 2)], cut)
  expect_error(read_image(cut), "not a NIfTI image that RNifti can read \\(RNifti: ",
               class = "sorvane_argument_error")
  text <- tempfile(fileext = ".nii")
  writeLines("not an image", text)
  expect_error(read_image(text), "not a NIfTI image", class = "sorvane_argument_error")
  expect_error(read_image(c("a", "b")), "single file name", class = "sorvane_argument_error")
  small <- sorvane_image(array(1, c(2, 2, 2)))
  example <- system.file("extdata", "example.nii.gz", package = "RNifti")
  expect_error(write_image(small, tempfile(fileext = ".nii"), reference = example),
               "grid of 96 x 96 x 60", class = "sorvane_argument_error")
  expect_error(write_image(small, tempfile(fileext = ".png")), "\\.nii",
               class = "sorvane_argument_error")
  kept <- read_image(nifti_file(array(c(-3L, 400L), c(2, 2, 2)), "int16"))
  out <- tempfile(fileext = ".nii.gz")
  write_image(kept, out)
  expect_identical(attr(read_image(out), "datatype"), "int16")
  expect_identical(as.vector(read_image(out)), as.vector(kept))
})
