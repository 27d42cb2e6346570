# A small brain phantom (brain_phantom): two hemispheres that mirror each
# other across a line through (centre_x, centre_y) tilted by `angle` degrees
# (the frame of calcHemi), three tissues, a bright ball-shaped lesion in one
# hemisphere, noise and a few missing voxels. The brain reaches through the
# whole stack of slices, as in a thin slab of a scan; the header places
# voxel 0 at the world's origin.
phantom <- function(size = c(40, 48, 10), angle = 3, offset = 0.7,
                    lesion = TRUE, noise = 4, seed = 1, voxel_size = c(2, 2, 2),
                    missing = 0.002) {
  set.seed(seed)
  a <- angle * pi / 180
  ball <- data.frame(across = 0.22 * size[1] * voxel_size[1],
                     along = 0.1 * size[2] * voxel_size[2], up = 0,
                     radius = 3.2 * voxel_size[1], sign = 1, contrast = 0.6)
  ph <- brain_phantom(size, voxel_size, yaw = angle, offset = offset * voxel_size[1] * cos(a),
                      lesions = if (lesion) ball, noise = noise, missing = missing,
                      semi_axes = c(0.44, 0.45, 0.714))
  t <- ph$truth
  clean <- c(0, 30, 70, 100)[t$tissue + 1L]
  clean[t$lesions > 0] <- 160
  # millimetres from voxel 0, as an array given without a header has them
  image <- Sorvane::sorvane_image(ph$image, xform = diag(c(voxel_size, 1)))
  list(image = image, clean = array(clean, size), brain = t$brain, lesion = t$lesions > 0,
       centre_x = t$lines$centre_x[1], centre_y = t$lines$centre_y[1], angle = angle)
}

# Distance in voxels from the found line's centre to the true line, and the
# angle error in degrees.
midline_error <- function(ml, truth) {
  a <- truth$angle * pi / 180
  p <- ml$centre_voxel[1:2] - c(truth$centre_x, truth$centre_y)
  c(voxels = abs(p[1] * cos(a) - p[2] * sin(a)), degrees = abs(ml$angle - truth$angle))
}

dice <- function(a, b) 2 * sum(a & b) / (sum(a) + sum(b))

oro_template <- function(name = "mniLR.nii.gz") {
  skip_if_not_installed("oro.nifti")
  Sorvane::read_image(system.file("nifti", name, package = "oro.nifti"))
}

# mritc's T1 and mask: raw bytes of 91 x 109 x 91 voxels of 2 mm.
mritc_volume <- function(name) {
  skip_if_not_installed("mritc")
  con <- gzfile(system.file("extdata", name, package = "mritc"), "rb")
  on.exit(close(con))
  array(readBin(con, "integer", 91 * 109 * 91, size = 1, signed = FALSE), c(91, 109, 91))
}

# The real-image tests take seconds each: not under the sanitizers.
skip_slow_images <- function() {
  skip_on_cran()
  if (nzchar(Sys.getenv("SORVANE_SANITIZED")))
    skip("real-image analyses take too long under the sanitizers")
}

# The best line of find_midline's criterion near the line (centre, angle),
# found without the search: every line of a fine grid (a tenth of a step
# and a tenth of a degree apart, one step and one degree either way) scored
# by the registered calcHemi routine over all the slices at once, and the
# vertex of the quadric fitted to the scores. The score is the routine's
# compromise with a penalty of 1: the mean similarity of the voxels that
# found a mirror neighbour less the share that found none. Lines are as the
# search has them: the centre at data$centre_y, in data's coordinates, and
# the angle in radians.
criterion_optimum <- function(data, centre, angle) {
  grid <- expand.grid(u = seq(-1, 1, by = 0.1), v = seq(-1, 1, by = 0.1))
  deg <- pi / 180
  grid$f <- mapply(function(u, v) {
    .Call("Sorvane_calcHemi_cpp", data$x, data$y, data$slices, length(data$slices),
          data$values, 0L, centre + u, data$centre_y, angle + v * deg, 1, data$scale, 2,
          TRUE)$compromise
  }, grid$u, grid$v)
  b <- stats::lm.fit(cbind(1, grid$u, grid$v, grid$u^2, grid$v^2, grid$u * grid$v),
                     grid$f)$coefficients
  hessian <- matrix(c(2 * b[4], b[6], b[6], 2 * b[5]), 2)
  vertex <- -solve(hessian, b[2:3])
  list(centre = centre + vertex[1], angle = angle + vertex[2] * deg,
       curvature = eigen(hessian, symmetric = TRUE)$values)
}

# A ball of a phantom (centre across and along its line in voxels, slice z,
# radius in voxels) whose values are multiplied by `factor`: the image, with
# the ball as a logical array.
phantom_ball <- function(p, across, along, z, radius, factor) {
  d <- dim(p$image)
  g <- arrayInd(seq_len(prod(d)), d) - 1
  a <- p$angle * pi / 180
  u <- g[, 1] - p$centre_x
  v <- g[, 2] - p$centre_y
  dd <- u * cos(a) - v * sin(a)
  tt <- u * sin(a) + v * cos(a)
  ball <- array(sqrt((dd - across)^2 + (tt - along)^2 + (g[, 3] - z)^2) <= radius, d) & p$brain
  img <- p$image
  img[ball] <- img[ball] * factor
  list(image = img, ball = ball)
}
