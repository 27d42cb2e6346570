# Slice and volume filters.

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
      expect_identical(got, want, info = paste(trial, bilateral, propagate))
    }
  }
})

test_that("a list in grid order and the same list shuffled give the same slices", {
  # A list in grid order sets every place of the results in the filter's own
  # loop (NA between listed voxels), any other list after an NA fill. Many
  # runs of a thread, and gaps at both ends and inside.
  set.seed(12)
  s <- matrix(round(rnorm(90 * 70), 1), 90, 70)
  all <- as.matrix(expand.grid(0:89, 0:69)) + 0
  keep <- sort(sample(seq(2, nrow(all) - 1), 3500))
  keep <- keep[!(keep %in% 2000:2600)]
  sorted <- all[keep, , drop = FALSE]
  shuffled <- sorted[sample(nrow(sorted)), , drop = FALSE]
  op <- matrix(c(1, 2, 1, 2, 4, 2, 1, 2, 1) / 16, 3)
  for (k in c(1, 3, 7)) {
    old <- sorvane_threads(k)
    a <- filter2d(s, op, sorted)
    expect_identical(a, filter2d(s, op, shuffled), info = k)
    expect_identical(which(!is.na(a$Mres)), keep, info = k)
    expect_identical(which(!is.na(a$Wres)), keep, info = k)
    # The bilateral spread is summed in list order: the plain method instead.
    expect_identical(filter2d(s, op, sorted, TRUE),
                     slice_filter_reference(s, op, sorted, TRUE, FALSE), info = k)
    m <- filter2d_median(s, op, sorted)
    expect_identical(m, filter2d_median(s, op, shuffled), info = k)
    expect_identical(which(!is.na(m)), keep, info = k)
    sorvane_threads(old)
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

unknown_reason <- "c++ exception (unknown reason)"

test_that("the slice median filter works out the hand-made cases", {
  s <- matrix(c(9, 2, 7,
                4, 5, 6,
                3, 8, 10), 3, byrow = TRUE)
  ones <- matrix(1, 3, 3)
  with_centre <- function(w) { op <- ones; op[2, 2] <- w; op }
  with_corner <- function(w) { op <- ones; op[1, 1] <- w; op }
  cases <- list(
    # the 5th smallest of the nine values
    list(op = ones, at = c(1, 1), propagate = TRUE, want = 6),
    # corner: the four inside values 9, 2, 4, 5 -> mean of 4 and 5, or NA
    list(op = ones, at = c(0, 0), propagate = FALSE, want = 4.5),
    list(op = ones, at = c(0, 0), propagate = TRUE, want = NA),
    # a zero at the centre leaves the voxel's own value out
    list(op = with_centre(0), at = c(1, 1), propagate = TRUE, want = 6.5),
    # only the centre selected: the voxel's own value; on the border, the
    # outside cells still cut the voxel short when propagating
    list(op = matrix(c(0, 0, 0, 0, 1, 0, 0, 0, 0), 3), at = c(2, 1), propagate = FALSE, want = 8),
    list(op = matrix(c(0, 0, 0, 0, 1, 0, 0, 0, 0), 3), at = c(2, 1), propagate = TRUE, want = NA),
    # size and sign of a weight play no part; a NaN weight is not zero
    list(op = matrix(c(5, -1, 0.5, NaN, 1, 2, -3, 7, 1e-9), 3), at = c(1, 1), propagate = TRUE, want = 6),
    # an NA weight is skipped, even with propagation (unlike the weighted filter)
    list(op = with_centre(NA), at = c(1, 1), propagate = TRUE, want = 6.5),
    # rule order: an outside cell ends the voxel before its NA or zero weight is seen
    list(op = with_corner(NA), at = c(0, 0), propagate = TRUE, want = NA),
    list(op = with_corner(0), at = c(0, 0), propagate = TRUE, want = NA),
    # 2 x 2 on (1, 1) covers rows 0-1 and columns 0-1: 9, 2, 4, 5
    list(op = matrix(1, 2, 2), at = c(1, 1), propagate = TRUE, want = 4.5),
    # 4 x 4 on (1, 1) covers rows -1..2: the nine values when skipping
    list(op = matrix(1, 4, 4), at = c(1, 1), propagate = FALSE, want = 6)
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    res <- filter2d_median(s, cs$op, rbind(cs$at), cs$propagate)
    expect_identical(res[rbind(cs$at + 1)], as.numeric(cs$want), info = k)
    expect_equal(sum(!is.na(res)), as.numeric(!is.na(cs$want)), info = k)
    expect_equal(dim(res), c(3L, 3L), info = k)
  }
})

test_that("rule order in the median filters: the voxel value is tested before the weight", {
  # an NA voxel under a zero or NA weight still cuts the voxel short
  s <- matrix(as.numeric(1:9), 3); s[1, 2] <- NA
  v <- array(s, c(3, 3, 1))
  for (w in list(0, NA)) {
    op <- matrix(1, 3, 3); op[1, 2] <- w
    expect_identical(filter2d_median(s, op, cbind(1, 1), TRUE)[2, 2], NA_real_, info = w)
    expect_identical(filter3d_median(v, array(op, c(3, 3, 1)), cbind(1, 1, 0), TRUE)[2, 2, 1],
                     NA_real_, info = w)
    # without propagation the NA voxel is skipped: median of the other eight
    expect_identical(filter2d_median(s, op, cbind(1, 1), FALSE)[2, 2],
                     median(s[-4]), info = w)
  }
})

test_that("a median window with nothing selected fails with 'Empty'", {
  s <- matrix(as.numeric(1:9), 3); s[2, 2] <- NA
  centre_only <- matrix(c(0, 0, 0, 0, 1, 0, 0, 0, 0), 3)
  zeros <- matrix(0, 3, 3)
  e <- caught(filter2d_median(s, centre_only, cbind(1, 1), FALSE))
  expect_equal(conditionMessage(e), unknown_reason)
  expect_identical(filter2d_median(s, centre_only, cbind(1, 1), TRUE)[2, 2], NA_real_)
  # an all-zero mask fails as soon as a voxel is not cut short ...
  for (propagate in c(FALSE, TRUE)) {
    e <- caught(filter2d_median(matrix(1, 3, 3), zeros, cbind(1, 1), propagate))
    expect_equal(conditionMessage(e), unknown_reason, info = propagate)
    e <- caught(filter3d_median(array(1, c(3, 3, 3)), array(0, c(3, 3, 3)), cbind(1, 1, 1), propagate))
    expect_equal(conditionMessage(e), unknown_reason, info = propagate)
  }
  # ... but a voxel cut short at its first cell never reaches the median
  expect_identical(filter2d_median(matrix(1, 3, 3), zeros, cbind(0, 0), TRUE)[1, 1], NA_real_)
  expect_identical(filter3d_median(array(1, c(3, 3, 3)), array(0, c(3, 3, 3)), cbind(0, 0, 0), TRUE)[1, 1, 1],
                   NA_real_)
  # an operator with no cells fails before any voxel
  e <- caught(filter2d_median(s, matrix(numeric(0), 3, 0), cbind(1, 1)))
  expect_equal(conditionMessage(e), unknown_reason)
  e <- caught(filter3d_median(array(1, c(3, 3, 3)), array(0, c(3, 0, 3)), cbind(1, 1, 1)))
  expect_equal(conditionMessage(e), unknown_reason)
})

test_that("a median filter meets a bad coordinate when that voxel's turn comes", {
  zeros <- matrix(0, 3, 3)
  # the first voxel has nothing selected: "Empty" comes before the bad second one
  e <- caught(filter2d_median(matrix(1, 3, 3), zeros, rbind(c(1, 1), c(3, 0))))
  expect_equal(conditionMessage(e), unknown_reason)
  e <- caught(filter3d_median(array(1, c(3, 3, 3)), array(0, c(3, 3, 3)), rbind(c(1, 1, 1), c(0, 0, 3))))
  expect_equal(conditionMessage(e), unknown_reason)
  # a bad first voxel is reported before the empty second one
  e <- caught(filter2d_median(matrix(1, 3, 3), zeros, rbind(c(3, 0), c(1, 1))))
  expect_equal(conditionMessage(e), "Mat::operator(): index out of bounds")
  e <- caught(filter3d_median(array(1, c(3, 3, 3)), array(0, c(3, 3, 3)), rbind(c(0, 0, 3), c(1, 1, 1))))
  expect_equal(conditionMessage(e), "Cube::operator(): index out of bounds")
})

test_that("NaN values sort after every number in a median window", {
  cases <- list(
    list(values = c(1, NaN, 2), want = 2),         # 1 2 NaN
    list(values = c(3, NaN, 1, 2), want = 2.5),    # 1 2 3 NaN
    list(values = c(NaN, 1, NaN), want = NaN),     # 1 NaN NaN
    list(values = c(NaN, 1), want = NaN),          # (1 + NaN) / 2
    list(values = c(NaN, -Inf, Inf, NaN, 0), want = Inf)
  )
  for (k in seq_along(cases)) {
    x <- cases[[k]]$values
    n <- length(x)
    # a one-row slice and a one-row volume whose whole row is the window
    at <- floor(n / 2)
    got2 <- filter2d_median(matrix(x, 1), matrix(1, 1, n), cbind(0, at))[1, at + 1]
    got3 <- filter3d_median(array(x, c(1, n, 1)), array(1, c(1, n, 1)), cbind(0, at, 0))[1, at + 1, 1]
    expect_identical(got2, cases[[k]]$want, info = k)
    expect_identical(got3, cases[[k]]$want, info = k)
    expect_identical(median_nan_last_reference(x), cases[[k]]$want, info = k)
  }
})

test_that("R's NA is told from other NaNs by its payload", {
  from_words <- function(low, high)
    readBin(writeBin(c(low, high), raw(), size = 4, endian = "little"), "double",
            size = 8, endian = "little")
  negative_na <- from_words(1954L, -1048576L)   # sign bit set: still NA for R
  other_nan <- from_words(1955L, 2146435072L)   # not NA
  expect_true(is.na(negative_na) && !is.nan(negative_na) && is.nan(other_nan))
  one <- matrix(1, 1, 1)
  res <- filter2d(matrix(negative_na, 1, 1), one, cbind(0, 0), FALSE, TRUE)
  expect_identical(c(res$Mres, res$Wres), c(NA, 0))
  res <- filter2d(matrix(other_nan, 1, 1), one, cbind(0, 0), FALSE, TRUE)
  expect_true(is.nan(res$Mres) && res$Wres == 1)
  expect_identical(filter2d_median(matrix(negative_na, 1, 1), one, cbind(0, 0), TRUE)[1, 1], NA_real_)
  expect_true(is.nan(filter2d_median(matrix(other_nan, 1, 1), one, cbind(0, 0), TRUE)[1, 1]))
  # the same payloads in the operator: an NA weight is skipped, a NaN weight selects
  two <- matrix(c(5, 7), 1)
  expect_identical(filter2d_median(two, matrix(c(negative_na, 1), 1), cbind(0, 1))[1, 2], 7)
  expect_identical(filter2d_median(two, matrix(c(other_nan, 1), 1), cbind(0, 1))[1, 2], 6)
})

test_that("no listed voxel gives all-NA results of the grid's shape", {
  expect_true(all(is.na(filter2d_median(matrix(1, 3, 4), matrix(1, 3, 3), matrix(0, 0, 2)))))
  expect_equal(dim(filter2d_median(matrix(1, 3, 4), matrix(1, 3, 3), matrix(0, 0, 2))), c(3L, 4L))
  v <- array(1, c(2, 3, 4))
  res <- filter3d(v, array(1, c(3, 3, 3)), matrix(0, 0, 3))
  expect_named(res, c("Mres", "Wres"))
  expect_equal(dim(res$Mres), c(2L, 3L, 4L))
  expect_equal(dim(res$Wres), c(2L, 3L, 4L))
  expect_true(all(is.na(res$Mres)) && all(is.na(res$Wres)))
  res <- filter3d_median(v, array(1, c(3, 3, 3)), matrix(0, 0, 3))
  expect_equal(dim(res), c(2L, 3L, 4L))
  expect_true(is.double(res) && all(is.na(res)))
})

test_that("the volume filters work out the hand-made cases", {
  set.seed(3)
  v <- array(as.numeric(sample(27)), c(3, 3, 3))
  ones <- array(1, c(3, 3, 3))
  corner <- sort(v[1:2, 1:2, 1:2])
  cases <- list(
    list(at = c(1, 1, 1), propagate = TRUE, m = 378, w = 27, median = 14),
    list(at = c(0, 0, 0), propagate = FALSE, m = sum(corner), w = 8,
         median = (corner[4] + corner[5]) * 0.5),
    # the very first cell (i = j = k = 0) is outside
    list(at = c(0, 0, 0), propagate = TRUE, m = NA, w = 0, median = NA),
    list(at = c(2, 2, 2), propagate = FALSE, m = sum(v[2:3, 2:3, 2:3]), w = 8,
         median = median(v[2:3, 2:3, 2:3]))
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    at <- rbind(cs$at + 1)
    res <- filter3d(v, ones, rbind(cs$at), FALSE, cs$propagate)
    expect_identical(res$Mres[at], as.numeric(cs$m), info = k)
    expect_identical(res$Wres[at], as.numeric(cs$w), info = k)
    expect_equal(sum(!is.na(res$Wres)), 1, info = k)
    med <- filter3d_median(v, ones, rbind(cs$at), cs$propagate)
    expect_identical(med[at], as.numeric(cs$median), info = k)
  }
  # an NA weight anywhere: every Mres NA with propagation; the median skips it
  op <- ones; op[3, 3, 3] <- NA
  coords <- as.matrix(expand.grid(0:2, 0:2, 0:2))
  res <- filter3d(v, op, coords, FALSE, TRUE)
  expect_true(all(is.na(res$Mres)) && !anyNA(res$Wres))
  expect_identical(filter3d_median(v, op, cbind(1, 1, 1), TRUE)[2, 2, 2], median(v[-27]))
  # a voxel listed twice gets the same values as listed once (the spread of
  # bilateral mode is taken over the list, repeats included)
  twice <- filter3d(v, ones, rbind(c(1, 1, 0), c(2, 2, 2), c(1, 1, 0)))
  once <- filter3d(v, ones, rbind(c(1, 1, 0), c(2, 2, 2)))
  expect_identical(twice, once)
  expect_identical(filter3d_median(v, ones, rbind(c(1, 1, 0), c(1, 1, 0))),
                   filter3d_median(v, ones, rbind(c(1, 1, 0))))
})

test_that("the loop order is i, then j, then k: the partial Wres of a voxel cut short", {
  # weight of cell (i, j, k) = 2^(i + 2j + 4k): Wres names the cells visited
  op <- array(2^(0:7), c(2, 2, 2))
  cases <- list(
    # NA under cell (1, 0, 0): visited (0,0,0) (0,0,1) (0,1,0) (0,1,1)
    list(na_at = c(1, 0, 0), w = 1 + 16 + 4 + 64),
    # NA under cell (0, 1, 0): visited (0,0,0) (0,0,1)
    list(na_at = c(0, 1, 0), w = 1 + 16),
    list(na_at = c(0, 0, 1), w = 1)
  )
  for (cs in cases) {
    v <- array(1, c(2, 2, 2))
    v[rbind(cs$na_at + 1)] <- NA
    # a 2 x 2 x 2 operator on (1, 1, 1) covers voxels 0..1 on each axis
    res <- filter3d(v, op, cbind(1, 1, 1), FALSE, TRUE)
    expect_identical(res$Mres[2, 2, 2], NA_real_, info = toString(cs$na_at))
    expect_identical(res$Wres[2, 2, 2], cs$w, info = toString(cs$na_at))
  }
})

test_that("a 3 x 3 x 1 operator on a one-slice volume gives the slice filters' results", {
  set.seed(21)
  for (trial in 1:15) {
    s <- matrix(round(rnorm(42), 1), 6, 7)
    s[sample(42, 4)] <- NA
    op <- matrix(sample(c(-1, 0, 0.5, 2, NA), 9, TRUE), 3)
    coords <- cbind(sample(0:5, 10, TRUE), sample(0:6, 10, TRUE))
    v <- array(s, c(6, 7, 1))
    op3 <- array(op, c(3, 3, 1))
    for (propagate in c(FALSE, TRUE)) {
      flat <- filter2d(s, op, coords, FALSE, propagate)
      deep <- filter3d(v, op3, cbind(coords, 0), FALSE, propagate)
      expect_identical(deep$Mres, array(flat$Mres, c(6, 7, 1)), info = trial)
      expect_identical(deep$Wres, array(flat$Wres, c(6, 7, 1)), info = trial)
      outcome <- function(expr) tryCatch(expr, error = conditionMessage)
      flat_median <- outcome(filter2d_median(s, op, coords, propagate))
      deep_median <- outcome(filter3d_median(v, op3, cbind(coords, 0), propagate))
      if (is.character(flat_median)) expect_identical(deep_median, flat_median, info = trial)
      else expect_identical(deep_median, array(flat_median, c(6, 7, 1)), info = trial)
    }
    # bilateral: the same once no weight is zero (the slice filter's zero-weight shortcut)
    op[op %in% 0] <- 1
    flat <- filter2d(s, op, coords, TRUE, FALSE)
    deep <- filter3d(v, array(op, c(3, 3, 1)), cbind(coords, 0), TRUE, FALSE)
    expect_identical(deep$Mres, array(flat$Mres, c(6, 7, 1)), info = trial)
  }
})

test_that("bilateral volume weights: no zero-weight shortcut, zero and NaN spread", {
  # a single listed voxel: the spread is NaN; zero weights give NaN here,
  # while the slice filter keeps their similarity at 1
  zero_ring <- matrix(c(1, 0, 0, 0, 0, 0, 0, 0, 0), 3)
  s <- matrix(as.numeric(1:9), 3)
  deep <- filter3d(array(s, c(3, 3, 1)), array(zero_ring, c(3, 3, 1)), cbind(1, 1, 0), TRUE)
  flat <- filter2d(s, zero_ring, cbind(1, 1), TRUE)
  expect_true(is.nan(deep$Mres[2, 2, 1]) && is.nan(deep$Wres[2, 2, 1]))
  expect_true(is.nan(flat$Mres[2, 2]) && is.nan(flat$Wres[2, 2]))
  flat0 <- filter2d(s, matrix(0, 3, 3), cbind(1, 1), TRUE)
  deep0 <- filter3d(array(s, c(3, 3, 1)), array(0, c(3, 3, 1)), cbind(1, 1, 0), TRUE)
  expect_identical(c(flat0$Mres[2, 2], flat0$Wres[2, 2]), c(0, 0))
  expect_true(is.nan(deep0$Mres[2, 2, 1]) && is.nan(deep0$Wres[2, 2, 1]))
  # a constant volume: zero spread, every neighbour equal, same as plain sums
  const <- array(4, c(4, 4, 4))
  coords <- as.matrix(expand.grid(0:3, 0:3, 0:3))
  expect_identical(filter3d(const, array(1, c(3, 3, 3)), coords, TRUE),
                   filter3d(const, array(1, c(3, 3, 3)), coords, FALSE))
  # zero spread over the listed voxels: a differing unlisted neighbour weighs 0
  v <- array(2, c(3, 3, 1)); v[1, 1, 1] <- 9
  res <- filter3d(v, array(1, c(3, 3, 1)), rbind(c(1, 1, 0), c(2, 2, 0)), TRUE)
  expect_identical(c(res$Mres[2, 2, 1], res$Wres[2, 2, 1]), c(16, 8))
  # zero spread and a NaN neighbour: its similarity is NaN, as with any spread
  v[1, 1, 1] <- NaN
  res <- filter3d(v, array(1, c(3, 3, 1)), rbind(c(1, 1, 0), c(2, 2, 0)), TRUE)
  expect_true(is.nan(res$Mres[2, 2, 1]) && is.nan(res$Wres[2, 2, 1]))
  res <- filter2d(v[, , 1], matrix(1, 3, 3), rbind(c(1, 1), c(2, 2)), TRUE)
  expect_true(is.nan(res$Mres[2, 2]) && is.nan(res$Wres[2, 2]))
})

test_that("random volumes and slices agree with the plain methods", {
  set.seed(5)
  coordinate_choices <- function(d) {
    x <- c(seq_len(d) - 1, 0.5, 1.5, -0.5, d - 1.25)
    x[x > -1 & x < d]
  }
  for (trial in 1:25) {
    d <- c(sample(4:7, 2), sample(1:5, 1))
    v <- array(round(rnorm(prod(d)), 1), d)
    v[sample(length(v), 3)] <- NA
    if (trial %% 3 == 0) v[sample(length(v), 2)] <- NaN
    o <- sample(1:4, 3, TRUE)
    op <- array(sample(c(-1, 0, 0.5, 2, 1, 1, NA), prod(o), TRUE), o)
    coords <- sapply(d, function(n) sample(coordinate_choices(n), 9, TRUE))
    coords <- rbind(coords, coords[1, ])
    for (propagate in c(FALSE, TRUE)) {
      for (bilateral in c(FALSE, TRUE)) {
        got <- filter3d(v, op, coords, bilateral, propagate)
        want <- volume_filter_reference(v, op, coords, bilateral, propagate)
        expect_identical(got, want, info = paste(trial, bilateral, propagate))
      }
      got <- caught(filter3d_median(v, op, coords, propagate))
      want <- tryCatch(median_filter_reference(v, op, coords, propagate),
                       error = function(e) e)
      if (inherits(want, "error")) {
        expect_equal(conditionMessage(want), "Empty", info = trial)
        expect_equal(conditionMessage(got), unknown_reason, info = trial)
      } else {
        expect_identical(filter3d_median(v, op, coords, propagate), want, info = trial)
      }
      s <- v[, , 1]; op2 <- matrix(op[, , 1], o[1])
      got <- caught(filter2d_median(s, op2, coords[, 1:2], propagate))
      want <- tryCatch(median_filter_reference(s, op2, coords[, 1:2], propagate),
                       error = function(e) e)
      if (inherits(want, "error")) {
        expect_equal(conditionMessage(got), unknown_reason, info = trial)
      } else {
        expect_identical(filter2d_median(s, op2, coords[, 1:2], propagate), want, info = trial)
      }
    }
  }
})

test_that("bilateral sums keep their order of products bit for bit", {
  # Gaussian operator weights are not powers of two, so weight * s rounds and
  # (weight * s) * value differs from weight * (s * value) in the last bits.
  gauss <- function(o) {
    centre <- (o - 1) / 2
    cells <- as.matrix(expand.grid(lapply(o, function(k) seq_len(k) - 1)))
    array(exp(-rowSums(sweep(cells, 2, centre)^2) / 2), o)
  }
  set.seed(23)
  v <- array(rnorm(6 * 7 * 4, 100, 15), c(6, 7, 4))
  coords <- as.matrix(expand.grid(0:5, 0:6, 0:3))
  for (o in list(c(3, 3, 3), c(3, 5, 1))) {
    op <- gauss(o)
    # compared as plain vectors: waldo cannot print differences of 3-D arrays
    got <- lapply(filter3d(v, op, coords, TRUE), as.vector)
    want <- lapply(volume_filter_reference(v, op, coords, TRUE, FALSE), as.vector)
    expect_identical(got, want, info = toString(o))
    slice <- v[, , 2]
    op2 <- matrix(op[, , 1], o[1])
    at <- coords[coords[, 3] == 0, 1:2]
    expect_identical(filter2d(slice, op2, at, TRUE),
                     slice_filter_reference(slice, op2, at, TRUE, FALSE),
                     info = toString(o))
  }
})

test_that("the volume filters check their dimension and value vectors first", {
  v <- as.numeric(1:27)
  d <- c(3L, 3L, 3L)
  big <- .Machine$integer.max
  cases <- list(
    list(vd = c(3L, 3L), msg = "volume_dims must have three elements, not 2 \\(index out of bounds\\)"),
    list(vd = integer(0), msg = "volume_dims must have three elements, not 0"),
    list(vd = c(3L, 3L, 3L, 1L), msg = "volume_dims must have three elements, not 4"),
    list(od = c(1L, 1L), msg = "operator_dims must have three elements, not 2 \\(index out of bounds\\)"),
    list(vd = c(3L, NA, 3L), msg = "volume_dims must not be NA \\(position 2\\)"),
    list(od = c(1L, 1L, -1L), msg = "operator_dims must hold non-negative counts \\(position 3\\)"),
    list(vd = c(3L, 3L, 4L), msg = "volume_values holds 27 values, fewer than the 36 of volume_dims"),
    list(ov = numeric(0), msg = "operator_values holds 0 values, fewer than the 1 of operator_dims"),
    # 2^32 elements: a 32-bit product would wrap to 0 and pass
    list(vd = c(65536L, 65536L, 1L), msg = "fewer than the 4294967296 of volume_dims"),
    list(vd = c(big, big, big), vv = numeric(0), msg = "volume_dims has too many elements to allocate"),
    list(od = c(big, big, 2L), msg = "operator_dims has too many elements to allocate")
  )
  for (cs in cases) {
    args <- list(vv = v, vd = d, ov = 1, od = c(1L, 1L, 1L))
    args[names(cs)[names(cs) != "msg"]] <- cs[names(cs) != "msg"]
    e <- caught(call_entry("Sorvane_filtrage3D_cpp", args$vv, args$vd, args$ov, args$od,
                           cbind(0, 0, 0), FALSE, FALSE))
    expect_match(conditionMessage(e), cs$msg, info = cs$msg)
    e <- caught(call_entry("Sorvane_filtrage3Dmed_cpp", args$vv, args$vd, args$ov, args$od,
                           cbind(0, 0, 0), FALSE))
    expect_match(conditionMessage(e), cs$msg, info = cs$msg)
  }
  # longer value vectors are fine: only the first values are used
  res <- call_entry("Sorvane_filtrage3D_cpp", c(v, 100), d, c(1, 5), c(1L, 1L, 1L),
                    cbind(2, 2, 2), FALSE, FALSE)
  expect_identical(res$Mres[3, 3, 3], 27)
  # an operator dimension of 0: "Empty"
  e <- caught(call_entry("Sorvane_filtrage3D_cpp", v, d, numeric(0), c(1L, 0L, 1L),
                         cbind(0, 0, 0), FALSE, FALSE))
  expect_equal(conditionMessage(e), unknown_reason)
})

test_that("arguments with a zero axis beside a very long one fail at once", {
  skip_on_cran()
  # The centre of an axis of o cells is (o - 1) / 2. Worked out as the median
  # of 0 ... o - 1, an axis of 2^31 - 1 cells held 8 GB before a zero axis
  # after it failed the call with "Empty"; a coordinate matrix of 2^31 - 1
  # rows and too few columns had a 16 GB table of grid indices made for it
  # before it was refused. Under a cap of 2 GB either allocation fails. A
  # volume or operator of no cell also has 0 elements, not "too many".
  out <- in_capped_child(quote({
    big <- .Machine$integer.max
    grid <- matrix(1, 2, 2)
    none2 <- matrix(0, 0, 2)
    none3 <- matrix(0, 0, 3)
    message_of <- function(expr) tryCatch({ expr; "no error" }, error = conditionMessage)
    cases <- list(
      quote(.Call("Sorvane_filtrage2D_cpp", grid, matrix(numeric(0), big, 0), none2,
                  FALSE, FALSE)),
      quote(.Call("Sorvane_filtrage2Dmed_cpp", grid, matrix(numeric(0), big, 0), none2, FALSE)),
      quote(.Call("Sorvane_filtrage2D_cpp", grid, matrix(numeric(0), 0, big), none2,
                  TRUE, TRUE)),
      quote(.Call("Sorvane_filtrage3D_cpp", 1:8 + 0, c(2L, 2L, 2L), numeric(0),
                  c(big, 0L, 1L), none3, FALSE, FALSE)),
      quote(.Call("Sorvane_filtrage3Dmed_cpp", 1:8 + 0, c(2L, 2L, 2L), numeric(0),
                  c(big, big, 0L), none3, FALSE)),
      quote(.Call("Sorvane_filtrage3D_cpp", numeric(0), c(big, big, 0L), numeric(0),
                  c(1L, big, 0L), none3, TRUE, FALSE)),
      quote(.Call("Sorvane_filtrage2D_cpp", grid, grid, matrix(0, big, 0), FALSE, FALSE)),
      quote(.Call("Sorvane_filtrage2Dmed_cpp", grid, grid, matrix(0, big, 0), FALSE)),
      quote(.Call("Sorvane_filtrage3D_cpp", 1:8 + 0, c(2L, 2L, 2L), 1, c(1L, 1L, 1L),
                  matrix(0, big, 0), TRUE, FALSE)),
      quote(.Call("Sorvane_filtrage3Dmed_cpp", 1:8 + 0, c(2L, 2L, 2L), 1, c(1L, 1L, 1L),
                  matrix(0, big, 0), FALSE))
    )
    for (expr in cases) cat(message_of(eval(expr)), "\n", sep = "")
  }))
  expect_identical(out, c(rep("c++ exception (unknown reason)", 6),
                          rep("Mat::operator(): index out of bounds", 4)))
})

test_that("coordinates outside the volume, NaN or infinite are rejected", {
  v <- array(1, c(3, 3, 3))
  ones <- array(1, c(3, 3, 3))
  for (bad in list(c(3, 0, 0), c(0, 0, 3), c(0, -1, 0), c(NaN, 0, 0), c(0, Inf, 0),
                   c(0, 0, -Inf), c(NA, 0, 0), c(1e300, 0, 0))) {
    e <- caught(filter3d(v, ones, rbind(bad)))
    expect_equal(conditionMessage(e), "Cube::operator(): index out of bounds", info = toString(bad))
    e <- caught(filter3d_median(v, ones, rbind(bad)))
    expect_equal(conditionMessage(e), "Cube::operator(): index out of bounds", info = toString(bad))
  }
  for (bad in list(c(3, 0), c(0, 3), c(0, -1), c(NaN, 0), c(0, Inf), c(-Inf, 0), c(NA, 0))) {
    e <- caught(filter2d_median(v[, , 1], ones[, , 1], rbind(bad)))
    expect_equal(conditionMessage(e), "Mat::operator(): index out of bounds", info = toString(bad))
  }
  for (narrow in list(cbind(1, 1), cbind(1))) {
    e <- caught(filter3d(v, ones, narrow))
    expect_equal(conditionMessage(e), "Mat::operator(): index out of bounds")
    e <- caught(filter3d_median(v, ones, narrow))
    expect_equal(conditionMessage(e), "Mat::operator(): index out of bounds")
  }
  e <- caught(filter2d_median(v[, , 1], ones[, , 1], cbind(1)))
  expect_equal(conditionMessage(e), "Mat::operator(): index out of bounds")
  # -0.5 truncates to 0 and is accepted
  expect_identical(filter3d_median(v, ones, cbind(-0.5, 0, 0))[1, 1, 1], 1)
})

test_that("a coordinate in (-1, 0) on an axis of length 0 is out of bounds", {
  # trunc(-0.5) is 0, which an empty axis does not have: the listed voxel
  # must be refused, not written at the start of an empty result
  slice <- matrix(0, 1, 0)
  op <- matrix(1, 3, 3)
  for (coords in list(cbind(0, -0.5), cbind(-0.5, 0))) {
    s <- if (coords[1, 1] < 0) matrix(0, 0, 1) else slice
    expect_error(call_entry("Sorvane_filtrage2D_cpp", s, op, coords, FALSE, TRUE),
                 "index out of bounds")
    expect_error(call_entry("Sorvane_filtrage2Dmed_cpp", s, op, coords, TRUE),
                 "index out of bounds")
  }
  for (axis in 1:3) {
    dims <- c(1L, 1L, 1L)
    dims[axis] <- 0L
    coords <- rbind(replace(c(0, 0, 0), axis, -0.5))
    expect_error(call_entry("Sorvane_filtrage3D_cpp", numeric(0), dims, 1, c(1L, 1L, 1L),
                            coords, FALSE, TRUE), "index out of bounds", info = axis)
    expect_error(call_entry("Sorvane_filtrage3Dmed_cpp", numeric(0), dims, 1, c(1L, 1L, 1L),
                            coords, TRUE), "index out of bounds", info = axis)
  }
})

test_that("bilateral weights of whole-number images match the plain method bit for bit", {
  # Whole-number grids take their similarity weights from a table of the
  # differences; every other grid computes them cell by cell. Each case is a
  # grid of which the table must give the very bits of the density.
  gauss <- function(o) {
    cells <- as.matrix(expand.grid(lapply(o, function(k) seq_len(k) - 1)))
    array(exp(-rowSums(sweep(cells, 2, (o - 1) / 2)^2) / 2), o)
  }
  set.seed(41)
  d <- c(6, 5, 4)
  codes <- function(lo, hi) array(sample(lo:hi, prod(d), TRUE), d)
  cases <- list(
    "16-bit codes" = codes(-32768, 32767) / 1,
    "narrow codes" = codes(0, 4),
    "codes with NA and NaN" = replace(codes(-20, 20), c(3, 17, 40, 77), c(NA, NaN, NA, NaN)),
    "codes with infinities" = replace(codes(0, 9), c(5, 60), c(Inf, -Inf)),
    "codes near 2^53" = 2^53 + codes(-1000, 1000) * 2,
    "negative zeros" = replace(codes(-2, 2), c(1, 9, 30), -0),
    "span beyond the table" = replace(codes(0, 50), 11, 70000),
    "one code in a half" = replace(codes(0, 50), 12, 20.5),
    "a constant grid" = array(7, d),
    "only NA" = array(NA_real_, d)
  )
  coords <- as.matrix(expand.grid(0:5, 0:4, 0:3))
  for (name in names(cases)) {
    v <- cases[[name]]
    for (o in list(c(3, 3, 3), c(1, 3, 5))) {
      op <- gauss(o)
      for (propagate in c(FALSE, TRUE)) {
        got <- lapply(filter3d(v, op, coords, TRUE, propagate), as.vector)
        want <- lapply(volume_filter_reference(v, op, coords, TRUE, propagate), as.vector)
        expect_identical(got, want, info = paste(name, toString(o), propagate))
      }
      slice <- v[, , 2]
      op2 <- matrix(op[, , 1], o[1])
      at <- coords[coords[, 3] == 0, 1:2]
      expect_identical(filter2d(slice, op2, at, TRUE),
                       slice_filter_reference(slice, op2, at, TRUE, FALSE),
                       info = paste(name, toString(o)))
    }
  }
})

test_that("the filters' voxel lists and window reach agree with plain R", {
  reach_reference <- function(set, reach) {
    d <- dim(set)
    out <- array(FALSE, d)
    at <- which(set, arr.ind = TRUE)
    for (r in seq_len(nrow(at))) {
      lo <- pmax(at[r, ] - reach, 1L); hi <- pmin(at[r, ] + reach, d)
      out[lo[1]:hi[1], lo[2]:hi[2], lo[3]:hi[3]] <- TRUE
    }
    out
  }
  set.seed(8)
  cases <- list(
    list(d = c(7L, 6L, 5L), p = 0.05, reach = c(1L, 1L, 1L)),
    list(d = c(7L, 6L, 5L), p = 0.02, reach = c(2L, 0L, 3L)),
    list(d = c(9L, 8L, 1L), p = 0.1, reach = c(1L, 2L, 0L)),
    list(d = c(1L, 1L, 12L), p = 0.2, reach = c(0L, 0L, 1L)),
    list(d = c(2000L, 3L, 2L), p = 0.001, reach = c(4L, 1L, 1L)),
    list(d = c(5L, 5L, 5L), p = 0, reach = c(1L, 1L, 1L)),
    list(d = c(5L, 5L, 5L), p = 1, reach = c(1L, 1L, 1L)),
    list(d = c(6L, 4L, 3L), p = 0.1, reach = c(20L, 20L, 20L))
  )
  for (cs in cases) {
    set <- array(runif(prod(cs$d)) < cs$p, cs$d)
    info <- paste(toString(cs$d), cs$p, toString(cs$reach))
    expect_identical(Sorvane:::window_reach(set, cs$reach), reach_reference(set, cs$reach),
                     info = info)
    want <- arrayInd(which(set), cs$d) - 1
    storage.mode(want) <- "double"
    expect_identical(Sorvane:::voxel_positions(set), want, info = info)
  }
  # NA is not TRUE
  set <- array(c(NA, TRUE, FALSE), c(3L, 1L, 1L))
  expect_identical(as.vector(Sorvane:::voxel_positions(set)), c(1, 0, 0))
  expect_identical(as.vector(Sorvane:::window_reach(set, c(0L, 0L, 0L))), c(FALSE, TRUE, FALSE))
  bad <- list(
    list(quote(.Call(Sorvane:::Sorvane_mask_positions_cpp, TRUE, 1:2)), "dims must have 3"),
    list(quote(.Call(Sorvane:::Sorvane_mask_positions_cpp, rep(TRUE, 5), c(2L, 2L, 1L))),
         "one value per voxel \\(4\\)"),
    list(quote(.Call(Sorvane:::Sorvane_mask_positions_cpp, TRUE, c(1L, NA, 1L))),
         "positive whole numbers"),
    list(quote(.Call(Sorvane:::Sorvane_mask_positions_cpp, TRUE, c(65536L, 65536L, 1L))),
         "at most 2147483647"),
    list(quote(.Call(Sorvane:::Sorvane_window_reach_cpp, TRUE, c(1L, 1L, 1L), c(0L, -1L, 0L))),
         "reach must be non-negative"),
    list(quote(.Call(Sorvane:::Sorvane_window_reach_cpp, TRUE, c(1L, 1L, 1L), 1L)),
         "reach must have 3")
  )
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], info = deparse(b[[1]]))
})

test_that("medians of windows that select every cell agree with the plain method", {
  # Windows wholly inside the grid whose operator selects every cell are
  # merged from sorted sections along the first axis; a NaN in a window, a
  # window at the border or an operator with a 0 or NA weight takes the
  # general path. Both must give the plain median.
  set.seed(17)
  d <- c(9, 7, 6)
  coords <- as.matrix(expand.grid(0:8, 0:6, 0:5))
  volumes <- list(
    "ties of small codes" = array(sample(0:3, prod(d), TRUE), d),
    "doubles" = array(rnorm(prod(d)), d),
    "NA and NaN" = replace(array(rnorm(prod(d)), d), c(20, 100, 250), c(NA, NaN, NA)),
    "infinities" = replace(array(sample(0:5, prod(d), TRUE), d), c(30, 31, 200), c(Inf, Inf, -Inf)),
    "all infinite" = array(Inf, d)
  )
  operators <- list(c(3, 3, 3), c(1, 3, 5), c(5, 3, 3), c(2, 2, 2), c(3, 1, 1), c(4, 3, 2))
  for (name in names(volumes)) for (o in operators) {
    v <- volumes[[name]]
    op <- array(seq_len(prod(o)) / 2, o)  # every weight positive
    info <- paste(name, toString(o))
    for (propagate in c(FALSE, TRUE)) {
      want <- median_filter_reference(v, op, coords, propagate)
      expect_identical(filter3d_median(v, op, coords, propagate), want, info = info)
    }
    expect_same_at_threads(function() filter3d_median(v, op, coords), info = info)
    s <- v[, , 3]
    op2 <- matrix(op[, , 1], o[1])
    at <- coords[coords[, 3] == 0, 1:2]
    expect_identical(filter2d_median(s, op2, at), median_filter_reference(s, op2, at, FALSE),
                     info = info)
  }
  # coordinates in a shuffled order and repeated reuse the sorted sections
  # of other voxels
  v <- volumes[["doubles"]]
  op <- array(1, c(3, 3, 3))
  shuffled <- coords[c(sample(nrow(coords)), 1:5), ]
  expect_identical(filter3d_median(v, op, shuffled),
                   median_filter_reference(v, op, shuffled, FALSE))
})

test_that("bilateral weights of repeated fractions match the plain method bit for bit", {
  # Values that repeat without being whole numbers have their weights kept in
  # a memo under the bits of the difference; infinities and NaN give
  # differences that are not finite and are always computed. The grids give
  # some 10^5 window cells, enough for the memo to fill and be reused, or,
  # without repeats, to be turned off.
  set.seed(43)
  d <- c(25, 20, 8)
  levels <- c(0.1, 0.35, 1 / 3, 7.3, -2.2, 1e-300)
  cases <- list(
    "few fractions" = array(sample(levels, prod(d), TRUE), d),
    "fractions with Inf and NaN" = replace(array(sample(levels, prod(d), TRUE), d),
                                           c(5, 900, 3000, 3001), c(Inf, -Inf, NaN, NA)),
    "no repeats" = array(rnorm(prod(d)), d)
  )
  coords <- as.matrix(expand.grid(0:24, 0:19, 0:7))
  gauss <- array(exp(-rowSums(as.matrix(expand.grid(-1:1, -1:1, -1:1))^2) / 2), c(3, 3, 3))
  for (name in names(cases)) {
    v <- cases[[name]]
    got <- lapply(filter3d(v, gauss, coords, TRUE), as.vector)
    want <- lapply(volume_filter_reference(v, gauss, coords, TRUE, FALSE), as.vector)
    expect_identical(got, want, info = name)
    expect_same_at_threads(function() filter3d(v, gauss, coords, TRUE), info = name)
  }
})

test_that("filter_image gives the four filters' values on the mask's voxels, bit for bit", {
  # The one native pass of filter_image lists the voxels by index and
  # divides the sums as it writes them: every value must be the one the
  # filters give on the lists of positions.
  set.seed(31)
  d <- c(13L, 11L, 7L)
  smooth <- outer(outer(sin(seq_len(d[1]) / 3), cos(seq_len(d[2]) / 4)), seq_len(d[3]))
  images <- list(
    "integer codes" = array(as.integer(round(500 + 400 * smooth + rnorm(prod(d), 0, 30))), d),
    "doubles" = array(100 + 80 * smooth + rnorm(prod(d)), d),
    "doubles with NA" = replace(array(rnorm(prod(d)), d), sample(prod(d), 60), NA),
    "integers with NA" = replace(array(sample(0:9, prod(d), TRUE), d), sample(prod(d), 40), NA),
    "a slice" = array(rnorm(prod(d[1:2])), c(d[1:2], 1L)),
    "a slice with NA" = replace(array(sample(0:20, prod(d[1:2]), TRUE) * 1.5, c(d[1:2], 1L)),
                                c(1, 50, 51), NA)
  )
  for (name in names(images)) {
    values <- images[[name]]
    img <- sorvane_image(values, voxel_size = c(1, 1.5, 2))
    dims <- dim(values)
    masks <- list(whole = array(TRUE, dims), part = array(runif(prod(dims)) < 0.7, dims),
                  corner = array(seq_len(prod(dims)) <= 20, dims))
    for (m in names(masks)) for (method in c("bilateral", "gaussian", "median"))
      for (size in c(3, 5)) {
        info <- paste(name, m, method, size)
        got <- filter_image(img, masks[[m]], method = method, size = size)
        expect_identical(as.vector(unclass(got)),
                         filter_image_reference(img, masks[[m]], method, size), info = info)
      }
    expect_same_at_threads(function() filter_image(img, masks$part, method = "bilateral"),
                           info = name)
    expect_same_at_threads(function() filter_image(img, masks$part, method = "median"),
                           info = name)
  }
  bad <- list(
    list(quote(.Call(Sorvane:::Sorvane_filter_image_cpp, "a", c(1L, 1L, 1L), TRUE, 1, c(1L, 1L, 1L),
                     0L)), "values must be a numeric or logical vector"),
    list(quote(.Call(Sorvane:::Sorvane_filter_image_cpp, 1:3, c(2L, 1L, 1L), c(TRUE, TRUE), 1,
                     c(1L, 1L, 1L), 0L)), "values must have 2 elements"),
    list(quote(.Call(Sorvane:::Sorvane_filter_image_cpp, 1:2, c(2L, 1L, 1L), c(TRUE, TRUE), 1,
                     c(1L, 1L, 1L), 3L)), "method must be 0"),
    list(quote(.Call(Sorvane:::Sorvane_filter_image_cpp, 1:2, c(2L, 1L, 1L), c(TRUE, TRUE), 1,
                     c(1L, 2L, 1L), 0L)), "operator_values holds 1 values"),
    list(quote(.Call(Sorvane:::Sorvane_image_scan_cpp, 1:2, c(2L, 1L), c(TRUE, TRUE))),
         "dims must have 3"),
    list(quote(.Call(Sorvane:::Sorvane_image_scan_cpp, list(1, 2), c(2L, 1L, 1L), c(TRUE, TRUE))),
         "values must be a numeric")
  )
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], info = deparse(b[[1]]))
  # What the scan finds: the values of the mask that are not NA or NaN.
  scan <- .Call(Sorvane:::Sorvane_image_scan_cpp, c(NA, 4, NaN, -2, 9), c(5L, 1L, 1L),
                c(TRUE, TRUE, TRUE, TRUE, FALSE))
  expect_identical(scan, c(2, -2, 4, 4))
  expect_identical(.Call(Sorvane:::Sorvane_image_scan_cpp, c(NA, 3L), c(2L, 1L, 1L),
                         c(TRUE, FALSE)), c(0, NA, NA, NA))
})

