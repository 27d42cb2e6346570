# The two hemispheres: the symmetry of a volume about a candidate mid-line,
# and values normalised by their contralateral counterparts.

# Positions of slice_voxels outside the voxels: counted from 1 when no slice
# uses 0 and one reaches the number of voxels.
hemi_explain <- function(slice_voxels, n_slices, n_all) {
  function(kind) {
    if (kind != "sorvane_bounds_error") return(NULL)
    used <- unlist(slice_voxels[seq_len(n_slices)], use.names = FALSE)
    if (counts_from_one(used, n_all))
      sprintf("slice_voxels never uses 0 and reaches %d: positions are 0-based, from 0 to %d",
              n_all, n_all - 1L)
  }
}

calcHemi <- function(coord_x, coord_y, slice_voxels, n_slices = length(slice_voxels),
                     voxel_values, ignored_integer = 0L, center_x, center_y, angle,
                     penalty_na, scale, power, similarity) {
  coord_x <- arg_integers(coord_x)
  coord_y <- arg_integers(coord_y, len = length(coord_x))
  arg_positions(slice_voxels)
  n_slices <- whole_arg(n_slices)
  if (n_slices > length(slice_voxels))
    argument_error(sprintf("n_slices (%d) must not exceed length(slice_voxels) (%d)",
                           n_slices, length(slice_voxels)), sys.call())
  arg_numeric(voxel_values, len = length(coord_x))
  ignored_integer <- whole_arg(ignored_integer)
  center_x <- number_arg(center_x, finite = FALSE)
  center_y <- number_arg(center_y, finite = FALSE)
  angle <- number_arg(angle, finite = FALSE)
  penalty_na <- number_arg(penalty_na, finite = FALSE)
  scale <- number_arg(scale, finite = FALSE)
  power <- number_arg(power, finite = FALSE)
  flag_arg(similarity)
  # The library answers an angle beyond pi/2 with its out-of-range sentinel,
  # which an angle meant in degrees would otherwise meet without a word.
  if (isTRUE(abs(angle) > pi / 2))
    argument_warning(sprintf(paste(
      "angle (%s) lies outside [-pi/2, pi/2]: angles are in radians (%s degrees is %s radians);",
      "the result is the out-of-range sentinel"),
      format(angle), format(angle), format(angle * pi / 180)), sys.call())
  native_call(.Call(Sorvane_calcHemi_cpp, coord_x, coord_y, slice_voxels, n_slices,
                    voxel_values, ignored_integer, center_x, center_y, angle, penalty_na,
                    scale, power, similarity),
              explain = hemi_explain(slice_voxels, n_slices, length(coord_x)))
}

# Rows outside the matrices, in either list, or a match column outside them.
contro_explain <- function(index_k, index_k_contro, n_rows, match_column, n_params) {
  function(kind) {
    if (kind != "sorvane_bounds_error") return(NULL)
    for (name in c("index_k", "index_k_contro")) {
      rows <- if (name == "index_k") index_k else index_k_contro
      bad <- which(rows < 0L | rows >= n_rows)
      if (length(bad))
        return(sprintf(paste("%s holds row %d (position %d), outside the %d rows of",
                             "hemi_coords and param_values%s"),
                       name, rows[bad[1L]], bad[1L], n_rows,
                       if (counts_from_one(c(index_k, index_k_contro), n_rows))
                         "; rows are 0-based" else ""))
    }
    if (match_column < 0L || match_column >= n_params)
      sprintf("match_column (%d) is not one of the %d columns of param_values, numbered from 0",
              match_column, n_params)
  }
}

calcContro <- function(param_values, hemi_coords, index_k, index_k_contro, window,
                       dist_weight, match_column, value_scale, use_mean, use_median,
                       use_closest, record_matches = FALSE) {
  arg_matrix(param_values)
  arg_matrix(hemi_coords, min_cols = 2L, rows = nrow(param_values),
             what = "position across and along the mid-line")
  index_k <- arg_integers(index_k)
  index_k_contro <- arg_integers(index_k_contro)
  window <- number_arg(window, finite = FALSE)
  dist_weight <- number_arg(dist_weight, finite = FALSE)
  match_column <- whole_arg(match_column)
  value_scale <- number_arg(value_scale, finite = FALSE)
  flag_arg(use_mean)
  flag_arg(use_median)
  flag_arg(use_closest)
  flag_arg(record_matches)
  native_call(.Call(Sorvane_calcContro_cpp, param_values, hemi_coords, index_k, index_k_contro,
                    window, dist_weight, match_column, value_scale, use_mean, use_median,
                    use_closest, record_matches),
              explain = contro_explain(index_k, index_k_contro, nrow(param_values),
                                       match_column, ncol(param_values)))
}
