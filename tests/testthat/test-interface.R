# The R functions: each hands its arguments to its entry point unchanged (its
# result is the entry point's, element for element), and its own checks reject
# malformed arguments with messages that name the argument.

small <- local({
  slice <- matrix(c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8), 3)
  vol <- array(as.numeric((1:60 * 37) %% 23), c(3, 4, 5))
  list(slice = slice, op = matrix(c(1, 2, 1, 2, 4, 2, 1, 2, 1), 3),
       xy = cbind(c(0, 1, 2, 1), c(0, 1, 3, 2)),
       vol = vol, op3 = array(c(1, 2, 1, 2, 4, 2, 1, 2, 1), c(3, 3, 1)),
       xyz = cbind(c(0, 1, 2), c(0, 2, 3), c(0, 2, 4)),
       # a chain 0-1-2, a pair 4-5 and a lone voxel 3, stored both ways
       W = Matrix::sparseMatrix(i = c(1, 2, 5, 0, 1, 4) + 1, j = c(0, 1, 4, 1, 2, 5) + 1,
                                x = c(1, 2, 1, 1, 2, 1), dims = c(6, 6)),
       grid = local({
         xy <- as.matrix(expand.grid(0:3, 0:3))
         dimnames(xy) <- NULL
         d <- as.matrix(dist(xy))
         near <- which(d == 1, arr.ind = TRUE)
         ring <- which(d > 0 & d <= 2, arr.ind = TRUE)
         list(xy = xy, linear = as.integer(xy[, 1] + 4 * xy[, 2]),
              W = Matrix::sparseMatrix(i = near[, 1], j = near[, 2], x = 0.5, dims = c(16, 16)),
              R = Matrix::sparseMatrix(i = ring[, 1], j = ring[, 2],
                                       x = ceiling(d[ring]) - 1, dims = c(16, 16)),
              prob = cbind(p <- (1:16 %% 5) / 5 + 0.1, 1 - p),
              labels = diag(2)[(1:16 %% 3 > 0) + 1, ])
       }))
})

# fun: the R function; args: its arguments, named and in entry-point order.
forwarding_cases <- list(
  list(fun = "filtrage2D", entry = "Sorvane_filtrage2D_cpp",
       args = list(slice = small$slice, operator_matrix = small$op,
                   voxel_coords = small$xy, bilateral = TRUE, propagate_na = FALSE)),
  list(fun = "filtrage2Dmed", entry = "Sorvane_filtrage2Dmed_cpp",
       args = list(slice = small$slice, operator_matrix = small$op,
                   voxel_coords = small$xy, propagate_na = TRUE)),
  list(fun = "filtrage3D", entry = "Sorvane_filtrage3D_cpp",
       args = list(volume_values = as.vector(small$vol), volume_dims = dim(small$vol),
                   operator_values = as.vector(small$op3), operator_dims = dim(small$op3),
                   voxel_coords = small$xyz, bilateral = TRUE, propagate_na = FALSE)),
  list(fun = "filtrage3Dmed", entry = "Sorvane_filtrage3Dmed_cpp",
       args = list(volume_values = as.vector(small$vol), volume_dims = dim(small$vol),
                   operator_values = as.vector(small$op3), operator_dims = dim(small$op3),
                   voxel_coords = small$xyz, propagate_na = FALSE)),
  list(fun = "calcGroupsW", entry = "Sorvane_calcGroupsW_cpp",
       args = list(W_i = small$W@i, W_p = small$W@p, subset = c(0L, 2L, 3L, 4L),
                   max_groups = 5L, verbose = FALSE)),
  list(fun = "calcGroupsCoords", entry = "Sorvane_calcGroupsCoords_cpp",
       args = list(coords = small$grid$xy, linear_index = small$grid$linear, min_index = 0L,
                   max_index = 15L, offsets = rbind(c(1, 0), c(0, 1), c(-1, 0), c(0, -1)),
                   dims = c(4L, 4L), max_groups = 3L, verbose = FALSE)),
  list(fun = "calcBlockW", entry = "Sorvane_calcBlockW_cpp",
       args = list(W_i = small$grid$W@i, W_p = small$grid$W@p, site_order = -1L,
                   site_distance = as.numeric(small$grid$xy[, 2]), window_step = 1,
                   verbose = FALSE)),
  list(fun = "calcRadius", entry = "Sorvane_calcRadius_cpp",
       args = list(coords = small$grid$xy, weights = small$grid$prob[, 1], threshold = 0.3,
                   mask = rep(c(TRUE, FALSE, TRUE, TRUE), 4), verbose = FALSE)),
  list(fun = "calcMultiPotential", entry = "Sorvane_calcMultiPotential_cpp",
       args = list(W_local = small$grid$W, W_regional = small$grid$R,
                   membership = small$grid$prob[, 1], group_threshold = 0.4,
                   coords = small$grid$xy, ring_distances = c(1, 2), min_group_size = 1L,
                   split_groups = TRUE, neutral_potential = 0.5)),
  list(fun = "calcPotts", entry = "Sorvane_calcPotts_cpp",
       args = list(W_local = small$grid$W, W_regional = small$grid$R,
                   initial_prob = small$grid$prob, rho = c(0.7, 0.3), coords = small$grid$xy,
                   site_order = -1L, max_iterations = 5L, cv_criterion = 1e-6,
                   use_regional = TRUE, ring_distances = c(1, 2), group_threshold = 0.4,
                   neutral_potential = 0.5, min_group_size = 1L, split_groups = TRUE,
                   last_vs_others = FALSE, use_prior = TRUE, excess_form = FALSE,
                   trace_level = 0L)),
  list(fun = "simulPotts", entry = "Sorvane_simulPotts_cpp",
       args = list(W_local = small$grid$W, W_regional = small$grid$R,
                   initial_labels = small$grid$labels, coords = small$grid$xy,
                   site_order = -1L, rho = c(1, 0.5), ring_distances = c(1, 2),
                   max_iterations = 4L, cv_criterion = 0, use_regional = TRUE,
                   show_progress = FALSE)),
  list(fun = "simulPottsFast", entry = "Sorvane_simulPottsFast_cpp",
       args = list(W_i = small$grid$W@i, W_p = small$grid$W@p, W_x = small$grid$W@x,
                   site_order = 15:0, initial_labels = small$grid$labels, rho_local = 1,
                   n_voxels = 16L, n_classes = 2L, n_iterations = 3L)),
  list(fun = "calcHemi", entry = "Sorvane_calcHemi_cpp",
       args = list(coord_x = small$grid$xy[, 1], coord_y = small$grid$xy[, 2],
                   slice_voxels = list(0:7, 8:15), n_slices = 2L,
                   voxel_values = small$grid$prob[, 1], ignored_integer = 0L,
                   center_x = 1.5, center_y = 1.5, angle = 0.1, penalty_na = 1,
                   scale = 0.5, power = 2, similarity = TRUE)),
  list(fun = "calcContro", entry = "Sorvane_calcContro_cpp",
       args = list(param_values = cbind(small$grid$prob, 1:16),
                   hemi_coords = cbind(small$grid$xy[, 1] - 1.5, small$grid$xy[, 2]),
                   index_k = which(small$grid$xy[, 1] > 1.5) - 1L,
                   index_k_contro = which(small$grid$xy[, 1] < 1.5) - 1L,
                   window = 1.5, dist_weight = 1, match_column = 2L, value_scale = 1,
                   use_mean = TRUE, use_median = FALSE, use_closest = TRUE,
                   record_matches = TRUE))
)