test_that("bilateral weights shared by the two windows of a pair match the plain method", {
  # Values that hardly repeat take the path that works a pair's weight out
  # once for both windows; infinities, NaN, signed zeros and windows of even
  # or uneven sizes must give the weights each window would compute.
  set.seed(41)
  d <- c(9L, 8L, 7L)
  base <- array(rnorm(prod(d), 50, 20), d)
  volumes <- list(
    "distinct values" = base,
    "infinities and NaN" = replace(base, c(5, 77, 78, 200, 301), c(Inf, -Inf, Inf, NaN, NaN)),
    "NA and signed zeros" = replace(base, c(10, 11, 12, 13, 150), c(0, -0, 0, -0, NA)),
    "a flat region" = replace(base, 100:250, 3)
  )
  all_voxels <- as.matrix(expand.grid(0:8, 0:7, 0:6))
  storage.mode(all_voxels) <- "double"
  for (name in names(volumes)) for (o in list(c(3, 3, 3), c(2, 3, 4), c(5, 1, 3), c(3, 3, 1))) {
    v <- volumes[[name]]
    op <- array(runif(prod(o)) + (seq_len(prod(o)) %% 3 == 0), o)
    info <- paste(name, toString(o))
    for (propagate in c(FALSE, TRUE))
      expect_identical(filter3d(v, op, all_voxels, TRUE, propagate),
                       volume_filter_reference(v, op, all_voxels, TRUE, propagate), info = info)
    expect_same_at_threads(function() filter3d(v, op, all_voxels, TRUE), info = info)
  }
})

