# The mid-sagittal plane: its estimate from a stack of slices turned and
# rolled, its world form, the roll-0 fallback of thin stacks, and the
# contralateral map about each slice's own line.

# A head exactly symmetric about the plane through the grid's centre (moved
# `offset` voxels along x) whose unit normal, in millimetres, is the x axis
# turned by `yaw` about z and then by `roll` about y (degrees): tissues laid
# out in the plane's own frame, so that every voxel's mirror image holds the
# same tissue at any angle.
plane_phantom <- function(size = c(44, 52, 24), yaw = 6, roll = 8, offset = 0.35,
                          voxel_size = c(2, 2, 2.5), noise = 0, xform = NULL) {
  g <- arrayInd(seq_len(prod(size)), size) - 1
  centre <- (size - 1) / 2 + c(offset, 0, 0)
  p <- sweep(sweep(g, 2, centre), 2, voxel_size, `*`)
  y <- yaw * pi / 180
  r <- roll * pi / 180
  rz <- matrix(c(cos(y), sin(y), 0, -sin(y), cos(y), 0, 0, 0, 1), 3)
  ry <- matrix(c(cos(r), 0, -sin(r), 0, 1, 0, sin(r), 0, cos(r)), 3)
  frame <- ry %*% rz                   # columns: across, along, up
  q <- p %*% frame
  across <- abs(q[, 1]); along <- q[, 2]; up <- q[, 3]
  rho <- sqrt((across / 38)^2 + (along / 48)^2 + (up / 30)^2)
  brain <- rho <= 1
  values <- ifelse(brain, 60 + 25 * cos(across / 5) + 0.4 * along + 10 * sin(up / 6) +
                     30 * (((across - 14) / 6)^2 + ((along - 5) / 12)^2 < 1), 2)
  set.seed(3)
  values <- values + stats::rnorm(length(values), sd = noise)
  n <- frame[, 1]
  img <- sorvane_image(array(values, size), voxel_size = voxel_size,
                       xform = if (is.null(xform)) diag(c(voxel_size, 1)) else xform)
  list(image = img, brain = array(brain, size), normal = n, centre = centre,
       voxel_size = voxel_size)
}

# The true plane's left-right voxel on the row y0 of slice k.
true_trace <- function(ph, y0, k) {
  n <- ph$normal * ph$voxel_size
  ph$centre[1] - (n[2] * (y0 - ph$centre[2]) + n[3] * (k - ph$centre[3])) / n[1]
}

angles_of <- function(n) {
  n <- n * sign(n[1])
  c(yaw = atan2(n[2], n[1]) * 180 / pi, roll = asin(n[3]) * 180 / pi)
}

test_that("find_midline estimates a turned and rolled plane at every slice", {
  cases <- list(
    list(name = "yaw and roll", yaw = 6, roll = 8, offset = 0.35, voxel_size = c(2, 2, 2.5)),
    list(name = "roll against yaw", yaw = -9, roll = -5, offset = -0.6,
         voxel_size = c(2, 2, 2.5)),
    # thick slices: the roll's movement per slice is three in-plane voxels' worth
    list(name = "thick slices", yaw = 3, roll = 6, offset = 0.2, voxel_size = c(1.5, 1.5, 4)))
  for (cs in cases) {
    size <- round(c(92, 108, 70) / cs$voxel_size)
    ph <- plane_phantom(size = size, yaw = cs$yaw, roll = cs$roll, offset = cs$offset,
                        voxel_size = cs$voxel_size)
    ml <- find_midline(ph$image, ph$brain)
    expect_true(ml$roll_estimated, label = cs$name)
    expect_false(ml$on_edge, label = cs$name)
    brain <- ml$slices$brain
    k <- ml$slices$slice[brain]
    truth <- true_trace(ph, ml$centre_voxel[2], k)
    expect_lt(max(abs(ml$slices$centre_voxel[brain] - truth)), 0.3, label = cs$name)
    truth_angles <- angles_of(ph$normal)
    expect_lt(abs(ml$yaw - truth_angles[["yaw"]]), 0.3, label = cs$name)
    expect_lt(abs(ml$roll - truth_angles[["roll"]]), 0.4, label = cs$name)
    # the line-only search misses the roll away from the middle slice
    line <- Sorvane:::fit_midline(ph$image, ph$brain, NULL, 12, 15, 250000,
                                  quote(find_midline()), Sorvane:::hemi_scores,
                                  plane = FALSE)
    far <- which.max(abs(k - line$centre_voxel[3]))
    expect_gt(abs(line$centre_voxel[1] - truth[far]), 1, label = cs$name)
  }
})