exported <- function(name) getExportedValue("Sorvane", name)

test_that("each R function returns what its entry point returns", {
  for (case in forwarding_cases) {
    set.seed(11)
    direct <- do.call(call_entry, c(list(case$entry), unname(case$args)))
    set.seed(11)
    via_r <- do.call(exported(case$fun), case$args)
    expect_identical(via_r, direct, info = case$fun)
    expect_identical(names(formals(exported(case$fun))), names(case$args),
                     info = case$fun)
  }
})

test_that("the volume filters take their dimensions from arrays by default", {
  arr <- filtrage3D(small$vol, operator_values = small$op3,
                    voxel_coords = small$xyz, propagate_na = TRUE)
  flat <- filtrage3D(as.vector(small$vol), dim(small$vol), as.vector(small$op3),
                     dim(small$op3), small$xyz, FALSE, TRUE)
  expect_identical(arr, flat)
  expect_identical(filtrage3Dmed(small$vol, operator_values = small$op3,
                                 voxel_coords = small$xyz, propagate_na = TRUE),
                   filtrage3Dmed(as.vector(small$vol), dim(small$vol), as.vector(small$op3),
                                 dim(small$op3), small$xyz, TRUE))
})

# Each case: a call that the R function rejects, and the message it gives.
argument_cases <- list(
  list(quote(filtrage2D(as.vector(small$slice), small$op, small$xy, propagate_na = TRUE)),
       "^slice must be a numeric matrix$"),
  list(quote(filtrage2D(small$slice, matrix("1", 1, 1), small$xy, propagate_na = TRUE)),
       "^operator_matrix must be a numeric matrix$"),
  list(quote(filtrage2D(small$slice, small$op, small$xy[, 1, drop = FALSE], propagate_na = TRUE)),
       "^voxel_coords must have at least 2 columns: row and column of each voxel \\(it has 1\\)"),
  list(quote(filtrage2D(small$slice, small$op, small$xy, bilateral = NA, propagate_na = TRUE)),
       "^bilateral must be TRUE or FALSE$"),
  list(quote(filtrage2D(small$slice, small$op, small$xy, propagate_na = c(TRUE, FALSE))),
       "^propagate_na must be TRUE or FALSE$"),
  list(quote(filtrage2Dmed(small$slice, small$op, small$xy, propagate_na = 1)),
       "^propagate_na must be TRUE or FALSE$"),
  list(quote(filtrage3D(as.vector(small$vol), operator_values = small$op3,
                        voxel_coords = small$xyz, propagate_na = TRUE)),
       "^volume_values has no dim attribute: give volume_dims, or volume_values as a 3-D array$"),
  list(quote(filtrage3Dmed(small$vol, operator_values = as.vector(small$op3),
                           voxel_coords = small$xyz, propagate_na = TRUE)),
       "^operator_values has no dim attribute: give operator_dims, or operator_values as a 3-D array$"),
  list(quote(filtrage3D(small$vol, operator_values = small$op, voxel_coords = small$xyz,
                        propagate_na = TRUE)),
       "^operator_values must be a 3-D array \\(it has 2 dimensions\\), or give operator_dims$"),
  list(quote(filtrage3D(as.vector(small$vol), NULL, small$op3, voxel_coords = small$xyz,
                        propagate_na = TRUE)),
       "^volume_dims must be a vector of whole numbers$"),
  list(quote(filtrage3D(small$vol, c(3, 4, 5.5), small$op3, voxel_coords = small$xyz,
                        propagate_na = TRUE)),
       "^volume_dims must hold whole numbers$"),
  list(quote(filtrage3D(small$vol, operator_values = small$op3, voxel_coords = small$xy,
                        propagate_na = TRUE)),
       "^voxel_coords must have at least 3 columns: row, column and slice of each voxel \\(it has 2\\)"),
  list(quote(filtrage3Dmed(letters, c(26L, 1L, 1L), small$op3, voxel_coords = small$xyz,
                           propagate_na = TRUE)),
       "^volume_values must be a numeric vector$"),
  list(quote(filtrage3Dmed(small$vol, c(3L, NA, 5L), small$op3, voxel_coords = small$xyz,
                           propagate_na = TRUE)),
       "^volume_dims must not hold NA$"),
  list(quote(calcGroupsW(as.matrix(small$W), small$W@p)), "^W_i must be a vector of whole numbers$"),
  list(quote(calcGroupsW(small$W, small$W@p)),
       "^W_i is a sparse matrix, the whole of W, so W_p must be left out \\(name the arguments that follow W\\)$"),
  # W given positionally in place of its three slots shifts every argument
  list(quote(simulPottsFast(small$grid$W, -1L, small$grid$labels, 1, n_iterations = 2L)),
       "^W_i is a sparse matrix, the whole of W, so W_p and W_x must be left out"),
  # a class-probability matrix would pass for 32 voxels
  list(quote(calcMultiPotential(small$grid$W, small$grid$R, small$grid$prob, 0.4,
                                small$grid$xy, c(1, 2), 1L, TRUE, 0.5)),
       "^membership must be a vector, one value per voxel \\(it is a 16 x 2 matrix: give one column\\)$"),
  list(quote(calcGroupsW(small$W@i, integer(0))), "^W_p must have at least 1 element \\(it has 0\\)$"),
  list(quote(calcGroupsW(small$W@i, small$W@p, integer(0))),
       "^subset must have at least 1 element \\(it has 0\\)$"),
  list(quote(calcGroupsW(small$W@i, small$W@p, c(0, NA))), "^subset must not hold NA$"),
  list(quote(calcGroupsW(small$W@i, small$W@p, cbind(0:1, 2:3))),
       "^subset must be a vector of whole numbers$"),
  list(quote(calcGroupsW(small$W@i, small$W@p, c(0, 1.5))), "^subset must hold whole numbers$"),
  list(quote(calcGroupsW(small$W@i, small$W@p, max_groups = 1:2)),
       "^max_groups must be a single whole number$"),
  list(quote(calcGroupsW(small$W@i, small$W@p, max_groups = 3e9)),
       "^max_groups must be a single whole number$"),
  list(quote(calcGroupsW(small$W@i, small$W@p, verbose = "no")), "^verbose must be TRUE or FALSE$"),
  list(quote(calcGroupsCoords(small$grid$xy, small$grid$linear[-1], 0L, 15L,
                              rbind(c(1, 0)), c(4L, 4L))),
       "^linear_index must have 16 elements \\(it has 15\\)$"),
  list(quote(calcGroupsCoords(small$grid$xy[, 1, drop = FALSE], small$grid$linear, 0L, 15L,
                              rbind(c(1, 0)), c(4L, 4L))),
       "^coords must have at least 2 columns: one per axis of offsets \\(it has 1\\)$"),
  list(quote(calcGroupsCoords(small$grid$xy, small$grid$linear, 0L, 15L, rbind(c(1, 0)), 4L)),
       "^dims must have at least 2 elements \\(it has 1\\)$"),
  list(quote(calcGroupsCoords(small$grid$xy, small$grid$linear, 0.5, 15L, rbind(c(1, 0)),
                              c(4L, 4L))),
       "^min_index must be a single whole number$"),
  list(quote(calcBlockW(small$grid$W@i, small$grid$W@p, 0:3, rep(0, 16), 1)),
       "^site_order must start with a negative number or have 16 elements, one per voxel \\(it has 4\\)$"),
  list(quote(calcBlockW(small$grid$W@i, small$grid$W@p, -1L, rep(0, 15), 1)),
       "^site_distance must have 16 elements \\(it has 15\\)$"),
  list(quote(calcBlockW(small$grid$W@i, small$grid$W@p, -1L, rep(0, 16), NA)),
       "^window_step must be a single number$"),
  list(quote(calcRadius(small$grid$xy[-1, ], small$grid$prob[, 1], 0.5)),
       "^coords must have 16 rows, one per voxel \\(it has 15\\)$"),
  list(quote(calcRadius(small$grid$xy, small$grid$prob[, 1], 0.5, mask = rep(1, 16))),
       "^mask must be a logical vector$"),
  list(quote(calcRadius(small$grid$xy, small$grid$prob[, 1], 0.5, mask = c(NA, rep(TRUE, 15)))),
       "^mask must not hold NA$"),
  list(quote(calcMultiPotential(as.matrix(small$grid$W), small$grid$R, small$grid$prob[, 1],
                                0.4, small$grid$xy, c(1, 2), 1L, TRUE, 0.5)),
       "^W_local must be a sparse matrix of class dgCMatrix"),
  list(quote(calcMultiPotential(small$grid$W, small$grid$R[1:15, 1:15], small$grid$prob[, 1],
                                0.4, small$grid$xy, c(1, 2), 1L, TRUE, 0.5)),
       "^W_regional must be 16 x 16, one row and column per voxel \\(it is 15 x 15\\)$"),
  list(quote(calcMultiPotential(small$grid$W, small$grid$R[, 1:15], small$grid$prob[, 1],
                                0.4, small$grid$xy, c(1, 2), 1L, TRUE, 0.5)),
       "^W_regional must be square \\(it is 16 x 15\\)$"),
  list(quote(calcPotts(small$grid$W, small$grid$R, small$grid$prob, rho = 0.7, small$grid$xy,
                       -1L, 5L, 1e-6, use_regional = TRUE, c(1, 2), 0.4, 0.5, 1L, TRUE,
                       FALSE, TRUE, FALSE)),
       "^rho must have at least 2 elements \\(it has 1\\)$"),
  list(quote(calcPotts(small$grid$W, small$grid$R, small$grid$prob, 0.7, small$grid$xy,
                       c(0L, 1L), 5L, 1e-6, FALSE, c(1, 2), 0.4, 0.5, 1L, TRUE,
                       FALSE, TRUE, FALSE)),
       "^site_order must start with a negative number or have 16 elements"),
  list(quote(calcPotts(small$grid$W, small$grid$R, small$grid$prob, 0.7, small$grid$xy,
                       -1L, 5L, 1e-6, FALSE, c(1, 2), 0.4, 0.5, 1L, TRUE,
                       FALSE, TRUE, FALSE, trace_level = "stars")),
       "^trace_level must be a single whole number$"),
  list(quote(simulPotts(small$grid$W, small$grid$R, small$grid$labels, small$grid$xy, -1L,
                        rho = 1, c(1, 2), 4L, 0, FALSE)),
       "^rho must have 2 elements \\(it has 1\\)$"),
  list(quote(simulPotts(small$grid$W, small$grid$R, small$grid$labels[-1, ], small$grid$xy,
                        -1L, c(1, 0), c(1, 2), 4L, 0, FALSE)),
       "^W_local must be 15 x 15, one row and column per voxel \\(it is 16 x 16\\)$"),
  list(quote(simulPottsFast(small$grid$W@i, small$grid$W@p, small$grid$W@x, -1L,
                            small$grid$labels, 1, n_voxels = 15L, n_iterations = 2L)),
       "^n_voxels and n_classes \\(15, 2\\) must be the rows and columns of initial_labels \\(16, 2\\)$"),
  list(quote(simulPottsFast(small$grid$W@i, small$grid$W@p, small$grid$W@x[-1], -1L,
                            small$grid$labels, 1, n_iterations = 2L)),
       "^W_x must have 48 elements \\(it has 47\\)$"),
  list(quote(calcHemi(small$grid$xy[, 1], small$grid$xy[-1, 2], list(0:7), voxel_values = 1:16,
                      center_x = 1.5, center_y = 1.5, angle = 0, penalty_na = 0, scale = 1,
                      power = 2, similarity = TRUE)),
       "^coord_y must have 16 elements \\(it has 15\\)$"),
  list(quote(calcHemi(small$grid$xy[, 1], small$grid$xy[, 2], 0:15, voxel_values = 1:16,
                      center_x = 1.5, center_y = 1.5, angle = 0, penalty_na = 0, scale = 1,
                      power = 2, similarity = TRUE)),
       "^slice_voxels must be a list with one vector of voxel positions per slice$"),
  list(quote(calcHemi(small$grid$xy[, 1], small$grid$xy[, 2], list(0:7, "8"), voxel_values = 1:16,
                      center_x = 1.5, center_y = 1.5, angle = 0, penalty_na = 0, scale = 1,
                      power = 2, similarity = TRUE)),
       "^slice_voxels must hold numeric vectors of positions \\(element 2 does not\\)$"),
  list(quote(calcHemi(small$grid$xy[, 1], small$grid$xy[, 2], list(0:7), n_slices = 2L,
                      voxel_values = 1:16, center_x = 1.5, center_y = 1.5, angle = 0,
                      penalty_na = 0, scale = 1, power = 2, similarity = TRUE)),
       "^n_slices \\(2\\) must not exceed length\\(slice_voxels\\) \\(1\\)$"),
  list(quote(calcHemi(small$grid$xy[, 1], small$grid$xy[, 2], list(0:7), voxel_values = 1:16,
                      center_x = 1.5, center_y = 1.5, angle = NA, penalty_na = 0, scale = 1,
                      power = 2, similarity = TRUE)),
       "^angle must be a single number$"),
  list(quote(calcContro(cbind(1:16), cbind(1:16), 0:3, 4:7, 1, 1, 0L, 1, TRUE, FALSE, FALSE)),
       "^hemi_coords must have at least 2 columns: position across and along the mid-line \\(it has 1\\)$"),
  list(quote(calcContro(cbind(1:16), small$grid$xy[-1, ], 0:3, 4:7, 1, 1, 0L, 1, TRUE, FALSE,
                        FALSE)),
       "^hemi_coords must have 16 rows, one per voxel \\(it has 15\\)$"),
  list(quote(calcContro(cbind(1:16), small$grid$xy, c(0, NA), 4:7, 1, 1, 0L, 1, TRUE, FALSE,
                        FALSE)),
       "^index_k must not hold NA$")
)

