# The entry points of the malformed-input run: for each one, a generator of a
# small valid argument list (random sizes and values, drawn from R's
# generator, which the driver seeds per call) and the role of every argument,
# which tells the mutation engine (tools/fuzz.R) what malformed values suit
# it. Adding an entry point is adding one element here.
#
# Roles: values (numeric data), matrix (numeric matrix data), coords (matrix
# of 0-based positions), index (0-based positions), order (visiting order:
# negative first element or a permutation), dims (counts per axis), count
# (integer scalar that sizes something), work (integer scalar that sets the
# amount of work; huge values are kept moderate so that calls stay short),
# int (other integer scalar), scalar (double scalar), flag (logical scalar),
# sparse (dgCMatrix S4 object), wi / wp / wx (a neighbourhood matrix in vector
# form), slices (list of index vectors), groups (list of such lists), logicals
# (logical vector).

fz_graph <- function(n, density = 0.3) {
  pairs <- which(upper.tri(matrix(0, n, n)) & matrix(runif(n * n) < density, n, n),
                 arr.ind = TRUE)
  i <- c(pairs[, 1], pairs[, 2])
  j <- c(pairs[, 2], pairs[, 1])
  Matrix::sparseMatrix(i = i, j = j, x = rep(1, length(i)), dims = c(n, n))
}

fz_rings <- function(n, rings) {
  pairs <- which(matrix(runif(n * n) < 0.5, n, n) & !diag(n), arr.ind = TRUE)
  Matrix::sparseMatrix(i = pairs[, 1], j = pairs[, 2],
                       x = as.numeric(sample(seq_len(rings - 1), nrow(pairs), TRUE)),
                       dims = c(n, n))
}

fz_order <- function(n) if (runif(1) < 0.5) -1L else sample(n) - 1L

fz_one_hot <- function(n, g) {
  m <- matrix(0, n, g)
  m[cbind(seq_len(n), sample(g, n, TRUE))] <- 1
  m
}

fz_prob <- function(n, g) {
  m <- matrix(runif(n * g), n, g)
  m / rowSums(m)
}

fz_with_na <- function(x, p = 0.1) {
  x[runif(length(x)) < p] <- NA
  x
}

fz_flag <- function() runif(1) < 0.5

# Ascending linear positions of some voxels of a small grid.
fz_grid_voxels <- function() {
  dims <- sample(1:5, 3, TRUE)
  list(index = sort(sample(prod(dims), sample(1:prod(dims), 1))) - 1L, dims = dims)
}