test_that("a far turned and rolled plane is found again on a grid turned to it", {
  # Turned by up to 12 degrees and rolled by up to 10, the slices as they
  # are leave the roll 0.2-0.4 degree off: the realigned search must do
  # better, and record its turns. Slices of 4 mm on 1.5-mm voxels keep the
  # first plane.
  cases <- list(
    list(name = "yaw 12, roll 10", yaw = 12, roll = 10, offset = 0.3, voxel_size = c(2, 2, 2),
         turned = TRUE),
    list(name = "yaw -12, roll -10", yaw = -12, roll = -10, offset = -0.4,
         voxel_size = c(2, 2, 2), turned = TRUE),
    list(name = "yaw -9, roll 7", yaw = -9, roll = 7, offset = 0.6, voxel_size = c(2, 2, 2),
         turned = TRUE),
    list(name = "thick slices", yaw = 3, roll = 6, offset = 0.2, voxel_size = c(1.5, 1.5, 4),
         turned = FALSE))
  for (cs in cases) {
    ph <- plane_phantom(size = round(c(92, 108, 70) / cs$voxel_size), yaw = cs$yaw,
                        roll = cs$roll, offset = cs$offset, voxel_size = cs$voxel_size)
    ml <- find_midline(ph$image, ph$brain)
    expect_identical(length(ml$realigned) > 0, cs$turned, label = cs$name)
    if (!cs$turned) next
    expect_false(ml$on_edge, label = cs$name)
    brain <- ml$slices$brain
    truth <- true_trace(ph, ml$centre_voxel[2], ml$slices$slice[brain])
    expect_lt(max(abs(ml$slices$centre_voxel[brain] - truth)), 0.08, label = cs$name)
    truth_angles <- angles_of(ph$normal)
    expect_lt(abs(ml$yaw - truth_angles[["yaw"]]), 0.1, label = cs$name)
    expect_lt(abs(ml$roll - truth_angles[["roll"]]), 0.1, label = cs$name)
    expect_output(print(ml), "found again on grids turned to it", label = cs$name)
  }
  # An ellipsoidal brain with smooth tissues: within each slice its outline
  # is symmetric about a line that moves against the plane's, so the slices
  # as they are give the roll's sign wrong (-5 degrees for 8).
  set.seed(2)
  ph <- Sorvane:::brain_phantom(c(60, 72, 48), c(2, 2, 2), yaw = 5, roll = 8, lesions = NULL)
  ml <- find_midline(ph$image, ph$truth$brain)
  expect_lt(abs(ml$roll - 8), 1)
  expect_lt(abs(ml$yaw + 5), 0.3)
})

test_that("the plane's world form holds every slice's line, whatever the header", {
  # the same head under a header that flips x and moves the origin
  flip <- matrix(c(-2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2.5, 0, 90, -126, -72, 1), 4)
  for (xform in list(NULL, flip)) {
    ph <- plane_phantom(size = c(46, 54, 28), xform = xform)
    ml <- find_midline(ph$image, ph$brain)
    xf <- attr(ph$image, "xform")
    expect_equal(sum(ml$normal^2), 1)
    expect_gt(ml$normal[1], 0)
    # points of each slice's line, along the line, lie on the plane
    a <- ml$angle * pi / 180
    on_line <- do.call(rbind, lapply(c(3, 14, 25), function(k) {
      x0 <- ml$slices$centre_voxel[k + 1]
      t <- c(-10, 0, 10)
      cbind(x0 + t * sin(a), ml$centre_voxel[2] + t * cos(a), k, 1)
    }))
    world <- on_line %*% t(xf)
    expect_equal(as.vector(world[, 1:3] %*% ml$normal), rep(ml$offset_mm, nrow(world)),
                 tolerance = 1e-9)
    expect_equal(unname(c(ml$yaw, ml$roll)), unname(angles_of(ml$normal)))
    expect_equal(ml$centre_mm, as.vector(xf %*% c(ml$centre_voxel, 1))[1:3])
  }
  # under the flipped header world x runs against voxel x: the world yaw of
  # the same head changes sign, its roll too
  plain <- find_midline(plane_phantom(size = c(46, 54, 28))$image,
                        plane_phantom(size = c(46, 54, 28))$brain)
  flipped <- find_midline(plane_phantom(size = c(46, 54, 28), xform = flip)$image,
                          plane_phantom(size = c(46, 54, 28))$brain)
  expect_equal(flipped$yaw, -plain$yaw, tolerance = 1e-6)
  expect_equal(flipped$roll, -plain$roll, tolerance = 1e-6)
})

