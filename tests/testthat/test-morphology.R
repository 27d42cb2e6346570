# Grid morphology: erosion, dilation and shifts in the library against the R
# code they replace (helper-morphology.R) and against the city-block ball
# by brute force.

test_that("erode, dilate and shifted give the reference's arrays on every grid", {
  set.seed(81)
  for (d in morphology_grids) {
    n_axes <- length(d)
    step_sets <- list(rep(0, n_axes), rep(1, n_axes), rep(2, n_axes),
                      # one axis at a time, and mixed counts
                      replace(rep(0, n_axes), 1, 2), replace(rep(1, n_axes), n_axes, 3),
                      # beyond the grid along one axis, along all
                      replace(rep(1, n_axes), 1, d[1] + 3), d + 5)
    for (density in c(0.5, 0.9, 1)) {
      cells <- random_cells(d, density)
      info <- sprintf("grid %s, density %g", paste(d, collapse = "x"), density)
      for (steps in step_sets)
        expect_identical(Sorvane:::erode(cells, steps), reference_erode(cells, steps),
                         info = paste(info, "steps", toString(steps)))
      expect_identical(Sorvane:::dilate(cells), reference_dilate(cells), info = info)
      for (axis in seq_along(d)) for (by in c(1, -1, 0, 2.5))
        expect_identical(Sorvane:::shifted(cells, axis, by, d),
                         reference_shifted(cells, axis, by, d),
                         info = paste(info, "axis", axis, "by", by))
    }
  }
  # integer steps, as the lesion step passes them, erode alike
  cells <- random_cells(c(6, 7, 5), 0.9)
  expect_identical(Sorvane:::erode(cells, c(1L, 2L, 0L)), reference_erode(cells, c(1L, 2L, 0L)))
  # shifted carries missing values along, as the reference does
  cells[c(3, 20)] <- NA
  expect_identical(Sorvane:::shifted(cells, 2, 1, dim(cells)),
                   reference_shifted(cells, 2, 1, dim(cells)))
})

test_that("the box extremes are those of the array moved by every offset in the box", {
  set.seed(31)
  step_sets <- list(c(1, 1, 1), c(0, 2, 1), c(3, 0, 0), c(0, 0, 0), c(40, 40, 40))
  for (d in list(c(7, 5, 4), c(1, 6, 3), c(9, 1, 1), c(3, 3, 8))) for (steps in step_sets) {
    x <- array(rnorm(prod(d)), d)
    x[sample(length(x), 2)] <- c(-Inf, Inf)
    for (maximum in c(TRUE, FALSE)) {
      info <- paste(paste(d, collapse = "x"), paste(steps, collapse = ","), maximum)
      expect_identical(Sorvane:::box_extreme(x, steps, maximum),
                       reference_box_extreme(x, pmin(steps, d - 1), if (maximum) pmax else pmin),
                       info = info)
    }
  }
  # a missing value makes every cell whose box holds it missing
  x <- array(as.double(1:60), c(5, 4, 3))
  x[3, 2, 2] <- NA
  got <- Sorvane:::box_extreme(x, c(1, 1, 0), TRUE)
  expect_true(all(is.na(got[2:4, 1:3, 2])))
  expect_false(anyNA(got[, , c(1, 3)]))
  expect_error(.Call(Sorvane:::Sorvane_grid_box_extreme_cpp, x, dim(x), c(1, -1, 0), TRUE),
               "steps must be whole numbers, 0 or more \\(axis 2\\)")
  expect_error(.Call(Sorvane:::Sorvane_grid_box_extreme_cpp, x, c(5L, 4L), c(1, 1), TRUE),
               "one value per cell of the grid")
})

test_that("equal steps erode and dilate by the city-block ball", {
  set.seed(82)
  for (d in list(c(7, 6, 5), c(1, 8, 6), c(9, 1, 1))) {
    for (density in c(0.15, 0.85)) {
      cells <- random_cells(d, density)
      for (r in 0:3) {
        info <- sprintf("grid %s, density %g, radius %d", paste(d, collapse = "x"), density, r)
        expect_identical(Sorvane:::erode(cells, rep(r, 3)), brute_ball(cells, r, TRUE), info = info)
        expect_identical(Sorvane:::dilate_steps(cells, rep(r, 3)), brute_ball(cells, r, FALSE),
                         info = info)
      }
    }
  }
})

