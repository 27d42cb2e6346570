# Weighted, bilateral and median filters of slices and volumes.

# What the library's failures mean for a filter's arguments: a listed voxel
# outside the grid, or an operator without cells or a median window that
# selects nothing.
filter_explain <- function(voxel_coords, grid_dims, operator_dims, grid_name, median) {
  function(kind) {
    if (kind == "sorvane_bounds_error")
      return(paste("voxel_coords", row_outside(voxel_coords, grid_dims, grid_name)))
    if (kind != "sorvane_empty_error") return(NULL)
    if (any(operator_dims == 0))
      return(sprintf("the operator has no cell (it is %s)",
                     paste(operator_dims, collapse = " x ")))
    if (median)
      paste("a listed voxel has no value to take the median of: every cell of its",
            "window is outside, NA, or of weight 0 or NA")
  }
}

filtrage2D <- function(slice, operator_matrix, voxel_coords, bilateral = FALSE,
                       propagate_na) {
  arg_matrix(slice)
  arg_matrix(operator_matrix)
  arg_matrix(voxel_coords, min_cols = 2L, what = "row and column of each voxel")
  flag_arg(bilateral)
  flag_arg(propagate_na)
  native_call(.Call(Sorvane_filtrage2D_cpp, slice, operator_matrix, voxel_coords,
                    bilateral, propagate_na),
              explain = filter_explain(voxel_coords, dim(slice), dim(operator_matrix),
                                       "slice", median = FALSE))
}

filtrage2Dmed <- function(slice, operator_matrix, voxel_coords, propagate_na) {
  arg_matrix(slice)
  arg_matrix(operator_matrix)
  arg_matrix(voxel_coords, min_cols = 2L, what = "row and column of each voxel")
  flag_arg(propagate_na)
  native_call(.Call(Sorvane_filtrage2Dmed_cpp, slice, operator_matrix, voxel_coords,
                    propagate_na),
              explain = filter_explain(voxel_coords, dim(slice), dim(operator_matrix),
                                       "slice", median = TRUE))
}

# The dimensions of a volume or operator: given, or those of its array. A
# vector without dim given alone is refused under its own name, not under
# the dimension argument the user never wrote.
volume_dims_arg <- function(dims, given, values, values_name, dims_name, call) {
  if (!given) {
    if (is.null(dim(values)))
      argument_error(sprintf("%s has no dim attribute: give %s, or %s as a 3-D array",
                             values_name, dims_name, values_name), call)
    if (length(dim(values)) != 3L)
      argument_error(sprintf("%s must be a 3-D array (it has %d dimensions), or give %s",
                             values_name, length(dim(values)), dims_name), call)
  }
  check_integers(dims, dims_name, call)
}

filtrage3D <- function(volume_values, volume_dims = dim(volume_values),
                       operator_values, operator_dims = dim(operator_values),
                       voxel_coords, bilateral = FALSE, propagate_na) {
  call <- sys.call()
  arg_numeric(volume_values)
  volume_dims <- volume_dims_arg(volume_dims, !missing(volume_dims), volume_values,
                                 "volume_values", "volume_dims", call)
  arg_numeric(operator_values)
  operator_dims <- volume_dims_arg(operator_dims, !missing(operator_dims), operator_values,
                                   "operator_values", "operator_dims", call)
  arg_matrix(voxel_coords, min_cols = 3L, what = "row, column and slice of each voxel")
  flag_arg(bilateral)
  flag_arg(propagate_na)
  native_call(.Call(Sorvane_filtrage3D_cpp, volume_values, volume_dims, operator_values,
                    operator_dims, voxel_coords, bilateral, propagate_na),
              explain = filter_explain(voxel_coords, volume_dims, operator_dims,
                                       "volume", median = FALSE))
}

filtrage3Dmed <- function(volume_values, volume_dims = dim(volume_values),
                          operator_values, operator_dims = dim(operator_values),
                          voxel_coords, propagate_na) {
  call <- sys.call()
  arg_numeric(volume_values)
  volume_dims <- volume_dims_arg(volume_dims, !missing(volume_dims), volume_values,
                                 "volume_values", "volume_dims", call)
  arg_numeric(operator_values)
  operator_dims <- volume_dims_arg(operator_dims, !missing(operator_dims), operator_values,
                                   "operator_values", "operator_dims", call)
  arg_matrix(voxel_coords, min_cols = 3L, what = "row, column and slice of each voxel")
  flag_arg(propagate_na)
  native_call(.Call(Sorvane_filtrage3Dmed_cpp, volume_values, volume_dims, operator_values,
                    operator_dims, voxel_coords, propagate_na),
              explain = filter_explain(voxel_coords, volume_dims, operator_dims,
                                       "volume", median = TRUE))
}
