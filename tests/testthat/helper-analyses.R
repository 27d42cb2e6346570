# A small brain phantom: two hemispheres that mirror each other across a line
# through (centre_x, centre_y) tilted by `angle` degrees (the frame of
# calcHemi), three tissues, a bright ball-shaped lesion in one hemisphere,
# noise and a few missing voxels.
phantom <- function(size = c(40, 48, 10), angle = 3, offset = 0.7,
                    lesion = TRUE, noise = 4, seed = 1, voxel_size = c(2, 2, 2),
                    missing = 0.002) {
  set.seed(seed)
  nx <- size[1]; ny <- size[2]; nz <- size[3]
  cx <- (nx - 1) / 2 + offset
  cy <- (ny - 1) / 2
  a <- angle * pi / 180
  g <- expand.grid(x = seq_len(nx) - 1, y = seq_len(ny) - 1, z = seq_len(nz) - 1)
  u <- g$x - cx; v <- g$y - cy
  d <- u * cos(a) - v * sin(a)
  t <- u * sin(a) + v * cos(a)
  ad <- abs(d) / (nx / 100); tt <- t / (ny / 120)
  zc <- (g$z - (nz - 1) / 2) / (nz / 2)
  shrink <- sqrt(pmax(1 - (0.7 * zc)^2, 0))
  rho <- sqrt((ad / 44)^2 + (tt / 54)^2) / shrink
  phi <- atan2(tt, ad)
  brain <- rho <= 1
  tissue <- ifelse(brain, 2L, 0L)
  tissue[brain & rho < 0.8 + 0.05 * sin(9 * phi + zc)] <- 3L
  ventricle <- ((ad - 8) / 5)^2 + ((tt - 4) / 14)^2 <= 1
  tissue[brain & (ventricle | ad < 1.5 & rho > 0.6)] <- 1L
  clean <- c(0, 30, 70, 100)[tissue + 1L]
  centre <- c(d = 0.22 * nx, t = 0.1 * ny, z = (nz - 1) / 2)
  ball <- brain & sqrt((d - centre[["d"]])^2 + (t - centre[["t"]])^2 +
                         (g$z - centre[["z"]])^2) <= 3.2
  if (lesion) clean[ball] <- 160
  values <- clean + rnorm(length(clean), sd = noise)
  values[!brain] <- abs(rnorm(sum(!brain), sd = 1))
  values[sample(which(brain), max(1, round(missing * sum(brain))))] <- NA
  list(image = Sorvane::sorvane_image(array(values, size), voxel_size = voxel_size),
       clean = array(clean, size), brain = array(brain, size),
       lesion = array(ball & lesion, size), centre_x = cx, centre_y = cy, angle = angle)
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
