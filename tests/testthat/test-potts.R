# The Potts subsystem: ranking and visiting order, regional potential,
# regularisation, simulation and fast simulation.

# A line of 8 voxels at x = 0 … 7, neighbours one step apart; regional
# neighbours one step away in ring 0, two steps away in ring 1.
line_coords <- matrix(as.numeric(0:7))
line_local <- sparse_w(0:6, 1:7, 8)
line_regional <- rings_by_distance(line_coords, c(0, 1, 2))

# A 5 x 5 grid with its faces and all-diagonal neighbourhoods, regional rings
# at distances (0, 1.5] and (1.5, 3].
grid5 <- grid_graph(c(5, 5), "all")
grid5_regional <- rings_by_distance(grid5$coords, c(0, 1.5, 3))

# Ranking and visiting order

test_that("order_hpp and rank_hpp follow R's sort and match", {
  skip_on_cran()
  f <- ranking_functions()
  skip_if(is.null(f), "library sources not at hand")
  cases <- list(
    list(x = c(0.3, 0.1, 0.2), order = c(2L, 3L, 1L), rank = c(3L, 1L, 2L)),
    list(x = c(5, 5, 3), order = c(3L, 1L, 1L), rank = c(2L, 2L, 1L)),
    list(x = numeric(0), order = integer(0), rank = integer(0)),
    list(x = c(0, -0), order = c(1L, 1L), rank = c(1L, 1L)),
    # numbers, then the NAs (first NA at 2), then the NaN (at 4)
    list(x = c(2, NA, 1, NaN, NA, 1), order = c(3L, 3L, 1L, 2L, 2L, 4L),
         rank = c(3L, 4L, 4L, 1L, 1L, 6L)),
    list(x = c(NaN, NA), order = c(2L, 1L), rank = c(2L, 1L))
  )
  for (case in cases) {
    expect_identical(f$order(case$x), case$order, info = deparse(case$x))
    expect_identical(f$rank(case$x), case$rank, info = deparse(case$x))
  }
  set.seed(11)
  for (trial in 1:20) {
    x <- sample(c(1:6, -0, NA, NaN), 25, replace = TRUE)
    expect_identical(f$order(x), order_reference(x))
    expect_identical(f$rank(x), order_reference(as.numeric(order_reference(x))))
  }
  u <- runif(200)
  expect_identical(f$rank(u), as.integer(rank(u)))
})

test_that("a given site_order must be a permutation in every sampler", {
  n <- 4
  W <- sparse_w(0:2, 1:3, n)
  coords <- matrix(as.numeric(0:3))
  labels <- one_hot(c(1, 2, 1, 2), 2)
  cases <- list(
    list(order = integer(0), message = "at least one element"),
    list(order = c(0L, 1L, 2L), message = "it has 3 elements"),
    list(order = c(0L, 1L, 2L, 3L, 0L), message = "it has 5 elements"),
    list(order = c(0L, 1L, 1L, 3L), message = "voxel 1 is repeated \\(element 3\\)"),
    list(order = c(0L, 1L, 2L, 4L), message = "element 4 lies outside"),
    list(order = c(0L, NA, 2L, 3L), message = "element 2 lies outside")
  )
  for (case in cases) {
    expect_error(calc_potts(W, W, labels, 1, coords, case$order), case$message)
    expect_error(simul_potts(W, W, labels, coords, case$order), case$message)
    expect_error(simul_potts_fast(W, labels, 1, case$order), case$message)
  }
})

test_that("random visiting orders stay permutations when the draws tie", {
  n <- 200000
  set.seed(1)
  expect_gt(sum(duplicated(runif(n))), 0)  # this draw holds ties
  empty <- methods::new("dgCMatrix", i = integer(0), p = integer(n + 1), x = numeric(0),
                        Dim = c(as.integer(n), as.integer(n)))
  prob <- cbind(runif(n), runif(n))
  set.seed(1)
  res <- calc_potts(empty, empty, prob, 0, matrix(0, n, 1), -1L, max_iterations = 1L)
  # rho = 0 renormalises every visited row; a skipped voxel would keep its row
  expect_identical(res$predicted, list(prob[, 1] / (prob[, 1] + prob[, 2]),
                                       prob[, 2] / (prob[, 1] + prob[, 2])))
  # tied draws are ranked by position: isolated voxels receive the sweep's
  # draws in that order
  start <- one_hot(rep(1, n), 2)
  set.seed(1)
  res <- simul_potts_fast(empty, start, 0, -1L, 1L)
  set.seed(1)
  visit <- rank(runif(n), ties.method = "first")
  expected <- start
  expected[visit, ] <- t(rmultinom(n, 1, c(0.5, 0.5)))
  expect_identical(res, expected)
})

# Regional potential

test_that("the regional potential of two groups over two rings", {
  membership <- c(1, 1, 1, 0, 0, 0.8, 0.8, 0.2)
  res <- calc_multi_potential(line_local, line_regional, membership, 0.5, line_coords,
                              c(0.5, 0.6))
  # groups {0, 1, 2} (radius 2/3, two rings) and {5, 6} (radius 0.5, one ring)
  expect_equal(res$Radius, c(2 / 3, 0.5))
  expect_equal(res$V, c(1, 0.5, 0.5, 0.7, 0.65, 0.4, 0.5, 0.8))
  expect_identical(res, regional_reference(line_local, line_regional, membership, 0.5,
                                           line_coords, c(0.5, 0.6)))
})

