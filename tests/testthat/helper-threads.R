# Runs a computation at several thread counts, restoring the count after.
# Returns one element per count: the value, or the error condition.
at_threads <- function(counts, f) {
  old <- sorvane_threads()
  on.exit(sorvane_threads(old))
  lapply(counts, function(k) {
    sorvane_threads(k)
    tryCatch(f(), error = function(e) e)
  })
}

# The same value, or the same error message and class, at every count.
expect_same_at_threads <- function(f, counts = c(1, 2, 7), info = NULL) {
  got <- at_threads(counts, f)
  for (k in seq_along(got)[-1]) {
    if (inherits(got[[1]], "error")) {
      expect_s3_class(got[[k]], "error")
      expect_identical(conditionMessage(got[[k]]), conditionMessage(got[[1]]),
                       info = paste(info, "threads", counts[k]))
      expect_identical(class(got[[k]]), class(got[[1]]), info = info)
    } else {
      expect_identical(got[[k]], got[[1]], info = paste(info, "threads", counts[k]))
    }
  }
  invisible(got[[1]])
}

# Runs R code in a fresh R process and returns its standard output (and
# error) lines. The variables that set or bound the thread count are given
# to the child explicitly, unset unless `env` ("NAME=value" strings) sets
# them, so that the caller's own settings never reach it. With `cpus` (a
# list such as "0-3,7") the child may run on those processors only.
r_child <- function(code, env = character(), cpus = NULL) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               code), script)
  settings <- c(SORVANE_THREADS = "", OMP_THREAD_LIMIT = "", `_R_CHECK_LIMIT_CORES_` = "")
  given <- regmatches(env, regexpr("=", env), invert = TRUE)
  for (g in given[lengths(given) == 2]) settings[[g[1]]] <- g[2]
  env <- paste0(names(settings), "=", shQuote(settings))
  rscript <- c(file.path(R.home("bin"), "Rscript"), "--vanilla", shQuote(script))
  command <- if (is.null(cpus)) rscript else c("taskset", "-c", cpus, rscript)
  suppressWarnings(system2(command[1], command[-1], stdout = TRUE, stderr = TRUE,
                           env = env))
}

# The processors this R process may run on (its affinity list), or NULL
# where taskset cannot tell.
usable_cpus <- function() {
  if (!nzchar(Sys.which("taskset"))) return(NULL)
  out <- suppressWarnings(tryCatch(system2("taskset", c("-cp", Sys.getpid()),
                                           stdout = TRUE, stderr = TRUE),
                                   error = function(e) NULL))
  list_text <- sub(".*: *", "", grep("affinity list", out, value = TRUE))
  if (length(list_text) != 1) return(NULL)
  ranges <- strsplit(strsplit(list_text, ",")[[1]], "-")
  sort(unique(unlist(lapply(ranges, function(r) {
    r <- as.integer(r)
    if (length(r) == 2) seq(r[1], r[2]) else r
  }))))
}

# Voxels of a grid of dimensions d, all of them in a shuffled order, then a
# repeated block, a few coordinates that are not whole numbers (windows laid
# cell by cell) and the corners.
thr_listed <- function(d) {
  all <- as.matrix(expand.grid(lapply(d, function(n) seq_len(n) - 1))) + 0
  all <- all[sample(nrow(all)), , drop = FALSE]
  odd <- all[1:40, , drop = FALSE]
  odd[, 1] <- pmin(odd[, 1] + 0.5, d[1] - 0.25)
  corners <- as.matrix(expand.grid(lapply(d, function(n) c(0, n - 1))))
  rbind(all, all[1:300, , drop = FALSE], odd, corners)
}

# Values with R's NA, other NaNs, repeats (ties in medians) and spread
# (similarity weights from 1 down to 0).
thr_values <- function(n) {
  v <- round(rnorm(n, 50, 20))
  v[sample(n, n %/% 40)] <- NA
  v[sample(n, 5)] <- NaN
  v
}

# Inputs of the normalisation for one seed: lattice and jittered coordinates
# (candidates exactly on the window edge and exactly 1 away), NaN values,
# both lists with repeats.
contro_case <- function(seed, n = 3000, listed = c(2000, 2500)) {
  set.seed(seed)
  coords <- cbind(sample(seq(-15, 15, 0.5), n, TRUE), sample(seq(0, 25, 0.5), n, TRUE))
  jitter <- sample(n, n %/% 3)
  coords[jitter, ] <- coords[jitter, ] + runif(2 * length(jitter), -0.3, 0.3)
  params <- matrix(round(runif(n * 3, 0, 4), 1), n, 3)
  params[sample(length(params), 20)] <- NaN
  list(params = params, coords = coords,
       index_k = sample(0:(n - 1), listed[1], TRUE),
       index_k_contro = sample(0:(n - 1), listed[2], TRUE))
}