test_that("bilateral weights worked out a window at a time match the plain method", {
  # Once a thread's memo gives up on values that do not repeat, a window's
  # weights are worked out together: far values (the density's second
  # branch and its underflow to 0), infinities, NaN, signed zeros and equal
  # neighbours must give each cell the weight it has alone. The grid is
  # large enough for the memo to give up early, and the odd values sit
  # throughout it.
  set.seed(47)
  d <- c(40L, 36L, 34L)
  n <- prod(d)
  v <- array(rnorm(n, 100, 30), d)
  late <- round(seq(0.3, 0.95, length.out = 12) * n)
  odd <- late[1:4]
  v[odd] <- c(Inf, -Inf, NaN, NA)
  v[late[5:8]] <- c(100 + 30 * 6, 100 - 30 * 40, 0, -0)
  v[late[9] + 0:2] <- v[late[9]]
  v[late[10] + c(0, d[1])] <- c(100 + 30 * 8, 100 - 30 * 8)
  op <- array(runif(27) + 0.1, c(3, 3, 3))
  coords <- as.matrix(expand.grid(0:(d[1] - 1), 0:(d[2] - 1), 0:(d[3] - 1)))[-odd, ]
  storage.mode(coords) <- "double"
  spread <- spread_reference(as.vector(v)[-odd])
  expect_true(is.finite(spread))
  want <- whole_volume_bilateral(v, op, spread, unlisted = odd)
  got <- filter3d(v, op, coords, TRUE)
  expect_identical(got$Mres, want$Mres)
  expect_identical(got$Wres, want$Wres)
  expect_same_at_threads(function() filter3d(v, op, coords, TRUE))
  # Cut short at the NA (and at the faces, whose windows reach outside):
  # the cells after it add nothing, and the weights they leave for later
  # windows are still theirs.
  cut <- filter3d(v, op, coords, TRUE, TRUE)
  near_na <- array(FALSE, d)
  at <- arrayInd(late[4], d)
  near_na[at[1] + -1:1, at[2] + -1:1, at[3] + -1:1] <- TRUE
  inner <- array(FALSE, d)
  inner[2:(d[1] - 1), 2:(d[2] - 1), 2:(d[3] - 1)] <- TRUE
  kept <- inner & !near_na
  kept[odd] <- FALSE
  expect_true(all(is.na(cut$Mres[near_na | !inner])))
  expect_identical(cut$Mres[kept], got$Mres[kept])
  expect_identical(cut$Wres[kept], got$Wres[kept])
  expect_same_at_threads(function() filter3d(v, op, coords, TRUE, TRUE))
})