test_that("the regional potential in its edge cases", {
  steps <- subset(expand.grid(v = 0:7, u = 0:7), abs(u - v) %in% 1:2 & !(v == 4 & abs(u - v) == 1))
  line_rings_skipping_4 <- ring_w(steps$v, steps$u, ifelse(abs(steps$u - steps$v) == 1, 0, 2), 8)
  three_coords <- matrix(c(0, 1, 5))
  three_local <- sparse_w(0:1, 1:2, 3)
  cases <- list(
    list(name = "no eligible voxel, one group for all",
         membership = rep(0.1, 8), split = FALSE,
         V = rep(0, 8), Radius = 0),
    list(name = "no eligible voxel, grouped",
         membership = rep(0.1, 8), split = TRUE,
         V = rep(0, 8), Radius = numeric(0)),
    list(name = "one eligible voxel forms a group of radius 0, seen by nobody",
         membership = c(0, 0, 0, 0.9, 0, 0, 0, 0), rings = c(0.5, 0.6),
         V = rep(0, 8), Radius = 0),
    list(name = "one eligible voxel, discarded",
         membership = c(0, 0, 0, 0.9, 0, 0, 0, 0), min_size = 2L, neutral = 0.25,
         V = c(0, 0, 0, 0.25, 0, 0, 0, 0), Radius = numeric(0)),
    list(name = "min_group_size above every group",
         membership = c(1, 1, 1, 0, 0, 0.8, 0.8, 0.2), min_size = 4L, neutral = 0.3,
         V = c(0.3, 0.3, 0.3, 0, 0, 0.3, 0.3, 0), Radius = numeric(0)),
    list(name = "a discarded group rises above the neutral potential",
         membership = c(1, 1, 1, 0, 0.8, 0, 0, 0), min_size = 2L, neutral = 0.1,
         rings = c(0.5, 0.6),
         V = c(1, 0.5, 0.7, 0.7, 0.25, 0, 0, 0), Radius = 2 / 3),
    list(name = "NaN memberships are not eligible",
         membership = c(1, NaN, 1, 0, 0, 0, 0, 0), Radius = c(0, 0),
         V = rep(0, 8)),
    list(name = "ring counts of 0 give the neutral potential",
         membership = c(1, 1, 1, 0, 0, 0, 0, 0), rings = c(5, 0.5), neutral = 0.125,
         V = c(0.125, 0, 0.125, 0.125, 0.125, 0, 0, 0), Radius = 2 / 3),
    list(name = "viewers without entries in the counted rings keep their value",
         # radius 2/3 counts ring 0 only; voxel 4 has no ring 0 entry and sees
         # the group through ring 2
         membership = c(1, 1, 1, 0, 0, 0, 0, 0), rings = c(0.5, 5, 0.6),
         regional = line_rings_skipping_4,
         V = c(1, 1, 0.5, 0.5, 0, 0, 0, 0), Radius = 2 / 3),
    list(name = "a ring mean is taken over the rings that hold entries",
         # group {0, 1, 2, 3} has radius 1 and counts rings 0 and 1; voxel 4
         # has two ring 0 entries (membership 1 and 0) and none in ring 1
         membership = c(1, 1, 1, 1, 0, 0, 0, 0), rings = c(0, 1),
         regional = ring_w(c(4, 4, 2, 2), c(3, 5, 1, 0), c(0, 0, 0, 1), 8),
         V = c(0, 0, 1, 0, 0.5, 0, 0, 0), Radius = 1),
    list(name = "a group with one viewer gives it the neutral potential",
         W = three_local, coords = three_coords, membership = c(1, 1, 0),
         regional = ring_w(2, 0, 0, 3), rings = 0.5, neutral = 0.2,
         V = c(0, 0, 0.2), Radius = 0.5),
    list(name = "that one viewer, in a discarded group, keeps a neutral potential below 0",
         W = sparse_w(0, 1, 3), coords = three_coords, membership = c(1, 1, 0.9),
         min_size = 2L, regional = ring_w(2, 0, 0, 3), rings = 0.5, neutral = -0.5,
         V = c(0, 0, -0.5), Radius = 0.5),
    list(name = "a voxel at the threshold is grouped but not measured",
         W = three_local, coords = three_coords, membership = c(1, 0.5, 1),
         regional = ring_w(integer(0), integer(0), numeric(0), 3), rings = 0.5,
         V = c(0, 0, 0), Radius = 2.5)
  )
  for (case in cases) {
    W <- if (is.null(case$W)) line_local else case$W
    regional <- if (is.null(case$regional)) line_regional else case$regional
    coords <- if (is.null(case$coords)) line_coords else case$coords
    rings <- if (is.null(case$rings)) c(0.5, 1.5) else case$rings
    split <- if (is.null(case$split)) TRUE else case$split
    min_size <- if (is.null(case$min_size)) 1L else case$min_size
    neutral <- if (is.null(case$neutral)) 0.5 else case$neutral
    res <- calc_multi_potential(W, regional, case$membership, 0.5, coords, rings,
                                min_size, split, neutral)
    expect_equal(res, list(V = case$V, Radius = case$Radius), info = case$name)
    expect_identical(res, regional_reference(W, regional, case$membership, 0.5, coords,
                                             rings, min_size, split, neutral),
                     info = case$name)
  }
})

