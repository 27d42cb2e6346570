# Voxel tables: the voxels of a mask in the layout the native functions take
# (0-based grid coordinates, linear positions, values), and the way back from
# per-voxel results to an image of the same geometry.

voxel_table <- function(image, mask = NULL) {
  call <- sys.call()
  img <- image_arg(image, call)
  d <- dim(img)
  if (prod(as.double(d)) > .Machine$integer.max)
    argument_error(sprintf("image has %.0f voxels; linear positions must fit R's integers",
                           prod(as.double(d))), call)
  keep <- if (is.null(mask)) !is.na(img) else mask_arg(mask, img, call)
  # The library lists the positions, coordinates and values in one pass, in
  # the ascending order of which() (in R: which(), the positions as doubles
  # made integers and img[keep], 0.4 s of a 1-mm brain).
  cols <- native_call(.Call(Sorvane_voxel_table_cpp, img, keep, d))
  structure(list(coords = cols$coords, index = cols$index, values = cols$values,
                 dim = d, voxel_size = attr(img, "voxel_size"), xform = attr(img, "xform"),
                 reference = image_attributes(img)),
            class = "sorvane_voxels")
}

# A voxel table, checked as far as the builders rely on it.
table_arg <- function(table, call) {
  name <- deparse1(substitute(table))
  if (!inherits(table, "sorvane_voxels") || !is.integer(table$index) ||
      !is.integer(table$dim) || length(table$dim) != 3L)
    argument_error(sprintf("%s must be a voxel table (see voxel_table)", name), call)
  table
}

as_image <- function(values, table, outside = NA) {
  call <- sys.call()
  table <- table_arg(table, call)
  n <- length(table$index)
  is_vector <- is.null(dim(values)) || length(dim(values)) <= 1L
  if (!(is.numeric(values) || is.logical(values)) || !is_vector)
    argument_error("values must be a numeric or logical vector, one value per voxel of table",
                   call)
  if (length(values) != n)
    argument_error(sprintf("values must have %d elements, one per voxel of table (it has %d)",
                           n, length(values)), call)
  if (length(outside) != 1L || !(is.numeric(outside) || is.logical(outside)))
    argument_error("outside must be a single number or NA", call)
  out <- array(outside_as(outside, values), table$dim)
  out[table$index + 1L] <- values
  ref <- table$reference
  new_image(out, table$voxel_size, table$xform, array_datatype(out), NA_character_,
            ref$nifti_header)
}

# `outside` in the type of `values` when that type holds it (labels stay
# integer or logical with an outside of 0), as a double otherwise.
outside_as <- function(outside, values) {
  if (is.na(outside)) return(as.vector(NA, typeof(values)))
  converted <- as.vector(outside, typeof(values))
  if (isTRUE(converted == outside)) converted else as.double(outside)
}

print.sorvane_voxels <- function(x, ...) {
  cat(sprintf("sorvane_voxels: %d voxels of a %s grid (%s mm)\n", length(x$index),
              paste(x$dim, collapse = " x "),
              paste(format(x$voxel_size, digits = 4), collapse = " x ")))
  if (length(x$index)) {
    present <- sum(!is.na(x$values))
    cat(sprintf("%d with a value", present))
    if (present) cat(sprintf(", from %s to %s", format(min(x$values, na.rm = TRUE), digits = 6),
                             format(max(x$values, na.rm = TRUE), digits = 6)))
    cat("\n")
  }
  invisible(x)
}

# The grid coordinates of a mask's voxels in the order of which(), found on
# the package's threads: with origin 1, arrayInd(which(mask), dim(mask));
# with origin 0, those less 1 as doubles, the coordinates calcGroupsCoords
# and the filters take.
voxel_coordinates <- function(mask, origin = 1) {
  call <- sys.call()
  name <- deparse1(substitute(mask))
  if (!is.numeric(origin) || length(origin) != 1L || is.na(origin) || !origin %in% c(0, 1))
    argument_error("origin must be 0 or 1", call)
  plain <- is.logical(mask) && length(dim(mask)) %in% 2:3
  set <- if (plain) mask else mask_values(image_arg(mask, call), name, call)
  d <- dim(set)
  native_call(.Call(Sorvane_voxel_coordinates_cpp, set, c(d, 1L)[1:3], length(d),
                    as.integer(origin)))
}
