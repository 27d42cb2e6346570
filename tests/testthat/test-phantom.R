# The brain phantom: what it says of itself (the truth) must hold in the
# image it makes.

test_that("the phantom mirrors itself across its plane, whatever the voxel size", {
  for (vs in list(c(2, 2, 2), c(1.5, 1.5, 3))) {
    dim <- as.integer(round(c(120, 140, 96) / vs))
    set.seed(5)
    p <- brain_phantom(dim, vs, yaw = 0, roll = 0, offset = 0, lesions = NULL,
                       noise = 0, missing = 0)
    tissue <- p$truth$tissue
    expect_identical(tissue, tissue[dim[1]:1, , ], info = toString(vs))
    expect_identical(sort(unique(as.vector(tissue))), 0:3, info = toString(vs))
    # noise-free values are the tissues' values
    expect_identical(unclass(p$image)[tissue == 3L & !is.na(unclass(p$image))],
                     rep(100, sum(tissue == 3L)), info = toString(vs))
  }
  # the same field at 2 mm and at 1 x 1 x 2 mm holds the same brain volume
  a <- brain_phantom(c(60, 70, 40), c(2, 2, 2), lesions = NULL, noise = 0)
  b <- brain_phantom(c(120, 140, 40), c(1, 1, 2), lesions = NULL, noise = 0)
  expect_equal(sum(b$truth$brain) * 2, sum(a$truth$brain) * 8, tolerance = 0.02)
})

test_that("the mid-line search finds the phantom's plane", {
  skip_slow_images()
  # a rolled plane moves its line across the slices, which the search fits
  # with one line: its angle is looser
  cases <- data.frame(yaw = c(3, -6, 0), roll = c(0, 0, 3), offset = c(1.5, -4, 2),
                      angle_error = c(0.3, 0.3, 0.6))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    set.seed(10 + k)
    p <- brain_phantom(c(64, 76, 40), yaw = cs$yaw, roll = cs$roll,
                       offset = cs$offset, lesions = NULL)
    ml <- find_midline(p$image)
    lines <- p$truth$lines
    info <- paste("case", k)
    expect_lt(abs(ml$angle - cs$yaw), cs$angle_error, label = paste(info, "angle error"))
    # the found line crosses the middle row where the plane does in the
    # middle slices (the roll moves it from slice to slice)
    middle <- lines$centre_x[lines$slice %in% (20:21)]
    expect_lt(abs(ml$centre_voxel[1] - mean(middle)), 0.5, label = paste(info, "centre error"))
  }
})

test_that("lesions lie where and as bright as the truth says, on their side of the plane", {
  set.seed(7)
  les <- data.frame(across = c(-25, 30), along = c(10, -20), up = c(0, 5), radius = c(6, 5),
                    sign = c(1, -1), contrast = c(0.5, 0.4))
  p <- brain_phantom(c(70, 84, 50), yaw = -5, roll = 4, offset = -3, lesions = les,
                     noise = 0, missing = 0)
  v <- unclass(p$image)
  labels <- p$truth$lesions
  xf <- attr(p$image, "xform")
  at <- cbind(arrayInd(seq_along(v), dim(v)) - 1, 1) %*% t(xf)
  side <- drop(at[, 1:3] %*% p$truth$normal) - p$truth$offset
  for (k in 1:2) {
    expect_identical(p$truth$lesion_table$voxels[k], sum(labels == k))
    expect_true(all(p$truth$brain[labels == k]))
    expect_true(all(v[labels == k] == 100 * (1 + les$sign[k] * les$contrast[k])))
    expect_true(all(sign(side[labels == k]) == sign(les$across[k])), info = paste("lesion", k))
    # the ball's radius in millimetres, as far as 2-mm voxels show it
    centre <- colMeans(at[labels == k, 1:3, drop = FALSE])
    far <- max(sqrt(rowSums(sweep(at[labels == k, 1:3, drop = FALSE], 2, centre)^2)))
    expect_true(far <= les$radius[k] && far > les$radius[k] - 2, info = paste("lesion", k))
  }
  healthy <- brain_phantom(c(30, 36, 20), lesions = NULL)
  expect_false(any(healthy$truth$lesions > 0))
  expect_identical(nrow(healthy$truth$lesion_table), 0L)
})

test_that("background, missing voxels, bias and the header are as asked", {
  set.seed(8)
  cases <- list(list(background = "zero", missing = 0.01, bias = 0),
                list(background = "missing", missing = 0, bias = 0.2))
  for (cs in cases) {
    p <- brain_phantom(c(40, 48, 30), c(3, 3, 4), lesions = NULL, noise = 2,
                       missing = cs$missing, bias = cs$bias,
                       background = cs$background)
    v <- unclass(p$image)
    brain <- p$truth$brain
    info <- cs$background
    if (cs$background == "zero") {
      expect_false(anyNA(v[!brain]), info = info)
      expect_true(all(v[!brain] >= 0), info = info)
    } else {
      expect_true(all(is.na(v[!brain])), info = info)
    }
    expect_identical(sort(which(is.na(v) & brain)), sort(p$truth$missing), info = info)
    expect_identical(length(p$truth$missing), as.integer(round(cs$missing * sum(brain))),
                     info = info)
    expect_true(all(abs(p$truth$gain - 1) <= cs$bias + 1e-12), info = info)
    expect_identical(attr(p$image, "voxel_size"), c(3, 3, 4))
    # the grid's centre is the world's origin
    expect_equal(drop(attr(p$image, "xform") %*% c((dim(v) - 1) / 2, 1)), c(0, 0, 0, 1))
  }
})

test_that("malformed phantom arguments are refused, naming the argument", {
  cases <- list(
    list(list(dim = c(10, 10)), "^dim must be 3 whole numbers"),
    list(list(dim = c(10, 10, 2)), "^dim must be 3 whole numbers"),
    list(list(voxel_size = -1), "^voxel_size must be"),
    list(list(yaw = NA), "^yaw must be a single finite number"),
    list(list(roll = 50), "^yaw and roll must lie within 45 degrees"),
    list(list(noise = -1), "^noise must be 0 or more"),
    list(list(bias = 1), "^bias must lie in"),
    list(list(missing = 1), "^missing must be a share"),
    list(list(tissues = c(1, 2)), "^tissues must be 3 positive values"),
    list(list(semi_axes = c(0.4, 0, 0.4)), "^semi_axes must be 3 positive shares"),
    list(list(background = "nan"), "^background must be one of"),
    list(list(lesions = data.frame(across = 1)), "^lesions must be NULL or a data frame"),
    list(list(lesions = data.frame(across = 1, along = 0, up = 0, radius = 2, sign = 0)),
         "^lesions' sign must be 1 or -1"),
    list(list(lesions = data.frame(across = 1, along = 0, up = 0, radius = -2, sign = 1)),
         "^lesions' radius must be positive"))
  for (cs in cases) {
    e <- caught(do.call(brain_phantom, c(list(dim = c(20, 20, 10)), cs[[1]])[
      !duplicated(c("dim", names(cs[[1]])), fromLast = TRUE)]))
    expect_s3_class(e, "sorvane_argument_error")
    expect_match(conditionMessage(e), cs[[2]], info = names(cs[[1]]))
  }
})
