# Cohort subjects from the package's brain phantom (brain_phantom in
# R/phantom.R, whose truth says where the mid-sagittal plane and the lesions
# are): `subject_phantom` varies the plane's yaw and position and the lesion
# from one subject to the next, as a cohort would; every fourth subject is
# healthy. Voxels of 1 mm, the world's origin at the grid's centre.

subject_phantom <- function(size, s) {
  healthy <- s %% 4L == 0L
  lesions <- if (healthy) NULL else
    data.frame(across = sample(c(-1, 1), 1) * stats::runif(1, 15, 25),
               along = stats::runif(1, -20, 20), up = stats::runif(1, -3, 3),
               radius = stats::runif(1, 4, 6), sign = 1)
  Sorvane::brain_phantom(size, voxel_size = c(1, 1, 1), yaw = stats::runif(1, -6, 6),
                          offset = stats::runif(1, -3, 3), lesions = lesions, noise = 8)
}

# The plane's x in millimetres where it crosses the grid's centre row of
# the centre slice: what the mid-line search reports as its x.
true_centre_mm <- function(truth) truth$offset / truth$normal[1]
