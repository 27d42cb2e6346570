# Connected groups of voxels, block colouring of a neighbourhood graph and the
# radius of a region.

calcGroupsW <- function(W_i, W_p, subset = -1L, max_groups = .Machine$integer.max,
                        verbose = FALSE) {
  W <- arg_neighbourhood(W_i, W_p)
  subset <- arg_order(subset)
  max_groups <- whole_arg(max_groups)
  flag_arg(verbose)
  native_call(.Call(Sorvane_calcGroupsW_cpp, W$i, W$p, subset, max_groups, verbose),
              explain = index_base_explain(subset, length(W$p) - 1L, "subset"))
}

calcGroupsCoords <- function(coords, linear_index, min_index, max_index, offsets, dims,
                             max_groups = .Machine$integer.max, verbose = FALSE) {
  arg_matrix(offsets, min_cols = 1L, what = "one per axis")
  arg_matrix(coords, min_cols = ncol(offsets), what = "one per axis of offsets")
  linear_index <- arg_integers(linear_index, len = nrow(coords))
  min_index <- whole_arg(min_index)
  max_index <- whole_arg(max_index)
  dims <- arg_integers(dims, min_len = ncol(offsets))
  max_groups <- whole_arg(max_groups)
  flag_arg(verbose)
  native_call(.Call(Sorvane_calcGroupsCoords_cpp, coords, linear_index, min_index, max_index,
                    offsets, dims, max_groups, verbose))
}

calcBlockW <- function(W_i, W_p, site_order = -1L, site_distance, window_step,
                       verbose = FALSE) {
  W <- arg_neighbourhood(W_i, W_p)
  n <- length(W$p) - 1L
  site_order <- arg_order(site_order, n)
  arg_numeric(site_distance, len = n)
  window_step <- number_arg(window_step, finite = FALSE)
  flag_arg(verbose)
  native_call(.Call(Sorvane_calcBlockW_cpp, W$i, W$p, site_order, site_distance, window_step,
                    verbose),
              explain = index_base_explain(site_order, n, "site_order", "sites"))
}

calcRadius <- function(coords, weights, threshold, mask = rep(TRUE, length(weights)),
                       verbose = FALSE) {
  arg_numeric(weights)
  arg_matrix(coords, rows = length(weights))
  threshold <- number_arg(threshold, finite = FALSE)
  arg_logicals(mask, len = length(weights))
  flag_arg(verbose)
  native_call(.Call(Sorvane_calcRadius_cpp, coords, weights, threshold, mask, verbose))
}

# Connected components of a mask on its grid, by runs of voxels: the labels
# are those calcGroupsCoords gives the mask's voxels listed in linear order.
# A logical array without NA goes to the native code as it stands, and its
# labels become the image without a copy: on a head-sized grid each copy of
# the mask or the labels costs as much as the labelling.
label_components <- function(mask, connectivity = 6) {
  call <- sys.call()
  name <- deparse1(substitute(mask))
  if (!is.numeric(connectivity) || length(connectivity) != 1L || is.na(connectivity) ||
      !connectivity %in% c(6, 18, 26))
    argument_error(paste("connectivity must be 6, 18 or 26",
                         "(neighbours sharing a face, an edge or a corner)"), call)
  plain <- is.logical(mask) && length(dim(mask)) %in% 2:3 && !anyNA(mask)
  if (plain && inherits(mask, "sorvane_image")) check_image_voxel_size(mask, name, call)
  img <- if (plain) mask else image_arg(mask, call)
  set <- if (plain) mask else mask_values(img, name, call)
  d <- dim(img)
  if (length(d) == 2L) d <- c(d, 1L)
  geometry <- if (inherits(img, "sorvane_image")) attributes(img) else
    list(voxel_size = c(1, 1, 1), xform = default_xform(c(1, 1, 1)), assumed_voxel_size = TRUE)
  source <- if (is.null(geometry$source)) NA_character_ else geometry$source
  header <- c(list(voxel_size = geometry$voxel_size, xform = geometry$xform, datatype = "int32",
                   source = source),
              if (isTRUE(geometry$assumed_voxel_size)) list(assumed_voxel_size = TRUE),
              list(connectivity = as.integer(connectivity), class = "sorvane_image"))
  native_call(.Call(Sorvane_label_components_cpp, set, as.integer(d), as.integer(connectivity),
                    header))
}