# Inputs of the criterion: nine slices of different sizes (one empty, one
# with a single voxel), values with NaN.
hemi_case <- function(seed) {
  set.seed(seed)
  r <- random_slices(9, side = 18)
  r$slices[[2]] <- integer(0)
  r$slices[[5]] <- r$slices[[5]][1]
  r$values[sample(length(r$values), 3)] <- NaN
  list(coord_x = r$coord_x, coord_y = r$coord_y, slices = r$slices, values = r$values)
}

# One function per threaded filter and setting, each making one call on fixed
# random inputs.
threaded_filter_cases <- function() {
  set.seed(41)
  slice <- matrix(thr_values(60 * 50), 60, 50)
  volume <- array(thr_values(22 * 18 * 12), c(22, 18, 12))
  at2 <- thr_listed(dim(slice))
  at3 <- thr_listed(dim(volume))
  ops2 <- list(plain = matrix(1, 3, 3),
               mixed = matrix(c(1, -2, 0.5, NA, 3, 0, 1, 2, -1), 3),
               even = matrix(c(1, 2, 0, 1), 2),
               single = matrix(2, 1, 1))
  ops3 <- list(plain = array(1, c(3, 3, 3)),
               mixed = array(sample(c(1, -2, 0.5, 0, 3), 27, TRUE), c(3, 3, 3)),
               even = array(c(1, 0, 2, 1, 1, 1, 0, 2), c(2, 2, 2)),
               flat = array(1, c(3, 3, 1)))
  ops3$mixed[2, 1, 3] <- NA
  cases <- list()
  for (op in names(ops2)) for (propagate in c(FALSE, TRUE)) {
    key <- paste(op, propagate)
    cases[[paste("weighted2d", key)]] <- local({ o <- ops2[[op]]; p <- propagate
      function() filter2d(slice, o, at2, FALSE, p) })
    cases[[paste("bilateral2d", key)]] <- local({ o <- ops2[[op]]; p <- propagate
      function() filter2d(slice, o, at2, TRUE, p) })
    cases[[paste("median2d", key)]] <- local({ o <- ops2[[op]]; p <- propagate
      function() filter2d_median(slice, o, at2, p) })
  }
  for (op in names(ops3)) for (propagate in c(FALSE, TRUE)) {
    key <- paste(op, propagate)
    cases[[paste("weighted3d", key)]] <- local({ o <- ops3[[op]]; p <- propagate
      function() filter3d(volume, o, at3, FALSE, p) })
    cases[[paste("bilateral3d", key)]] <- local({ o <- ops3[[op]]; p <- propagate
      function() filter3d(volume, o, at3, TRUE, p) })
    cases[[paste("median3d", key)]] <- local({ o <- ops3[[op]]; p <- propagate
      function() filter3d_median(volume, o, at3, p) })
  }
  full <- volume
  full[is.na(full)] <- 7
  cases$median3d <- function() filter3d_median(full, ops3$plain, at3, FALSE)
  # listed voxels that all hold the same value: zero spread
  cases[["bilateral3d constant"]] <- function()
    filter3d(array(4, dim(volume)), ops3$plain, at3, TRUE, FALSE)
  cases[["weighted2d nothing listed"]] <- function() filter2d(slice, ops2$plain, at2[0, ])
  cases
}