test_that("the groups follow the columns of a W_local that is not symmetric", {
  # The line's edges with some single directions taken out and others added
  # (column `from` stores row `to`). A group is what a search from its first
  # voxel reaches along the columns; the connected components of the
  # symmetric case would merge or split them.
  line_edges <- function(drop = list(), add = list()) {
    edges <- data.frame(from = c(0:6, 1:7), to = c(1:7, 0:6))
    for (e in drop) edges <- edges[!(edges$from == e[1] & edges$to == e[2]), ]
    for (e in add) edges <- rbind(edges, data.frame(from = e[1], to = e[2]))
    sparse_w(edges$from, edges$to, 8, both = FALSE)
  }
  # voxel 1 is reached from 2 only, through an edge down: 0 <-> 2, 2 -> 1
  skip_1 <- list(drop = list(c(0, 1), c(1, 0), c(1, 2)), add = list(c(0, 2), c(2, 0)))
  # column v stores `row` once more, at its end
  with_repeat <- function(W, v, row) {
    at <- W@p[v + 2]
    W@i <- append(W@i, as.integer(row), after = at)
    W@x <- append(W@x, 1, after = at)
    W@p[-seq_len(v + 1)] <- W@p[-seq_len(v + 1)] + 1L
    W
  }
  membership <- c(1, 1, 1, 0, 0, 0.8, 0.8, 0.2)
  cases <- list(
    # more edges down than up
    list(name = "1 -> 2 missing", W = line_edges(list(c(1, 2))), Radius = c(0.5, 0, 0.5)),
    list(name = "0 -> 1 missing", W = line_edges(list(c(0, 1))), Radius = c(0, 0.5, 0.5)),
    list(name = "1 reached by an edge down", W = do.call(line_edges, skip_1),
         Radius = c(2 / 3, 0.5)),
    # as many edges up as down, one up without its reverse
    list(name = "2 -> 1 and 5 -> 6 missing", W = line_edges(list(c(2, 1), c(5, 6))),
         Radius = c(2 / 3, 0, 0)),
    # a repeated edge up making up for the edge down without its reverse
    list(name = "1 reached by an edge down, 5 -> 6 twice",
         W = with_repeat(do.call(line_edges, skip_1), 5, 6), Radius = c(2 / 3, 0.5)),
    # a one-way edge that leaves the groups as they are
    list(name = "2 -> 1 missing", W = line_edges(list(c(2, 1))), Radius = c(2 / 3, 0.5)))
  for (case in cases) {
    res <- calc_multi_potential(case$W, line_regional, membership, 0.5, line_coords,
                                c(0.5, 1.5))
    expect_equal(res$Radius, case$Radius, info = case$name)
    expect_identical(res, regional_reference(case$W, line_regional, membership, 0.5,
                                             line_coords, c(0.5, 1.5)), info = case$name)
  }
})

test_that("the regional potential agrees with the plain version on random inputs", {
  set.seed(5)
  g <- grid_graph(c(6, 5), "faces")
  regional <- rings_by_distance(g$coords, c(0, 1, 2, 3))
  # every third trial drops a few stored entries of W_local: a graph that is
  # not symmetric
  edges <- Matrix::summary(g$W)
  for (trial in 1:12) {
    membership <- runif(30)
    membership[sample(30, 3)] <- round(membership[1:3], 1)
    rings <- sort(runif(3, 0, 2.5))
    threshold <- sample(c(0.3, 0.5, 0.7), 1)
    split <- trial %% 4 != 0
    min_size <- sample(1:4, 1)
    W <- g$W
    if (trial %% 3 == 0) {
      kept <- edges[-sample(nrow(edges), 6), ]
      W <- sparse_w(kept$j - 1, kept$i - 1, 30, both = FALSE)
    }
    res <- calc_multi_potential(W, regional, membership, threshold, g$coords, rings,
                                min_size, split, 0.4)
    expect_identical(res, regional_reference(W, regional, membership, threshold,
                                             g$coords, rings, min_size, split, 0.4),
                     info = trial)
  }
})

test_that("the first bad ring number of a long W_regional is reported at every count", {
  # Entries are tested a block at a time on the threads: bad entries in
  # several blocks, the first one in a later block than the start, and
  # values just off a whole number or beyond the range on either side.
  n <- 3000L
  cols <- rep(seq_len(n) - 1L, each = 10L)
  rows <- (cols + rep(1:10, n)) %% n
  R <- sparse_w(rows, cols, n, both = FALSE)
  R@x[] <- rep(c(0, 1, 2), length.out = length(R@x))
  m <- rep(1, n)
  coords <- cbind(seq_len(n), 0)
  rings <- c(0.5, 1.5, 2.5)
  W <- sparse_w(integer(0), integer(0), n)
  cases <- list(list(at = c(9000, 20000), value = c(1 + 2^-40, NaN)),
                list(at = c(4097, 4096 * 5), value = c(3, -1)),
                list(at = c(29999, 30000), value = c(-2^-1074, Inf)))
  for (case in cases) {
    bad <- R
    bad@x[case$at] <- case$value
    expect_same_at_threads(function() calc_multi_potential(W, bad, m, 0.5, coords, rings),
                           info = case$at[1])
    expect_error(calc_multi_potential(W, bad, m, 0.5, coords, rings),
                 sprintf("\\(position %d\\)", case$at[1]))
  }
  R@x[c(1, 5000)] <- -0
  expect_same_at_threads(function() calc_multi_potential(W, R, m, 0.5, coords, rings))
})

test_that("the regional potential rejects inconsistent inputs", {
  m <- rep(1, 8)
  bad_ring <- line_regional
  bad_ring@x[3] <- 1.5
  too_high <- line_regional
  too_high@x[2] <- 2
  negative <- line_regional
  negative@x[1] <- -1
  missing <- line_regional
  missing@x[4] <- NA
  bad_p <- line_regional
  bad_p@p[3] <- 100L
  small <- sparse_w(0:5, 1:6, 7)
  cases <- list(
    list(W = line_local, R = bad_ring, message = "whole ring numbers in \\[0, length\\(ring_distances\\)\\) = \\[0, 2\\) \\(position 3\\)"),
    list(W = line_local, R = too_high, message = "\\(position 2\\)"),
    list(W = line_local, R = negative, message = "\\(position 1\\)"),
    list(W = line_local, R = missing, message = "\\(position 4\\)"),
    list(W = line_local, R = bad_p, message = "W_regional@p must not decrease"),
    list(W = line_local, R = small, message = "W_regional must describe the 8 voxels of membership \\(it describes 7\\)"),
    list(W = small, R = line_regional, message = "W_local must describe the 8 voxels"),
    list(W = line_local, R = line_regional, coords = matrix(0, 7, 1), message = "coords must describe the 8 voxels")
  )
  for (case in cases) {
    coords <- if (is.null(case$coords)) line_coords else case$coords
    expect_error(calc_multi_potential(case$W, case$R, m, 0.5, coords, c(0.5, 1.5)),
                 case$message)
  }
  # W_local is not read when the eligible voxels form one group
  not_w <- methods::new("dgTMatrix", Dim = c(1L, 1L))
  expect_identical(calc_multi_potential(not_w, line_regional, m, 0.5, line_coords,
                                        c(0.5, 1.5), 1L, FALSE),
                   regional_reference(line_local, line_regional, m, 0.5, line_coords,
                                      c(0.5, 1.5), 1L, FALSE))
  expect_error(calc_multi_potential(line_local, matrix(0, 8, 8), m, 0.5, line_coords, 1),
               "not an S4 object", ignore.case = TRUE)
})

