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
  map <- solve(from, to)[1:3, , drop = FALSE]
  nearest <- method == "nearest"
  # Labels and masks keep their type; outside the input they are 0 (FALSE),
  # intensities NA.
  outside <- if (labels && nearest) 0 else NA_real_
  out <- native_call(.Call(Sorvane_resample_cpp, as.double(values), dim(values), dim(values),
                           map, nearest, outside))
  if (labels && nearest) storage.mode(out) <- typeof(values)
  res <- sorvane_image(out, voxel_size = attr(img, "voxel_size"), xform = to)
  attr(res, "source") <- attr(img, "source")
  res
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
