# The analyses of whole images: filtering, the mid-line, the contralateral
# map and lesions, on phantoms with a known answer and on real images.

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
         "sorvane_argument_error", "centre_range"),
    list(quote(contralateral_map(small$image, list())), "sorvane_argument_error", "midline"),
    list(quote(contralateral_map(flat, find_midline(small$image, small$brain))),
         "sorvane_argument_error", "midline was found"),
    list(quote(find_lesions(small$image, small$brain, threshold = 2, grow = 3)),
         "sorvane_argument_error", "grow"),
    list(quote(find_lesions(small$image, small$brain, ignore = 1)),
         "sorvane_argument_error", "ignore"),
    list(quote(analyse_image(flat, array(TRUE, dim(flat)))), "sorvane_data_error", "constant"),
    list(quote(analyse_image(small$image, small$brain, output_dir = 3)),
         "sorvane_argument_error", "output_dir"),
    # analyse_image checks its lesion settings as find_lesions does
    list(quote(analyse_image(small$image, small$brain, threshold = NaN)),
         "sorvane_argument_error", "threshold must be a single positive number"),
    list(quote(analyse_image(small$image, small$brain, threshold = -8)),
         "sorvane_argument_error", "threshold"),
    list(quote(analyse_image(small$image, small$brain, threshold = c(8, 9))),
         "sorvane_argument_error", "threshold"),
    list(quote(analyse_image(small$image, small$brain, min_volume = NA)),
         "sorvane_argument_error", "min_volume must be a single positive number"),
    list(quote(find_lesions(small$image, small$brain, margin = Inf)),
         "sorvane_argument_error", "margin"),
    # the lesion settings added with both signs, checked alike by both callers
    list(quote(find_lesions(small$image, small$brain, trend_degree = 4)),
         "sorvane_argument_error", "trend_degree must be 0"),
    list(quote(find_lesions(small$image, small$brain, window = 0)),
         "sorvane_argument_error", "window must be a single positive number"),
    list(quote(find_lesions(small$image, small$brain, min_contrast = NA)),
         "sorvane_argument_error", "min_contrast"),
    list(quote(find_lesions(small$image, small$brain, min_one_sided = 1.5)),
         "sorvane_argument_error", "min_one_sided must be a single number from 0 to 1"),
    list(quote(analyse_image(small$image, small$brain, max_alike = -0.1)),
         "sorvane_argument_error", "max_alike must be a single number from 0 to 1"),
    list(quote(analyse_image(small$image, small$brain, tolerance = -1)),
         "sorvane_argument_error", "tolerance must be a single number of millimetres"),
    list(quote(analyse_image(small$image, small$brain, direction = "up")),
         "sorvane_argument_error", "direction must be one of \"both\", \"bright\", \"dark\""),
    list(quote(analyse_image(small$image, small$brain, ignore = 1)),
         "sorvane_argument_error", "ignore"),
    list(quote(analyse_image(small$image, small$brain, grow = 9)),
         "sorvane_argument_error", "grow must not exceed threshold"),
    # choices of the wrong kind, a damaged mid-line, a voxel size set by hand
    list(quote(filter_image(small$image, small$brain, method = 3)),
         "sorvane_argument_error", "method must be one of \"bilateral\", \"gaussian\""),
    list(quote(find_lesions(small$image, small$brain, direction = NA)),
         "sorvane_argument_error", "direction must be one of"),
    list(quote(contralateral_map(small$image, local({
      m <- find_midline(small$image, small$brain)
      m$angle <- NaN
      m
    }), small$brain)), "sorvane_argument_error", "no finite centre and angle"),
    list(quote(filter_image(structure(small$image, voxel_size = c(2, 1e-300, 2)), small$brain)),
         "sorvane_argument_error", "voxel_size .* from 1e-6 to 1e6 mm")
  )
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = case[[2]])
    if (!is.null(case[[3]])) expect_match(conditionMessage(err), case[[3]])
  }
})