test_that("defaults group every voxel without a limit", {
  expect_identical(calcGroupsW(small$W@i, small$W@p),
                   call_entry("Sorvane_calcGroupsW_cpp", small$W@i, small$W@p, -1L,
                              .Machine$integer.max, FALSE))
  # whole numbers stored as doubles, and one-column matrices, are accepted
  expect_identical(calcGroupsW(as.numeric(small$W@i), small$W@p, c(0, 2)),
                   calcGroupsW(small$W@i, small$W@p, c(0L, 2L)))
  expect_identical(calcGroupsW(small$W@i, small$W@p, cbind(c(0, 2))),
                   calcGroupsW(small$W@i, small$W@p, c(0L, 2L)))
})

test_that("the R functions' own checks name the argument and the rule", {
  for (case in argument_cases) {
    e <- caught(eval(case[[1]]))
    label <- deparse1(case[[1]])
    expect_s3_class(e, "sorvane_argument_error")
    expect_match(conditionMessage(e), case[[2]], info = label)
    # the error is reported against the user's call, not a helper's
    expect_identical(conditionCall(e)[[1]], case[[1]][[1]], info = label)
  }
})

# Each case: a call the library rejects, the entry-point call that gives the
# library's own message, what the R function adds about its arguments, and
# the kind of failure (native_kinds in R/checks.R).
native_cases <- list(
  list(quote(filtrage2D(small$slice, small$op, cbind(c(0, 3), c(1, 1)), propagate_na = TRUE)),
       quote(call_entry("Sorvane_filtrage2D_cpp", small$slice, small$op, cbind(c(0, 3), c(1, 1)),
                        FALSE, TRUE)),
       "^filtrage2D: voxel_coords row 2, \\(3, 1\\), lies outside the slice of 3 x 4; coordinates are 0-based", "bounds"),
  list(quote(filtrage2Dmed(small$slice, small$op, cbind(-2, 0), propagate_na = TRUE)),
       quote(call_entry("Sorvane_filtrage2Dmed_cpp", small$slice, small$op, cbind(-2, 0), TRUE)),
       "^filtrage2Dmed: voxel_coords row 1, \\(-2, 0\\), lies outside the slice of 3 x 4: ", "bounds"),
  list(quote(filtrage2D(small$slice, matrix(0, 3, 0), small$xy, propagate_na = TRUE)),
       quote(call_entry("Sorvane_filtrage2D_cpp", small$slice, matrix(0, 3, 0), small$xy,
                        FALSE, TRUE)),
       "^filtrage2D: the operator has no cell \\(it is 3 x 0\\): ", "empty"),
  list(quote(filtrage2Dmed(small$slice, matrix(0, 3, 3), small$xy, propagate_na = FALSE)),
       quote(call_entry("Sorvane_filtrage2Dmed_cpp", small$slice, matrix(0, 3, 3), small$xy,
                        FALSE)),
       "^filtrage2Dmed: a listed voxel has no value to take the median of", "empty"),
  list(quote(filtrage3D(small$vol, operator_values = small$op3, voxel_coords = small$xyz + 1,
                        propagate_na = TRUE)),
       quote(call_entry("Sorvane_filtrage3D_cpp", as.vector(small$vol), dim(small$vol),
                        as.vector(small$op3), dim(small$op3), small$xyz + 1, FALSE, TRUE)),
       "^filtrage3D: voxel_coords row 3, \\(3, 4, 5\\), lies outside the volume of 3 x 4 x 5; coordinates are 0-based", "bounds"),
  list(quote(filtrage3Dmed(small$vol, operator_values = numeric(0), operator_dims = c(3, 0, 1),
                           voxel_coords = small$xyz, propagate_na = TRUE)),
       quote(call_entry("Sorvane_filtrage3Dmed_cpp", as.vector(small$vol), dim(small$vol),
                        numeric(0), c(3L, 0L, 1L), small$xyz, TRUE)),
       "^filtrage3Dmed: the operator has no cell \\(it is 3 x 0 x 1\\): ", "empty"),
  # the library's message already names the argument: only the function is added
  list(quote(calcGroupsW(small$W@i, rev(small$W@p))),
       quote(call_entry("Sorvane_calcGroupsW_cpp", small$W@i, rev(small$W@p), -1L,
                        .Machine$integer.max, FALSE)),
       "^calcGroupsW: W_p must start at 0$", "argument"),
  list(quote(calcGroupsW(small$W, subset = 1:6)),
       quote(call_entry("Sorvane_calcGroupsW_cpp", small$W@i, small$W@p, 1:6,
                        .Machine$integer.max, FALSE)),
       "^calcGroupsW: subset never uses 0 and reaches 6: indices are 0-based, from 0 to 5: ", "bounds"),
  list(quote(calcBlockW(small$grid$W, site_order = 1:16, site_distance = rep(0, 16),
                        window_step = 1)),
       quote(call_entry("Sorvane_calcBlockW_cpp", small$grid$W@i, small$grid$W@p, 1:16,
                        rep(0, 16), 1, FALSE)),
       "^calcBlockW: site_order never uses 0 and reaches 16: sites are 0-based", "bounds"),
  list(quote(simulPottsFast(small$grid$W, site_order = 16:1, initial_labels = small$grid$labels,
                            rho_local = 1, n_iterations = 1L)),
       quote(call_entry("Sorvane_simulPottsFast_cpp", small$grid$W@i, small$grid$W@p,
                        small$grid$W@x, 16:1, small$grid$labels, 1, 16L, 2L, 1L)),
       "^simulPottsFast: site_order never uses 0 and reaches 16: voxels are 0-based", "bounds"),
  list(quote(calcHemi(small$grid$xy[, 1], small$grid$xy[, 2], list(1:8, 9:16),
                      voxel_values = 1:16, center_x = 1.5, center_y = 1.5, angle = 0,
                      penalty_na = 0, scale = 1, power = 2, similarity = TRUE)),
       quote(call_entry("Sorvane_calcHemi_cpp", small$grid$xy[, 1], small$grid$xy[, 2],
                        list(1:8, 9:16), 2L, 1:16, 0L, 1.5, 1.5, 0, 0, 1, 2, TRUE)),
       "^calcHemi: slice_voxels never uses 0 and reaches 16: positions are 0-based, from 0 to 15: ", "bounds"),
  list(quote(calcContro(cbind(1:16), small$grid$xy, 9:16, 1:8, 1, 1, 0L, 1, TRUE, FALSE, FALSE)),
       quote(call_entry("Sorvane_calcContro_cpp", cbind(1:16), small$grid$xy, 9:16, 1:8, 1, 1,
                        0L, 1, TRUE, FALSE, FALSE, FALSE)),
       "^calcContro: index_k holds row 16 \\(position 8\\), outside the 16 rows of hemi_coords and param_values; rows are 0-based: ", "bounds"),
  list(quote(calcContro(cbind(1:16), cbind(small$grid$xy[, 1] - 1.5, small$grid$xy[, 2]),
                        8:15, 0:7, 1, 1, 1L, 1, FALSE, FALSE, TRUE)),
       quote(call_entry("Sorvane_calcContro_cpp", cbind(1:16),
                        cbind(small$grid$xy[, 1] - 1.5, small$grid$xy[, 2]), 8:15, 0:7, 1, 1,
                        1L, 1, FALSE, FALSE, TRUE, FALSE)),
       "^calcContro: match_column \\(1\\) is not one of the 1 columns of param_values, numbered from 0: ", "bounds"),
  list(quote(calcPotts(small$grid$W, small$grid$R, small$grid$prob, 0.7, small$grid$xy,
                       -1L, 0L, 1e-6, FALSE, c(1, 2), 0.4, 0.5, 1L, TRUE, FALSE, TRUE, FALSE)),
       quote(call_entry("Sorvane_calcPotts_cpp", small$grid$W, small$grid$R, small$grid$prob, 0.7,
                        small$grid$xy, -1L, 0L, 1e-6, FALSE, c(1, 2), 0.4, 0.5, 1L, TRUE, FALSE,
                        TRUE, FALSE, 0L)),
       "^calcPotts: max_iterations must be at least 1", "argument")
)