test_that("bilateral weights of a whole volume of distinct values match the plain method", {
  # Every voxel of a grid of distinct values listed: the sums over the 27
  # cells, formed cell after cell in visiting order over the whole grid at
  # once, must be the filter's to the bit (a cell outside the grid adds an
  # exact 0).
  set.seed(43)
  d <- c(24L, 22L, 20L)
  v <- array(rnorm(prod(d), 100, 30), d)
  # The unlisted voxels hold what the spread must not see: their
  # neighbours' windows meet them.
  odd <- c(40, 41, 900, 3000)
  v[odd] <- c(Inf, -Inf, NaN, NA)
  v[c(5000, 5001, 901)] <- c(0, -0, -0)
  op <- array(runif(27) + 0.1, c(3, 3, 3))
  coords <- as.matrix(expand.grid(0:(d[1] - 1), 0:(d[2] - 1), 0:(d[3] - 1)))[-odd, ]
  storage.mode(coords) <- "double"
  spread <- spread_reference(as.vector(v)[-odd])
  expect_true(is.finite(spread))
  want <- whole_volume_bilateral(v, op, spread, unlisted = odd)
  got <- filter3d(v, op, coords, TRUE)
  expect_identical(got$Mres, want$Mres)
  expect_identical(got$Wres, want$Wres)
  expect_same_at_threads(function() filter3d(v, op, coords, TRUE))
})
