# Times the four filters on a brain-sized volume and compares the slice
# filters with terra::focal on the same slice stack and operator.
# Usage: Rscript bench/bench-filters.R LIB [RUNS]
# Every figure is the median of RUNS timed runs (default 5) after one warm-up;
# a filter and the terra::focal call it is compared with are timed in turns,
# so that both meet the same load on a shared machine.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
runs <- if (length(args) >= 2) as.integer(args[[2]]) else 5L
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages({
  library(Sorvane)
  library(terra)
})

call_entry <- function(name, ...) .Call(name, ..., PACKAGE = "Sorvane")
elapsed <- function(f) system.time(f(), gcFirst = FALSE)[["elapsed"]]
timed <- function(f) {
  f()
  median(replicate(runs, elapsed(f)))
}
# Medians of RUNS timings of `f` and `g`, run alternately.
timed_pair <- function(f, g) {
  f(); g()
  t <- replicate(runs, c(elapsed(f), elapsed(g)))
  c(median(t[1, ]), median(t[2, ]))
}

# A 2 mm template grid with an ellipsoidal brain of about 200,000 voxels,
# the listed voxels of the volume filters. The background holds low noise
# and one voxel in a thousand is NA, so that a median window is never empty
# and every voxel of a slice can be filtered.
set.seed(42)
dims <- c(91L, 109L, 91L)
grid <- as.matrix(expand.grid(seq_len(dims[1]) - 1, seq_len(dims[2]) - 1,
                              seq_len(dims[3]) - 1))
centre <- (dims - 1) / 2
in_brain <- ((grid[, 1] - centre[1]) / 36)^2 + ((grid[, 2] - centre[2]) / 44)^2 +
  ((grid[, 3] - centre[3]) / 31)^2 <= 1
volume <- array(rnorm(prod(dims), 10, 3), dims)
volume[in_brain] <- rnorm(sum(in_brain), 100, 15)
volume[sample(length(volume), length(volume) %/% 1000)] <- NA
brain <- grid[in_brain, , drop = FALSE]
storage.mode(brain) <- "double"

op3 <- array(c(1, 2, 1, 2, 4, 2, 1, 2, 1) %o% c(1, 2, 1), c(3, 3, 3)) / 64
op2 <- matrix(c(1, 2, 1, 2, 4, 2, 1, 2, 1), 3) / 16

cat(sprintf("volume %s, %d listed voxels, 3x3x3 operator, median of %d runs\n",
            paste(dims, collapse = "x"), nrow(brain), runs))

volume_cases <- list(
  "filtrage3D" = function() call_entry("Sorvane_filtrage3D_cpp", volume, dims, op3,
                                       dim(op3), brain, FALSE, FALSE),
  "filtrage3D bilateral" = function() call_entry("Sorvane_filtrage3D_cpp", volume, dims,
                                                 op3, dim(op3), brain, TRUE, FALSE),
  "filtrage3Dmed" = function() call_entry("Sorvane_filtrage3Dmed_cpp", volume, dims,
                                          op3, dim(op3), brain, FALSE)
)
for (name in names(volume_cases))
  cat(sprintf("%-24s %8.3f s\n", name, timed(volume_cases[[name]])))

# The slice stack: the filters get one call per slice, listing either the
# brain voxels of the slice or every voxel of it (the work terra::focal does).
slices <- lapply(seq_len(dims[3]), function(k) volume[, , k])
brain_coords <- lapply(seq_len(dims[3]) - 1, function(k)
  brain[brain[, 3] == k, 1:2, drop = FALSE])
every_coords <- as.matrix(expand.grid(seq_len(dims[1]) - 1, seq_len(dims[2]) - 1))
storage.mode(every_coords) <- "double"
stack <- rast(volume)

per_slice <- function(name, coords_of, ...) function() {
  for (k in seq_along(slices))
    call_entry(name, slices[[k]], op2, coords_of(k), ...)
}
weighted_every <- per_slice("Sorvane_filtrage2D_cpp", function(k) every_coords, FALSE, FALSE)
weighted_brain <- per_slice("Sorvane_filtrage2D_cpp", function(k) brain_coords[[k]], FALSE, FALSE)
ones2 <- matrix(1, 3, 3)
median_every <- function() for (k in seq_along(slices))
  call_entry("Sorvane_filtrage2Dmed_cpp", slices[[k]], ones2, every_coords, FALSE)
median_brain <- function() for (k in seq_along(slices))
  call_entry("Sorvane_filtrage2Dmed_cpp", slices[[k]], ones2, brain_coords[[k]], FALSE)
focal_sum <- function() focal(stack, w = op2, fun = "sum", na.rm = TRUE)
focal_median <- function() focal(stack, w = ones2, fun = "median", na.rm = TRUE)

# Same operator, same NA skipping: the results must agree before timing.
ours <- simplify2array(lapply(seq_along(slices), function(k)
  call_entry("Sorvane_filtrage2D_cpp", slices[[k]], op2, every_coords, FALSE, FALSE)$Mres))
theirs <- as.array(focal_sum())
stopifnot(isTRUE(all.equal(ours[!is.na(theirs)], theirs[!is.na(theirs)])))
ours <- simplify2array(lapply(seq_along(slices), function(k)
  call_entry("Sorvane_filtrage2Dmed_cpp", slices[[k]], matrix(1, 3, 3),
             every_coords, FALSE)))
theirs <- as.array(focal_median())
stopifnot(isTRUE(all.equal(ours, theirs)))

cat(sprintf("slice stack %s, %d slices, 3x3 operator\n",
            paste(dims[1:2], collapse = "x"), dims[3]))
cases <- list(
  list("filtrage2D, every voxel", weighted_every, "terra::focal sum", focal_sum),
  list("filtrage2D, brain voxels", weighted_brain, "terra::focal sum", focal_sum),
  list("filtrage2Dmed, every voxel", median_every, "terra::focal median", focal_median),
  list("filtrage2Dmed, brain voxels", median_brain, "terra::focal median", focal_median)
)
for (cs in cases) {
  t <- timed_pair(cs[[2]], cs[[4]])
  cat(sprintf("%-28s %8.3f s   %-20s %8.3f s   ratio %.2f\n", cs[[1]], t[1],
              cs[[3]], t[2], t[1] / t[2]))
}