failure_kinds <- list(bounds = c("sorvane_bounds_error", "sorvane_argument_error"),
                      empty = "sorvane_empty_error", argument = "sorvane_argument_error")

test_that("errors of the library are raised against the user's call, with the argument named", {
  for (case in native_cases) {
    label <- deparse1(case[[1]])
    e <- caught(eval(case[[1]]))
    native <- conditionMessage(caught(eval(case[[2]])))
    expect_s3_class(e, c(failure_kinds[[case[[4]]]], "sorvane_native_error", "sorvane_error",
                         "error", "condition"), exact = TRUE)
    expect_identical(conditionCall(e)[[1]], case[[1]][[1]], info = label)
    expect_match(conditionMessage(e), case[[3]], info = label)
    # the library's own text, in full, ends the message
    expect_true(endsWith(conditionMessage(e), paste0(": ", native)), info = label)
  }
})

test_that("symmetric, triangular and pattern Matrix forms are expanded before use", {
  W <- small$W
  upper <- Matrix::triu(W)
  forms <- list(
    symmetric = Matrix::forceSymmetric(W, "U"),
    symmetric_lower = Matrix::forceSymmetric(W, "L"),
    pattern = methods::as(W, "nMatrix"),
    pattern_symmetric = methods::as(Matrix::forceSymmetric(W), "nMatrix"),
    triplet = methods::as(W, "TsparseMatrix")
  )
  ones <- methods::as(methods::as(W, "nMatrix"), "dMatrix")
  for (name in names(forms)) {
    general <- if (startsWith(name, "pattern")) ones else W
    expect_identical(calcGroupsW(forms[[name]]), calcGroupsW(general@i, general@p), info = name)
    expect_identical(calcBlockW(forms[[name]], site_distance = numeric(6), window_step = 1),
                     calcBlockW(general@i, general@p, site_distance = numeric(6),
                                window_step = 1), info = name)
  }
  # a symmetric W read slot by slot holds one triangle only: 6 groups, not 3
  expect_identical(calcGroupsW(forms$symmetric@i, forms$symmetric@p)$nb_groups, 6L)
  expect_identical(calcGroupsW(forms$symmetric)$nb_groups, 3L)
  # a triangular W with a unit diagonal stores no diagonal entry
  unit <- methods::new("dtCMatrix", i = upper@i, p = upper@p, x = upper@x, Dim = upper@Dim,
                       uplo = "U", diag = "U")
  expect_identical(calcGroupsW(unit), calcGroupsW(upper + Matrix::Diagonal(6)))

  g <- small$grid
  sym_W <- Matrix::forceSymmetric(g$W)
  sym_R <- Matrix::forceSymmetric(g$R)
  set.seed(3)
  direct <- simulPottsFast(g$W, site_order = -1L, initial_labels = g$labels, rho_local = 1,
                           n_iterations = 3L)
  set.seed(3)
  expect_identical(simulPottsFast(sym_W, site_order = -1L, initial_labels = g$labels,
                                  rho_local = 1, n_iterations = 3L), direct)
  args <- list(W_local = g$W, W_regional = g$R, initial_prob = g$prob, rho = c(0.7, 0.3),
               coords = g$xy, site_order = -1L, max_iterations = 5L, cv_criterion = 1e-6,
               use_regional = TRUE, ring_distances = c(1, 2), group_threshold = 0.4,
               neutral_potential = 0.5, min_group_size = 1L, split_groups = TRUE,
               last_vs_others = FALSE, use_prior = TRUE, excess_form = FALSE)
  set.seed(5)
  general <- do.call(calcPotts, args)
  set.seed(5)
  expect_identical(do.call(calcPotts, utils::modifyList(args, list(W_local = sym_W,
                                                                   W_regional = sym_R))),
                   general)
  expect_identical(calcMultiPotential(sym_W, sym_R, g$prob[, 1], 0.4, g$xy, c(1, 2), 1L,
                                      TRUE, 0.5),
                   calcMultiPotential(g$W, g$R, g$prob[, 1], 0.4, g$xy, c(1, 2), 1L, TRUE, 0.5))
  set.seed(9)
  general <- simulPotts(g$W, g$R, g$labels, g$xy, -1L, c(1, 0.5), c(1, 2), 3L, 0, TRUE)
  set.seed(9)
  expect_identical(simulPotts(sym_W, sym_R, g$labels, g$xy, -1L, c(1, 0.5), c(1, 2), 3L, 0,
                              TRUE), general)
})