# Regularisation

random_prob <- function(n, G) {
  p <- matrix(runif(n * G), n, G)
  p / rowSums(p)
}

test_that("the regularisation agrees with the plain version on random inputs", {
  set.seed(21)
  W <- grid5$W
  W@x <- runif(length(W@x), 0.5, 1.5)
  cases <- expand.grid(use_regional = c(FALSE, TRUE), excess_form = c(FALSE, TRUE),
                       use_prior = c(TRUE, FALSE), last_vs_others = c(FALSE, TRUE),
                       random = c(FALSE, TRUE))
  cases <- cases[!(cases$last_vs_others & !cases$use_regional), ]
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    prob <- random_prob(25, 3)
    order <- if (case$random) -1L else sample(25) - 1L
    args <- list(W, grid5_regional, prob, c(1.5, 2), grid5$coords, order,
                 max_iterations = 8L, cv_criterion = 1e-4,
                 use_regional = case$use_regional, rings = c(0.5, 1.2),
                 threshold = 0.4, neutral = 0.3, min_size = 2L, split = TRUE,
                 last_vs_others = case$last_vs_others, use_prior = case$use_prior,
                 excess_form = case$excess_form)
    seed <- .Random.seed
    res <- do.call(calc_potts, args)
    after <- .Random.seed
    assign(".Random.seed", seed, envir = globalenv())
    ref <- do.call(potts_reference, args)
    expect_identical(res, ref$result, info = paste(names(case), case, collapse = " "))
    expect_identical(after, .Random.seed)
  }
})

test_that("the regularisation loop stops as its rules say", {
  W <- sparse_w(0:8, 1:9, 10)
  coords <- matrix(as.numeric(0:9))
  regional <- rings_by_distance(coords, c(0, 1))
  balanced <- matrix(c(0.5, 0.5, 0.25, 0.75), 10, 2, byrow = TRUE)
  off <- balanced
  off[4, ] <- c(0.6, 0.6)  # renormalised to (0.5, 0.5) by the first sweep
  cases <- list(
    # rho = 0 keeps a normalised prior: the first sweep changes nothing
    list(name = "converged on the first sweep", prob = balanced, regional = FALSE,
         max_it = 20L, iter_max = 1L, cv = TRUE),
    list(name = "one sweep only", prob = off, regional = FALSE,
         max_it = 1L, iter_max = 1L, cv = FALSE),
    list(name = "converged on the second sweep", prob = off, regional = FALSE,
         max_it = 20L, iter_max = 2L, cv = TRUE),
    # sweep 2 converges without recomputation (totaldiff 0.2 <= 10 x 0.05),
    # so sweep 3 recomputes and ends the loop
    list(name = "one more iteration with recomputation", prob = off, regional = TRUE,
         max_it = 20L, iter_max = 3L, cv = TRUE),
    list(name = "limit reached before the recomputation", prob = off, regional = TRUE,
         max_it = 2L, iter_max = 2L, cv = TRUE)
  )
  for (case in cases) {
    res <- calc_potts(W, regional, case$prob, c(0, 0), coords, 0:9, case$max_it, 0.05,
                      case$regional, rings = 0.5)
    expect_identical(res$iter_max, case$iter_max, info = case$name)
    expect_identical(res$cv, case$cv, info = case$name)
    expect_identical(res, potts_reference(W, regional, case$prob, c(0, 0), coords, 0:9,
                                          case$max_it, 0.05, case$regional,
                                          rings = 0.5)$result, info = case$name)
  }
})

test_that("a long regularisation with the regional term follows its recomputation rule", {
  # Two classes split by a diagonal, weak evidence: the run converges slowly
  # and skips recomputations for long stretches, over which the recomputation
  # threshold keeps decaying (74 iterations here; a threshold that grew
  # instead would run all 100 without converging).
  g <- grid_graph(c(20, 20), "all")
  regional <- rings_by_distance(g$coords, c(0, 1.5, 3))
  # the count holds for R's default generator, whatever kind an earlier test
  # left in place
  set.seed(4, kind = "Mersenne-Twister", normal.kind = "Inversion", sample.kind = "Rejection")
  first <- ifelse(g$coords[, 1] + g$coords[, 2] > 19, 0.6, 0.4) + runif(400, -0.3, 0.3)
  prob <- cbind(first, 1 - first, deparse.level = 0)
  args <- list(g$W, regional, prob, c(1, 1), g$coords, 0:399, 100L, 1e-3, TRUE,
               rings = c(0.5, 2), threshold = 0.5)
  res <- do.call(calc_potts, args)
  expect_identical(res$iter_max, 74L)
  expect_identical(res, do.call(potts_reference, args)$result)
})

