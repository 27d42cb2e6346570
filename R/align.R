# Tilt correction: an image resampled on a grid turned so that the
# mid-sagittal plane is its central sagittal plane. The grid turns, the head
# stays: the new voxel-to-world transform is written so that every world
# position keeps its anatomy, and the inverse brings what was found on the
# aligned grid (labels, masks) back to the original one.

align_midline <- function(image, plane, method = NULL, inverse = FALSE) {
  call <- sys.call()
  img <- image_arg(image, call)
  if (!inherits(plane, "sorvane_midline"))
    argument_error("plane must be a result of find_midline()", call)
  if (!identical(as.integer(plane$dim), as.integer(dim(img))))
    argument_error(sprintf("plane was found on an image of %s voxels, image has %s",
                           paste(plane$dim, collapse = " x "),
                           paste(dim(img), collapse = " x ")), call)
  if (!is.logical(inverse) || length(inverse) != 1L || is.na(inverse))
    argument_error("inverse must be TRUE or FALSE", call)
  values <- unclass(img)
  labels <- is.logical(values) || is.integer(values)
  if (is.null(method)) method <- if (labels) "nearest" else "trilinear"
  if (!is.character(method) || length(method) != 1L || is.na(method) ||
      !method %in% c("trilinear", "nearest"))
    argument_error("method must be \"trilinear\" or \"nearest\"", call)
  if (is.null(plane$normal))
    argument_error(paste("plane holds no world normal: it is a line-only result;",
                         "find it again with find_midline()"), call)
  finite <- function(x, n) is.numeric(x) && length(x) == n && all(is.finite(x))
  if (!finite(plane$normal, 3L) || !finite(plane$offset_mm, 1L) ||
      !finite(plane$centre_mm, 3L) || !finite(plane$centre_voxel, 3L) ||
      !finite(plane$xform, 16L) || !is.matrix(plane$xform) ||
      !finite(plane$axes, 3L) || !setequal(plane$axes, 1:3) ||
      abs(sum(plane$normal^2) - 1) > 1e-6)
    argument_error(paste("plane holds no finite unit normal, offset and header:",
                         "it is not find_midline()'s result as found"), call)
  grids <- aligned_grids(plane)
  from <- if (inverse) grids$aligned else grids$original
  to <- if (inverse) grids$original else grids$aligned
  res <- resample_grid(img, from, to, method == "nearest")
  attr(res, "source") <- attr(img, "source")
  res
}

# img's values on the grid `to` (voxel-to-world, as is `from`, img's own),
# or on its box of `size` voxels from 0-based voxel `first` onwards, taking
# every `every`-th voxel along each axis. Labels and masks keep their type;
# outside the input they are 0 (FALSE), intensities NA.
resample_grid <- function(img, from, to, nearest, first = c(0, 0, 0), size = dim(img),
                          every = c(1, 1, 1)) {
  values <- unclass(img)
  labels <- is.logical(values) || is.integer(values)
  box <- diag(c(every, 1))
  box[1:3, 4] <- first
  to <- to %*% box
  map <- solve(from, to)[1:3, , drop = FALSE]
  outside <- if (labels && nearest) 0 else NA_real_
  out <- native_call(.Call(Sorvane_resample_cpp, as.double(values), dim(values),
                           as.integer(size), map, nearest, outside))
  if (labels && nearest) storage.mode(out) <- typeof(values)
  new_image(out, attr(img, "voxel_size") * every, plain_xform(to), array_datatype(out))
}

# The image (trilinear) on the grid turned to `plane`, kept to the box of
# that grid holding the voxels whose 0-based positions span the ranges given
# by the columns of `span` (the brain's), centred left-right on the grid's
# middle, where the plane lies (the turned search starts there and never
# needs the voxels outside the brain), and with one slice in `every`: a
# thinner stack of the same height, for a search that would score a share of
# the slices anyway.
aligned_box <- function(img, plane, span, every = 1L) {
  grids <- aligned_grids(plane)
  d <- dim(img)
  corners <- as.matrix(expand.grid(span[, 1], span[, 2], span[, 3]))
  turned <- solve(grids$aligned, grids$original) %*% rbind(t(corners), 1)
  lo <- pmax(0, floor(apply(turned[1:3, , drop = FALSE], 1, min)) - 1)
  hi <- pmin(d - 1, ceiling(apply(turned[1:3, , drop = FALSE], 1, max)) + 1)
  lo <- pmin(lo, hi)
  lr <- plane$axes[["lr"]]
  margin <- min(lo[lr], d[lr] - 1 - hi[lr])
  lo[lr] <- margin
  hi[lr] <- d[lr] - 1 - margin
  step <- c(1, 1, 1)
  step[plane$axes[["slice"]]] <- every
  resample_grid(img, grids$original, grids$aligned, FALSE, lo, (hi - lo) %/% step + 1, step)
}

# The voxel-to-world transforms of the original grid and of the aligned one:
# the original axes turned by the smallest rotation that takes the
# left-right axis onto the plane's normal, about the plane's point on the
# middle slice, then moved along the normal until the grid's central
# left-right position lies on the plane.
aligned_grids <- function(plane) {
  xf <- plane$xform
  a <- xf[1:3, 1:3]
  lr <- plane$axes[["lr"]]
  n <- plane$normal
  e <- a[, lr] / sqrt(sum(a[, lr]^2))
  target <- n * (if (sum(e * n) < 0) -1 else 1)
  q <- rotation_between(e, target)
  centre <- plane$centre_mm
  turned <- diag(4)
  turned[1:3, 1:3] <- q %*% a
  turned[1:3, 4] <- q %*% (xf[1:3, 4] - centre) + centre
  middle <- c(plane$centre_voxel, 1)
  middle[lr] <- (plane$dim[lr] - 1) / 2
  miss <- plane$offset_mm - sum(n * (turned %*% middle)[1:3])
  turned[1:3, 4] <- turned[1:3, 4] + miss * n
  list(original = xf, aligned = turned)
}

# The rotation taking unit vector u onto unit vector v (Rodrigues), about
# their common normal.
rotation_between <- function(u, v) {
  axis <- cross_product(u, v)
  s <- sqrt(sum(axis^2))
  c <- sum(u * v)
  if (s < 1e-15) return(diag(3))
  k <- matrix(c(0, axis[3], -axis[2], -axis[3], 0, axis[1], axis[2], -axis[1], 0), 3)
  diag(3) + k + k %*% k * ((1 - c) / s^2)
}

cross_product <- function(u, v) {
  c(u[2] * v[3] - u[3] * v[2], u[3] * v[1] - u[1] * v[3], u[1] * v[2] - u[2] * v[1])
}