test_that("an angle beyond pi/2 warns that angles are in radians", {
  hemi <- function(angle) calcHemi(small$grid$xy[, 1], small$grid$xy[, 2], list(0:15),
                                   voxel_values = 1:16, center_x = 1.5, center_y = 1.5,
                                   angle = angle, penalty_na = 0, scale = 1, power = 2,
                                   similarity = TRUE)
  for (angle in c(10, -2, Inf)) {
    expect_warning(res <- hemi(angle), class = "sorvane_argument_warning",
                   regexp = "angles are in radians")
    expect_identical(res$compromise, -1L)
  }
  for (angle in c(pi / 2, -pi / 2, 0.2, NaN)) expect_no_warning(hemi(angle))
})

test_that("a library error names the exported function however it was called", {
  want <- "^calcGroupsW: subset never uses 0 and reaches 6"
  calls <- list(quote(Sorvane::calcGroupsW(small$W, subset = 1:6)),
                quote(do.call(calcGroupsW, list(small$W, subset = 1:6))),
                quote((function(s) calcGroupsW(small$W, subset = s))(1:6)))
  for (expr in calls) {
    e <- caught(eval(expr))
    expect_s3_class(e, "sorvane_bounds_error")
    expect_match(conditionMessage(e), want, info = deparse1(expr))
    expect_identical(eval(conditionCall(e)[[1]]), calcGroupsW, info = deparse1(expr))
  }
  # an internal helper called on its own is named after its routine, once
  e <- caught(Sorvane:::grid_distance(matrix(TRUE, 2, 2)))
  expect_s3_class(e, c("sorvane_argument_error", "sorvane_native_error"))
  expect_identical(conditionMessage(e), "grid_distance: dims must have 3 elements")
})

