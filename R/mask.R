# Masks: the voxels an analysis looks at. brain_mask is the default for users
# without a mask of their own; mask_arg turns whatever the user gave into a
# logical array of the image's grid.

# Otsu's threshold: the cut of a 256-bin histogram of `values` that maximises
# the variance between the two sides, missing values counted at `missing_as`.
# The library counts the grid in its own type, as findInterval() and
# tabulate() would count its values made doubles.
otsu_threshold <- function(values, missing_as = NA) {
  seen <- value_histogram(values)
  missing <- length(values) - seen$present
  r <- if (missing > 0) range(seen$min, seen$max, missing_as) else c(seen$min, seen$max)
  breaks <- seq(r[1], r[2], length.out = 257L)
  counts <- value_histogram(values, breaks)$counts
  if (missing > 0) {
    at <- findInterval(missing_as, breaks, rightmost.closed = TRUE)
    counts[at] <- counts[at] + missing
  }
  mids <- (breaks[-1L] + breaks[-257L]) / 2
  w0 <- cumsum(counts)
  w1 <- length(values) - w0
  s0 <- cumsum(counts * mids)
  mean0 <- s0 / w0
  mean1 <- (s0[256L] - s0) / w1
  between <- w0 * w1 * (mean0 - mean1)^2
  between[w0 == 0 | w1 == 0] <- -Inf
  breaks[which.max(between) + 1L]
}

# The count, smallest and largest of the values that are not missing (within
# the logical `mask` when given), their counts between `breaks` when given,
# and how many are infinite or NaN: one pass over the grid in the library
# instead of R's subsets and tests, each a copy of it.
value_histogram <- function(values, breaks = numeric(0), mask = NULL) {
  native_call(.Call(Sorvane_value_histogram_cpp, values, as.double(breaks), mask))
}

# `x` with the dim attribute `d` and no other, set in place rather than
# through the copies array(as.vector(x), d) makes.
plain_grid <- function(x, d) {
  if (!identical(attributes(x), list(dim = d))) attributes(x) <- list(dim = d)
  x
}

# The native routines read a logical array as it stands (its dim attribute
# unread) and give back arrays of the grid, so the grid is copied neither way.
# The groups come from the threaded union-find over runs of voxels, which
# numbers them as the breadth-first labelling does (seeds in index order).
# The group sizes come with the labels, so the grid is not counted again.
grid_labels <- function(set, connectivity) {
  labels <- native_call(.Call(Sorvane_label_components_cpp, set, dim(set),
                              as.integer(connectivity), list()))
  list(labels = labels, sizes = as.double(attr(labels, "group_size")))
}

# The background groups (6-connected, so that a diagonal gap in the mask's
# surface does not count as closed) that touch no face of the grid are holes.
fill_holes <- function(set) {
  g <- grid_labels(!set, 6L)
  labels <- g$labels
  d <- dim(set)
  outside <- c(labels[c(1L, d[1]), , ], labels[, c(1L, d[2]), ], labels[, , c(1L, d[3])])
  # By group, whether it is a hole (label 0, the set itself, is not).
  hole <- c(FALSE, rep(TRUE, length(g$sizes)))
  hole[outside + 1L] <- FALSE
  set | hole[labels + 1L]
}

grid_distance <- function(set) native_call(.Call(Sorvane_grid_distance_cpp, set, dim(set)))

# An image missing outside the brain (a tenth of the grid or more) is most
# likely skull-stripped already: a mask that then keeps less than nine
# tenths of its present voxels has cut into the brain, which the user must
# hear of (the image's own mask is the one to pass). `present` and `missing`
# count the voxels with a value and those without.
warn_small_share <- function(set, present, missing, call) {
  if (missing < 0.1 * length(set)) return(invisible())
  share <- sum(set) / present
  if (share < 0.9)
    warning(structure(class = c("sorvane_mask_warning", "sorvane_warning", "warning", "condition"),
                      list(message = sprintf(paste(
                        "the mask keeps %.1f%% of the image's %d voxels with a value; the image is",
                        "missing outside them, as a skull-stripped image is: pass its own mask"),
                        100 * share, present), call = call)))
  invisible()
}

# The voxels within `radius` city-block steps of `set`, the grid's outside
# unset: `radius` rounds of face neighbours along every axis.
dilate_by <- function(set, radius) dilate_steps(set, rep(radius, length(dim(set))))

# brain_mask's cells, made in the library over one byte grid (no logical or
# label grid of R between the steps), the image read in its own type;
# logical(0) when no voxel lies above `threshold`. In order:
# - the opening by a city-block ball of `opening` voxels that keeps only the
#   largest group of the eroded set: thin bridges (the scalp's links to the
#   brain through the skull, the neck) break in the erosion, and the
#   dilation restores the kept part's outline inside the original set. The
#   dilation reaches one voxel further than the erosion: a city-block ball
#   does not fit into every curve of a rounded outline, which would
#   otherwise lose a rim of surface voxels.
# - the closing by a ball of `closing` voxels, taking in only voxels with a
#   value: the dark CSF of sulci and ventricles lies below a T1 threshold but
#   is enclosed by tissue. The erosion counts the grid's outside as unset, so
#   near a face the closing adds nothing, and it never removes voxels. A
#   voxel taken in across missing ones alone would stand apart: only the
#   largest group stays.
# - where the image ends close to the tissue (a skull-stripped image,
#   missing or at its lowest value from the brain out to the grid's faces)
#   the CSF on the brain's surface is brain too, yet no tissue encloses it:
#   the voxels above `low` within `closing` of both the mask and the
#   background (missing or at most `background`, 6-connected to a face of
#   the grid: where the image ends rather than a gap inside it) are taken
#   in, and the largest group kept. In a head the tissue's surroundings are
#   skull and scalp, no background lies that close, and nothing is added.
# - with `fill`, the holes filled as fill_holes fills them.
# Radii beyond every grid are held at 2^53 voxels, which changes nothing.
mask_morphology <- function(img, threshold, opening, closing, connectivity, fill, low,
                            background) {
  native_call(.Call(Sorvane_brain_mask_cpp, img, dim(img), as.double(threshold),
                    min(opening, 2^53), min(closing, 2^53), as.integer(connectivity), fill,
                    as.double(low), as.double(background)))
}

