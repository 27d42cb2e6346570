# brain_mask's morphology in the library against the same steps over R's
# logical arrays and label grids (helper-mask.R).

# A ball of tissue (100) in noise (10) with a dark cleft and hole, a shell
# around it joined by a thin bridge; `outside` replaces the voxels beyond
# radius `cut` (a skull-stripped image) when given.
mask_fixture <- function(d, seed, outside = NULL, cut = Inf, type = "double") {
  set.seed(seed)
  xyz <- arrayInd(seq_len(prod(d)), d)
  r <- sqrt(rowSums(sweep(xyz, 2, d / 2 + 0.5)^2))
  s <- min(d) / 44
  v <- 10 + rnorm(prod(d), sd = 3)
  v[r < 13 * s] <- 100 + rnorm(sum(r < 13 * s), sd = 3)
  v[r < 2.5 * s] <- 10
  v[r > 16 * s & r < 18 * s] <- 100
  v[abs(xyz[, 1] - d[1] / 2) < 1.5 & abs(xyz[, 2] - d[2] / 2) < 1.5 & xyz[, 3] > d[3] / 2] <- 100
  v[abs(xyz[, 1] - d[1] / 2) < 1 & r < 13 * s] <- 40            # a cleft of CSF
  v[r >= 13 * s & r < 14.5 * s] <- 40                            # surface CSF
  if (!is.null(outside)) v[r > cut * s] <- outside
  v <- array(v, d)
  if (type == "integer") storage.mode(v) <- "integer"
  v
}

test_that("the library's mask cells are those of the steps in R", {
  cases <- list(
    list(name = "head", v = mask_fixture(c(44, 40, 36), 1), opening = 2, closing = 3),
    list(name = "head, no opening", v = mask_fixture(c(44, 40, 36), 2), opening = 0, closing = 3),
    list(name = "head, opening 1, closing 1", v = mask_fixture(c(30, 34, 28), 3), opening = 1,
         closing = 1),
    list(name = "head, no closing", v = mask_fixture(c(30, 34, 28), 4), opening = 3, closing = 0),
    list(name = "stripped, NaN outside", v = mask_fixture(c(40, 40, 40), 5, NaN, 14.5),
         opening = 2, closing = 4),
    list(name = "stripped, NA integers", v = mask_fixture(c(40, 36, 32), 6, NA, 14.5, "integer"),
         opening = 2, closing = 3),
    list(name = "stripped, zero outside", v = mask_fixture(c(36, 36, 36), 7, 0, 14),
         opening = 1, closing = 2),
    list(name = "integers", v = mask_fixture(c(36, 30, 30), 8, type = "integer"), opening = 2,
         closing = 2),
    list(name = "one plane", v = mask_fixture(c(60, 50, 1), 9), opening = 2, closing = 3),
    list(name = "one row", v = array(c(rep(100, 9), 10, rep(100, 4), 10, 10, rep(100, 20)),
                                     c(36, 1, 1)), opening = 1, closing = 2),
    list(name = "one voxel", v = array(100, c(1, 1, 1)), opening = 1, closing = 1),
    list(name = "radii beyond the grid", v = mask_fixture(c(20, 22, 18), 10), opening = 2^53,
         closing = 2^53),
    list(name = "logical", v = array(mask_fixture(c(30, 30, 30), 11) > 50, c(30, 30, 30)),
         opening = 1, closing = 2))
  for (case in cases) {
    for (conn in c(6L, 18L, 26L)) for (fill in c(TRUE, FALSE)) {
      info <- sprintf("%s, %d neighbours, fill %s", case$name, conn, fill)
      threshold <- if (is.logical(case$v)) 0.5 else 70
      low <- if (is.logical(case$v)) 0.25 else 35
      got <- Sorvane:::mask_morphology(case$v, threshold, case$opening, case$closing, conn, fill,
                                       low, 0)
      want <- reference_mask_cells(case$v, threshold, case$opening, case$closing, conn, fill,
                                   low, 0)
      expect_identical(got, want, info = info)
    }
  }
})

