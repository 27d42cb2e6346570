# Smoothing of a whole image with the filters' kernels: over the volume, or
# over each slice (the slice filters' rules) when the image has a single slice.

# The work over the voxels is one native pass (filter_image_cpp): the
# filters' own kernels, arithmetic and voxel lists (the mask's voxels with a
# value, those without one, the voxels whose window reaches a value), with
# the division of the two sums and the mask applied as the voxels are
# written. On a head-sized grid each pass of R over the voxels, and each
# table of their coordinates, cost a tenth of the filter itself.
filter_image <- function(image, mask = NULL,
                         method = c("bilateral", "gaussian", "median"), size = 3) {
  call <- sys.call()
  img <- image_arg(image, call)
  method <- choice_arg(method, call)
  size <- filter_size(size, call)
  inside <- plain_mask(mask, img)
  if (is.null(inside)) inside <- mask_arg(mask, img, call)
  d <- dim(img)
  scan <- native_call(.Call(Sorvane_image_scan_cpp, img, d, inside))
  check_scanned(scan, call)
  op <- gaussian_operator(size, attr(img, "voxel_size"), d)
  out <- native_call(.Call(Sorvane_filter_image_cpp, img, d, inside, op, dim(op),
                           match(method, c("gaussian", "bilateral", "median")) - 1L))
  filtered_like(out, img, method, size)
}

# A mask given as a plain logical array of the image's grid without NA, as
# it stands (mask_arg would copy it three times); NULL for any other mask.
plain_mask <- function(mask, img) {
  if (is.logical(mask) && is.null(oldClass(mask)) && identical(dim(mask), dim(img)) &&
      !anyNA(mask)) mask else NULL
}

filter_size <- function(size, call) {
  if (!is.numeric(size) || length(size) != 1L || is.na(size) || size < 1 ||
      size != trunc(size) || size %% 2 != 1 || size > 15)
    argument_error("size must be an odd whole number of voxels from 1 to 15", call)
  as.integer(size)
}

# Images whose values cannot be told apart give no meaningful filter, mid-line
# or score: they are refused rather than analysed. check_scanned takes what
# image_scan_cpp found: c(count, min, max, first) of the values in the mask.
check_scanned <- function(scan, call) {
  if (scan[1L] == 0)
    data_error("the mask holds no voxel with a value: nothing to analyse", call)
  if (diff(scan[2:3]) == 0)
    data_error(sprintf("image is constant (%g) inside the mask: nothing to analyse",
                       scan[4L]), call)
}

# With `mask`, the values are those of the grid `values` inside the mask,
# scanned where they lie.
check_analysable <- function(values, call, mask = NULL) {
  seen <- if (is.null(mask)) list(present = length(values), min = min(values, Inf),
                                  max = max(values, -Inf))
          else value_histogram(values, mask = mask)
  if (seen$present == 0)
    data_error("the mask holds no voxel with a value: nothing to analyse", call)
  if (seen$min == seen$max)
    data_error(sprintf("image is constant (%g) inside the mask: nothing to analyse",
                       seen$min), call)
}

# Gaussian weights over a window of `size` voxels per axis whose spread is
# half the window in millimetres along the finest axis, so that an axis with
# thicker voxels weighs its neighbours less. An axis of length 1 gets no reach.
gaussian_operator <- function(size, voxel_size, dims) {
  reach <- ifelse(dims > 1L, (size - 1L) %/% 2L, 0L)
  offsets <- as.matrix(expand.grid(-reach[1]:reach[1], -reach[2]:reach[2],
                                   -reach[3]:reach[3]))
  sigma <- max((size - 1) / 2, 0.5) * min(voxel_size)
  mm2 <- (offsets^2) %*% (voxel_size^2)
  array(exp(-mm2 / (2 * sigma^2)), 2L * reach + 1L)
}

# 0-based positions of the TRUE cells of a 3-D logical array, one row each
# in ascending linear order, built natively: a matrix of three columns of
# doubles is what the filters take, and which() with arrayInd() makes it
# through two integer copies of the same size.
voxel_positions <- function(cells) native_call(.Call(Sorvane_mask_positions_cpp, cells, dim(cells)))

# Where the box of `reach` voxels on either side along each axis around a
# voxel holds a TRUE cell of `cells` (the voxels a window filter has a value
# for).
window_reach <- function(cells, reach) {
  native_call(.Call(Sorvane_window_reach_cpp, cells, dim(cells), as.integer(reach)))
}

# A result array carrying the input's geometry, as a float map: the
# attributes sorvane_image(values, voxel_size, xform) gives a finite double
# array, set in place rather than through a copy of the values.
filtered_like <- function(values, img, method, size) {
  a <- attributes(img)
  attributes(values) <- list(dim = dim(img), voxel_size = as.double(a$voxel_size),
                             xform = plain_xform(a$xform), datatype = "float64",
                             source = a$source, class = "sorvane_image",
                             filter = list(method = method, size = size))
  values
}