brain_mask <- function(image, threshold = NULL, opening = 4, connectivity = 6L,
                       fill = TRUE, closing = 8) {
  call <- sys.call()
  img <- image_arg(image, call)
  seen <- value_histogram(img)
  if (!seen$present) data_error("image has no voxel with a value", call)
  missing <- length(img) - seen$present
  background <- min(0, seen$min)
  if (is.null(threshold)) {
    if (seen$min == seen$max)
      data_error("image is constant: no threshold separates the brain from the background",
                 call)
    # Missing voxels are background (NaN outside a skull-stripped brain): they
    # take part in the histogram where a zero background would lie (at 0, or
    # at the lowest value when values go below 0); left out, the threshold
    # would split the brain's own tissues.
    threshold <- otsu_threshold(img, background)
  } else if (!is.numeric(threshold) || length(threshold) != 1L || !is.finite(threshold)) {
    argument_error("threshold must be a single finite number or NULL (automatic)", call)
  }
  if (!is.numeric(opening) || length(opening) != 1L || !is.finite(opening) || opening < 0)
    argument_error("opening must be a single number of millimetres, 0 or more", call)
  if (!is.numeric(closing) || length(closing) != 1L || !is.finite(closing) || closing < 0)
    argument_error("closing must be a single number of millimetres, 0 or more", call)
  connectivity <- arg_connectivity(connectivity, call)
  flag_arg(fill)
  size <- min(attr(img, "voxel_size"))
  # CSF lies between the background and the threshold; halfway up keeps the
  # background's noise out (a cut fitted to the values below the threshold
  # would split that noise when no CSF lies there).
  set <- mask_morphology(img, threshold, round(opening / size), round(closing / size),
                         connectivity, fill, (background + threshold) / 2, background)
  if (!length(set))
    data_error(sprintf("no voxel of image lies above the threshold %g", threshold), call)
  warn_small_share(set, seen$present, missing, call)
  mask <- new_image(set, attr(img, "voxel_size"), attr(img, "xform"), "uint8",
                    NA_character_, attr(img, "nifti_header"))
  attr(mask, "threshold") <- threshold
  mask
}

# TRUE where a mask's value selects the voxel: logical TRUE, or 1 among 0 and
# 1; NA selects nothing.
mask_values <- function(m, name, call) {
  values <- unclass(m)
  missing <- sum(is.na(values))
  if (missing > 0L)
    argument_warning(sprintf("%s holds %d missing values, taken as outside the mask", name,
                             missing), call)
  if (is.logical(values)) return(!is.na(values) & values)
  present <- values[!is.na(values)]
  if (any(present != 0 & present != 1))
    argument_error(sprintf("%s must be logical or hold only 0 and 1 (it holds %s)", name,
                           format(present[present != 0 & present != 1][1])), call)
  !is.na(values) & values == 1
}

# Two NIfTI geometries place the grid alike when their transforms agree to a
# thousandth of a millimetre.
same_placement <- function(a, b) {
  if (is.null(attr(a, "nifti_header")) || is.null(attr(b, "nifti_header"))) return(TRUE)
  max(abs(attr(a, "xform") - attr(b, "xform"))) < 1e-3
}

mask_arg <- function(mask, image, call = sys.call(-1L)) {
  name <- deparse1(substitute(mask))
  img <- image_arg(image, call)
  if (is.null(mask)) return(unclass_mask(brain_mask(img)))
  # A plain logical array of the grid without NA is the mask as it stands.
  if (is.logical(mask) && is.null(oldClass(mask)) && identical(dim(mask), dim(img)) &&
      !anyNA(mask))
    return(plain_grid(mask, dim(img)))
  m <- coerce_image(mask, call)
  if (is.null(m) || !(is.logical(unclass(m)) || is.numeric(unclass(m))))
    argument_error(sprintf(paste("%s must be a mask: a sorvane_image, a logical or 0/1 array",
                                 "or a NIfTI file name"), name), call)
  if (!identical(dim(m), dim(img)))
    argument_error(sprintf("%s has a grid of %s voxels, the image one of %s", name,
                           paste(dim(m), collapse = " x "), paste(dim(img), collapse = " x ")),
                   call)
  if (!same_placement(m, img))
    argument_error(sprintf(paste("%s is placed differently in space from the image",
                                 "(their voxel-to-world transforms differ)"), name), call)
  array(mask_values(m, name, call), dim(img))
}

unclass_mask <- function(m) plain_grid(m, dim(m))
