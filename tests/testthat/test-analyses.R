# The analyses of whole images: filtering and the mid-line, on phantoms with
# a known answer and on real images.

small <- phantom()
# Large enough in the plane for the angle to be pinned to a tenth of a degree.
wide <- phantom(size = c(64, 76, 10))

test_that("filter_image smooths inside the mask with each method and fills missing voxels", {
  noisy <- phantom(noise = 20)
  brain <- noisy$brain
  raw_error <- sqrt(mean((noisy$image[brain] - noisy$clean[brain])^2, na.rm = TRUE))
  for (method in c("bilateral", "gaussian", "median")) {
    out <- filter_image(noisy$image, brain, method = method)
    expect_s3_class(out, "sorvane_image")
    expect_equal(attr(out, "voxel_size"), c(2, 2, 2))
    expect_true(all(is.na(out[!brain])))
    expect_false(anyNA(out[brain]), info = method)
    err <- sqrt(mean((out[brain] - noisy$clean[brain])^2))
    expect_lt(err, raw_error, label = method)
  }
})

test_that("filter_image uses the slice filters on a single slice", {
  slice <- array(small$image[, , 5], c(dim(small$image)[1:2], 1))
  mask <- array(small$brain[, , 5], dim(slice))
  out <- filter_image(slice, mask, method = "gaussian")
  xy <- which(mask & !is.na(slice), arr.ind = TRUE)[, 1:2] - 1
  op <- exp(-as.matrix(expand.grid(-1:1, -1:1))^2 %*% c(4, 4) / (2 * 2^2))
  plain <- slice[, , 1]
  plain[!mask[, , 1]] <- NA
  ref <- filtrage2D(plain, matrix(op, 3), xy, propagate_na = FALSE)
  expected <- (ref$Mres / ref$Wres)[xy + 1]
  expect_equal(out[, , 1][xy + 1], expected)
})

test_that("the analyses refuse what they cannot analyse with classed errors", {
  flat <- array(7, c(12, 12, 4))
  empty <- array(FALSE, dim(small$image))
  cases <- list(
    list(quote(filter_image(flat, array(TRUE, dim(flat)))), "sorvane_data_error", "constant"),
    list(quote(filter_image(small$image, empty)), "sorvane_data_error", "no voxel"),
    list(quote(filter_image(small$image, small$brain, size = 4)), "sorvane_argument_error", "size"),
    list(quote(filter_image("no such file.nii")), "sorvane_error", NULL),
    list(quote(find_midline(flat, array(TRUE, dim(flat)))), "sorvane_data_error", "constant"),
    list(quote(find_midline(small$image, empty)), "sorvane_data_error", "no voxel"),
    list(quote(find_midline(small$image, small$brain, centre_range = -1)),
         "sorvane_argument_error", "centre_range")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = case[[2]])
    if (!is.null(case[[3]])) expect_match(conditionMessage(err), case[[3]])
  }
})

test_that("find_midline finds the phantom's tilted mid-line in millimetres", {
  filtered <- filter_image(wide$image, wide$brain)
  ml <- find_midline(filtered, wide$brain)
  expect_s3_class(ml, "sorvane_midline")
  err <- midline_error(ml, wide)
  expect_lt(err[["voxels"]], 0.25)
  expect_lt(err[["degrees"]], 0.15)
  expect_false(ml$on_edge)
  expect_equal(ml$centre_mm, ml$centre_voxel * 2)
  expect_output(print(ml), "Mid-sagittal line")
  png(tempfile(fileext = ".png"))
  on.exit(grDevices::dev.off())
  expect_silent(plot(ml, image = filtered))
})

test_that("find_midline is not drawn to grid-aligned lines and follows the voxel size", {
  # Symmetric about the grid column x = 20 at 0 degrees: the criterion's jump
  # there must neither attract nor repel the search.
  aligned <- phantom(size = c(64, 76, 10), angle = 0, offset = 0.5, lesion = FALSE,
                     voxel_size = c(1, 1, 3))
  ml <- find_midline(aligned$image, aligned$brain)
  err <- midline_error(ml, aligned)
  expect_lt(err[["voxels"]], 0.1)
  expect_lt(err[["degrees"]], 0.15)
  expect_equal(ml$centre_mm[1], ml$centre_voxel[1])
  score <- function(angle) {
    tab <- voxel_table(aligned$image, aligned$brain & !is.na(aligned$image))
    geo <- Sorvane:::midline_geometry(aligned$image)
    data <- Sorvane:::hemi_data(tab, geo, Sorvane:::value_spread(tab$values))
    level <- Sorvane:::phase_groups(data, Inf)
    Sorvane:::hemi_score(data, level, aligned$centre_x, angle * pi / 180)
  }
  # 0 degrees is scored like its off-grid neighbours, not like the raw criterion there
  s <- vapply(c(-0.01, 0, 0.01), score, 0)
  expect_lt(abs(s[2] - mean(s[c(1, 3)])), 0.002)
})

test_that("a search that cannot leave its range says so", {
  ml <- find_midline(small$image, small$brain, centre_range = 0.3, angle_range = 0.2)
  expect_true(ml$on_edge)
  expect_output(print(ml), "edge of its range")
})

test_that("find_midline on the MNI template lies on its plane x = 0", {
  skip_slow_images()
  for (name in c("mniLR.nii.gz", "mniRL.nii.gz")) {
    mni <- oro_template(name)
    ml <- find_midline(mni)
    xf <- attr(mni, "xform")
    expect_lt(abs(ml$centre_mm[1]), 2, label = name)     # under one 2-mm voxel
    expect_lt(abs(ml$angle), 0.5, label = name)
    expect_false(ml$on_edge)
  }
})
