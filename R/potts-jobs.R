# The two Potts jobs for users who bring their own class probabilities or
# want label fields drawn from the model: settings have defaults, any sparse
# matrix of the Matrix package serves as the neighbourhood, and probabilities
# are checked to be probabilities before the library sees them.

# Strengths of a complete neighbourhood. Regularisation: 4, chosen on a
# phantom and one real T1 scan (weaker leaves noise, stronger erodes thin
# grey matter). Simulation: 3, near the point where Potts fields on the usual
# grids order themselves, so the drawn fields hold patches of many sizes.
default_strength <- 4
simulation_strength <- 3

# The default interaction strength: the pull of a voxel's complete
# neighbourhood. Dividing by the largest total weight of a column (a voxel
# with all its neighbours) makes the strength the same whatever the
# connectivity, the weights or the voxel size.
local_rho <- function(W, strength) {
  total <- if (length(W@x)) max(Matrix::colSums(W)) else 0
  if (total > 0) strength / total else 0
}

# A matrix of class probabilities: one row per voxel, one column per class,
# no missing or negative value, every row summing to 1 within `tolerance`.
# Anything else would let the regularisation run, and report convergence, on
# numbers that mean nothing.
prob_arg <- function(prob, tolerance = 1e-6, call = sys.call(-1L)) {
  name <- deparse1(substitute(prob))
  if (!is.matrix(prob) || !is.numeric(prob) || !length(prob))
    argument_error(sprintf(
      "%s must be a numeric matrix, one row per voxel and one column per class", name), call)
  first <- function(bad) arrayInd(which(bad)[1L], dim(prob))
  if (anyNA(prob)) {
    at <- first(is.na(prob))
    argument_error(sprintf("%s must not hold NA (row %d, class %d)", name, at[1L], at[2L]), call)
  }
  if (any(!is.finite(prob) | prob < 0)) {
    at <- first(!is.finite(prob) | prob < 0)
    argument_error(sprintf("%s must hold probabilities from 0 to 1 (row %d, class %d is %g)",
                           name, at[1L], at[2L], prob[at]), call)
  }
  sums <- rowSums(prob)
  off <- which(abs(sums - 1) > tolerance)
  if (length(off))
    argument_error(sprintf("rows of %s must sum to 1 within %g (row %d sums to %.9g)",
                           name, tolerance, off[1L], sums[off[1L]]), call)
  storage.mode(prob) <- "double"
  prob
}

# The visiting order of every sweep: the voxels in their own order, or a new
# random order per sweep drawn from R's generator.
site_order_of <- function(order, n, call) {
  if (!is.character(order) || !order[1L] %in% c("natural", "random"))
    argument_error("order must be \"natural\" or \"random\"", call)
  if (order[1L] == "natural") seq_len(n) - 1L else -1L
}

# What the regional potential needs beside its matrix: positions (coords) and
# the reference distance of every ring, by default ring r (0-based) reaching
# distance r + 1 in the units of coords.
regional_settings <- function(W_regional, n, coords, ring_distances, call) {
  W_regional <- sparse_arg(W_regional, n, call)
  if (is.null(coords))
    argument_error("coords must be given with W_regional: one row of positions per voxel", call)
  if (!is.matrix(coords) || !is.numeric(coords) || nrow(coords) != n || anyNA(coords))
    argument_error(sprintf("coords must be a numeric matrix without NA, %d rows (one per voxel)",
                           n), call)
  rings <- if (length(W_regional@x)) max(W_regional@x) + 1 else 1
  if (is.null(ring_distances)) ring_distances <- seq_len(rings)
  if (!is.numeric(ring_distances) || length(ring_distances) < rings || anyNA(ring_distances))
    argument_error(sprintf(
      "ring_distances must hold a distance for each of the %d rings of W_regional", rings), call)
  # Ring 0 is held as stored zeros, which drop0() and arithmetic remove.
  regional_arg(W_regional, n, length(ring_distances), call)
  storage.mode(coords) <- "double"
  list(W = W_regional, coords = coords, ring_distances = as.double(ring_distances))
}