test_that("the regularisation's limiting settings", {
  set.seed(3)
  W <- grid5$W
  prob <- matrix(runif(75), 25, 3)
  normalised <- prob / (prob[, 1] + prob[, 2] + prob[, 3])
  # rho = 0: the prior renormalised, or 1/G without it
  res <- calc_potts(W, W, prob, 0, grid5$coords, max_iterations = 1L)
  expect_equal(do.call(cbind, res$predicted), normalised)
  expect_identical(res$spatialPrior, matrix(1, 25, 3))
  res <- calc_potts(W, W, prob, 0, grid5$coords, max_iterations = 1L, use_prior = FALSE)
  expect_identical(do.call(cbind, res$predicted), matrix(1 / 3, 25, 3))
  # excess form without prior: no probability exceeds 1, so every potential is 0
  res <- calc_potts(W, W, normalised, 3, grid5$coords, max_iterations = 3L,
                    use_prior = FALSE, excess_form = TRUE)
  expect_identical(res$spatialPrior, matrix(1, 25, 3))
  expect_identical(do.call(cbind, res$predicted), matrix(1 / 3, 25, 3))
  # one class with last_vs_others: the class's own regional potential
  one <- matrix(runif(25), 25, 1)
  for (lvo in c(FALSE, TRUE)) {
    res <- calc_potts(W, grid5_regional, one, c(0, 1), grid5$coords, max_iterations = 1L,
                      use_regional = TRUE, rings = c(0.5, 2), threshold = 0.3,
                      last_vs_others = lvo)
    V <- calc_multi_potential(W, grid5_regional, one[, 1], 0.3, grid5$coords,
                              c(0.5, 2))$V
    expect_identical(res$spatialPrior, matrix(exp(V), 25, 1))
  }
})

test_that("the regularisation writes its trace", {
  W <- grid5$W
  set.seed(8)
  prob <- random_prob(25, 2)
  ref <- potts_reference(W, W, prob, 0.1, grid5$coords, 0:24, 6L, 1e-12)
  lines <- sprintf("iteration %d : totaldiff = %g | maxdiff = %g", seq_len(6),
                   ref$trace$totaldiff, ref$trace$maxdiff)
  expect_true(any(grepl("e-", lines)))  # exponent notation is exercised
  out <- capture.output(res <- calc_potts(W, W, prob, 0.1, grid5$coords, 0:24, 6L,
                                          1e-12, trace_level = 2L))
  expect_identical(out, lines)
  expect_output(calc_potts(W, W, prob, 0.7, grid5$coords, 0:24, 4L, 1e-12,
                           trace_level = 1L), "^\\*\\*\\*\\*$")
  for (level in c(0L, -1L, 3L)) {
    expect_silent(calc_potts(W, W, prob, 0.7, grid5$coords, 0:24, 4L, 1e-12,
                             trace_level = level))
  }
})

test_that("the regularisation rejects settings and inputs it cannot use", {
  W <- grid5$W
  prob <- matrix(0.5, 25, 2)
  ok <- list(W, W, prob, c(1, 1), grid5$coords, -1L)
  cases <- list(
    list(change = list(max_iterations = 0L), message = "max_iterations must be at least 1"),
    list(change = list(max_iterations = -2L), message = "max_iterations must be at least 1"),
    list(change = list(cv_criterion = NaN), message = "cv_criterion must be a finite number"),
    list(change = list(cv_criterion = Inf), message = "cv_criterion must be a finite number"),
    list(change = list(cv_criterion = 1e300), message = "cv_criterion must be a finite number"),
    list(change = list(rho = numeric(0)), message = "rho must hold at least 1 value"),
    list(change = list(rho = 1, use_regional = TRUE), message = "rho must hold at least 2 value"),
    # a weight or probability that is not a number made every result NaN,
    # reported as converged
    list(change = list(rho = c(NA, 1)), message = "rho must hold finite numbers \\(rho\\[1\\] is not\\)"),
    list(change = list(rho = c(Inf, 1)), message = "rho must hold finite numbers \\(rho\\[1\\] is not\\)"),
    list(change = list(rho = c(1, NaN), use_regional = TRUE),
         message = "rho must hold finite numbers \\(rho\\[2\\] is not\\)"),
    list(change = list(prob = replace(prob, 7, NA)),
         message = "initial_prob must hold finite probabilities, without NA \\(row 7, column 1\\)"),
    list(change = list(prob = replace(prob, 30, NaN), use_prior = FALSE),
         message = "initial_prob must hold finite probabilities, without NA \\(row 5, column 2\\)"),
    list(change = list(prob = replace(prob, 1, Inf)),
         message = "initial_prob must hold finite probabilities, without NA \\(row 1, column 1\\)"),
    list(change = list(W_local = sparse_w(0:3, 1:4, 24)), message = "W_local must describe the 25 voxels of initial_prob"),
    list(change = list(W_regional = sparse_w(0:3, 1:4, 24), use_regional = TRUE),
         message = "W_regional must describe the 25 voxels"),
    list(change = list(coords = matrix(0, 3, 2), use_regional = TRUE),
         message = "coords must describe the 25 voxels")
  )
  for (case in cases) {
    args <- modifyList(list(W_local = W, W_regional = W, prob = prob, rho = c(1, 1),
                            coords = grid5$coords), case$change)
    if (isTRUE(args$use_regional)) args$W_regional@x[] <- 0
    expect_error(do.call(calc_potts, args), case$message, info = case$message)
  }
  # rho[2] is not read without the regional term
  expect_identical(calc_potts(W, W, prob, c(1, NA), grid5$coords, 0:24),
                   calc_potts(W, W, prob, c(1, 0), grid5$coords, 0:24))
})

# Simulation

test_that("the samplers are reproducible from R's seed and match the plain version", {
  set.seed(4)
  W <- grid5$W
  W@x <- runif(length(W@x), 0.5, 1.5)
  labels <- one_hot(sample(3, 25, TRUE), 3)
  for (order in list(-1L, sample(25) - 1L)) {
    runs <- lapply(1:2, function(r) {
      set.seed(99)
      list(fast = simul_potts_fast(W, labels, 0.8, order, 6L),
           full = simul_potts(W, W, labels, grid5$coords, order, c(0.8, 3), 1, 6L),
           seed = .Random.seed)
    })
    expect_identical(runs[[1]], runs[[2]])
    set.seed(99)
    fast <- gibbs_reference(W, labels, 0.8, order, 6L)
    full <- gibbs_reference(W, labels, 0.8, order, 6L)
    expect_identical(runs[[1]]$fast, fast$labels)
    expect_identical(runs[[1]]$full, list(simulation = full$labels, V = matrix(0, 25, 3),
                                          cv_criterion = 0, cv = NA))
    expect_identical(runs[[1]]$seed, .Random.seed)
  }
})