test_that("a stack too thin for a roll keeps one line and says so", {
  cases <- list(
    list(name = "six slices", size = c(44, 52, 6), voxel_size = c(2, 2, 2)),
    list(name = "12 slices of 2 mm (24 mm)", size = c(44, 52, 12), voxel_size = c(2, 2, 2)))
  for (cs in cases) {
    ph <- plane_phantom(size = cs$size, roll = 0, voxel_size = cs$voxel_size, noise = 1)
    ml <- find_midline(ph$image, ph$brain)
    expect_false(ml$roll_estimated, label = cs$name)
    expect_identical(ml$slope, 0, label = cs$name)
    expect_identical(ml$roll, 0, label = cs$name)
    expect_output(print(ml), "roll taken as 0, the stack is too thin", label = cs$name)
    # the line is the one-line search's
    line <- Sorvane:::fit_midline(ph$image, ph$brain, NULL, 12, 15, 250000,
                                  quote(find_midline()), Sorvane:::hemi_scores,
                                  plane = FALSE)
    expect_identical(ml$centre_voxel, line$centre_voxel, label = cs$name)
    expect_identical(ml$angle, line$angle, label = cs$name)
  }
  thick <- plane_phantom(size = c(44, 52, 16), voxel_size = c(2, 2, 2.5), noise = 1)
  ml <- find_midline(thick$image, thick$brain)
  expect_true(ml$roll_estimated)
  expect_output(print(ml), "yaw .* roll")
  expect_no_match(paste(capture.output(print(ml)), collapse = "\n"), "too thin")
})

test_that("the plane's search gives the line-by-line scores' result at any thread count", {
  ph <- plane_phantom(size = c(40, 46, 20), yaw = -4, roll = 7, noise = 2)
  line_by_line <- Sorvane:::fit_midline(ph$image, ph$brain, NULL, 12, 15, 250000,
                                        quote(find_midline()),
                                        Sorvane:::hemi_scores_one_by_one)
  expect_true(line_by_line$roll_estimated)
  got <- at_threads(c(1, 2, 7), function() find_midline(ph$image, ph$brain))
  for (k in seq_along(got))
    expect_identical(got[[k]], line_by_line, info = paste("threads", c(1, 2, 7)[k]))
})

test_that("contralateral_map mirrors each slice about its own line", {
  ph <- plane_phantom(size = c(44, 52, 28), yaw = 5, roll = 9)
  ml <- find_midline(ph$image, ph$brain)
  map <- contralateral_map(ph$image, ml, ph$brain)
  expect_gt(mean(!is.na(map[ph$brain])), 0.8)
  spread <- stats::quantile(abs(map[ph$brain]), 0.9, na.rm = TRUE)
  # the same plane taken as one line for every slice mirrors the far slices
  # onto the wrong voxels
  flat <- ml
  flat$slope <- 0
  wrong <- contralateral_map(ph$image, flat, ph$brain)
  expect_lt(spread, 0.5 * stats::quantile(abs(wrong[ph$brain]), 0.9, na.rm = TRUE))
})

