# Brain phantoms whose mid-line and lesion are known: two hemispheres that
# are mirror images across a tilted mid-line, CSF, grey and white matter
# (ventricles, deep nuclei, sulci), a bright ball in one hemisphere, noise
# and a few missing voxels. `subject_phantom` varies the tilt, the mid-line's
# position and the lesion from one subject to the next, as a cohort would.

deg <- pi / 180

# Signed distance across a line through (cx, cy) tilted by `angle`, and the
# position along it.
line_frame <- function(x, y, cx, cy, angle) {
  u <- x - cx
  v <- y - cy
  list(d = u * cos(angle) - v * sin(angle), t = u * sin(angle) + v * cos(angle))
}

# `shift` moves the mid-line across (voxels at the default size), `lesion`
# gives the lesion's place (d, t in voxels at the default size, z from the
# centre slice) and radius (0 for a healthy brain).
make_phantom <- function(size = c(100L, 120L, 40L), angle = 3.5, shift = 1.3,
                         lesion = c(d = 21, t = 14, z = 2, radius = 5), noise = 8) {
  nx <- size[1]; ny <- size[2]; nz <- size[3]
  sx <- nx / 100; sy <- ny / 120; sz <- nz / 40
  truth <- list(angle = angle * deg, cx = (nx - 1) / 2 + shift * sx, cy = (ny - 1) / 2)
  grid <- expand.grid(x = seq_len(nx) - 1, y = seq_len(ny) - 1, z = seq_len(nz) - 1)
  f <- line_frame(grid$x, grid$y, truth$cx, truth$cy, truth$angle)
  # Everything below depends on |d|: both hemispheres are mirror images.
  ad <- abs(f$d) / sx
  t <- f$t / sy
  zc <- (grid$z - (nz - 1) / 2) / (nz / 2)
  shrink <- sqrt(pmax(1 - (0.85 * zc)^2, 0))
  rho <- sqrt((ad / 44)^2 + (t / 54)^2) / pmax(shrink, 1e-6)
  phi <- atan2(t, ad)
  brain <- rho <= 1 & shrink > 0.3
  gyri <- 0.05 * sin(11 * phi + 2 * zc) + 0.03 * sin(23 * phi)
  tissue <- integer(nrow(grid))
  tissue[brain] <- 2L
  tissue[brain & rho < 0.84 + gyri] <- 3L
  ventricle <- ((ad - 7) / 4)^2 + ((t - 4) / 13)^2 + (zc / 0.45)^2 <= 1
  nucleus <- ((ad - 17) / 5)^2 + ((t + 8) / 7)^2 + (zc / 0.5)^2 <= 1
  sulcus <- brain & rho > 0.9 & abs(sin(11 * phi + 2 * zc)) < 0.12
  tissue[brain & nucleus] <- 2L
  tissue[brain & (ventricle | sulcus)] <- 1L
  tissue[brain & ad < 1.2 & rho > 0.55] <- 1L
  intensity <- c(30, 70, 100)[pmax(tissue, 1L)]
  intensity[tissue == 0L] <- 0
  radius <- lesion[["radius"]] * min(sx, sy, sz * 1.5)
  in_lesion <- brain & sqrt((f$d - lesion[["d"]] * sx)^2 + (f$t - lesion[["t"]] * sy)^2 +
                            (grid$z - round((nz - 1) / 2 + lesion[["z"]] * sz))^2) <= radius
  intensity[in_lesion] <- 160
  values <- intensity + stats::rnorm(length(intensity), sd = noise)
  values[!brain] <- stats::rnorm(sum(!brain), sd = noise / 4)
  values[sample(which(brain), max(3L, round(0.002 * sum(brain))))] <- NA
  list(values = array(values, size), brain = array(brain, size),
       lesion = array(in_lesion, size), truth = truth)
}

# Subject s of a cohort: its own tilt, mid-line position and lesion (every
# fourth subject is healthy), drawn from the session's generator.
subject_phantom <- function(size, s) {
  healthy <- s %% 4L == 0L
  lesion <- c(d = sample(c(-1, 1), 1) * stats::runif(1, 15, 25), t = stats::runif(1, -20, 20),
              z = stats::runif(1, -3, 3), radius = if (healthy) 0 else stats::runif(1, 4, 6))
  make_phantom(size, angle = stats::runif(1, -6, 6), shift = stats::runif(1, -3, 3),
               lesion = lesion)
}
