# Graph builders over a voxel table: the neighbourhood matrix W, the regional
# matrix of distance rings and the per-slice voxel lists, built by the
# library's kernels from the table's linear positions.

arg_connectivity <- function(connectivity, call) {
  if (!is.numeric(connectivity) || length(connectivity) != 1L ||
      !connectivity %in% c(6, 18, 26))
    argument_error("connectivity must be 6, 18 or 26", call)
  as.integer(connectivity)
}

arg_axis <- function(axis, call) {
  if (!is.numeric(axis) || length(axis) != 1L || !axis %in% 1:3)
    argument_error("axis must be 1, 2 or 3", call)
  as.integer(axis)
}

table_voxels <- function(table, call) {
  table <- table_arg(table, call)
  if (!length(table$index))
    data_error("table holds no voxel: its mask is empty", call)
  table
}

# The dgCMatrix of the kernel's slots. The slots are set one by one on an
# empty matrix, which copies none of them.
as_dgc <- function(slots, n) {
  sparse_classes()
  m <- methods::new("dgCMatrix")
  m@Dim <- c(n, n)
  m@p <- slots$p
  m@i <- slots$i
  m@x <- slots$x
  m
}

neighbourhood_matrix <- function(table, connectivity = 26,
                                 weights = c("unit", "inverse_distance"),
                                 voxel_size = table$voxel_size) {
  call <- sys.call()
  table <- table_voxels(table, call)
  connectivity <- arg_connectivity(connectivity, call)
  if (!is.character(weights) || !weights[1L] %in% c("unit", "inverse_distance"))
    argument_error("weights must be \"unit\" or \"inverse_distance\"", call)
  voxel_size <- check_voxel_size(voxel_size, call)
  slots <- native_call(.Call(Sorvane_neighbourhood_matrix_cpp, table$index, table$dim,
                             connectivity, weights[1L] == "inverse_distance",
                             voxel_size))
  as_dgc(slots, length(table$index))
}

regional_matrix <- function(table, rings = 3, ring_width = 1, voxel_size = c(1, 1, 1)) {
  call <- sys.call()
  table <- table_voxels(table, call)
  if (!is.numeric(rings) || length(rings) != 1L || is.na(rings) || rings != trunc(rings) ||
      rings < 1 || rings > 1000)
    argument_error("rings must be a whole number from 1 to 1000", call)
  if (!is.numeric(ring_width) || length(ring_width) != 1L || !is.finite(ring_width) ||
      ring_width <= 0)
    argument_error("ring_width must be a single finite positive number", call)
  voxel_size <- check_voxel_size(voxel_size, call)
  slots <- native_call(.Call(Sorvane_regional_matrix_cpp, table$index, table$dim,
                             as.integer(rings), as.double(ring_width), voxel_size))
  as_dgc(slots, length(table$index))
}

# The check for functions that read a regional matrix: its stored values
# must be ring numbers 0 to n_rings - 1, and ring 0 must still be there.
# Ring 0 is held as stored zeros, which Matrix::drop0() and most arithmetic
# on the matrix remove; the potentials would then silently skip the nearest
# ring.
regional_arg <- function(W_regional, n, n_rings, call = sys.call(-1L)) {
  name <- deparse1(substitute(W_regional))
  if (!methods::is(W_regional, "dgCMatrix") || !identical(W_regional@Dim, c(n, n)))
    argument_error(sprintf("%s must be a %d x %d dgCMatrix (see regional_matrix)", name, n, n),
                   call)
  x <- W_regional@x
  if (length(x)) {
    if (anyNA(x) || any(x != trunc(x)) || min(x) < 0 || max(x) >= n_rings)
      argument_error(sprintf("%s must hold ring numbers from 0 to %d", name, n_rings - 1L),
                     call)
    if (min(x) > 0)
      argument_error(sprintf(paste("%s holds no ring 0: its stored zeros were removed",
                             "(Matrix::drop0() or arithmetic on the matrix);",
                             "build it again with regional_matrix()"), name), call)
  }
  W_regional
}

slice_lists <- function(table, axis = 3) {
  call <- sys.call()
  table <- table_voxels(table, call)
  axis <- arg_axis(axis, call)
  native_call(.Call(Sorvane_slice_lists_cpp, table$index, table$dim, axis - 1L))
}