# The same for the hemisphere computations.
threaded_hemisphere_cases <- function() {
  cases <- list()
  rules <- expand.grid(mean = c(TRUE, FALSE), median = c(TRUE, FALSE), closest = c(TRUE, FALSE))
  for (window in c(0, 1, 1.5, 4.25, Inf)) for (k in seq_len(nrow(rules))) {
    cases[[paste("contro", window, k)]] <- local({ w <- window; r <- rules[k, ]; seed <- k
      function() with(contro_case(seed), contro(params, coords, index_k, index_k_contro, w,
                                                 0.3, 1L, 1.7, r$mean, r$median, r$closest,
                                                 seed %% 2 == 0)) })
  }
  # Lists long enough that the copies, row checks and the grid's box and
  # cells are split between threads; some mirror images are not finite.
  cases[["contro long lists"]] <- function()
    with(contro_case(4, n = 60000, listed = c(30000, 50000)), {
      coords[c(11, 222, 33333, 59999), 1] <- c(Inf, -Inf, NaN, NA)
      coords[c(44, 45000), 2] <- c(NaN, Inf)
      contro(params, coords, index_k, index_k_contro, 1.5, 0.3, 1L, 1.7,
             TRUE, TRUE, TRUE, TRUE)
    })
  # Grids of mirror images sorted into their cells on threads, band by band:
  # many more cells than bands (window 0), about as many (0.6), fewer
  # (coordinates shrunk), and one cell, which is sorted on one thread.
  grids <- list(list(window = 0, scale = 1, listed = c(30000, 50000)),
                list(window = 0.6, scale = 1, listed = c(30000, 50000)),
                list(window = 0.5, scale = 0.1, listed = c(1500, 50000)),
                list(window = 40, scale = 1, listed = c(200, 50000)))
  for (g in grids) {
    cases[[paste("contro grid", g$window, g$scale)]] <- local({ gr <- g
      function() with(contro_case(5, n = 60000, listed = gr$listed), {
        coords <- coords * gr$scale
        coords[c(17, 41000), 1] <- c(NaN, -Inf)
        contro(params, coords, index_k, index_k_contro, gr$window, 0.3, 1L, 1.7,
               TRUE, FALSE, TRUE, TRUE)
      }) })
  }
  cases[["contro no contralateral voxel"]] <- function()
    with(contro_case(3), contro(params, coords, index_k, integer(0), 1.5))
  for (angle in c(0, 0.31, -0.7, pi / 2)) for (similarity in c(TRUE, FALSE)) {
    cases[[paste("hemi", angle, similarity)]] <- local({ a <- angle; s <- similarity
      function() with(hemi_case(7), hemi(coord_x, coord_y, slices, length(slices), values,
                                          8.5, 9, a, 0.7, 1.3, 1.5, s)) })
  }
  cases[["hemi lines"]] <- function()
    with(lines_case(9), hemi_lines(coord_x, coord_y, groups, values, rep(center_x, 8),
                                   center_y, rep(angle, 8), shift, scale))
  cases[["hemi no slice"]] <- function()
    with(hemi_case(8), hemi(coord_x, coord_y, slices, 0L, values, 8.5, 9, 0.2))
  cases[["hemi rejected angle"]] <- function()
    with(hemi_case(8), hemi(coord_x, coord_y, slices, 9L, values, 8.5, 9, 1.6))
  cases
}

# Inputs of the Potts computations on a volume of 18 x 18 x 8 voxels (or d):
# the 6-neighbourhood, three regional rings, and three classes laid out as
# balls of random centres and radii (groups of many sizes, a few single
# voxels) with memberships rounded to tenths, so that some equal the
# threshold.
potts_case <- function(seed, d = c(18, 18, 8), balls = 14) {
  set.seed(seed)
  table <- voxel_table(sorvane_image(array(1, d)))
  coords <- table$coords + 0
  class <- rep(3L, nrow(coords))
  for (b in seq_len(balls)) {
    centre <- runif(3) * d
    inside <- rowSums(sweep(coords, 2, centre)^2) <= runif(1, 0.5, 4)^2
    class[inside] <- sample(1:2, 1)
  }
  prob <- matrix(runif(nrow(coords) * 3, 0, 0.3), ncol = 3)
  prob[cbind(seq_along(class), class)] <- runif(length(class), 0.4, 1)
  prob <- round(prob / rowSums(prob), 1)
  list(W = neighbourhood_matrix(table, connectivity = 6), R = regional_matrix(table, rings = 3),
       coords = coords, prob = prob, labels = one_hot(class, 3))
}

# W with the rows of column v in reverse order: the same graph, which the
# search over threads declines (it needs ascending columns), so that the
# breadth-first search runs instead.
reversed_column <- function(W, v) {
  k <- seq(W@p[v + 1] + 1, W@p[v + 2])
  W@i[k] <- rev(W@i[k])
  W
}

# 38,400 voxels: the group search, the radii and the copies of the
# regularisation are split into several runs of voxels.
potts_large_case <- function() potts_case(56, d = c(40, 40, 24), balls = 120)

# A checkerboard of 10,800 single voxels: more groups than the regional
# potential keeps (10,000).
checkerboard_case <- function() {
  with(potts_case(57, d = c(30, 30, 24), balls = 0),
       list(W = W, R = R, coords = coords, membership = as.numeric(rowSums(coords) %% 2 == 0)))
}