test_that("the simulation with the regional potential matches the plain version", {
  set.seed(6)
  W <- grid5$W
  labels <- one_hot(sample(2, 25, TRUE), 2)
  rings <- c(0.5, 1.6)
  for (order in list(-1L, 0:24)) {
    set.seed(17)
    res <- simul_potts(W, grid5_regional, labels, grid5$coords, order, c(0.6, 1.5),
                       rings, 4L, 0, TRUE)
    after <- .Random.seed
    set.seed(17)
    ref <- gibbs_reference(W, labels, c(0.6, 1.5), order, 4L, grid5_regional,
                           grid5$coords, rings)
    expect_identical(res, list(simulation = ref$labels, V = ref$V, cv_criterion = 0,
                               cv = NA))
    expect_identical(after, .Random.seed)
  }
})

test_that("the samplers draw from the Potts distribution", {
  # a square 0 - 1 - 3 - 2 - 0 with two classes: 16 labellings
  W <- sparse_w(c(0, 1, 3, 2), c(1, 3, 2, 0), 4)
  rho <- 0.9
  exact <- potts_exact(W, 2, rho)
  coords <- matrix(0, 4, 1)
  sample_fields <- function(step) {
    labels <- one_hot(c(1, 1, 2, 2), 2)
    vapply(1:3000, function(k) {
      labels <<- step(labels)
      field_index(labels, 2)
    }, numeric(1))
  }
  samplers <- list(
    fast_random = function(l) simul_potts_fast(W, l, rho, -1L, 4L),
    fast_given = function(l) simul_potts_fast(W, l, rho, c(2L, 0L, 3L, 1L), 4L),
    full = function(l) simul_potts(W, W, l, coords, -1L, c(rho, 0), 1, 4L)$simulation
  )
  set.seed(2024)
  for (name in names(samplers)) {
    counts <- tabulate(sample_fields(samplers[[name]]), 16)
    test <- suppressWarnings(chisq.test(counts, p = exact$p))
    expect_gt(test$p.value, 0.001, label = name)
    # the test tells a different model apart at this sample size
    wrong <- potts_exact(W, 2, 0)$p
    expect_lt(suppressWarnings(chisq.test(counts, p = wrong))$p.value, 1e-6, label = name)
  }
})

test_that("the simulation's edge cases", {
  set.seed(9)
  W <- grid5$W
  labels <- one_hot(sample(3, 25, TRUE), 3)
  coords <- grid5$coords
  # no iteration: the labels as given, V all 0
  for (cv in c(0, 0.1)) {
    res <- simul_potts(W, W, labels, coords, -1L, c(1, 1), c(0.5, 1), 0L, cv, TRUE)
    expect_identical(res, list(simulation = labels, V = matrix(0, 25, 3),
                               cv_criterion = cv, cv = if (cv > 0) FALSE else NA))
  }
  expect_identical(simul_potts_fast(W, labels, 1, -1L, 0L), labels)
  # cv_criterion <= 0: every iteration runs, cv NA, the criterion echoed
  set.seed(1)
  res <- simul_potts(W, W, labels, coords, 0:24, c(1, 0), 1, 5L, -2)
  after <- .Random.seed
  set.seed(1)
  expect_identical(res$simulation, gibbs_reference(W, labels, 1, 0:24, 5L)$labels)
  expect_identical(after, .Random.seed)
  expect_identical(res$cv_criterion, -2)
  expect_identical(res$cv, NA)
  # rho = 0: the probabilities never change, so the test stops after
  # iteration 1 (never after iteration 0), having drawn two sweeps
  set.seed(1)
  res <- simul_potts(W, W, labels, coords, 0:24, c(0, 0), 1, 50L, 1e-9)
  after <- .Random.seed
  set.seed(1)
  ref <- gibbs_reference(W, labels, 0, 0:24, 50L, cv_criterion = 1e-9)
  expect_identical(ref$iterations, 2)
  expect_identical(res$simulation, ref$labels)
  expect_true(res$cv)
  expect_identical(after, .Random.seed)
  # without the regional potential a finite rho[2] changes nothing
  runs <- lapply(c(0, 7), function(r2) {
    set.seed(5)
    simul_potts(W, W, labels, coords, -1L, c(1, r2), 1, 3L, 0, FALSE)
  })
  expect_identical(runs[[1]], runs[[2]])
  # a rho[2] that is not a number would make every potential NaN: refused by
  # name before any draw, through the entry point and the R function alike
  for (r2 in c(NaN, NA, Inf, -Inf)) {
    label <- format(r2)
    set.seed(5)
    before <- .Random.seed
    expect_error(simul_potts(W, W, labels, coords, -1L, c(1, r2), 1, 3L, 0, FALSE),
                 "^rho must hold finite numbers \\(rho\\[2\\] is not\\)$", label = label)
    expect_identical(.Random.seed, before, label = label)
    err <- expect_error(simulPotts(W, W, labels, coords, -1L, c(1, r2), 1, 3L, 0, FALSE),
                        class = "sorvane_native_error", label = label)
    expect_match(conditionMessage(err), "^simulPotts: rho must hold finite numbers \\(rho\\[2\\]",
                 label = label)
  }
  # rho = 0 and voxels without neighbours draw uniformly
  n <- 6000
  empty <- methods::new("dgCMatrix", i = integer(0), p = integer(n + 1), x = numeric(0),
                        Dim = c(as.integer(n), as.integer(n)))
  start <- one_hot(rep(1, n), 3)
  for (res in list(simul_potts_fast(empty, start, 2, -1L, 1L),
                   simul_potts_fast(sparse_w(0:(n - 2), 1:(n - 1), n), start, 0, -1L, 1L))) {
    expect_gt(chisq.test(colSums(res))$p.value, 0.001)
  }
})