test_that("errors the library detects still reach R through the functions", {
  e <- caught(filtrage2D(small$slice, small$op, cbind(3, 0), propagate_na = TRUE))
  expect_match(conditionMessage(e), "index out of bounds")
  e <- caught(filtrage3D(1:10, c(2L, 2L, 3L), small$op3, dim(small$op3), small$xyz,
                         propagate_na = TRUE))
  expect_match(conditionMessage(e), "volume_values")
})

# The main job at a reduced size, in its own R process as `make demo` runs it.
demo_script <- function() {
  path <- file.path(testthat::test_path(), "..", "..", "demo", "pipeline.R")
  if (file.exists(path)) normalizePath(path) else ""
}

is_png <- function(path) {
  bytes <- readBin(path, "raw", 24L)
  length(bytes) == 24L &&
    identical(bytes[1:8], as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a))) &&
    identical(rawToChar(bytes[13:16]), "IHDR")
}

run_demo <- function(out, ...) {
  unlink(out, recursive = TRUE)
  lib <- dirname(system.file(package = "Sorvane"))
  log <- paste0(out, ".log")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c(shQuote(demo_script()), shQuote(out), ..., paste0("--lib=", shQuote(lib))),
                    stdout = log, stderr = log)
  list(status = status, log = paste(readLines(log), collapse = "\n"))
}