test_that("brain_mask's dilation and erosion give what its distance transforms gave", {
  set.seed(84)
  for (d in list(c(9, 8, 7), c(1, 9, 6), c(10, 1, 1), c(1, 1, 1))) {
    for (density in c(0.05, 0.6, 1)) {
      set <- random_cells(d, density)
      for (radius in c(0, 1, 2, 5, 12)) {
        info <- sprintf("grid %s, density %g, radius %d", paste(d, collapse = "x"), density, radius)
        expect_identical(Sorvane:::dilate_by(set, radius), reference_dilate_by(set, radius),
                         info = info)
        expect_identical(Sorvane:::erode(set, rep(radius, 3)),
                         array(Sorvane:::grid_distance(set) > radius, d), info = info)
      }
    }
  }
})

test_that("even dilations of many lines and rows, shared over threads, reach the city-block ball", {
  # a grid of more lines, rows and blocks than one thread's share, sparse
  # and dense, radii from the smallest to the largest taken by distances
  set.seed(86)
  for (density in c(0.002, 0.3)) {
    set <- random_cells(c(70, 40, 30), density)
    for (radius in c(2, 3, 6, 254, 255)) {
      info <- sprintf("density %g, radius %d", density, radius)
      got <- expect_same_at_threads(function() Sorvane:::dilate_by(set, radius), info = info)
      expect_identical(got, reference_dilate_by(set, radius), info = info)
    }
  }
  # a grid of 2 and of 4 axes
  flat <- random_cells(c(50, 45), 0.01)
  at <- arrayInd(which(flat), dim(flat))
  grid <- arrayInd(seq_along(flat), dim(flat))
  near <- vapply(seq_len(nrow(grid)), function(i)
    any(abs(at[, 1] - grid[i, 1]) + abs(at[, 2] - grid[i, 2]) <= 4), NA)
  expect_identical(Sorvane:::dilate_steps(flat, c(4, 4)), array(near, dim(flat)))
  four <- random_cells(c(6, 5, 4, 3), 0.05)
  expect_identical(Sorvane:::dilate_steps(four, rep(2, 4)), brute_ball(four, 2, FALSE))
  # grids without a cell, an empty axis first or in the middle
  for (d in list(c(0, 5, 4), c(3, 0, 4))) {
    empty <- array(logical(0), d)
    expect_identical(Sorvane:::dilate_steps(empty, c(3, 3, 3)), empty)
  }
})

test_that("dilations by many rounds reach only what fits the grid", {
  # one cell in a corner: every round along every axis reaches one cell further
  cells <- array(FALSE, c(4, 3, 2))
  cells[1, 1, 1] <- TRUE
  at <- arrayInd(seq_along(cells), dim(cells))
  for (r in c(0, 1, 3, 5, 6, 100, 1e12)) {
    expect_identical(as.vector(Sorvane:::dilate_steps(cells, rep(r, 3))),
                     rowSums(at - 1L) <= r, info = paste("rounds", r))
  }
  # unequal steps: the rounds along the axis of fewer steps end first, so
  # reaching 1 along axis 2 leaves one round fewer for axis 1
  cells <- array(FALSE, c(9, 9, 1))
  cells[5, 5, 1] <- TRUE
  out <- Sorvane:::dilate_steps(cells, c(2, 1, 0))
  at <- arrayInd(seq_along(cells), dim(cells))
  off <- abs(sweep(at, 2, c(5, 5, 1)))
  expect_identical(as.vector(out), (off[, 2] == 0 & off[, 1] <= 2) | (off[, 2] == 1 & off[, 1] <= 1))
})

test_that("morphology by millimetres takes its steps from the voxel size", {
  set.seed(83)
  cells <- random_cells(c(9, 8, 7), 0.8)
  vs <- c(1, 2, 4)
  # 3 mm: 3 voxels of 1 mm, 2 of 2 mm (1.5 to the even 2), 1 of 4 mm
  expect_identical(Sorvane:::erode_mm(cells, 3, vs), reference_erode(cells, c(3, 2, 1)))
  expect_identical(Sorvane:::dilate_mm(cells, 3, vs), Sorvane:::dilate_steps(cells, c(3, 2, 1)))
  expect_identical(Sorvane:::dilate_mm(cells, 0, vs), cells)
  # opening drops a line thinner than the ball and keeps a block's core and
  # the tips of its faces (a corner lies 3 steps from the eroded core 5:7)
  block <- array(FALSE, c(12, 12, 12))
  block[3:9, 3:9, 3:9] <- TRUE
  with_line <- block
  with_line[, 12, 12] <- TRUE
  opened <- Sorvane:::open_mm(with_line, 2, c(1, 1, 1))
  expect_false(any(opened[, 10:12, ]))
  expect_true(all(opened[5:7, 5:7, 5:7]))
  expect_true(all(opened[c(3, 9), 6, 6]))
  expect_false(any(opened[c(3, 4), 3, 3]))
  expect_identical(opened, Sorvane:::open_mm(block, 2, c(1, 1, 1)))
})