threaded_potts_cases <- function() {
  cases <- list()
  big <- potts_large_case()
  board <- checkerboard_case()
  for (class in 1:2) for (split in c(TRUE, FALSE)) {
    cases[[paste("regional large", class, split)]] <- local({ g <- class; s <- split
      function() with(big, calc_multi_potential(W, R, prob[, g], 0.5, coords, c(1, 2, 3),
                                                 3L, s, 0.25)) })
  }
  cases[["regional more groups than kept"]] <- function()
    with(board, calc_multi_potential(W, R, membership, 0.5, coords, c(0, 1, 2)))
  cases[["regional no eligible voxel"]] <- function()
    with(big, calc_multi_potential(W, R, prob[, 1] * 0, 0.5, coords, c(1, 2, 3)))
  cases[["regional one eligible voxel"]] <- function()
    with(big, calc_multi_potential(W, R, replace(prob[, 1] * 0, 777, 1), 0.5, coords,
                                   c(1, 2, 3)))
  cases[["regularisation, large"]] <- function() with(big, {
    set.seed(5)
    calc_potts(W, R, prob, c(0.8, 0.5), coords, -1L, max_iterations = 3L, cv_criterion = 0,
               use_regional = TRUE, rings = c(1, 2, 3), min_size = 3L)
  })
  cases[["regularisation, large, one class against the others"]] <- function() with(big, {
    calc_potts(W, R, prob, c(0.8, 0.5), coords, seq_len(nrow(prob)) - 1L, max_iterations = 2L,
               use_regional = TRUE, rings = c(1, 2, 3), last_vs_others = TRUE,
               excess_form = TRUE)
  })
  cases[["simulation, large"]] <- function() with(big, {
    set.seed(6)
    list(simul_potts(W, R, labels, coords, -1L, rho = c(1, 0.7), rings = c(1, 2, 3),
                     max_iterations = 2L, use_regional = TRUE),
         runif(1))
  })
  settings <- list(
    grouped = list(split = TRUE, min = 1L, rings = c(1, 2, 3)),
    small_groups_dropped = list(split = TRUE, min = 30L, rings = c(1, 2, 3)),
    every_group_dropped = list(split = TRUE, min = 100000L, rings = c(1, 2, 3)),
    one_group = list(split = FALSE, min = 1L, rings = c(1, 2, 3)),
    rings_from_zero = list(split = TRUE, min = 1L, rings = c(0, 1.5, 2.5)),
    nobody_sees = list(split = TRUE, min = 1L, rings = c(50, 60, 70)),
    nan_ring = list(split = TRUE, min = 1L, rings = c(1, NaN, 3)))
  for (name in names(settings)) for (class in 1:2) {
    cases[[paste("regional", name, class)]] <- local({ s <- settings[[name]]; g <- class
      function() with(potts_case(51), calc_multi_potential(W, R, prob[, g], 0.5, coords, s$rings,
                                                            s$min, s$split, 0.25)) })
  }
  cases[["regularisation, random order"]] <- function() with(potts_case(52), {
    set.seed(3)
    calc_potts(W, R, prob, c(0.8, 0.5), coords, -1L, max_iterations = 4L, cv_criterion = 0,
               use_regional = TRUE, rings = c(1, 2, 3), min_size = 5L)
  })
  cases[["regularisation, one class against the others"]] <- function() with(potts_case(53), {
    calc_potts(W, R, prob, c(0.8, 0.5), coords, seq_len(nrow(prob)) - 1L, max_iterations = 3L,
               use_regional = TRUE, rings = c(1, 2, 3), last_vs_others = TRUE)
  })
  cases[["simulation, random order"]] <- function() with(potts_case(54), {
    set.seed(4)
    list(simul_potts(W, R, labels, coords, -1L, rho = c(1, 0.7), rings = c(1, 2, 3),
                     max_iterations = 3L, use_regional = TRUE),
         runif(1))
  })
  cases
}

