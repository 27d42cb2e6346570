# Connected groups of voxels, block colouring of a neighbourhood graph and the
# radius of a region.

calcGroupsW <- function(W_i, W_p, subset = -1L, max_groups = .Machine$integer.max,
                        verbose = FALSE) {
  W_i <- arg_integers(W_i)
  W_p <- arg_integers(W_p, min_len = 1L)
  subset <- arg_order(subset)
  max_groups <- arg_int(max_groups)
  arg_flag(verbose)
  .Call(Sorvane_calcGroupsW_cpp, W_i, W_p, subset, max_groups, verbose)
}

calcGroupsCoords <- function(coords, linear_index, min_index, max_index, offsets, dims,
                             max_groups = .Machine$integer.max, verbose = FALSE) {
  arg_matrix(offsets, min_cols = 1L, what = "one per axis")
  arg_matrix(coords, min_cols = ncol(offsets), what = "one per axis of offsets")
  linear_index <- arg_integers(linear_index, len = nrow(coords))
  min_index <- arg_int(min_index)
  max_index <- arg_int(max_index)
  dims <- arg_integers(dims, min_len = ncol(offsets))
  max_groups <- arg_int(max_groups)
  arg_flag(verbose)
  .Call(Sorvane_calcGroupsCoords_cpp, coords, linear_index, min_index, max_index,
        offsets, dims, max_groups, verbose)
}

calcBlockW <- function(W_i, W_p, site_order = -1L, site_distance, window_step,
                       verbose = FALSE) {
  W_i <- arg_integers(W_i)
  W_p <- arg_integers(W_p, min_len = 1L)
  n <- length(W_p) - 1L
  site_order <- arg_order(site_order, n)
  arg_numeric(site_distance, len = n)
  window_step <- arg_num(window_step)
  arg_flag(verbose)
  .Call(Sorvane_calcBlockW_cpp, W_i, W_p, site_order, site_distance, window_step,
        verbose)
}

calcRadius <- function(coords, weights, threshold, mask = rep(TRUE, length(weights)),
                       verbose = FALSE) {
  arg_numeric(weights)
  arg_matrix(coords, rows = length(weights))
  threshold <- arg_num(threshold)
  arg_logicals(mask, len = length(weights))
  arg_flag(verbose)
  .Call(Sorvane_calcRadius_cpp, coords, weights, threshold, mask, verbose)
}