demo_outputs <- c("filtered.nii.gz", "contralateral.nii.gz", "lesions.nii.gz", "summary.dcf",
                  "01-filtered.png", "02-midline.png", "03-contralateral-lesions.png")

test_that("the demo runs on a small phantom, finds its line and lesion and writes its outputs", {
  skip_on_cran()
  skip_if(demo_script() == "", "the demo script is not in this tree")
  skip_if_not_installed("RNifti")
  out <- file.path(tempdir(), "demo-small")
  run <- run_demo(out, "--size=50x60x12")
  expect_identical(run$status, 0L, info = run$log)
  expect_true(all(file.exists(file.path(out, demo_outputs))))
  expect_true(all(vapply(file.path(out, grep("png$", demo_outputs, value = TRUE)), is_png,
                         logical(1))))
  summary <- read.dcf(file.path(out, "summary.dcf"))
  expect_identical(summary[1, "dim"], c(dim = "50x60x12"))
  expect_lt(as.numeric(summary[1, "midline_error_voxels"]), 0.25)
  expect_lt(as.numeric(summary[1, "midline_error_deg"]), 0.15)
  expect_identical(summary[1, "lesions"], c(lesions = "1"))
  expect_gte(as.numeric(summary[1, "lesion_dice"]), 0.85)
})

