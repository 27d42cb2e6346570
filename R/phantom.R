# Brain phantoms whose answers are known: two hemispheres that mirror each
# other across a mid-sagittal plane turned by `yaw` (about the grid's third
# axis, in the axial plane) and `roll` (about its second axis, so that the
# plane's line moves from slice to slice), CSF, grey and white matter
# (ventricles, deep nuclei, sulci and the fissure between the hemispheres),
# lesions of either sign in one hemisphere, noise, a smooth multiplicative
# bias field and missing voxels. The anatomy is laid out in millimetres as
# shares of the field of view, so that grids of the same field and different
# voxel sizes hold the same head.
#
# World coordinates are millimetres from the grid's centre (the image's
# xform says so); the plane holds the points p with normal . p = offset.
#
# lesions: a data frame with one row per ball: across (mm from the plane
# along its normal; positive on the side the normal points to), along (mm
# front to back within the plane), up (mm along the plane's third axis),
# radius (mm), sign (+1 brighter than the tissue, -1 darker) and optionally
# contrast (a share of the white matter's value, 0.45 unless given). No row,
# or NULL: a healthy brain. semi_axes: the brain's half-widths across, along
# and up the plane as shares of the field (above 0.5 along an axis, the
# brain is cut by the grid's faces there, as a thin stack of slices is).
brain_phantom <- function(dim = c(80L, 96L, 64L), voxel_size = c(2, 2, 2), yaw = 3,
                          roll = 0, offset = 1.5,
                          tissues = c(csf = 30, grey = 70, white = 100),
                          lesions = data.frame(across = 25, along = 15, up = 5, radius = 6,
                                               sign = 1),
                          noise = 4, bias = 0, missing = 0.002,
                          background = c("zero", "missing"), semi_axes = c(0.44, 0.45, 0.42)) {
  call <- sys.call()
  background <- choice_arg(background, call)
  dim <- phantom_dim(dim, call)
  voxel_size <- check_voxel_size(voxel_size, call)
  for (name in c("yaw", "roll", "offset", "noise", "bias", "missing")) {
    v <- get(name)
    if (!is.numeric(v) || length(v) != 1L || !is.finite(v))
      argument_error(sprintf("%s must be a single finite number", name), call)
  }
  if (abs(roll) >= 45 || abs(yaw) >= 45)
    argument_error("yaw and roll must lie within 45 degrees of the grid's axes", call)
  if (noise < 0) argument_error("noise must be 0 or more (a standard deviation)", call)
  if (abs(bias) >= 1) argument_error("bias must lie in (-1, 1) (the field's amplitude)", call)
  if (missing < 0 || missing >= 1) argument_error("missing must be a share in [0, 1)", call)
  if (!is.numeric(tissues) || length(tissues) != 3L || any(!is.finite(tissues)) ||
      any(tissues <= 0))
    argument_error("tissues must be 3 positive values: CSF, grey and white matter", call)
  lesions <- phantom_lesions(lesions, call)
  if (!is.numeric(semi_axes) || length(semi_axes) != 3L || any(!is.finite(semi_axes)) ||
      any(semi_axes <= 0))
    argument_error("semi_axes must be 3 positive shares of the field", call)

  # Millimetres from the grid's centre, and the plane's frame: `across` along
  # the normal, `along` and `up` within the plane.
  centre <- (dim - 1) / 2
  world <- lapply(1:3, function(a) (seq_len(dim[a]) - 1 - centre[a]) * voxel_size[a])
  g <- expand.grid(x = world[[1]], y = world[[2]], z = world[[3]])
  a <- yaw * pi / 180
  r <- roll * pi / 180
  normal <- c(cos(a) * cos(r), -sin(a) * cos(r), sin(r))
  in_plane <- c(sin(a), cos(a), 0)
  third <- c(-cos(a) * sin(r), sin(a) * sin(r), cos(r))
  across <- g$x * normal[1] + g$y * normal[2] + g$z * normal[3] - offset
  along <- g$x * in_plane[1] + g$y * in_plane[2]
  up <- g$x * third[1] + g$y * third[2] + g$z * third[3]
  rm(g)

  # Everything but the lesions depends on |across|: both hemispheres mirror
  # each other. Semi-axes: shares of the field.
  field <- dim * voxel_size
  ad <- abs(across) / (semi_axes[1] * field[1])
  tt <- along / (semi_axes[2] * field[2])
  ss <- up / (semi_axes[3] * field[3])
  rho <- sqrt(ad^2 + tt^2 + ss^2)
  phi <- atan2(tt, ad)
  brain <- rho <= 1
  tissue <- integer(length(rho))
  tissue[brain] <- 2L
  tissue[brain & rho < 0.84 + 0.05 * sin(11 * phi + 2 * ss) + 0.03 * sin(23 * phi)] <- 3L
  ventricle <- ((ad - 0.16) / 0.09)^2 + ((tt - 0.07) / 0.24)^2 + (ss / 0.4)^2 <= 1
  nucleus <- ((ad - 0.38) / 0.11)^2 + ((tt + 0.15) / 0.13)^2 + (ss / 0.45)^2 <= 1
  sulcus <- rho > 0.9 & abs(sin(11 * phi + 2 * ss)) < 0.12
  fissure <- abs(across) < max(1.5, 0.75 * voxel_size[1]) & rho > 0.55
  tissue[brain & nucleus] <- 2L
  tissue[brain & (ventricle | sulcus | fissure)] <- 1L
  rm(ad, tt, ss, rho, phi, ventricle, nucleus, sulcus, fissure)

  intensity <- c(0, tissues)[tissue + 1L]
  labels <- integer(length(intensity))
  for (k in seq_len(nrow(lesions))) {
    les <- lesions[k, ]
    ball <- brain & (across - les$across)^2 + (along - les$along)^2 + (up - les$up)^2 <=
      les$radius^2
    intensity[ball] <- tissues[[3]] * (1 + les$sign * les$contrast)
    labels[ball] <- k
  }
  lesions$voxels <- tabulate(labels, nrow(lesions))

  grid01 <- expand.grid(lapply(dim, function(n) seq(-1, 1, length.out = n)))
  gain <- 1 + bias * sin(pi / 2 * rowSums(grid01) / 3)
  rm(grid01)
  values <- intensity * gain + stats::rnorm(length(intensity), sd = noise)
  values[!brain] <- if (background == "zero") abs(stats::rnorm(sum(!brain), sd = noise / 4))
                    else NaN
  absent <- integer(0)
  if (missing > 0 && any(brain)) {
    inside <- which(brain)
    absent <- inside[sample.int(length(inside), max(1L, round(missing * length(inside))))]
    values[absent] <- NaN
  }
  xform <- diag(c(voxel_size, 1))
  xform[1:3, 4] <- -centre * voxel_size
  image <- sorvane_image(array(values, dim), voxel_size = voxel_size, xform = xform)

  # The plane's line in each axial slice, in 0-based voxel positions: where
  # it crosses the slice's middle row, and its angle in millimetres.
  z <- world[[3]]
  line_x <- (offset - normal[3] * z) / normal[1]
  lines <- data.frame(slice = seq_len(dim[3]),
                      centre_x = line_x / voxel_size[1] + centre[1],
                      centre_y = rep(centre[2], dim[3]), angle = rep(yaw, dim[3]))
  truth <- list(normal = normal, offset = offset, yaw = yaw, roll = roll, lines = lines,
                tissue = array(tissue, dim), brain = array(brain, dim),
                lesions = array(labels, dim), lesion_table = lesions,
                missing = absent, gain = array(gain, dim),
                classes = c("background", "csf", "grey", "white"))
  list(image = image, truth = truth)
}

