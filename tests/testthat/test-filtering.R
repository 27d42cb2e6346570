# Slice and volume filters.

filter2d <- function(slice, op, coords, bilateral = FALSE, propagate_na = FALSE)
  call_entry("Sorvane_filtrage2D_cpp", slice, op, coords, bilateral, propagate_na)

test_that("the slice filter works out the hand-made cases", {
  s <- matrix(c(1, 2, 3,
                4, 5, 6,
                7, 8, 9), 3, byrow = TRUE)
  ones <- matrix(1, 3, 3)
  cases <- list(
    # corner voxel: four inside cells, or NA at the very first (outside) cell
    list(op = ones, at = c(0, 0), propagate = FALSE, m = 1 + 2 + 4 + 5, w = 4),
    list(op = ones, at = c(0, 0), propagate = TRUE, m = NA, w = 0),
    list(op = ones, at = c(1, 1), propagate = TRUE, m = 45, w = 9),
    # a negative weight adds -w*x to Mres and |w| to Wres
    list(op = matrix(-2, 1, 1), at = c(0, 2), propagate = TRUE, m = -6, w = 2),
    # 2 x 2 reaches one step before the voxel: rows 0-1, cols 0-1 for (1, 1)
    list(op = matrix(1, 2, 2), at = c(1, 1), propagate = TRUE, m = 1 + 2 + 4 + 5, w = 4),
    # 4 x 4 on (1, 1) covers rows -1..2: outside cells skipped
    list(op = matrix(1, 4, 4), at = c(1, 1), propagate = FALSE, m = 45, w = 9),
    # zero weight on an outside cell is still a missing cell
    list(op = matrix(c(0, 1, 1, 1, 1, 1, 1, 1, 1), 3), at = c(0, 0), propagate = TRUE, m = NA, w = 0),
    # NA weight: missing cell, skipped or propagated
    list(op = matrix(c(1, 1, 1, 1, NA, 1, 1, 1, 1), 3), at = c(1, 1), propagate = FALSE, m = 40, w = 8),
    list(op = matrix(c(1, 1, 1, 1, NA, 1, 1, 1, 1), 3), at = c(1, 1), propagate = TRUE, m = NA, w = 4)
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    res <- filter2d(s, cs$op, rbind(cs$at), FALSE, cs$propagate)
    at <- rbind(cs$at + 1)
    expect_identical(res$Mres[at], as.numeric(cs$m), info = k)
    expect_identical(res$Wres[at], as.numeric(cs$w), info = k)
    expect_equal(sum(!is.na(res$Wres)), 1, info = k)
  }
})

test_that("a missing centre voxel: NA or zero sums, as propagation says", {
  s <- matrix(c(NA, 1, 1, 1), 2)
  expect_identical(filter2d(s, matrix(3, 1, 1), cbind(0, 0), FALSE, TRUE)$Mres[1, 1], NA_real_)
  expect_identical(filter2d(s, matrix(3, 1, 1), cbind(0, 0), FALSE, TRUE)$Wres[1, 1], 0)
  expect_identical(filter2d(s, matrix(3, 1, 1), cbind(0, 0), FALSE, FALSE)$Mres[1, 1], 0)
})

test_that("no listed voxel gives all-NA results", {
  res <- filter2d(matrix(1, 3, 3), matrix(1, 3, 3), matrix(0, 0, 2))
  expect_true(all(is.na(res$Mres)) && all(is.na(res$Wres)))
  expect_equal(dim(res$Mres), c(3L, 3L))
})

test_that("bilateral weights: equal values, zero spread and NaN spread", {
  # a constant image: the spread is 0 and every neighbour equals the centre,
  # so the bilateral sums equal the plain ones instead of NaN
  const <- matrix(4, 5, 5)
  coords <- as.matrix(expand.grid(0:4, 0:4))
  expect_identical(filter2d(const, matrix(1, 3, 3), coords, TRUE),
                   filter2d(const, matrix(1, 3, 3), coords, FALSE))
  # zero spread over the listed voxels, but an unlisted neighbour differs: weight 0
  s <- matrix(2, 3, 3); s[1, 1] <- 9
  res <- filter2d(s, matrix(1, 3, 3), cbind(c(1, 2), c(1, 2)), TRUE)
  expect_identical(res$Mres[2, 2], 16)
  expect_identical(res$Wres[2, 2], 8)
  # a single listed voxel: the spread is NaN, so non-zero weights give NaN
  op <- matrix(c(0, 1, 1, 1, 1, 1, 1, 1, 1), 3)
  res <- filter2d(matrix(as.numeric(1:9), 3), op, cbind(1, 1), TRUE)
  expect_true(is.nan(res$Mres[2, 2]) && is.nan(res$Wres[2, 2]))
  # positive spread and a window of equal values: same as without bilateral
  s <- matrix(1, 6, 6); s[6, 6] <- 50
  coords <- cbind(c(1, 5), c(1, 5))
  expect_identical(filter2d(s, matrix(1, 3, 3), coords, TRUE)$Mres[2, 2], 9)
})

test_that("a NaN voxel value is a number, not a missing cell", {
  s <- matrix(1, 3, 3); s[1, 2] <- NaN
  res <- filter2d(s, matrix(1, 3, 3), cbind(1, 1), FALSE, TRUE)
  expect_true(is.nan(res$Mres[2, 2]))
  expect_identical(res$Wres[2, 2], 9)
})

test_that("repeated voxels and random inputs agree with the plain method", {
  set.seed(11)
  for (trial in 1:20) {
    s <- matrix(round(rnorm(30), 1), 5, 6)
    s[sample(30, 3)] <- NA
    op <- matrix(sample(c(-1, 0, 0.5, 2, NA), 12, TRUE), sample(1:4, 1))
    coords <- cbind(sample(0:4, 8, TRUE), sample(0:5, 8, TRUE))
    coords <- rbind(coords, coords[1, ])
    for (bilateral in c(FALSE, TRUE)) for (propagate in c(FALSE, TRUE)) {
      got <- filter2d(s, op, coords, bilateral, propagate)
      want <- slice_filter_reference(s, op, coords, bilateral, propagate)
      expect_equal(got, want, tolerance = 1e-12,
                   info = paste(trial, bilateral, propagate))
    }
  }
})

test_that("coordinates outside the slice, NaN, infinite or huge are rejected", {
  s <- matrix(1, 3, 3)
  for (bad in list(c(3, 0), c(0, -1), c(NaN, 0), c(Inf, 0), c(0, -Inf), c(1e300, 0), c(NA, 0))) {
    e <- caught(filter2d(s, matrix(1, 3, 3), rbind(bad)))
    expect_equal(conditionMessage(e), "Mat::operator(): index out of bounds", info = toString(bad))
  }
  e <- caught(filter2d(s, matrix(1, 3, 3), cbind(1)))
  expect_equal(conditionMessage(e), "Mat::operator(): index out of bounds")
  # -0.5 truncates to row 0 and is accepted
  expect_false(is.null(filter2d(s, matrix(1, 1, 1), cbind(-0.5, 0))))
})