test_that("malformed arguments are refused, naming the function and the argument", {
  cells <- array(TRUE, c(3, 4, 2))
  with_na <- replace(cells, 5, NA)
  cases <- list(
    list(quote(Sorvane:::erode(1:24, c(1, 1, 1))), "^cells must be a logical array"),
    list(quote(Sorvane:::erode(rep(TRUE, 24), 1)), "^cells must be a logical array"),
    list(quote(Sorvane:::dilate(with_na)), "^cells must not hold missing values"),
    list(quote(Sorvane:::erode(cells, c(1, 1))), "^steps must be 3 whole numbers"),
    list(quote(Sorvane:::erode(cells, c(1, -1, 1))), "^steps must be 3 whole numbers"),
    list(quote(Sorvane:::erode(cells, c(1, 1.5, 1))), "^steps must be 3 whole numbers"),
    list(quote(Sorvane:::erode(cells, c(1, NA, 1))), "^steps must be 3 whole numbers"),
    list(quote(Sorvane:::dilate_steps(cells, c(1, Inf, 1))), "^steps must be 3 whole numbers"),
    list(quote(Sorvane:::dilate_steps(cells, "1")), "^steps must be 3 whole numbers"),
    list(quote(Sorvane:::shifted(cells, 4, 1, dim(cells))), "^axis must be one of 1 to 3"),
    list(quote(Sorvane:::shifted(cells, NA, 1, dim(cells))), "^axis must be one of 1 to 3"),
    list(quote(Sorvane:::shifted(cells, 1, 1, c(4, 3, 2))), "^d must be the dimensions"),
    list(quote(Sorvane:::shifted(cells, 1, NA, dim(cells))), "^by must be a single number"),
    list(quote(Sorvane:::erode_mm(cells, -1, c(1, 1, 1))), "^mm must be a single number"),
    list(quote(Sorvane:::open_mm(cells, 2, c(1, 0, 1))), "^voxel_size must hold positive"))
  for (cs in cases) {
    e <- caught(eval(cs[[1]]))
    expect_s3_class(e, "sorvane_argument_error")
    expect_match(conditionMessage(e), cs[[2]], info = deparse1(cs[[1]]))
    expect_false(is.null(conditionCall(e)), info = deparse1(cs[[1]]))
  }
})

test_that("the native routines check what R would have checked", {
  cells <- array(TRUE, c(3, 4, 2))
  cases <- list(
    list(list("Sorvane_grid_morphology_cpp", cells, c(3L, 4L, 3L), c(1, 1, 1), TRUE),
         "one value per cell of the grid \\(36, not 24\\)"),
    list(list("Sorvane_grid_morphology_cpp", cells, integer(0), numeric(0), TRUE),
         "dims must have at least 1 element"),
    list(list("Sorvane_grid_morphology_cpp", cells, c(3L, NA, 2L), c(1, 1, 1), TRUE),
         "dims must be whole numbers"),
    list(list("Sorvane_grid_morphology_cpp", cells, dim(cells), c(1, 1), FALSE),
         "steps must have one count per axis \\(3\\)"),
    list(list("Sorvane_grid_morphology_cpp", cells, dim(cells), c(1, NaN, 1), FALSE),
         "steps must be whole numbers, 0 or more \\(axis 2\\)"),
    list(list("Sorvane_grid_morphology_cpp", cells, dim(cells), c(1, 1, -2), TRUE),
         "steps must be whole numbers, 0 or more \\(axis 3\\)"),
    list(list("Sorvane_grid_morphology_cpp", replace(cells, 7, NA), dim(cells), c(1, 1, 1), TRUE),
         "cells must not be NA \\(cell 7\\)"),
    list(list("Sorvane_grid_shift_cpp", cells, dim(cells), 3L, TRUE), "axis must be 0 to 2"),
    list(list("Sorvane_grid_shift_cpp", cells, c(2L, 2L), 0L, TRUE), "one value per cell"),
    list(list("Sorvane_grid_morphology_cpp", TRUE, c(65536L, 65536L, 65536L, 65536L, 65536L),
              c(1, 1, 1, 1, 1), TRUE), "too many elements"))
  for (cs in cases) {
    e <- caught(do.call(call_entry, cs[[1]]))
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), cs[[2]], info = cs[[1]][[1]])
  }
  # an empty grid gives an empty array
  empty <- array(logical(0), c(3, 0, 2))
  expect_identical(Sorvane:::erode(empty, c(1, 1, 1)), empty)
  expect_identical(Sorvane:::dilate(empty), empty)
})
