# The two hemispheres: the symmetry of a volume about a candidate mid-line,
# and values normalised by their contralateral counterparts.

calcHemi <- function(coord_x, coord_y, slice_voxels, n_slices = length(slice_voxels),
                     voxel_values, ignored_integer = 0L, center_x, center_y, angle,
                     penalty_na, scale, power, similarity) {
  coord_x <- arg_integers(coord_x)
  coord_y <- arg_integers(coord_y, len = length(coord_x))
  arg_positions(slice_voxels)
  n_slices <- arg_int(n_slices)
  if (n_slices > length(slice_voxels))
    argument_error(sprintf("n_slices (%d) must not exceed length(slice_voxels) (%d)",
                           n_slices, length(slice_voxels)), sys.call())
  arg_numeric(voxel_values, len = length(coord_x))
  ignored_integer <- arg_int(ignored_integer)
  center_x <- arg_num(center_x)
  center_y <- arg_num(center_y)
  angle <- arg_num(angle)
  penalty_na <- arg_num(penalty_na)
  scale <- arg_num(scale)
  power <- arg_num(power)
  arg_flag(similarity)
  .Call(Sorvane_calcHemi_cpp, coord_x, coord_y, slice_voxels, n_slices,
        voxel_values, ignored_integer, center_x, center_y, angle, penalty_na,
        scale, power, similarity)
}

calcContro <- function(param_values, hemi_coords, index_k, index_k_contro, window,
                       dist_weight, match_column, value_scale, use_mean, use_median,
                       use_closest, record_matches = FALSE) {
  arg_matrix(param_values)
  arg_matrix(hemi_coords, min_cols = 2L, rows = nrow(param_values),
             what = "position across and along the mid-line")
  index_k <- arg_integers(index_k)
  index_k_contro <- arg_integers(index_k_contro)
  window <- arg_num(window)
  dist_weight <- arg_num(dist_weight)
  match_column <- arg_int(match_column)
  value_scale <- arg_num(value_scale)
  arg_flag(use_mean)
  arg_flag(use_median)
  arg_flag(use_closest)
  arg_flag(record_matches)
  .Call(Sorvane_calcContro_cpp, param_values, hemi_coords, index_k, index_k_contro,
        window, dist_weight, match_column, value_scale, use_mean, use_median,
        use_closest, record_matches)
}