# One infinite voxel made every similarity weight of the bilateral filter
# NaN: the analyses then ran on the few voxels left.
test_that("infinite voxels are missing values, counted, and leave the analysis intact", {
  spoilt <- small$image
  spoilt[20, 20, 5] <- Inf
  spoilt[21, 20, 5] <- -Inf
  img <- sorvane_image(spoilt)
  expect_identical(sum(is.na(unclass(img))), sum(is.na(unclass(small$image))) + 2L)
  expect_identical(attr(img, "infinite"), 2L)
  expect_output(print(img), "2 of them infinite")
  clean <- filter_image(small$image, small$brain)
  filtered <- filter_image(spoilt, small$brain)
  kept <- small$brain & !is.na(unclass(filtered))
  expect_gt(mean(kept[small$brain]), 0.99)
  expect_gt(stats::cor(unclass(filtered)[kept], unclass(clean)[kept]), 0.99)
})

# Without a header the voxels are 1-mm guesses, and min_volume and the
# margins then count voxels: the analyses with such settings say so. A mask
# with missing values is taken as outside there, and says so too.
test_that("arrays without a voxel size and masks with missing values are warned of", {
  plain <- array(as.vector(unclass(small$image)), dim(small$image))
  expect_warning(find_lesions(plain, small$brain), "taken as 1 mm cubes",
                 class = "sorvane_argument_warning")
  expect_warning(analyse_image(plain, small$brain), "taken as 1 mm cubes",
                 class = "sorvane_argument_warning")
  expect_no_warning(find_lesions(sorvane_image(plain, voxel_size = 2), small$brain))
  # a margin wider than the grid leaves nothing to score, and says so
  for (margin in c(1e4, 1e308))
    expect_error(find_lesions(small$image, small$brain, margin = margin), "no voxel",
                 class = "sorvane_data_error")
  holed <- small$brain
  holed[1:2, 1, 1] <- NA
  expect_warning(find_lesions(small$image, holed), "mask holds 2 missing values",
                 class = "sorvane_argument_warning")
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
  expect_output(print(ml), "Mid-sagittal plane")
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

test_that("find_midline scoring lines in batches gives the line-by-line result at any thread count", {
  rotated <- phantom(size = c(50, 60, 12), angle = -9, offset = -1.3, lesion = FALSE,
                     noise = 0, missing = 0)
  usual <- list(centre_range = 12, angle_range = 15, max_voxels = 250000)
  fits <- list(
    list(name = "phantom", ph = small, args = usual),
    list(name = "rotated symmetric", ph = rotated, args = usual),
    # the coarse grid moves several times and the refinements stop at the limits
    list(name = "on the edge", ph = small,
         args = list(centre_range = 0.3, angle_range = 0.2, max_voxels = 250000)),
    # a few slices of every level in each group
    list(name = "few voxels", ph = small,
         args = list(centre_range = 12, angle_range = 15, max_voxels = 3000)))
  for (f in fits) {
    args <- c(list(f$ph$image, f$ph$brain), f$args)
    line_by_line <- with(f$args, Sorvane:::fit_midline(
      f$ph$image, f$ph$brain, NULL, centre_range, angle_range, max_voxels,
      quote(find_midline()), Sorvane:::hemi_scores_one_by_one))
    got <- at_threads(c(1, 2, 7), function() do.call(find_midline, args))
    for (k in seq_along(got))
      expect_identical(got[[k]], line_by_line, info = paste(f$name, "threads", c(1, 2, 7)[k]))
  }
})

test_that("the mid-line search finds the best line of its criterion and the true line", {
  # Symmetric phantoms whose line is known by construction, at sub-voxel
  # offsets and angles off the grid directions.
  cases <- list(list(angle = 3, offset = 0.7), list(angle = -9, offset = -1.3),
                list(angle = 0.6, offset = 0.25), list(angle = 5.5, offset = 0.45))
  for (cs in cases) {
    info <- sprintf("angle %g, offset %g", cs$angle, cs$offset)
    p <- phantom(angle = cs$angle, offset = cs$offset, lesion = FALSE, noise = 0, missing = 0)
    tab <- voxel_table(p$image, p$brain & !is.na(p$image))
    geo <- Sorvane:::midline_geometry(p$image)
    data <- Sorvane:::hemi_data(tab, geo, Sorvane:::value_spread(tab$values))
    search <- Sorvane:::midline_search(data, geo, 12, 15, 250000)
    expect_false(search$on_edge, info = info)
    # the true line where the search measures its centre
    a <- cs$angle * pi / 180
    true_centre <- p$centre_x * geo$steps[1] + (data$centre_y - p$centre_y) * tan(a)
    best <- criterion_optimum(data, true_centre, a)
    expect_true(all(best$curvature < 0), info = info)
    # a step of the fine refinement is half a voxel and 0.4 degrees
    for (want in list(best, list(centre = true_centre, angle = a))) {
      expect_lt(abs(search$centre - want$centre), 0.05, label = info)
      expect_lt(abs(search$angle - want$angle) * 180 / pi, 0.15, label = info)
    }
  }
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

test_that("contralateral_map is flat on a symmetric image and shows a lesion and its twin", {
  healthy <- phantom(lesion = FALSE, noise = 0, missing = 0)
  ml <- find_midline(healthy$image, healthy$brain)
  flat <- contralateral_map(healthy$image, ml, healthy$brain)
  expect_s3_class(flat, "sorvane_image")
  expect_lt(stats::quantile(abs(flat[healthy$brain]), 0.9, na.rm = TRUE), 5)
  expect_true(all(is.na(flat[!healthy$brain])))
  sick <- phantom(noise = 0, missing = 0)
  map <- contralateral_map(sick$image, ml, sick$brain)
  expect_gt(stats::median(map[sick$lesion], na.rm = TRUE), 40)
  # the lesion's mirror image is the only other place far below 0
  low <- which(map < -40 & sick$brain)
  expect_gt(length(low), 0.5 * sum(sick$lesion))
  expect_false(any(sick$lesion[low]))
})

test_that("find_lesions finds the phantom's lesion and nothing on a healthy phantom", {
  filtered <- filter_image(wide$image, wide$brain)
  ml <- find_midline(filtered, wide$brain)
  les <- find_lesions(filtered, wide$brain, ml)
  expect_s3_class(les, "sorvane_lesions")
  expect_equal(nrow(les$table), 1L)
  expect_gte(dice(les$labels == 1L, wide$lesion), 0.85)
  truth <- which(wide$lesion, arr.ind = TRUE) - 1
  expect_equal(unname(unlist(les$table[1, c("centre_x_mm", "centre_y_mm", "centre_z_mm")])),
               unname(colMeans(truth) * 2), tolerance = 0.05)
  # calcRadius's mean distance: 3/4 of a solid ball's radius of 3.2 voxels
  expect_equal(les$table$radius_mm, 0.75 * 3.2 * 2, tolerance = 0.15)
  expect_equal(les$table$volume_mm3, les$table$voxels * 8)
  expect_equal(summary(les)$lesions, 1L)
  # the phantom's lesion is brighter than its white matter, right of the line
  # (voxel axis 1 runs towards R with the plain header), scored as such
  expect_identical(les$table$sign, "bright")
  expect_identical(les$table$hemisphere, "R")
  expect_identical(les$table$tissue, "white matter")
  expect_output(print(les), "1 lesion \\(1 bright, 0 dark")
  healthy <- phantom(size = c(64, 76, 10), lesion = FALSE, seed = 3)
  none <- find_lesions(filter_image(healthy$image, healthy$brain), healthy$brain)
  expect_equal(nrow(none$table), 0L)
  expect_true(all(none$labels == 0L))
  expect_output(print(none), "No lesion")
  png(tempfile(fileext = ".png"))
  on.exit(grDevices::dev.off())
  expect_silent(plot(les, image = filtered))
  expect_silent(plot(none))
})

# Growth from cores: z-scores on a 5 x 5 x 5 grid, a core at the centre
# (z = 10 > threshold 8) and its neighbours in a row along x; grow is 4.
test_that("lesions grow from their cores over voxels above grow, by volume in cubic millimetres", {
  z <- array(NA_real_, c(5, 5, 5))
  z[3, 3, 3] <- 10
  grown <- function(set, min_volume = 1, voxel_size = c(1, 1, 1)) {
    zz <- z
    for (s in set) zz[s[1], s[2], s[3]] <- s[4]
    groups <- Sorvane:::lesion_groups(zz, 8, 4, min_volume, voxel_size)
    lapply(groups, function(g) sort(g))
  }
  at <- function(...) sort(vapply(list(...), function(v) sum((v - 1) * c(1, 5, 25)) + 1, 0))
  centre <- c(3, 3, 3)
  cases <- list(
    list(name = "between grow and threshold, next to the core: joins",
         set = list(c(4, 3, 3, 5)), expected = list(at(centre, c(4, 3, 3)))),
    list(name = "a corner neighbour joins too (26-connected)",
         set = list(c(4, 4, 4, 5)), expected = list(at(centre, c(4, 4, 4)))),
    list(name = "a chain of such voxels joins",
         set = list(c(4, 3, 3, 5), c(5, 3, 3, 4.5)),
         expected = list(at(centre, c(4, 3, 3), c(5, 3, 3)))),
    list(name = "below grow: left out",
         set = list(c(4, 3, 3, 3)), expected = list(at(centre))),
    list(name = "at grow exactly: left out",
         set = list(c(4, 3, 3, 4)), expected = list(at(centre))),
    list(name = "above grow but reached only through a voxel below it: left out",
         set = list(c(4, 3, 3, 3), c(5, 3, 3, 6)), expected = list(at(centre))),
    list(name = "above grow, two voxels away: left out",
         set = list(c(5, 3, 3, 6)), expected = list(at(centre))))
  for (case in cases)
    expect_equal(grown(case$set), case$expected, label = case$name)
  # no core, no lesion
  z[3, 3, 3] <- 7
  expect_identical(grown(list(c(4, 3, 3, 5))), list())
  z[3, 3, 3] <- 10
  # min_volume in mm^3 over voxels of 1 x 2 x 3 mm (6 mm^3): two voxels hold 12
  pair <- list(c(4, 3, 3, 5))
  volumes <- data.frame(min_volume = c(6, 11.9, 12, 12.1, 30), kept = c(TRUE, TRUE, TRUE, FALSE, FALSE))
  for (k in seq_len(nrow(volumes)))
    expect_identical(length(grown(pair, volumes$min_volume[k], c(1, 2, 3))) == 1L,
                     volumes$kept[k], label = paste("min_volume", volumes$min_volume[k]))
})

# A box mask on a grid of 1 x 2 x 4 mm voxels, constant values and
# differences of -1, 0 and 1 in turn (median 0, median absolute difference
# 1), a straight mid-line through the grid's middle: the scored voxels are
# the box less the margin, steps of round(margin / voxel size) along each
# axis, and the robust z-score of a difference d is d / 1.4826. The trend,
# the tolerance and the tests of a lesion's side are turned off here.
plain_settings <- function(min_volume = 1, margin = 0, direction = "both")
  Sorvane:::lesion_settings(8, 4, min_volume, direction, NULL, margin, 0, 21, 0, 0, 1, 0, NULL)
straight_midline <- function(img) {
  ml <- Sorvane:::midline_geometry(img)
  ml$centre_voxel <- (dim(img) - 1) / 2
  ml$angle <- 0
  ml
}
test_that("the rim margin is in millimetres along each axis, and scored lesions grow", {
  margin_cases <- data.frame(
    name = c("no margin", "4 mm", "8 mm", "thin stack keeps its slices"),
    margin = c(0, 4, 8, 4), nz = c(12, 12, 12, 4),
    sx = c(0, 4, 8, 4), sy = c(0, 2, 4, 2), sz = c(0, 1, 2, 0))
  for (k in seq_len(nrow(margin_cases))) {
    case <- margin_cases[k, ]
    d <- c(24, 24, case$nz)
    img <- sorvane_image(array(100, d), voxel_size = c(1, 2, 4))
    box <- c(3, 22, 3, 22, 1, case$nz)
    xyz <- arrayInd(seq_len(prod(d)), d)
    within <- function(lo) xyz[, 1] >= lo[1] & xyz[, 1] <= lo[2] & xyz[, 2] >= lo[3] &
      xyz[, 2] <= lo[4] & xyz[, 3] >= lo[5] & xyz[, 3] <= lo[6]
    inside <- array(within(box), d)
    difference <- array(rep(c(-1, 0, 1), length.out = prod(d)), d)
    res <- Sorvane:::lesions_in_map(img, difference, inside, array(FALSE, d),
                                    straight_midline(img), plain_settings(margin = case$margin),
                                    NULL)
    steps <- c(case$sx, case$sy, case$sz)
    expected <- within(box + rep(steps, each = 2) * c(1, -1))
    expect_identical(as.vector(!is.na(unclass(res$score))), expected, label = case$name)
    expect_identical(res$scored, sum(expected), label = case$name)
    expect_equal(res$scored_share, sum(expected) / sum(inside), label = case$name)
  }
  # growth through the whole map: a core at z = 10, a neighbour at 5 (joins),
  # one at 3 (does not), and their reflections across the line through
  # x = 9.5 (0-based) with the other sign; voxels of 8 mm^3
  d <- c(20, 20, 8)
  img <- sorvane_image(array(100, d), voxel_size = c(2, 2, 2))
  difference <- array(rep(c(-1, 0, 1), length.out = prod(d)), d)
  spread <- 1.4826  # mad()'s normal consistency factor times the median of 1
  for (x in list(c(15, 10), c(16, 5), c(14, 3))) {
    difference[x[1], 10, 4] <- x[2] * spread
    difference[21 - x[1], 10, 4] <- -x[2] * spread
  }
  for (case in list(list(min_volume = 16, direction = "both", kept = TRUE),
                    list(min_volume = 17, direction = "both", kept = FALSE),
                    list(min_volume = 16, direction = "bright", kept = TRUE),
                    list(min_volume = 16, direction = "dark", kept = FALSE))) {
    res <- Sorvane:::lesions_in_map(img, difference, array(TRUE, d), array(FALSE, d),
                                    straight_midline(img),
                                    plain_settings(case$min_volume, direction = case$direction),
                                    NULL)
    label <- paste(case$min_volume, case$direction)
    expect_equal(res$spread, spread, label = label)
    lesion <- which(unclass(res$labels) == 1L, arr.ind = TRUE)
    if (case$kept) {
      # the positive side, where the values depart no less than on the other
      expect_identical(nrow(res$table), 1L, label = label)
      expect_equal(unname(lesion), rbind(c(15, 10, 4), c(16, 10, 4)), label = label)
      expect_equal(res$table$volume_mm3, 16, label = label)
      expect_identical(res$table$sign, "bright", label = label)
    } else {
      expect_identical(nrow(res$table), 0L, label = label)
    }
  }
})

test_that("voxels at the ceiling of an 8-bit file are left out, with their rim", {
  img <- phantom(size = c(64, 76, 10), lesion = FALSE, seed = 4)
  v <- round(pmin(pmax(img$image, 0), 255))
  v[is.na(v)] <- 0
  # a block of burned-in text at 255 on one side only
  v[40:46, 30:40, 3:8] <- 255
  text <- sorvane_image(array(as.integer(v), dim(v)), voxel_size = c(2, 2, 2))
  attr(text, "datatype") <- "uint8"
  clipped <- Sorvane:::ceiling_voxels(text)
  # the 7 x 11 x 6 block and its face neighbours
  expect_equal(sum(clipped), 7 * 11 * 6 + 2 * (11 * 6 + 7 * 6 + 7 * 11))
  res <- analyse_image(text, img$brain)
  expect_equal(summary(res)$lesions, 0L)
  expect_equal(res$clipped_voxels, sum(clipped & img$brain))
  kept <- find_lesions(text, img$brain, ignore = FALSE)
  expect_equal(kept$ignored, 0L)
  expect_gt(kept$scored, find_lesions(text, img$brain)$scored)
})

test_that("analyse_image writes its images on the input's header, the summary and figures", {
  skip_if_not_installed("RNifti")
  out <- file.path(tempdir(), "analysis")
  on.exit(unlink(out, recursive = TRUE))
  res <- analyse_image(wide$image, wide$brain, output_dir = out)
  expect_s3_class(res, "sorvane_analysis")
  row <- summary(res)
  expect_equal(nrow(row), 1L)
  expect_equal(row$lesions, 1L)
  expect_false(row$midline_on_edge)
  expect_setequal(basename(res$files),
                  c("filtered.nii.gz", "contralateral.nii.gz", "lesions.nii.gz", "summary.dcf",
                    "01-filtered.png", "02-midline.png", "03-contralateral-lesions.png"))
  labels <- read_image(file.path(out, "lesions.nii.gz"))
  expect_equal(dim(labels), dim(wide$image))
  expect_equal(sum(labels == 1), row$lesion_volume_mm3 / 8)
  dcf <- read.dcf(file.path(out, "summary.dcf"))
  expect_equal(as.integer(dcf[, "lesions"]), 1L)
  again <- analyse_image(wide$image, wide$brain)
  expect_identical(summary(again), row)
  expect_output(print(res), "Analysis of an array")
})

test_that("the real images of CRAN packages give a line and no lesion", {
  skip_slow_images()
  skip_if_not_installed("RNifti")
  mritc <- list(sorvane_image(mritc_volume("t1.rawb.gz"), voxel_size = c(2, 2, 2)),
                mritc_volume("mask.rawb.gz") > 0)
  cases <- list(
    mniLR = list(system.file("nifti", "mniLR.nii.gz", package = "oro.nifti"), NULL),
    mniRL = list(system.file("nifti", "mniRL.nii.gz", package = "oro.nifti"), NULL),
    example = list(system.file("extdata", "example.nii.gz", package = "RNifti"), NULL),
    mritc = mritc)
  for (name in names(cases)) {
    res <- analyse_image(cases[[name]][[1]], cases[[name]][[2]])
    row <- summary(res)
    expect_equal(row$lesions, 0L, label = name)
    expect_false(row$midline_on_edge, label = name)
    expect_lt(abs(row$midline_angle_deg), 2, label = name)
  }
})

test_that("NaN background, 4-D and colour images end in a result or a clear error", {
  skip_if_not_installed("RNifti")
  example <- system.file("extdata", "example.nii.gz", package = "RNifti")
  nim <- RNifti::readNifti(example)
  v <- as.array(nim) * 1.0
  v[v < 50] <- NaN
  nan_file <- tempfile(fileext = ".nii.gz")
  RNifti::writeNifti(RNifti::asNifti(v, reference = nim), nan_file, datatype = "float")
  img <- read_image(nan_file)
  expect_true(anyNA(img))
  ml <- find_midline(img)
  expect_false(ml$on_edge)
  expect_lt(abs(ml$angle - 1.1), 0.5)
  four <- system.file("extdata", "example_4d.nii.gz", package = "RNifti")
  expect_error(analyse_image(four), "choose one with volume =", class = "sorvane_error")
  one <- tryCatch(find_midline(read_image(four, volume = 1)), sorvane_error = identity)
  expect_true(inherits(one, c("sorvane_midline", "sorvane_data_error")))
  # analyse_image takes the volume its 4-D error asks for, from a file, an
  # array or an RNifti object alike, and a 4-D object gets the same hint
  nim4 <- RNifti::readNifti(four)
  for (x in list(four, as.array(nim4), nim4)) {
    expect_error(analyse_image(x), "4-D image of 3 volumes; choose one with volume =",
                 class = "sorvane_argument_error")
    expect_error(analyse_image(x, volume = 4), "volume must be a whole number from 1 to 3",
                 class = "sorvane_argument_error")
  }
  picked <- lapply(list(four, as.array(nim4), nim4), function(x) {
    Sorvane:::image_arg(Sorvane:::image_volume(x, 2, NULL), NULL)
  })
  expect_identical(as.vector(unclass(picked[[1]])), as.vector(as.array(nim4)[, , , 2]))
  expect_identical(as.vector(unclass(picked[[2]])), as.vector(unclass(picked[[1]])))
  expect_identical(as.vector(unclass(picked[[3]])), as.vector(unclass(picked[[1]])))
  expect_identical(attr(picked[[3]], "voxel_size"), attr(picked[[1]], "voxel_size"))
  rgb <- system.file("extdata", "example_rgb.nii.gz", package = "RNifti")
  expect_error(analyse_image(rgb), class = "sorvane_error")
})
