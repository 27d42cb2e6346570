# Morphology of logical arrays over the whole grid (src/morphology.cpp):
# erosion and dilation by face neighbours, repeated per axis, and the array
# moved by one cell. Cells beyond the array's border count as FALSE.

# The logical array `cells` of any number of axes, checked for the native
# routines (which read it as it stands, so it is not copied).
grid_cells <- function(cells, call, missing_ok = FALSE) {
  if (!is.logical(cells) || is.null(dim(cells)))
    argument_error("cells must be a logical array", call)
  if (!missing_ok && anyNA(cells)) argument_error("cells must not hold missing values", call)
  cells
}

grid_steps <- function(steps, cells, call) {
  if (!is.numeric(steps) || length(steps) != length(dim(cells)) || anyNA(steps) ||
      any(!is.finite(steps) | steps < 0 | steps != trunc(steps)))
    argument_error(sprintf("steps must be %d whole numbers of 0 or more, one per axis of cells",
                           length(dim(cells))), call)
  as.double(steps)
}

grid_morphology <- function(cells, steps, erode, call) {
  cells <- grid_cells(cells, call)
  steps <- grid_steps(steps, cells, call)
  native_call(.Call(Sorvane_grid_morphology_cpp, cells, dim(cells), steps, erode))
}

# The largest (maximum) or smallest value of a double array within steps[a]
# cells along each axis a (a box), cells beyond the grid left out; a missing
# value in the box makes the cell missing.
box_extreme <- function(x, steps, maximum) {
  native_call(.Call(Sorvane_grid_box_extreme_cpp, array(as.double(x), dim(x)), dim(x),
                    as.double(steps), maximum))
}

# The cells of a logical array that stay TRUE when every cell within `steps`
# voxels along each axis (steps[a] along axis a, a 6-neighbour erosion) is
# TRUE too; cells beyond the array's border count as FALSE. Round r erodes
# along the axes whose step count is at least r, so equal steps erode by a
# city-block ball.
erode <- function(cells, steps) grid_morphology(cells, steps, TRUE, sys.call())

# The cells of a logical array and their face neighbours.
dilate <- function(cells) grid_morphology(cells, rep(1, length(dim(cells))), FALSE, sys.call())

# The cells within `steps` face-neighbour rounds of a logical array's TRUE
# cells (the dilation that matches erode's rounds).
dilate_steps <- function(cells, steps) grid_morphology(cells, steps, FALSE, sys.call())

# The array moved by one cell along an axis (towards higher positions when
# `by` > 0, else lower), FALSE where it moved in; `d` is its grid.
shifted <- function(cells, axis, by, d) {
  call <- sys.call()
  cells <- grid_cells(cells, call, missing_ok = TRUE)
  if (!is.numeric(d) || !identical(as.integer(d), dim(cells)))
    argument_error("d must be the dimensions of cells", call)
  if (!is.numeric(axis) || length(axis) != 1L || is.na(axis) || !axis %in% seq_along(d))
    argument_error(sprintf("axis must be one of 1 to %d", length(d)), call)
  if (!is.numeric(by) || length(by) != 1L || is.na(by))
    argument_error("by must be a single number (its sign gives the direction)", call)
  native_call(.Call(Sorvane_grid_shift_cpp, cells, as.integer(d), as.integer(axis) - 1L, by > 0))
}

# Per-axis step counts of a distance in millimetres on a grid of
# `voxel_size`: the nearest whole number of voxels along each axis.
mm_steps <- function(mm, voxel_size, call = sys.call(-1L)) {
  if (!is.numeric(mm) || length(mm) != 1L || !is.finite(mm) || mm < 0)
    argument_error("mm must be a single number of millimetres, 0 or more", call)
  if (!is.numeric(voxel_size) || !length(voxel_size) || any(!is.finite(voxel_size)) ||
      any(voxel_size <= 0))
    argument_error("voxel_size must hold positive finite millimetres, one per axis", call)
  round(mm / voxel_size)
}

# Erosion, dilation and opening (erosion, then dilation by the same steps)
# by `mm` millimetres along each axis of a grid of `voxel_size`.
erode_mm <- function(cells, mm, voxel_size) {
  erode(cells, mm_steps(mm, voxel_size))
}

dilate_mm <- function(cells, mm, voxel_size) {
  dilate_steps(cells, mm_steps(mm, voxel_size))
}

open_mm <- function(cells, mm, voxel_size) {
  steps <- mm_steps(mm, voxel_size)
  dilate_steps(erode(cells, steps), steps)
}