fuzz_entry_points <- list(

  Sorvane_filtrage2D_cpp = list(
    roles = c("matrix", "matrix", "coords", "flag", "flag"),
    args = function() {
      r <- sample(1:6, 1); c <- sample(1:6, 1); n <- sample(0:5, 1)
      list(fz_with_na(matrix(rnorm(r * c), r, c)),
           fz_with_na(matrix(runif(4), sample(1:4, 1), sample(1:4, 1)), 0.05),
           cbind(sample(r, n, TRUE) - 1, sample(c, n, TRUE) - 1),
           fz_flag(), fz_flag())
    }),

  Sorvane_filtrage2Dmed_cpp = list(
    roles = c("matrix", "matrix", "coords", "flag"),
    args = function() {
      r <- sample(1:6, 1); c <- sample(1:6, 1); n <- sample(0:5, 1)
      list(fz_with_na(matrix(rnorm(r * c), r, c)),
           matrix(1, sample(1:3, 1) * 2 - 1, sample(1:3, 1) * 2 - 1),
           cbind(sample(r, n, TRUE) - 1, sample(c, n, TRUE) - 1),
           TRUE)
    }),

  Sorvane_filtrage3D_cpp = list(
    roles = c("values", "dims", "values", "dims", "coords", "flag", "flag"),
    args = function() {
      d <- sample(1:4, 3, TRUE); o <- sample(1:3, 3, TRUE); n <- sample(0:5, 1)
      list(fz_with_na(rnorm(prod(d))), as.integer(d), runif(prod(o)), as.integer(o),
           cbind(sample(d[1], n, TRUE), sample(d[2], n, TRUE), sample(d[3], n, TRUE)) - 1,
           fz_flag(), fz_flag())
    }),

  Sorvane_filtrage3Dmed_cpp = list(
    roles = c("values", "dims", "values", "dims", "coords", "flag"),
    args = function() {
      d <- sample(1:4, 3, TRUE); o <- sample(c(1L, 3L), 3, TRUE); n <- sample(0:5, 1)
      list(fz_with_na(rnorm(prod(d))), as.integer(d), rep(1, prod(o)), as.integer(o),
           cbind(sample(d[1], n, TRUE), sample(d[2], n, TRUE), sample(d[3], n, TRUE)) - 1,
           TRUE)
    }),

  Sorvane_calcGroupsW_cpp = list(
    roles = c("wi", "wp", "index", "count", "flag"),
    args = function() {
      n <- sample(0:10, 1); w <- fz_graph(max(n, 1))
      if (n == 0) w <- w[0, 0]
      subset <- if (runif(1) < 0.4 || n == 0) -1L else sort(sample(n, sample(n, 1))) - 1L
      list(w@i, w@p, subset, sample(c(1L, 2L, 100L), 1), FALSE)
    }),

  Sorvane_calcGroupsCoords_cpp = list(
    roles = c("coords", "index", "count", "count", "matrix", "dims", "count", "flag"),
    args = function() {
      dims <- sample(1:5, 2, TRUE)
      cells <- sample(prod(dims), sample(0:min(8, prod(dims)), 1)) - 1
      coords <- cbind(cells %% dims[1], cells %/% dims[1])
      offsets <- rbind(c(-1, 0), c(1, 0), c(0, -1), c(0, 1))
      list(coords, as.integer(cells), 0L, as.integer(prod(dims) - 1), offsets,
           as.integer(dims), 100L, FALSE)
    }),

  Sorvane_calcBlockW_cpp = list(
    roles = c("wi", "wp", "order", "values", "scalar", "flag"),
    args = function() {
      n <- sample(1:10, 1); w <- fz_graph(n)
      list(w@i, w@p, fz_order(n), as.numeric(seq_len(n) - 1), 1, FALSE)
    }),

  Sorvane_calcRadius_cpp = list(
    roles = c("matrix", "values", "scalar", "logicals", "flag"),
    args = function() {
      n <- sample(0:8, 1)
      list(matrix(rnorm(n * 3), n, 3), runif(n), 0.2, runif(n) < 0.8, FALSE)
    }),

  Sorvane_calcMultiPotential_cpp = list(
    roles = c("sparse", "sparse", "values", "scalar", "matrix", "values", "int",
              "flag", "scalar"),
    args = function() {
      n <- sample(2:8, 1)
      list(fz_graph(n), fz_rings(n, 3), runif(n), 0.5, matrix(rnorm(n * 2), n, 2),
           c(1, 2, 3), 1L, fz_flag(), 0.5)
    }),

  Sorvane_calcPotts_cpp = list(
    roles = c("sparse", "sparse", "matrix", "values", "matrix", "order", "work",
              "scalar", "flag", "values", "scalar", "scalar", "int", "flag", "flag",
              "flag", "flag", "int"),
    args = function() {
      n <- sample(2:8, 1); g <- sample(2:3, 1)
      list(fz_graph(n), fz_rings(n, 3), fz_prob(n, g), c(1, 0.5),
           matrix(rnorm(n * 2), n, 2), fz_order(n), sample(1:4, 1), 0.01, fz_flag(),
           c(1, 2, 3), 0.5, 0.5, 1L, fz_flag(), fz_flag(), fz_flag(), fz_flag(), 0L)
    }),

  Sorvane_simulPotts_cpp = list(
    roles = c("sparse", "sparse", "matrix", "matrix", "order", "values", "values",
              "work", "scalar", "flag", "flag"),
    args = function() {
      n <- sample(2:8, 1); g <- sample(2:3, 1)
      list(fz_graph(n), fz_rings(n, 3), fz_one_hot(n, g), matrix(rnorm(n * 2), n, 2),
           fz_order(n), c(1, 0.5), c(1, 2, 3), sample(1:4, 1),
           sample(c(0, 0.01), 1), fz_flag(), FALSE)
    }),

  Sorvane_simulPottsFast_cpp = list(
    roles = c("wi", "wp", "wx", "order", "matrix", "scalar", "count", "count", "work"),
    args = function() {
      n <- sample(1:8, 1); g <- sample(2:3, 1); w <- fz_graph(n)
      list(w@i, w@p, w@x, fz_order(n), fz_one_hot(n, g), 1, as.integer(n),
           as.integer(g), sample(1:4, 1))
    }),

  Sorvane_calcHemi_cpp = list(
    roles = c("index", "index", "slices", "count", "values", "int", "scalar",
              "scalar", "scalar", "scalar", "scalar", "scalar", "flag"),
    args = function() {
      n <- sample(0:12, 1); k <- sample(1:3, 1)
      slice_of <- sample(k, n, TRUE)
      slices <- lapply(seq_len(k), function(s) which(slice_of == s) - 1L)
      list(sample(0:5, n, TRUE), sample(0:5, n, TRUE), slices, as.integer(k), rnorm(n),
           0L, 2.5, 2.5, runif(1, -1.5, 1.5), sample(c(0, 1), 1), 1, 2, fz_flag())
    }),

  Sorvane_calcContro_cpp = list(
    roles = c("matrix", "matrix", "index", "index", "scalar", "scalar", "int",
              "scalar", "flag", "flag", "flag", "flag"),
    args = function() {
      n <- sample(1:10, 1); q <- sample(1:3, 1)
      coords <- cbind(sample(-3:3, n, TRUE), sample(0:3, n, TRUE))
      left <- which(coords[, 1] < 0) - 1L
      right <- which(coords[, 1] >= 0) - 1L
      list(matrix(rnorm(n * q), n, q), coords, left, right, 1.5, 1,
           sample(q, 1) - 1L, 1, fz_flag(), fz_flag(), fz_flag(), fz_flag())
    }),

  Sorvane_hemi_lines_cpp = list(
    roles = c("index", "index", "groups", "values", "values", "scalar", "values", "values",
              "scalar", "scalar"),
    args = function() {
      n <- sample(0:12, 1); k <- sample(1:3, 1); lines <- sample(0:4, 1)
      slice_of <- sample(k, n, TRUE)
      slices <- lapply(seq_len(k), function(s) which(slice_of == s) - 1L)
      groups <- lapply(seq_len(sample(1:4, 1)), function(g) slices[sample(k, sample(0:k, 1))])
      list(sample(0:5, n, TRUE), sample(0:5, n, TRUE), groups, rnorm(n),
           runif(lines, 1, 4), 2.5, runif(lines, -1.7, 1.7), runif(length(groups), -0.2, 0.2),
           runif(1, 0.5, 2), 2)
    }),

  Sorvane_neighbourhood_matrix_cpp = list(
    roles = c("index", "dims", "int", "flag", "values"),
    args = function() {
      g <- fz_grid_voxels()
      list(g$index, g$dims, sample(c(6L, 18L, 26L), 1), fz_flag(), runif(3, 0.5, 2))
    }),

  Sorvane_regional_matrix_cpp = list(
    roles = c("index", "dims", "work", "scalar", "values"),
    args = function() {
      g <- fz_grid_voxels()
      list(g$index, g$dims, sample(1:3, 1), runif(1, 0.5, 1.5), runif(3, 0.5, 2))
    }),

  Sorvane_slice_lists_cpp = list(
    roles = c("index", "dims", "int"),
    args = function() {
      g <- fz_grid_voxels()
      list(g$index, g$dims, sample(0:2, 1))
    }),

  Sorvane_grid_distance_cpp = list(
    roles = c("logicals", "dims"),
    args = function() {
      dims <- sample(1:4, 3, TRUE)
      list(runif(prod(dims)) < 0.7, dims)
    }),

  Sorvane_grid_morphology_cpp = list(
    roles = c("logicals", "dims", "values", "flag"),
    args = function() {
      dims <- sample(1:4, 3, TRUE)
      list(runif(prod(dims)) < 0.7, dims, as.double(sample(0:3, 3, TRUE)), fz_flag())
    }),

  Sorvane_grid_shift_cpp = list(
    roles = c("logicals", "dims", "int", "flag"),
    args = function() {
      dims <- sample(1:4, 3, TRUE)
      list(runif(prod(dims)) < 0.5, dims, sample(0:2, 1), fz_flag())
    }),

  Sorvane_grid_box_extreme_cpp = list(
    roles = c("values", "dims", "values", "flag"),
    args = function() {
      dims <- sample(1:4, 3, TRUE)
      list(rnorm(prod(dims)), dims, as.double(sample(0:3, 3, TRUE)), fz_flag())
    }),

  # Voxels are 1-based here (the lesion search's which() positions).
  Sorvane_lesion_mirrors_cpp = list(
    roles = c("index", "dims", "dims", "values"),
    args = function() {
      dims <- sample(1:5, 3, TRUE)
      a <- runif(1, -0.3, 0.3)
      list(sample(prod(dims), sample(0:prod(dims), 1)), dims, sample(3L),
           c(runif(3, 0, dims), runif(1, -0.5, 0.5), runif(2, 0.5, 2), runif(1, 0.5, 2),
             cos(a), sin(a)))
    }),

  Sorvane_lesion_trend_cpp = list(
    roles = c("index", "dims", "dims", "values", "scalar", "dims", "values"),
    args = function() {
      dims <- sample(1:5, 3, TRUE)
      a <- runif(1, -0.3, 0.3)
      terms <- sample(1:4, 1)
      list(sample(prod(dims), sample(0:prod(dims), 1)), dims, sample(3L),
           c(runif(3, 0, dims), runif(1, -0.5, 0.5), runif(2, 0.5, 2), runif(1, 0.5, 2),
             cos(a), sin(a)),
           runif(1, 0.5, 3), sample(0:3, 3 * terms, TRUE), rnorm(terms, 0, 0.1))
    }),

  Sorvane_lesion_block_medians_cpp = list(
    roles = c("index", "dims", "values", "values"),
    args = function() {
      dims <- sample(1:6, 3, TRUE)
      cells <- sample(prod(dims), sample(0:prod(dims), 1))
      list(cells, dims, as.double(sample(1:3, 3, TRUE)), round(rnorm(length(cells)), 1))
    }),

  Sorvane_lesion_box_extremes_cpp = list(
    roles = c("values", "logicals", "dims", "values", "index"),
    args = function() {
      dims <- sample(1:4, 3, TRUE)
      list(rnorm(prod(dims)), runif(prod(dims)) < 0.7, dims, as.double(sample(0:3, 3, TRUE)),
           sample(prod(dims), sample(0:prod(dims), 1)))
    }),

  Sorvane_resample_cpp = list(
    roles = c("values", "dims", "dims", "matrix", "flag", "scalar"),
    args = function() {
      dims <- sample(1:5, 3, TRUE)
      map <- cbind(diag(3) + matrix(runif(9, -0.2, 0.2), 3), runif(3, -1, 1))
      list(rnorm(prod(dims)), dims, sample(1:5, 3, TRUE), map, fz_flag(),
           if (fz_flag()) NA_real_ else 0)
    }),

  Sorvane_label_components_cpp = list(
    # The attributes to set: a list of numeric vectors, damaged as slices are.
    roles = c("logicals", "dims", "int", "slices"),
    args = function() {
      dims <- sample(1:4, 3, TRUE)
      list(runif(prod(dims)) < 0.5, dims, sample(c(6L, 18L, 26L), 1),
           list(voxel_size = c(1, 1, 2), connectivity = 6L))
    }),

  Sorvane_mask_positions_cpp = list(
    roles = c("logicals", "dims"),
    args = function() {
      dims <- sample(1:4, 3, TRUE)
      list(runif(prod(dims)) < 0.5, dims)
    }),

  Sorvane_voxel_coordinates_cpp = list(
    roles = c("logicals", "dims", "int", "int"),
    args = function() {
      axes <- sample(1:3, 1)
      dims <- c(sample(1:4, axes, TRUE), rep(1L, 3 - axes))
      list(runif(prod(dims)) < 0.5, dims, axes, sample(0:1, 1))
    }),

  # brain_mask's morphology: a grid of values, the levels compared with
  # them and the radii in voxels.
  Sorvane_brain_mask_cpp = list(
    roles = c("values", "dims", "scalar", "scalar", "scalar", "int", "flag", "scalar", "scalar"),
    args = function() {
      dims <- sample(1:5, 3, TRUE)
      list(replace(rnorm(prod(dims), 1), 1L, NA), dims, 1, as.double(sample(0:2, 1)),
           as.double(sample(0:2, 1)), sample(c(6L, 18L, 26L), 1), fz_flag(), 0.5, 0)
    }),

  # A voxel table's columns: a grid of values and the mask of its voxels.
  Sorvane_voxel_table_cpp = list(
    roles = c("values", "logicals", "dims"),
    args = function() {
      dims <- sample(1:4, 3, TRUE)
      list(replace(rnorm(prod(dims)), 1L, NA), runif(prod(dims)) < 0.5, dims)
    }),

  # The values' scan: a grid of any type, breaks and an optional mask.
  Sorvane_value_histogram_cpp = list(
    roles = c("values", "values", "logicals"),
    args = function() {
      n <- sample(1:40, 1)
      list(rnorm(n), cumsum(runif(sample(2:6, 1))) - 2, runif(n) < 0.5)
    }),

  Sorvane_window_reach_cpp = list(
    roles = c("logicals", "dims", "dims"),
    args = function() {
      dims <- sample(1:4, 3, TRUE)
      list(runif(prod(dims)) < 0.3, dims, sample(0:2, 3, TRUE))
    }),

  Sorvane_image_scan_cpp = list(
    roles = c("values", "dims", "logicals"),
    args = function() {
      dims <- sample(1:4, 3, TRUE)
      list(replace(rnorm(prod(dims)), 1L, NA), dims, runif(prod(dims)) < 0.7)
    }),

  Sorvane_filter_image_cpp = list(
    roles = c("values", "dims", "logicals", "values", "dims", "int"),
    args = function() {
      dims <- sample(1:5, 3, TRUE)
      o <- sample(c(1L, 3L), 3, TRUE)
      # One missing value, where the grid has a second voxel to hold it.
      values <- rnorm(prod(dims))
      if (length(values) > 1L) values[2L] <- NA
      list(values, dims, runif(prod(dims)) < 0.7, runif(prod(o)), o, sample(0:2, 1))
    }),

  # The thread setting: the calls after it run with the count it leaves.
  Sorvane_threads_cpp = list(
    roles = "count",
    args = function() list(sample(1:4, 1))),

  # Whether an interrupt was seen: no argument to damage.
  Sorvane_interrupted_cpp = list(
    roles = character(0),
    args = function() list())
)