# The same for the graph builders, on random masks of many runs of columns
# (voxels on every face of the grid, unequal voxel sizes, a single slice, a
# sparse mask whose runs hold few pairs) and on one voxel and an empty table,
# and for the grid computations of brain_mask.
threaded_builder_cases <- function() {
  tables <- list(
    volume = random_table(c(40, 36, 30), 0.6, 61, c(0.9, 1.3, 2.5)),
    sparse = random_table(c(60, 60, 40), 0.1, 62),
    slice = random_table(c(180, 160, 1), 0.7, 63, c(1, 0.8, 3)),
    line = random_table(c(30000, 1, 1), 0.8, 64),
    one_voxel = random_table(c(3, 3, 3), 14, 65),
    empty = voxel_table(array(1, c(3, 3, 3)), array(FALSE, c(3, 3, 3))))
  cases <- list()
  for (name in names(tables)) {
    cases[[paste("neighbourhood", name)]] <- local({ tab <- tables[[name]]
      function() lapply(c(6, 18, 26), function(conn)
        list(neighbourhood_matrix(tab, conn), neighbourhood_matrix(tab, conn, "inverse_distance")))
    })
    cases[[paste("regional", name)]] <- local({ tab <- tables[[name]]
      function() list(regional_matrix(tab, 3), regional_matrix(tab, 2, 1.5, tab$voxel_size))
    })
  }
  # The distance transform, whose passes run plane by plane and row by row,
  # on grids of several planes, one plane and one row; then brain_mask on a
  # ball joined to a shell by a thin bridge.
  set.seed(66)
  grids <- list(volume = c(40, 36, 30), slice = c(70, 60, 1), row = c(500, 1, 1), tall = c(3, 4, 90))
  for (name in names(grids)) {
    cases[[paste("distance", name)]] <- local({
      set <- array(runif(prod(grids[[name]])) < 0.85, grids[[name]])
      function() Sorvane:::grid_distance(set)
    })
  }
  cases[["brain_mask"]] <- local({
    d <- c(44, 40, 36)
    r <- sqrt(rowSums(sweep(arrayInd(seq_len(prod(d)), d), 2, d / 2 + 0.5)^2))
    values <- array(10 + rnorm(prod(d)), d)
    values[r < 12 | (r > 15 & r < 17)] <- 100
    values[21:23, 19:21, 29:34] <- 100
    img <- sorvane_image(values)
    function() brain_mask(img)
  })
  cases
}

# nesting_levels_() of nesting.cpp, compiled from the library's header when
# the sources are at hand (they are not in an installed package).
nesting_levels <- function() {
  env <- source_with_library_headers("nesting.cpp")
  if (is.null(env)) NULL else env$nesting_levels_
}

# failing_loops_() and later_failure_first_() of failures.cpp, compiled from
# the library's header when the sources are at hand; NULL otherwise.
failure_functions <- function() {
  env <- source_with_library_headers("failures.cpp")
  if (is.null(env)) NULL else list(loops = env$failing_loops_, later_first = env$later_failure_first_)
}

# The groups of W restricted to a subset, whose columns are restricted on
# threads: W as built, with one column reversed and another holding a row
# twice (the restriction sorts and dedups those), over an ascending subset of
# about half the voxels and over all but one.
threaded_group_cases <- function() {
  big <- potts_large_case()
  W <- big$W
  v <- which(diff(W@p) > 3)[c(10, 2000)] - 1L
  messy <- reversed_column(W, v[1])
  messy@i[W@p[v[2] + 1] + 2] <- messy@i[W@p[v[2] + 1] + 1]
  set.seed(67)
  n <- length(W@p) - 1L
  subsets <- list(half = sort(sample(0:(n - 1L), n %/% 2)), most = (0:(n - 1L))[-5000])
  cases <- list()
  for (s in names(subsets)) for (w in c("built", "messy")) {
    cases[[paste("groups of a subset", s, w)]] <- local({
      ww <- if (w == "built") W else messy
      sub <- subsets[[s]]
      function() calcGroupsW(ww@i, ww@p, sub)
    })
  }
  cases
}

# A directed graph of 60,000 voxels that the breadth-first search (not the
# search on threads, which takes symmetric graphs only) reaches in layers of
# many thousands, which are searched on threads: three random out-neighbours
# per voxel within its half of the voxels, the last 1,000 voxels alone.
random_digraph <- function(seed, n = 60000L, degree = 3L) {
  set.seed(seed)
  half <- (n - 1000L) %/% 2L
  from <- rep(seq_len(n - 1000L), each = degree)
  to <- sample.int(half, length(from), TRUE) + ifelse(from > half, half, 0L)
  Matrix::sparseMatrix(i = to, j = from, dims = c(n, n), repr = "C")
}

threaded_search_cases <- function() {
  W <- random_digraph(68)
  n <- length(W@p) - 1L
  set.seed(69)
  part <- sort(sample(0:(n - 1L), 0.8 * n))
  R <- W * 1
  R@x[] <- 0
  list(`directed groups, every voxel` = function() calcGroupsW(W@i, W@p),
       `directed groups, a subset` = function() calcGroupsW(W@i, W@p, part),
       `directed groups, at most 5` = function() calcGroupsW(W@i, W@p, max_groups = 5L),
       `directed groups, the regional potential` = function()
         calc_multi_potential(W, R, rep(c(0.9, 0.2), c(50000, n - 50000)), 0.5,
                              cbind(seq_len(n) %% 97, seq_len(n) %/% 97, 0), 1, 2L))
}