potts_regularise <- function(prob, W, rho = NULL, max_iterations = 50, tolerance = 1e-4,
                             use_prior = TRUE, excess_form = FALSE, order = "natural",
                             W_regional = NULL, rho_regional = 1, coords = NULL,
                             ring_distances = NULL, group_threshold = 0.5,
                             neutral_potential = 0.5, min_group_size = 1,
                             split_groups = TRUE, last_vs_others = FALSE) {
  call <- sys.call()
  prob <- prob_arg(prob, call = call)
  n <- nrow(prob)
  W <- sparse_arg(W, n, call)
  rho <- if (is.null(rho)) local_rho(W, default_strength) else number_arg(rho, call = call)
  max_iterations <- whole_arg(max_iterations, 1, call = call)
  tolerance <- number_arg(tolerance, 0, call)
  use_prior <- flag_arg(use_prior, call)
  excess_form <- flag_arg(excess_form, call)
  site_order <- site_order_of(order, n, call)
  regional <- !is.null(W_regional)
  settings <- if (regional) regional_settings(W_regional, n, coords, ring_distances, call) else
    list(W = W, coords = matrix(0, n, 1L), ring_distances = 1)
  if (regional) rho <- c(rho, number_arg(rho_regional, call = call))
  res <- calcPotts(W, settings$W, prob, rho, settings$coords, site_order, max_iterations,
                   tolerance, regional, settings$ring_distances,
                   number_arg(group_threshold, call = call),
                   number_arg(neutral_potential, call = call),
                   whole_arg(min_group_size, 1, call = call), flag_arg(split_groups, call),
                   flag_arg(last_vs_others, call), use_prior, excess_form)
  out <- matrix(unlist(res$predicted, use.names = FALSE), n, dimnames = dimnames(prob))
  if (anyNA(out))
    data_error(sprintf(paste("the regularisation gave undefined probabilities at %d voxels",
                             "(rho = %g makes the exponential overflow)"),
                       sum(rowSums(is.na(out)) > 0), rho[1L]), call)
  list(prob = out, labels = max.col(out, ties.method = "first"),
       spatial_prior = res$spatialPrior, converged = res$cv, iterations = res$iter_max)
}

simulate_potts <- function(W, classes = 2, rho = NULL, sweeps = 20, initial = NULL,
                           order = "random", W_regional = NULL, rho_regional = 1,
                           coords = NULL, ring_distances = NULL, tolerance = 0,
                           progress = FALSE) {
  call <- sys.call()
  W <- sparse_arg(W, call = call)
  n <- W@Dim[1L]
  classes <- whole_arg(classes, 1, 1000, call)
  rho <- if (is.null(rho)) local_rho(W, simulation_strength) else number_arg(rho, call = call)
  sweeps <- whole_arg(sweeps, 0, call = call)
  site_order <- site_order_of(order, n, call)
  start <- initial_labels_arg(initial, n, classes, call)
  labels <- if (is.null(W_regional)) {
    simulPottsFast(W@i, W@p, W@x, site_order, start, rho, n, classes, sweeps)
  } else {
    s <- regional_settings(W_regional, n, coords, ring_distances, call)
    res <- simulPotts(W, s$W, start, s$coords, site_order,
                      c(rho, number_arg(rho_regional, call = call)), s$ring_distances,
                      sweeps, number_arg(tolerance, 0, call), TRUE, flag_arg(progress, call))
    converged <- res$cv
    res$simulation
  }
  list(labels = max.col(labels, ties.method = "first"),
       converged = if (is.null(W_regional)) NA else converged)
}

# Starting labels: drawn uniformly when not given, otherwise class numbers
# 1 to `classes`, one per voxel; returned as the indicator matrix.
initial_labels_arg <- function(initial, n, classes, call) {
  if (is.null(initial)) initial <- sample.int(classes, n, replace = TRUE)
  if (!is.numeric(initial) || length(initial) != n || anyNA(initial) ||
      any(initial != trunc(initial)) || any(initial < 1 | initial > classes))
    argument_error(sprintf("initial must hold %d class numbers from 1 to %d, one per voxel",
                           n, classes), call)
  start <- matrix(0, n, classes)
  start[cbind(seq_len(n), as.integer(initial))] <- 1
  start
}