test_that("a line-only result and a plane of roll 0 give the same contralateral map", {
  ph <- plane_phantom(size = c(44, 52, 20), yaw = 4, roll = 0, noise = 3)
  ml <- find_midline(ph$image, ph$brain)
  # a result from before planes: no slope, normal or per-slice lines
  old <- ml
  for (field in c("slope", "normal", "offset_mm", "yaw", "roll", "roll_estimated",
                  "roll_note", "slices", "slabs"))
    old[[field]] <- NULL
  roll0 <- ml
  roll0$slope <- 0
  a <- contralateral_map(ph$image, old, ph$brain)
  expect_identical(contralateral_map(ph$image, roll0, ph$brain), a)
  # and a line-only result still prints, sums up, plots and feeds find_lesions
  expect_output(print(old), "Mid-sagittal line")
  rows <- rbind(summary(ml), summary(old))
  expect_equal(nrow(rows), 2L)
  expect_equal(unlist(rows[1, c("normal_x", "normal_y", "normal_z")], use.names = FALSE),
               ml$normal)
  expect_true(all(is.na(rows[2, c("normal_x", "offset_mm", "yaw_deg", "roll_deg")])))
  expect_identical(rows$angle_deg, c(ml$angle, ml$angle))
  expect_identical(rows$roll_estimated, c(TRUE, FALSE))
  png(tempfile(fileext = ".png"))
  on.exit(grDevices::dev.off())
  expect_silent(plot(old, image = ph$image))
  expect_s3_class(find_lesions(ph$image, ph$brain, old), "sorvane_lesions")
  # a plane whose slope is not a finite number is refused
  bad <- ml
  bad$slope <- NA_real_
  expect_error(contralateral_map(ph$image, bad, ph$brain), "midline",
               class = "sorvane_argument_error")
})

test_that("plot draws the plane's trace on an axial and a coronal view", {
  ph <- plane_phantom(size = c(40, 46, 20))
  ml <- find_midline(ph$image, ph$brain)
  xf <- attr(ph$image, "xform")
  # the coronal trace through any row lies on the plane
  for (row in c(5, 23, 40)) {
    tr <- Sorvane:::coronal_trace(ml, row)
    world <- cbind(tr$x, row, tr$slice, 1) %*% t(xf)
    expect_equal(as.vector(world[, 1:3] %*% ml$normal), rep(ml$offset_mm, nrow(world)),
                 tolerance = 1e-9, info = paste("row", row))
  }
  file <- tempfile(fileext = ".png")
  png(file, 800, 400)
  expect_silent(plot(ml, image = ph$image, slice = 3))
  expect_silent(plot(ml))
  grDevices::dev.off()
  expect_gt(file.size(file), 0)
})

test_that("align_midline puts the plane on the grid's central sagittal plane", {
  ph <- plane_phantom(size = c(46, 54, 28), yaw = 6, roll = 8)
  ml <- find_midline(ph$image, ph$brain)
  aligned <- align_midline(ph$image, ml)
  mask <- align_midline(ph$brain, ml)
  expect_type(unclass(mask), "logical")
  again <- find_midline(aligned, mask)
  # the grid turned, the head did not: the plane is the same in the world and
  # runs through the grid's middle column at 0 degrees and no slope
  expect_lt(abs(again$angle), 0.2)
  # the centre moved 4.6 voxels over the stack before, under half a voxel after
  expect_gt(abs(ml$slope * 27), 4)
  expect_lt(abs(again$slope * 27), 0.5)
  expect_lt(abs(again$centre_voxel[1] - 22.5), 0.15)
  expect_gt(sum(again$normal * ml$normal), cos(0.8 * pi / 180))
})

test_that("align_midline keeps world positions and inverts", {
  ph <- plane_phantom(size = c(30, 34, 20), yaw = -7, roll = 5)
  ml <- find_midline(ph$image, ph$brain)
  xf <- attr(ph$image, "xform")
  # an image linear in world millimetres: trilinear interpolation reproduces
  # it exactly, so any voxel of the aligned grid shows its world position
  g <- arrayInd(seq_len(prod(dim(ph$image))), dim(ph$image)) - 1
  world <- function(xform) cbind(g, 1) %*% t(xform)
  lin <- function(w) 3 * w[, 1] - 2 * w[, 2] + 0.5 * w[, 3] + 7
  linear <- sorvane_image(array(lin(world(xf)), dim(ph$image)), voxel_size = ph$voxel_size,
                          xform = xf)
  aligned <- align_midline(linear, ml)
  axf <- attr(aligned, "xform")
  expect_false(isTRUE(all.equal(axf, xf)))
  expect_equal(attr(aligned, "voxel_size"), attr(linear, "voxel_size"))
  inside <- !is.na(aligned)
  expect_gt(mean(inside), 0.7)
  expect_equal(unclass(aligned)[inside], lin(world(axf))[inside], tolerance = 1e-9)
  # back again: the original values wherever both grids overlap
  back <- align_midline(aligned, ml, inverse = TRUE)
  expect_equal(attr(back, "xform"), xf)
  both <- !is.na(back)
  expect_gt(mean(both), 0.6)
  expect_equal(unclass(back)[both], unclass(linear)[both], tolerance = 1e-9)
  # labels go there and back by the nearest voxel, keeping their values
  labels <- array(as.integer(ph$brain) * (1L + (g[, 3] > 10)), dim(ph$image))
  there <- align_midline(labels, ml)
  expect_type(unclass(there), "integer")
  expect_setequal(unique(as.vector(there)), c(0L, 1L, 2L))
  home <- align_midline(there, ml, inverse = TRUE)
  expect_gt(mean(home[labels > 0] == labels[labels > 0]), 0.9)
  # an explicit method overrides the type's
  smooth <- align_midline(labels, ml, method = "trilinear")
  expect_type(unclass(smooth), "double")
  expect_true(any(unclass(smooth) %% 1 != 0, na.rm = TRUE))
})