test_that("the demo runs on a volume given as a file and on the MNI template, without truth", {
  skip_on_cran()
  skip_if(demo_script() == "", "the demo script is not in this tree")
  skip_if_not_installed("RNifti")
  skip_if_not_installed("oro.nifti")
  set.seed(4)
  size <- c(40L, 48L, 10L)
  grid <- expand.grid(x = seq_len(size[1]), y = seq_len(size[2]), z = seq_len(size[3]))
  r <- sqrt(((grid$x - 20.5) / 17)^2 + ((grid$y - 24.5) / 21)^2 + ((grid$z - 5.5) / 6)^2)
  fluid <- ((abs(grid$x - 20.5) - 4) / 2.5)^2 + ((grid$y - 24.5) / 6)^2 <= 1
  values <- array(rnorm(nrow(grid), 10, 3) +
                    ifelse(r > 1, 0, ifelse(fluid, 20, ifelse(r < 0.6, 90, 60))), size)
  input <- file.path(tempdir(), "volume.rds")
  saveRDS(values, input)
  out <- file.path(tempdir(), "demo-file")
  run <- run_demo(out, paste0("--input=", shQuote(input)))
  expect_identical(run$status, 0L, info = run$log)
  summary <- read.dcf(file.path(out, "summary.dcf"))
  expect_identical(summary[1, "dim"], c(dim = "40x48x10"))
  expect_false("midline_error_deg" %in% colnames(summary))
  mni <- file.path(tempdir(), "demo-mni")
  run <- run_demo(mni, "--input=mni")
  expect_identical(run$status, 0L, info = run$log)
  expect_match(run$log, "ceiling of the file's uint8 type")
  summary <- read.dcf(file.path(mni, "summary.dcf"))
  expect_identical(summary[1, "lesions"], c(lesions = "0"))
  expect_true(all(file.exists(file.path(mni, demo_outputs))))
  four <- run_demo(file.path(tempdir(), "demo-4d"),
                   paste0("--input=", system.file("extdata", "example_4d.nii.gz", package = "RNifti")))
  expect_identical(four$status, 1L)
  expect_match(four$log, "--volume=K")
})

test_that("a NIfTI input without RNifti gives a clear message", {
  skip_on_cran()
  script <- demo_script()
  skip_if(script == "", "the demo script is not in this tree")
  skip_if(nzchar(system.file(package = "RNifti")), "RNifti is installed here")
  lib <- dirname(system.file(package = "Sorvane"))
  input <- file.path(tempdir(), "brain.nii.gz")
  writeBin(raw(352), input)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c(shQuote(script), shQuote(file.path(tempdir(), "demo-nifti")),
                                    paste0("--input=", shQuote(input)),
                                    paste0("--lib=", shQuote(lib))),
                                  stdout = TRUE, stderr = TRUE))
  expect_false(is.null(attr(out, "status")))
  expect_match(paste(out, collapse = "\n"), "needs the R package RNifti, which is not installed")
})
