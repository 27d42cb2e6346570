# Symmetry criterion and contralateral normalisation on a brain-sized phantom
# (about 200,000 voxels over 40 slices), spatial index against the exhaustive
# pair scan (compiled from bench/exhaustive-hemispheres.cpp, which is not
# part of the package). Usage: Rscript bench/bench-hemispheres.R [library]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(Sorvane))

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg))) else "bench"
})
Rcpp::sourceCpp(file.path(script_dir, "exhaustive-hemispheres.cpp"),
                cacheDir = file.path(tempdir(), "sourceCpp"))

# Best of `reps` elapsed times: the machines are shared and noisy.
timed_call <- function(f, reps) {
  best <- Inf; value <- NULL
  for (r in seq_len(reps)) {
    t0 <- proc.time()[["elapsed"]]
    value <- f()
    best <- min(best, proc.time()[["elapsed"]] - t0)
  }
  list(value = value, seconds = best)
}

# Phantom: the package's brain phantom on 40 slices of 121 x 101 1-mm voxels,
# its plane turned by 0.05 rad and 0.3 mm off the grid's centre (x = 60.3),
# the brain cut by the first and last slices, healthy, noise sd 3.
set.seed(20240607)
made <- Sorvane::brain_phantom(c(121L, 101L, 40L), voxel_size = c(1, 1, 1),
                               yaw = 0.05 * 180 / pi, offset = 0.3, lesions = NULL,
                               noise = 3, missing = 0, semi_axes = c(0.42, 0.42, 0.6))
inside <- which(made$truth$brain)
at <- arrayInd(inside, dim(made$truth$brain)) - 1L
coord_x <- at[, 1]; coord_y <- at[, 2]; slice_of <- at[, 3] + 1L
n_slices <- 40L
slices <- split(seq_along(inside) - 1L, factor(slice_of, levels = seq_len(n_slices)))
names(slices) <- NULL
n_all <- length(coord_x)
values <- unclass(made$image)[inside]
rm(made, at)
# Distances across and along the plane's line.
d_line <- (coord_x - 60.3) * cos(0.05) - (coord_y - 50) * sin(0.05)
t_line <- (coord_x - 60.3) * sin(0.05) + (coord_y - 50) * cos(0.05)
cat(sprintf("phantom: %d voxels over %d slices (%d to %d per slice)\n", n_all,
            n_slices, min(lengths(slices)), max(lengths(slices))))

# calcHemi: one candidate line, every slice.
hemi_args <- list(coord_x, coord_y, slices, n_slices, values, 0L, 60.7, 49.8,
                  0.07, 0.5, 10, 1.5, TRUE)
indexed <- timed_call(function() do.call(.Call, c("Sorvane_calcHemi_cpp", hemi_args)), 20)
scan <- timed_call(function() hemi_exhaustive(coord_x, coord_y, slices, n_slices, values,
                                              60.7, 49.8, 0.07, 0.5, 10, 1.5, TRUE), 2)
cat(sprintf("calcHemi:   index %.4f s, exhaustive %.3f s, speed-up %.0fx, identical: %s (%d associated)\n",
            indexed$seconds, scan$seconds, scan$seconds / indexed$seconds,
            identical(indexed$value, scan$value), indexed$value$numberAssociated))

# No search makes the scoring itself cheaper: one power and one division per
# associated voxel, which bounds the speed-up at this slice size.
deltas <- abs(rnorm(indexed$value$numberAssociated))
floor_time <- timed_call(function() score_floor(deltas, 10, 1.5), 20)
cat(sprintf("calcHemi:   scoring alone %.4f s, so no index can beat the scan by more than %.0fx here\n",
            floor_time$seconds, scan$seconds / floor_time$seconds))

# calcContro: every voxel of one hemisphere against the other, all three
# reference rules. Column 0 is the signed distance to the line, column 1 the
# position along it, with the slices laid 200 units apart along the line so
# that a voxel meets only voxels of its own slice.
hemi_coords <- cbind(d_line, t_line + 200 * slice_of)
params <- cbind(values, values^2 / 100, rnorm(n_all))
index_k <- which(d_line > 0) - 1L
index_k_contro <- which(d_line <= 0) - 1L
window <- 1.5
contro_args <- list(params, hemi_coords, index_k, index_k_contro, window, 0.1, 0L,
                    5, TRUE, TRUE, TRUE, TRUE)
indexed <- timed_call(function() do.call(.Call, c("Sorvane_calcContro_cpp", contro_args)), 10)
scan <- timed_call(function() do.call(contro_exhaustive, contro_args), 1)
cat(sprintf("calcContro: index %.4f s, exhaustive %.3f s, speed-up %.0fx, identical: %s (%d of %d voxels normalised)\n",
            indexed$seconds, scan$seconds, scan$seconds / indexed$seconds,
            identical(indexed$value, scan$value), sum(indexed$value$index_plot_k),
            length(index_k)))
# The same pairs, scanned one slice at a time (the cheapest exhaustive way to
# call it): 40 calls on the slices' own voxels.
per_slice <- timed_call(function() {
  for (k in seq_len(n_slices)) {
    rows <- which(slice_of == k)
    sub_k <- intersect(index_k + 1L, rows) - 1L
    sub_c <- intersect(index_k_contro + 1L, rows) - 1L
    contro_exhaustive(params, hemi_coords, sub_k, sub_c, window, 0.1, 0L, 5,
                      TRUE, TRUE, TRUE, TRUE)
  }
}, 1)
cat(sprintf("calcContro: exhaustive slice by slice %.3f s, speed-up of the one indexed call %.0fx\n",
            per_slice$seconds, per_slice$seconds / indexed$seconds))
