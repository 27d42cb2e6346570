# Weighted, bilateral and median filters of slices and volumes.

filtrage2D <- function(slice, operator_matrix, voxel_coords, bilateral = FALSE,
                       propagate_na) {
  arg_matrix(slice)
  arg_matrix(operator_matrix)
  arg_matrix(voxel_coords, min_cols = 2L, what = "row and column of each voxel")
  arg_flag(bilateral)
  arg_flag(propagate_na)
  .Call(Sorvane_filtrage2D_cpp, slice, operator_matrix, voxel_coords,
        bilateral, propagate_na)
}

filtrage2Dmed <- function(slice, operator_matrix, voxel_coords, propagate_na) {
  arg_matrix(slice)
  arg_matrix(operator_matrix)
  arg_matrix(voxel_coords, min_cols = 2L, what = "row and column of each voxel")
  arg_flag(propagate_na)
  .Call(Sorvane_filtrage2Dmed_cpp, slice, operator_matrix, voxel_coords,
        propagate_na)
}

filtrage3D <- function(volume_values, volume_dims = dim(volume_values),
                       operator_values, operator_dims = dim(operator_values),
                       voxel_coords, bilateral = FALSE, propagate_na) {
  arg_numeric(volume_values)
  volume_dims <- arg_integers(volume_dims)
  arg_numeric(operator_values)
  operator_dims <- arg_integers(operator_dims)
  arg_matrix(voxel_coords, min_cols = 3L, what = "row, column and slice of each voxel")
  arg_flag(bilateral)
  arg_flag(propagate_na)
  .Call(Sorvane_filtrage3D_cpp, volume_values, volume_dims, operator_values,
        operator_dims, voxel_coords, bilateral, propagate_na)
}

filtrage3Dmed <- function(volume_values, volume_dims = dim(volume_values),
                          operator_values, operator_dims = dim(operator_values),
                          voxel_coords, propagate_na) {
  arg_numeric(volume_values)
  volume_dims <- arg_integers(volume_dims)
  arg_numeric(operator_values)
  operator_dims <- arg_integers(operator_dims)
  arg_matrix(voxel_coords, min_cols = 3L, what = "row, column and slice of each voxel")
  arg_flag(propagate_na)
  .Call(Sorvane_filtrage3Dmed_cpp, volume_values, volume_dims, operator_values,
        operator_dims, voxel_coords, propagate_na)
}