test_that("the turned searches' box holds the turned grid's brain voxels, every other slice", {
  # The image missing outside the brain, on the full turned grid and on the
  # box the turned searches take: the box is the grid's own voxels (whole
  # offsets, centred left-right), its slices every other one of the grid's,
  # and no brain voxel of those slices is left out.
  ph <- plane_phantom(size = c(30, 34, 20), yaw = -7, roll = 5)
  ml <- find_midline(ph$image, ph$brain)
  masked <- ph$image
  masked[!ph$brain] <- NA
  full <- align_midline(masked, ml)
  span <- apply(which(ph$brain, arr.ind = TRUE) - 1, 2L, range)
  for (every in 1:2) {
    box <- Sorvane:::aligned_box(masked, ml, span, every)
    expect_equal(attr(box, "voxel_size"), ph$voxel_size * c(1, 1, every))
    first <- solve(attr(full, "xform"), attr(box, "xform"))
    expect_equal(first[1:3, 1:3], diag(c(1, 1, every)), tolerance = 1e-9)
    lo <- first[1:3, 4]
    expect_equal(lo, round(lo), tolerance = 1e-9)
    lo <- round(lo)
    expect_equal(2 * lo[1] + dim(box)[1], dim(full)[1])
    k <- lo[3] + (seq_len(dim(box)[3]) - 1) * every + 1
    sub <- unclass(full)[lo[1] + seq_len(dim(box)[1]), lo[2] + seq_len(dim(box)[2]), k,
                         drop = FALSE]
    expect_equal(is.na(unclass(box)), is.na(sub), ignore_attr = TRUE)
    expect_equal(as.vector(unclass(box)), as.vector(sub), tolerance = 1e-9)
    expect_identical(sum(!is.na(sub)), sum(!is.na(unclass(full)[, , k])))
  }
  expect_lt(length(Sorvane:::aligned_box(masked, ml, span, 2L)), 0.6 * length(full))
})

test_that("align_midline gives the same voxels at any thread count", {
  ph <- plane_phantom(size = c(30, 34, 20), yaw = 9, roll = -6, noise = 4)
  ml <- find_midline(ph$image, ph$brain)
  expect_same_at_threads(function() align_midline(ph$image, ml))
  expect_same_at_threads(function() align_midline(ph$brain, ml))
})

test_that("align_midline refuses what it cannot align", {
  ph <- plane_phantom(size = c(30, 34, 20))
  ml <- find_midline(ph$image, ph$brain)
  old <- ml
  old$normal <- NULL
  spoilt <- ml
  spoilt$normal <- c(NaN, 0, 0)
  cut <- ml
  cut$xform <- cut$xform[1:3, ]
  cases <- list(
    list(quote(align_midline(ph$image, spoilt)), "no finite unit normal"),
    list(quote(align_midline(ph$image, cut)), "no finite unit normal"),
    list(quote(align_midline(ph$image, list())), "plane must be a result"),
    list(quote(align_midline(array(1, c(30, 34, 19)), ml)), "plane was found on an image"),
    list(quote(align_midline(ph$image, ml, method = "cubic")), "method must be"),
    list(quote(align_midline(ph$image, ml, inverse = NA)), "inverse must be"),
    list(quote(align_midline(ph$image, old)), "line-only result"))
  for (cs in cases)
    expect_error(eval(cs[[1]]), cs[[2]], class = "sorvane_argument_error",
                 info = deparse(cs[[1]]))
})