phantom_dim <- function(dim, call) {
  if (!is.numeric(dim) || length(dim) != 3L || anyNA(dim) || any(dim != trunc(dim)) ||
      any(dim < 4) || prod(as.double(dim)) > 2^31 - 1)
    argument_error("dim must be 3 whole numbers of at least 4, at most 2^31 - 1 voxels in all",
                   call)
  as.integer(dim)
}

phantom_lesions <- function(lesions, call) {
  columns <- c("across", "along", "up", "radius", "sign")
  if (is.null(lesions)) lesions <- data.frame(across = numeric(0), along = numeric(0),
                                              up = numeric(0), radius = numeric(0),
                                              sign = numeric(0))
  if (!is.data.frame(lesions) || !all(columns %in% names(lesions)))
    argument_error(paste("lesions must be NULL or a data frame with columns",
                         paste(columns, collapse = ", ")), call)
  if (is.null(lesions$contrast)) lesions$contrast <- rep(0.45, nrow(lesions))
  numbers <- unlist(lesions[c(columns, "contrast")])
  if (!is.numeric(numbers) || any(!is.finite(numbers)))
    argument_error("lesions must hold finite numbers", call)
  if (any(lesions$radius <= 0)) argument_error("lesions' radius must be positive", call)
  if (any(!lesions$sign %in% c(-1, 1))) argument_error("lesions' sign must be 1 or -1", call)
  if (any(lesions$contrast <= 0 | lesions$contrast >= 1))
    argument_error("lesions' contrast must lie in (0, 1)", call)
  lesions[c(columns, "contrast")]
}
