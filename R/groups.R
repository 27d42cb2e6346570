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
