# Report jobs of the graph builders (sourced after bench/harness.R): the
# 26-neighbour matrix against mritc's makeMRIspatial (the neighbour table of
# its Potts samplers) and against a vectorised R builder, the regional matrix
# of three rings against the same R builder over the ball's displacements.

# The phantom's voxels as a voxel table (built once, untimed).
phantom_table <- function(ph) {
  mask <- array(FALSE, ph$dims)
  mask[ph$linear + 1L] <- TRUE
  voxel_table(array(0, ph$dims), mask)
}

# Index arithmetic over every displacement at once: each voxel's neighbour
# positions, looked up in a table of the grid, then Matrix::sparseMatrix.
r_builder <- function(coords, dims, offsets, values) {
  strides <- c(1, dims[1], dims[1] * dims[2])
  lin <- as.integer(coords %*% strides)
  voxel_at <- integer(prod(dims))
  voxel_at[lin + 1L] <- seq_along(lin)
  n <- nrow(coords)
  o <- rep(seq_len(nrow(offsets)), each = n)
  from <- rep(seq_len(n), nrow(offsets))
  target <- coords[from, , drop = FALSE] + offsets[o, , drop = FALSE]
  inside <- rowSums(target < 0) == 0 & target[, 1] < dims[1] & target[, 2] < dims[2] &
    target[, 3] < dims[3]
  to <- integer(length(from))
  to[inside] <- voxel_at[as.integer(target[inside, , drop = FALSE] %*% strides) + 1L]
  keep <- to > 0L
  Matrix::sparseMatrix(i = to[keep], j = from[keep], x = values[o[keep]], dims = c(n, n))
}

cube_offsets <- function() {
  offsets <- as.matrix(expand.grid(-1:1, -1:1, -1:1))
  unname(offsets[rowSums(offsets != 0) > 0, , drop = FALSE])
}

# The displacements of three rings of width 1 and their ring numbers.
ring_offsets <- function(rings = 3) {
  offsets <- unname(as.matrix(expand.grid(rep(list(-rings:rings), 3))))
  d2 <- rowSums(offsets^2)
  offsets <- offsets[d2 > 0 & d2 <= rings^2, , drop = FALSE]
  d2 <- rowSums(offsets^2)
  list(offsets = offsets, ring = vapply(d2, function(x) which(x <= (1:rings)^2)[1] - 1, 0))
}

same_matrix <- function(a, b) {
  identical(a@p, b@p) && identical(a@i, b@i) && identical(a@x, b@x)
}

builder_setup <- function(ph) {
  tab <- phantom_table(ph)
  list(table = tab, coords = tab$coords, dims = tab$dim)
}

bench_job("neighbourhood_matrix", needs = "Sorvane_neighbourhood_matrix_cpp", threaded = TRUE,
  entries = function(ph) length(ph$W@i),
  setup = builder_setup,
  inputs = function(inp) inp$table$index,
  ref_setup = function(inp, ph) {
    inp$mask <- array(0L, inp$dims)
    inp$mask[inp$table$index + 1L] <- 1L
    inp
  },
  ours = function(inp) neighbourhood_matrix(inp$table, 26),
  ref_name = "mritc::makeMRIspatial", ref_kind = "peer",
  ref = function(inp) mritc::makeMRIspatial(inp$mask, nnei = 26, sub = FALSE),
  check = function(ours, theirs, inp) {
    n <- ncol(ours)
    nb <- theirs$neighbors
    col <- rep(seq_len(n), ncol(nb))
    keep <- nb <= n
    mritc_w <- Matrix::sparseMatrix(i = nb[keep], j = col[keep], x = 1, dims = c(n, n))
    same_matrix(ours, mritc_w)
  })

bench_job("neighbourhood_matrix_R", needs = "Sorvane_neighbourhood_matrix_cpp", threaded = TRUE,
  entries = function(ph) length(ph$W@i),
  setup = builder_setup,
  inputs = function(inp) inp$table$index,
  ours = function(inp) neighbourhood_matrix(inp$table, 26),
  ref_name = "R index arithmetic + sparseMatrix", ref_kind = "baseline",
  ref = function(inp) r_builder(inp$coords, inp$dims, cube_offsets(), rep(1, 26)),
  check = function(ours, theirs, inp) same_matrix(ours, theirs))

bench_job("regional_matrix", needs = "Sorvane_regional_matrix_cpp", threaded = TRUE,
  entries = function(ph) NA,
  setup = builder_setup,
  inputs = function(inp) inp$table$index,
  ours = function(inp) regional_matrix(inp$table, rings = 3),
  ref_name = "R index arithmetic + sparseMatrix", ref_kind = "baseline",
  ref = function(inp) {
    rings <- ring_offsets(3)
    r_builder(inp$coords, inp$dims, rings$offsets, rings$ring)
  },
  check = function(ours, theirs, inp) same_matrix(ours, theirs))

# The grid erosion of the lesion step (3 rounds along every axis) in the
# library against the R code it replaced (the tests' reference, kept there
# as it was written), on the phantom's brain mask in its grid.
source(file.path(bench_dir, "..", "tests", "testthat", "helper-morphology.R"))

bench_job("grid_erosion", needs = "Sorvane_grid_morphology_cpp", threaded = TRUE,
  entries = function(ph) prod(ph$dims),
  setup = function(ph) {
    mask <- array(FALSE, ph$dims)
    mask[ph$linear + 1L] <- TRUE
    list(mask = mask)
  },
  inputs = function(inp) inp$mask,
  ours = function(inp) Sorvane:::erode(inp$mask, c(3, 3, 3)),
  ref_name = "R shifted copies (the code it replaced)", ref_kind = "baseline",
  ref = function(inp) reference_erode(inp$mask, c(3, 3, 3)),
  check = function(ours, theirs, inp) identical(ours, theirs))