test_that("potentials beyond the range of exp still give indicator rows", {
  W <- sparse_w(0:3, 1:4, 5)
  coords <- matrix(as.numeric(0:4))
  all_first <- one_hot(rep(1, 5), 2)
  cases <- list(
    # exp(rho x neighbours) overflows: class 1 is certain
    list(labels = all_first, rho = 1000, expected = all_first),
    # rho x potential itself overflows to +Inf
    list(labels = all_first, rho = 1e308, scale = 1e300, expected = all_first)
  )
  for (case in cases) {
    Wc <- W
    if (!is.null(case$scale)) Wc@x[] <- case$scale
    set.seed(3)
    fast <- simul_potts_fast(Wc, case$labels, case$rho, 0:4, 2L)
    full <- simul_potts(Wc, Wc, case$labels, coords, 0:4, c(case$rho, 0), 1, 2L)
    expect_identical(fast, case$expected)
    expect_identical(full$simulation, case$expected)
  }
  # every class underflows to exp() = 0: the classes are equally likely
  ones <- matrix(1, 5, 2)
  set.seed(3)
  res <- simul_potts_fast(W, ones, -2000, 0:4, 1L)
  expect_true(is_indicator_matrix(res))
  draws <- replicate(400, simul_potts_fast(sparse_w(0, 1, 2), matrix(1, 2, 2), -2000,
                                           0:1, 1L)[1, 1])
  expect_gt(binom.test(sum(draws), 400)$p.value, 0.001)
  # a NaN potential is reported, not drawn from
  isolated <- sparse_w(0, 1, 3)
  expect_error(simul_potts_fast(isolated, one_hot(c(1, 2, 1), 2), Inf, 0:2, 1L),
               "the potential of voxel 0 for class 1 is NaN")
  expect_error(capture.output(
    simul_potts(isolated, isolated, one_hot(c(1, 2, 1), 2), matrix(0, 3, 1), 0:2,
                c(Inf, 0), 1, 1L, 0, FALSE, TRUE), type = "message"), "is NaN")
  # the progress monitor was released by the failed call
  capture.output(res <- simul_potts(isolated, isolated, one_hot(c(1, 2, 1), 2),
                                    matrix(0, 3, 1), 0:2, c(1, 0), 1, 3L, 0, FALSE, TRUE),
                 type = "message")
  expect_true(is_indicator_matrix(res$simulation))
})

test_that("the simulation shows its progress bar on the error console", {
  W <- grid5$W
  labels <- one_hot(rep(1:2, length.out = 25), 2)
  stdout <- capture.output(
    messages <- capture.output(
      res <- simul_potts(W, W, labels, grid5$coords, -1L, c(1, 0), 1, 120L, 0, FALSE,
                         TRUE),
      type = "message"))
  expect_identical(stdout, character(0))
  text <- paste(messages, collapse = "\n")
  expect_match(text, "0%   10   20   30   40   50   60   70   80   90   100%", fixed = TRUE)
  # the 51 steps fill the bar's 50 ticks and close it
  expect_identical(nchar(gsub("[^*]", "", text)), 50L)
  expect_match(text, "\\*\\|$")
  expect_silent(simul_potts(W, W, labels, grid5$coords, -1L, c(1, 0), 1, 10L))
})

test_that("the samplers reject inconsistent inputs", {
  W <- sparse_w(0:2, 1:3, 4)
  labels <- one_hot(c(1, 2, 1, 2), 2)
  coords <- matrix(as.numeric(0:3))
  fast <- function(W_i = W@i, W_p = W@p, W_x = W@x, l = labels, n = 4L, G = 2L) {
    call_entry("Sorvane_simulPottsFast_cpp", W_i, W_p, W_x, -1L, l, 1, n, G, 2L)
  }
  expect_error(fast(n = 5L), "n_voxels \\(5\\) must equal the rows of initial_labels \\(4\\)")
  expect_error(fast(G = 3L), "n_classes \\(3\\) must equal the columns of initial_labels \\(2\\)")
  expect_error(fast(W_p = c(W@p, 6L)), "W_p must have n_voxels \\+ 1 = 5 elements")
  expect_error(fast(W_x = 1), "W_x must have one value per stored entry")
  expect_error(fast(W_i = replace(W@i, 2, 9L)), "W_i must lie in \\[0, 4\\) \\(position 2\\)")
  expect_error(fast(W_p = c(0L, 3L, 2L, 6L, 6L)), "W_p must not decrease \\(position 3\\)")
  expect_error(fast(l = labels[, 0], G = 0L), "initial_labels must have at least one column")
  expect_error(simul_potts(W, W, labels, coords, rho = 1), "rho must hold two values")
  expect_error(simul_potts(W, W, labels, coords, rho = c(1, 2, 3)), "rho must hold two values")
  expect_error(simul_potts(sparse_w(0, 1, 3), W, labels, coords),
               "W_local must describe the 4 voxels of initial_labels")
  regional <- W
  regional@x[] <- 0
  expect_error(simul_potts(W, W, labels, coords, rings = 1, use_regional = TRUE),
               "whole ring numbers")
  expect_error(simul_potts(W, regional, labels, coords, rings = 1, use_regional = TRUE), NA)
  expect_error(simul_potts(W, matrix(0), labels, coords), "not an S4 object",
               ignore.case = TRUE)
})