test_that("the mask keeps the first of two equal largest groups, and none above is empty", {
  v <- array(0, c(12, 10, 8))
  v[2:4, 2:4, 2:4] <- 100
  v[8:10, 6:8, 4:6] <- 100
  for (opening in c(0, 1)) {
    got <- Sorvane:::mask_morphology(v, 50, opening, 0, 6L, TRUE, 25, 0)
    expect_identical(got, reference_mask_cells(v, 50, opening, 0, 6L, TRUE, 25, 0),
                     info = paste("opening", opening))
    # The first cube's voxels only (its corners lie beyond the opening's reach).
    expect_true(any(got) && all(which(got) <= 400), info = paste("opening", opening))
  }
  expect_identical(Sorvane:::mask_morphology(v, 100, 1, 1, 6L, TRUE, 50, 0), logical(0))
  expect_identical(Sorvane:::mask_morphology(array(NaN, c(3, 3, 3)), 0, 1, 1, 6L, TRUE, 0, 0),
                   logical(0))
})

test_that("the mask cells do not depend on the thread count", {
  v <- mask_fixture(c(48, 44, 40), 12, NaN, 14.5)
  expect_same_at_threads(function() Sorvane:::mask_morphology(v, 70, 2, 4, 6L, TRUE, 35, 0))
})

test_that("malformed calls of the mask's morphology are refused by name", {
  v <- mask_fixture(c(10, 10, 10), 13)
  mm <- function(...) {
    a <- list(v, dim(v), 70, 1, 1, 6L, TRUE, 35, 0)
    b <- list(...)
    a[as.integer(names(b))] <- b
    do.call(.Call, c(list(Sorvane:::Sorvane_brain_mask_cpp), a))
  }
  bad <- list(list(args = list(`1` = letters), error = "values must be numeric or logical"),
              list(args = list(`2` = c(10L, 10L)), error = "dims must have 3 elements"),
              list(args = list(`2` = c(10L, 10L, 9L)), error = "one value per cell"),
              list(args = list(`2` = c(10L, NA, 10L)), error = "dims must be whole numbers"),
              list(args = list(`1` = numeric(0), `2` = c(0L, 4L, 4L)), error = "1 or more"),
              list(args = list(`3` = NaN), error = "threshold must not be NaN"),
              list(args = list(`8` = NA_real_), error = "low must not be NaN"),
              list(args = list(`9` = NaN), error = "background must not be NaN"),
              list(args = list(`4` = -1), error = "opening must be a whole number"),
              list(args = list(`5` = 1.5), error = "closing must be a whole number"),
              list(args = list(`5` = Inf), error = "closing must be a whole number"),
              list(args = list(`6` = 8L), error = "connectivity must be 6, 18 or 26"))
  for (case in bad) {
    expect_error(do.call(mm, case$args), case$error, info = case$error)
  }
  expect_error(Sorvane:::mask_morphology(v, NaN, 1, 1, 6L, TRUE, 35, 0),
               "brain_mask: threshold must not be NaN", class = "sorvane_native_error")
})

test_that("a voxel table's columns are which(), the positions and the values made doubles", {
  set.seed(14)
  d <- c(5L, 4L, 3L)
  mask <- array(runif(60) < 0.6, d)
  grids <- list(double = replace(array(rnorm(60), d), c(3, 9, 10), c(NA, NaN, Inf)),
                integer = array(sample(c(1:5, NA), 60, TRUE), d),
                logical = array(sample(c(TRUE, FALSE, NA), 60, TRUE), d))
  masks <- list(some = mask, none = array(FALSE, d), all = array(TRUE, d))
  for (g in names(grids)) for (k in names(masks)) {
    keep <- masks[[k]]
    got <- .Call(Sorvane:::Sorvane_voxel_table_cpp, grids[[g]], keep, d)
    pos <- arrayInd(which(keep), d) - 1L
    colnames(pos) <- c("i", "j", "k")
    want <- list(coords = pos, index = which(keep) - 1L, values = as.double(grids[[g]][keep]))
    expect_identical(got, want, info = paste(g, k))
  }
  big <- array(rnorm(40000), c(40L, 50L, 20L))
  big_mask <- array(seq_len(40000) %% 3 > 0, dim(big))
  expect_same_at_threads(function() {
    .Call(Sorvane:::Sorvane_voxel_table_cpp, big, big_mask, dim(big))
  })
  vt <- function(values = grids$double, keep = mask, dims = d) {
    .Call(Sorvane:::Sorvane_voxel_table_cpp, values, keep, dims)
  }
  expect_error(vt(letters), "values must be numeric or logical")
  expect_error(vt(1:59), "values must have one value per voxel")
  expect_error(vt(keep = replace(mask, 2, NA)), "mask must not be NA")
  expect_error(vt(dims = c(5L, 4L)), "dims must have 3 elements")
  expect_error(vt(dims = c(5L, 4L, 4L)), "one value per voxel")
})
