# Report jobs of the four filters (sourced by bench/report.R and bench/job.R
# after bench/harness.R). The listed voxels are the brain voxels of the
# phantom; the slice filters get one call per slice, as the package's R code
# makes them. terra filters every cell of the volume's box (about 1.9 times
# the brain voxels): it has no way to list voxels.

binomial3 <- c(1, 2, 1)
op2 <- outer(binomial3, binomial3) / 16
op3 <- array(outer(op2, binomial3) / 4, c(3, 3, 3))
ones2 <- matrix(1, 3, 3)
ones3 <- array(1, c(3, 3, 3))

slice_inputs <- function(ph) {
  z <- ph$coords[, 3]
  ks <- sort(unique(z))
  list(slices = lapply(ks, function(k) ph$volume[, , k + 1]),
       coords = lapply(ks, function(k) ph$coords[z == k, 1:2, drop = FALSE]),
       layers = ks + 1, mask = ph$linear + 1, dims = ph$dims)
}
add_stack <- function(inp, ph) {
  inp$stack <- terra::rast(ph$volume)
  inp
}

# The brain values of a per-slice result, in the phantom's voxel order.
slice_result_values <- function(res, inp, field = NULL) {
  cube <- array(NA_real_, inp$dims)
  for (k in seq_along(inp$layers)) {
    m <- if (is.null(field)) res[[k]] else res[[k]][[field]]
    cube[, , inp$layers[k]] <- m
  }
  cube[inp$mask]
}

# A slab of consecutive layers of the stack, for a reference too slow to run
# on the whole volume within the budget.
stack_slab <- function(inp, fraction) {
  nl <- terra::nlyr(inp$stack)
  keep <- max(3L, min(nl, floor(nl * fraction)))
  first <- max(1L, (nl - keep) %/% 2)
  inp$stack <- inp$stack[[first:(first + keep - 1L)]]
  inp$fraction <- keep / nl
  inp
}

focal_matches <- function(ours_values, theirs, inp) {
  theirs <- as.array(theirs)[inp$mask]
  isTRUE(all.equal(ours_values, theirs))
}

bench_job("filtrage2D", needs = "Sorvane_filtrage2D_cpp", threaded = TRUE,
  setup = slice_inputs, ref_setup = add_stack,
  ours = function(inp) lapply(seq_along(inp$slices), function(k)
    call_entry("Sorvane_filtrage2D_cpp", inp$slices[[k]], op2, inp$coords[[k]],
               FALSE, FALSE)),
  ref_name = "terra::focal sum", ref_kind = "peer",
  ref = function(inp) terra::focal(inp$stack, w = op2, fun = "sum", na.rm = TRUE),
  check = function(ours, theirs, inp)
    focal_matches(slice_result_values(ours, inp, "Mres"), theirs, inp),
  inputs = function(inp) list(inp$slices, inp$coords, op2))

bench_job("filtrage2Dmed", needs = "Sorvane_filtrage2Dmed_cpp", threaded = TRUE,
  setup = slice_inputs, ref_setup = add_stack,
  ours = function(inp) lapply(seq_along(inp$slices), function(k)
    call_entry("Sorvane_filtrage2Dmed_cpp", inp$slices[[k]], ones2, inp$coords[[k]],
               FALSE)),
  ref_name = "terra::focal median", ref_kind = "peer",
  ref = function(inp) terra::focal(inp$stack, w = ones2, fun = "median", na.rm = TRUE),
  check = function(ours, theirs, inp)
    focal_matches(slice_result_values(ours, inp), theirs, inp),
  inputs = function(inp) list(inp$slices, inp$coords, ones2))

volume_inputs <- function(ph) {
  list(values = as.numeric(ph$volume), dims = ph$dims, coords = ph$coords,
       mask = ph$linear + 1)
}

bench_job("filtrage3D", needs = "Sorvane_filtrage3D_cpp", threaded = TRUE,
  setup = volume_inputs, ref_setup = add_stack,
  ours = function(inp) call_entry("Sorvane_filtrage3D_cpp", inp$values, inp$dims,
                                  as.numeric(op3), dim(op3), inp$coords, FALSE, FALSE),
  ref_name = "terra::focal3D sum", ref_kind = "peer",
  ref = function(inp) terra::focal3D(inp$stack, w = op3, fun = sum, na.rm = TRUE,
                                     pad = TRUE),
  ref_subsample = stack_slab,
  check = function(ours, theirs, inp) focal_matches(as.numeric(ours$Mres)[inp$mask],
                                                   theirs, inp),
  inputs = function(inp) list(inp$values, inp$dims, op3, inp$coords))

bench_job("filtrage3Dmed", needs = "Sorvane_filtrage3Dmed_cpp", threaded = TRUE,
  setup = volume_inputs, ref_setup = add_stack,
  ours = function(inp) call_entry("Sorvane_filtrage3Dmed_cpp", inp$values, inp$dims,
                                  as.numeric(ones3), dim(ones3), inp$coords, FALSE),
  ref_name = "terra::focal3D median", ref_kind = "peer",
  ref = function(inp) terra::focal3D(inp$stack, w = ones3, fun = median, na.rm = TRUE,
                                     pad = TRUE),
  ref_subsample = stack_slab,
  check = function(ours, theirs, inp) focal_matches(as.numeric(ours)[inp$mask],
                                                   theirs, inp),
  inputs = function(inp) list(inp$values, inp$dims, ones3, inp$coords))