test_that("interrupted Potts runs return their NA forms, their R functions an interrupt", {
  skip_on_cran()
  skip_on_os("windows")
  setup <- quote({
    n <- 400
    W <- Matrix::sparseMatrix(i = c(2:n, 1:(n - 1)), j = c(1:(n - 1), 2:n), x = 1)
    W <- methods::as(W, "generalMatrix")
    labels <- diag(2)[rep(1:2, n / 2), ]
    prob <- labels * 0.8 + 0.1
    coords <- matrix(as.numeric(seq_len(n)))
    sim <- function(iterations) .Call("Sorvane_simulPotts_cpp", W, W, labels, coords,
                                      -1L, c(1, 0), 1, iterations, 0, FALSE, FALSE)
    # a tolerance below 0 is never met: every one of the iterations runs
    regularise <- function(iterations) .Call("Sorvane_calcPotts_cpp", W, W, prob, 1, coords,
                                             -1L, iterations, -1, FALSE, 1, 0.5, 0.5, 1L,
                                             TRUE, FALSE, TRUE, FALSE, 0L)
    fast <- function(iterations) .Call("Sorvane_simulPottsFast_cpp", W@i, W@p, W@x, -1L,
                                       labels, 1, 400L, 2L, iterations)
    # a one-way path: the group search runs breadth-first, one voxel a layer,
    # and polls after every layer
    path <- methods::as(Matrix::sparseMatrix(i = 2:n, j = 1:(n - 1), x = 1, dims = c(n, n)),
                        "generalMatrix")
    potential <- function() .Call("Sorvane_calcMultiPotential_cpp", path, W, rep(1, n), 0.5,
                                  coords, c(0.5, 1), 1L, TRUE, 0.5)
    # the R functions: the condition they raise, or their result
    condition_of <- function(expr) tryCatch(expr, sorvane_interrupt = function(e) e)
  })
  # 2^31 - 1 sweeps run until the interrupt; the interrupted forms have no
  # cv_criterion element, no iteration count, NA labels
  big <- .Machine$integer.max
  jobs <- list(
    simulPotts = list(call = quote(sim(.Machine$integer.max)),
                      interrupted = quote(identical(names(r), c("simulation", "V", "cv"))),
                      after = quote(sim(3L))),
    calcPotts = list(call = quote(regularise(.Machine$integer.max)),
                     interrupted = quote(is.na(r$iter_max)),
                     after = quote(regularise(3L))),
    simulPottsFast = list(call = quote(fast(.Machine$integer.max)),
                          interrupted = quote(all(is.na(r))),
                          after = quote(fast(3L))),
    R_simulPotts = list(
      call = quote(condition_of(simulPotts(W, W, labels, coords, -1L, c(1, 0), 1,
                                           .Machine$integer.max, 0, FALSE))),
      interrupted = quote(inherits(r, "sorvane_interrupt")),
      after = quote(simulPotts(W, W, labels, coords, -1L, c(1, 0), 1, 3L, 0, FALSE))),
    R_calcPotts = list(
      call = quote(condition_of(calcPotts(W, W, prob, 1, coords, -1L, .Machine$integer.max,
                                          -1, FALSE, 1, 0.5, 0.5, 1L, TRUE, FALSE, TRUE,
                                          FALSE))),
      interrupted = quote(inherits(r, "sorvane_interrupt")),
      after = quote(calcPotts(W, W, prob, 1, coords, -1L, 3L, -1, FALSE, 1, 0.5, 0.5, 1L,
                              TRUE, FALSE, TRUE, FALSE))),
    calcMultiPotential = list(call = quote(potential()),
                              interrupted = quote(length(r$Radius) == 0L),
                              after = quote(potential())),
    R_calcMultiPotential = list(
      call = quote(condition_of(calcMultiPotential(path, W, rep(1, n), 0.5, coords, c(0.5, 1),
                                                   1L, TRUE, 0.5))),
      interrupted = quote(inherits(r, "sorvane_interrupt")),
      after = quote(calcMultiPotential(path, W, rep(1, n), 0.5, coords, c(0.5, 1), 1L, TRUE,
                                       0.5))),
    R_simulPottsFast = list(
      call = quote(condition_of(simulPottsFast(W, site_order = -1L, initial_labels = labels,
                                               rho_local = 1,
                                               n_iterations = .Machine$integer.max))),
      interrupted = quote(inherits(r, "sorvane_interrupt")),
      after = quote(simulPottsFast(W, site_order = -1L, initial_labels = labels,
                                   rho_local = 1, n_iterations = 3L))))
  out <- interrupt_in_child(setup, jobs)
  expect_true(out$done, info = out$log)
  na_labels <- matrix(NA_real_, 400, 2)
  res <- out$results
  expect_identical(res$simulPotts$interrupted,
                   list(simulation = na_labels, V = na_labels, cv = FALSE))
  expect_identical(res$calcPotts$interrupted,
                   list(predicted = list(rep(NA_real_, 400), rep(NA_real_, 400)),
                        spatialPrior = na_labels, cv = FALSE, iter_max = NA_integer_))
  expect_identical(res$simulPottsFast$interrupted, na_labels)
  expect_identical(res$calcMultiPotential$interrupted,
                   list(V = rep(NA_real_, 400), Radius = numeric(0)))
  for (fun in c("simulPotts", "calcPotts", "simulPottsFast", "calcMultiPotential")) {
    condition <- res[[paste0("R_", fun)]]$interrupted
    expect_s3_class(condition, c("sorvane_interrupt", "interrupt", "condition"), exact = TRUE)
    expect_identical(conditionMessage(condition), paste(fun, "was interrupted"))
    expect_identical(conditionCall(condition)[[1]], as.name(fun))
  }
  # each next call runs undisturbed
  for (job in c("simulPotts", "R_simulPotts")) {
    expect_true(is_indicator_matrix(res[[job]]$after$simulation), info = job)
    expect_identical(res[[job]]$after$cv, NA, info = job)
  }
  for (job in c("calcPotts", "R_calcPotts")) {
    expect_identical(res[[job]]$after$iter_max, 3L, info = job)
    expect_false(anyNA(res[[job]]$after$spatialPrior), info = job)
  }
  for (job in c("simulPottsFast", "R_simulPottsFast"))
    expect_true(is_indicator_matrix(res[[job]]$after), info = job)
  # the path reaches every voxel from the first: one group
  for (job in c("calcMultiPotential", "R_calcMultiPotential")) {
    expect_length(res[[job]]$after$Radius, 1L)
    expect_false(anyNA(res[[job]]$after$V), info = job)
  }
})
