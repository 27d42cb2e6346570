# The Potts jobs with defaults and the tissue segmentation built on them.

noisy_halves <- local({
  set.seed(11)
  g <- grid_w(20, 20)
  truth <- g$xy[, 1] < 10
  p <- plogis(ifelse(truth, 1, -1) + rnorm(400, sd = 1.5))
  c(g, list(truth = truth, prob = cbind(p, 1 - p)))
})

test_that("the Potts jobs read every sparse form of W as the same neighbourhood", {
  W <- noisy_halves$W
  forms <- list(symmetric = Matrix::forceSymmetric(W),
                pattern = methods::as(W, "nMatrix"),
                logical = methods::as(W, "lMatrix"),
                triplet = methods::as(W, "TsparseMatrix"),
                rows = methods::as(W, "RsparseMatrix"),
                upper_triangle_of_symmetric = Matrix::forceSymmetric(Matrix::triu(W)))
  reference <- potts_regularise(noisy_halves$prob, W)
  set.seed(4)
  field <- simulate_potts(W, classes = 3, sweeps = 5)
  for (form in names(forms)) {
    expect_identical(potts_regularise(noisy_halves$prob, forms[[form]]), reference, info = form)
    set.seed(4)
    expect_identical(simulate_potts(forms[[form]], classes = 3, sweeps = 5), field, info = form)
  }
})

test_that("probabilities that are not probabilities, and malformed neighbourhoods, are refused", {
  p <- noisy_halves$prob
  W <- noisy_halves$W
  with_na <- p; with_na[7, 2] <- NA
  negative <- p; negative[3, ] <- c(1.2, -0.2)
  off_sum <- p; off_sum[5, 1] <- off_sum[5, 1] + 0.01
  infinite <- p; infinite[2, 1] <- Inf
  cases <- list(
    list(prob = with_na, W = W, message = "prob must not hold NA \\(row 7, class 2\\)"),
    list(prob = negative, W = W, message = "prob must hold probabilities from 0 to 1 \\(row 3, class 2"),
    list(prob = off_sum, W = W, message = "rows of prob must sum to 1 within 1e-06 \\(row 5 sums to 1.01"),
    list(prob = infinite, W = W, message = "prob must hold probabilities from 0 to 1 \\(row 2, class 1 is Inf"),
    list(prob = p[, 1], W = W, message = "prob must be a numeric matrix"),
    list(prob = p, W = as.matrix(W), message = "W must be a sparse matrix of class dgCMatrix or another sparse form"),
    list(prob = p, W = W[, -1], message = "W must be square"),
    list(prob = p[-1, ], W = W, message = "W must be 399 x 399"))
  for (case in cases)
    expect_error(potts_regularise(case$prob, case$W), case$message,
                 class = "sorvane_argument_error")
  expect_error(potts_regularise(p, W, W_regional = W), "coords must be given with W_regional",
               class = "sorvane_argument_error")
  expect_error(simulate_potts(W, classes = 2, initial = rep(3, 400)),
               "initial must hold 400 class numbers from 1 to 2", class = "sorvane_argument_error")
  expect_error(potts_regularise(p, W, rho = 1e4), "undefined probabilities",
               class = "sorvane_data_error")
})

test_that("potts_regularise puts noisy halves back together, locally and regionally", {
  d <- as.matrix(dist(noisy_halves$xy))
  near <- which(d > 0 & d <= 2, arr.ind = TRUE)
  rings <- Matrix::sparseMatrix(i = near[, 1], j = near[, 2], x = ceiling(d[near]) - 1,
                                dims = c(400, 400))
  noisy <- mean((noisy_halves$prob[, 1] > 0.5) == noisy_halves$truth)
  expect_lt(noisy, 0.8)
  local <- potts_regularise(noisy_halves$prob, noisy_halves$W)
  regional <- potts_regularise(noisy_halves$prob, noisy_halves$W, W_regional = rings,
                               coords = noisy_halves$xy)
  for (res in list(local, regional)) {
    expect_true(res$converged)
    expect_gt(mean((res$labels == 1) == noisy_halves$truth), 0.97)
    expect_equal(rowSums(res$prob), rep(1, 400))
  }
  capped <- potts_regularise(noisy_halves$prob, noisy_halves$W, max_iterations = 1)
  expect_false(capped$converged)
  expect_identical(capped$iterations, 1L)
})

test_that("simulate_potts: the seed fixes the field, zero sweeps keep the start, strength makes patches", {
  W <- grid_w(30, 30)$W
  set.seed(9); a <- simulate_potts(W, classes = 3)
  set.seed(9); b <- simulate_potts(W, classes = 3)
  expect_identical(a, b)
  expect_true(all(a$labels %in% 1:3))
  start <- rep(1:3, 300)
  expect_identical(simulate_potts(W, 3, sweeps = 0, initial = start)$labels, start)
  # neighbours agreeing: far more often than the 1/3 of independent labels
  same <- function(labels) mean(labels[W@i + 1L] == rep(labels, diff(W@p)))
  expect_gt(same(a$labels), 0.5)
  set.seed(9)
  expect_lt(same(simulate_potts(W, classes = 3, rho = 0)$labels), 0.4)
})

# Three quarters of the benchmark's phantom along each axis.
reduced_size <- c(48, 48, 36)
small_phantom <- local({
  set.seed(5)
  tissue_phantom(size = reduced_size)
})

share_right <- function(seg, ph, truth = ph$truth) mean(unclass(seg$labels)[ph$mask] == truth[ph$mask])

test_that("segment_tissues recovers the phantom's classes, numbered by mean intensity", {
  seg <- segment_tissues(small_phantom$image, small_phantom$mask)
  expect_s3_class(seg, "sorvane_segmentation")
  expect_true(seg$converged)
  expect_gte(share_right(seg, small_phantom), 0.97)
  expect_equal(seg$parameters$mean, c(40, 70, 100), tolerance = 0.05)
  expect_identical(unclass(seg$labels)[!small_phantom$mask], rep(0L, sum(!small_phantom$mask)))
  total <- Reduce(`+`, lapply(seg$probabilities, unclass))
  expect_equal(total[small_phantom$mask], rep(1, sum(small_phantom$mask)))
  expect_identical(sum(seg$parameters$voxels), sum(small_phantom$mask))
  # the same tissues made brightest, darkest and middle: the numbers follow the means
  set.seed(5)
  swapped <- tissue_phantom(size = reduced_size, means = c(100, 40, 70))
  seg2 <- segment_tissues(swapped$image, swapped$mask)
  expect_gte(share_right(seg2, swapped, truth = c(0L, 3L, 1L, 2L)[swapped$truth + 1L]), 0.97)
  expect_true(all(diff(seg2$parameters$mean) > 0))
})

# A brain with little CSF and much white matter: k-means steps from quantile
# starts split the white matter and merge CSF with grey matter (56% of the
# voxels misclassified, with no warning); the histogram's optimum does not.
test_that("segment_tissues finds a brain's classes whatever their shares", {
  set.seed(3)
  ph <- brain_phantom(dim = c(60, 72, 40), voxel_size = c(2, 2, 2.5), lesions = NULL)
  brain <- ph$truth$brain
  shares <- tabulate(ph$truth$tissue[brain], 3L) / sum(brain)
  expect_true(shares[1] < 0.1 && shares[3] > 0.5)
  for (bias in c(TRUE, FALSE)) {
    seg <- segment_tissues(ph$image, brain, bias_correction = bias)
    labels <- as.integer(unclass(seg$labels))[brain]
    expect_lt(mean(labels != ph$truth$tissue[brain]), 0.01)
  }
})

test_that("the starting centres are the exact k-means of the histogram", {
  # Every pair of cuts between the histogram's bins, tried one by one.
  exhaustive <- function(y, bins = 256L) {
    breaks <- seq(min(y), max(y), length.out = bins + 1L)
    counts <- tabulate(findInterval(y, breaks, rightmost.closed = TRUE), bins)
    mids <- ((breaks[-1L] + breaks[-(bins + 1L)]) / 2)[counts > 0]
    counts <- counts[counts > 0]
    best <- Inf
    for (a in 1:(length(mids) - 2L)) for (b in (a + 1L):(length(mids) - 1L)) {
      parts <- list(1:a, (a + 1L):b, (b + 1L):length(mids))
      centres <- vapply(parts, function(p) sum(counts[p] * mids[p]) / sum(counts[p]), 0)
      ss <- sum(vapply(1:3, function(k) {
        p <- parts[[k]]
        sum(counts[p] * (mids[p] - centres[k])^2)
      }, 0))
      if (ss < best) {
        best <- ss
        found <- centres
      }
    }
    found
  }
  set.seed(11)
  cases <- list(
    c(rnorm(70, 30, 4), rnorm(380, 70, 4), rnorm(550, 100, 4)),
    c(rnorm(300, 10, 1), rnorm(300, 12, 1), rnorm(30, 40, 5)),
    round(runif(400, 0, 50)))
  for (y in cases) {
    expect_equal(Sorvane:::histogram_centres(sort(y), 3L, bins = 40L), exhaustive(y, 40L))
  }
  # Fewer bins with a value than classes: no histogram answer.
  expect_null(Sorvane:::histogram_centres(c(1, 1, 2), 3L))
})

# At +-30% the fit settles in a wrong field on this phantom (82% right):
# the correction is shown to +-20%.
test_that("the bias field is corrected: a phantom with +-20% bias is segmented as well as without", {
  set.seed(6)
  biased <- tissue_phantom(size = reduced_size, bias = 0.2)
  corrected <- segment_tissues(biased$image, biased$mask)
  plain <- segment_tissues(biased$image, biased$mask, bias_correction = FALSE)
  expect_gte(share_right(corrected, biased), 0.97)
  expect_lt(share_right(plain, biased), share_right(corrected, biased) - 0.02)
  fitted <- unclass(corrected$bias_field)[biased$mask]
  truth <- biased$field[biased$mask]
  expect_lt(max(abs(fitted / exp(mean(log(fitted))) - truth / exp(mean(log(truth))))), 0.05)
})

# The bias field's subsample was every n-th table row: a voxel more or less
# in the mask shifted every row after it, and on RNifti's example two voxels
# of 0 inside the mask, present or missing, moved 4.5% of the labels. A
# lattice of grid indices instead (every n-th index) would alias with the
# grid: with n equal to the first extent it keeps one plane.
test_that("the bias field's subsample follows grid positions, spread over every axis", {
  set.seed(14)
  ph <- tissue_phantom(size = c(40, 40, 30))
  full <- voxel_table(ph$image, ph$mask)
  removed <- full$index[c(5, 900, 4000, 12000)]
  fewer <- ph$mask
  fewer[removed + 1L] <- FALSE
  less <- voxel_table(ph$image, fewer)
  subsampled <- function(table, subsample)
    table$index[Sorvane:::bias_model(table, table$values, 2L, subsample)$rows]
  n <- length(full$index)
  for (step in c(1L, 3L, 40L)) {
    subsample <- n %/% step
    a <- subsampled(full, subsample)
    b <- subsampled(less, subsample)
    label <- paste("every", step)
    # the voxels kept stay; the share kept grows by the few removed at most
    expect_length(setdiff(setdiff(a, removed), b), 0)
    expect_lte(length(setdiff(b, a)), length(removed))
    expect_equal(length(a) / n, 1 / step, tolerance = 0.05, label = label)
    xyz <- arrayInd(a + 1L, dim(ph$mask))
    for (axis in 1:3) {
      per_slice <- tabulate(xyz[, axis], dim(ph$mask)[axis])
      slices <- tabulate(full$coords[, axis] + 1L, dim(ph$mask)[axis])
      big <- slices >= 400
      ratio <- per_slice[big] / slices[big] * step
      expect_true(all(ratio > 1 / 3 & ratio < 3),
                  label = paste(label, "axis", axis))
    }
  }
})

test_that("a skull-stripped scan with 0 or NaN outside gets the same classes", {
  skip_slow_images()
  skip_if_not_installed("RNifti")
  img <- read_image(system.file("extdata", "example.nii.gz", package = "RNifti"))
  missing <- img
  missing[unclass(img) == 0] <- NaN
  mask <- brain_mask(img)
  labels <- lapply(list(img, missing),
                   function(x) as.integer(unclass(segment_tissues(x, mask)$labels)))
  inside <- as.vector(unclass(mask)) > 0
  expect_gt(sum(unclass(img)[inside] == 0), 0)
  expect_gt(mean(labels[[1]][inside] == labels[[2]][inside]), 0.99)
})

# Without a mask of one's own the default mask decides how much CSF is
# classified at all: with a 6-mm closing it left 14% of mritc's CSF out and
# the misclassification over mritc's brain mask was 0.105.
test_that("without a mask, mritc's skull-stripped T1 is classified against its truth", {
  skip_slow_images()
  t1 <- mritc_volume("t1.rawb.gz")
  brain <- mritc_volume("mask.rawb.gz") > 0
  memberships <- sapply(c("csf", "gm", "wm"),
                        function(x) mritc_volume(paste0(x, ".rawb.gz"))[brain])
  truth <- max.col(memberships, ties.method = "first")
  labels <- list()
  for (outside in c(0, NaN)) {
    v <- array(as.double(t1), dim(t1))
    v[!brain] <- outside
    seg <- suppressWarnings(segment_tissues(sorvane_image(v, voxel_size = 2)))
    label <- paste("background", outside)
    expect_identical(seg$classes, c("CSF", "grey matter", "white matter"), label = label)
    labels[[label]] <- as.integer(unclass(seg$labels))
    expect_lte(mean(labels[[label]][brain] != truth), 0.10, label = label)
  }
  either <- labels[[1]] > 0 | labels[[2]] > 0
  expect_gt(mean((labels[[1]] == labels[[2]])[either]), 0.99)
})

# The field is centred: its geometric mean over the mask is 1, so that the
# class means keep the image's scale. A field of 2 exp(0.3 x) on a mask
# symmetric in x has a geometric mean of 2: the fit takes the factor 2 into
# the means and leaves exp(0.3 x) as the field.
test_that("the bias field has a geometric mean of 1 over the mask, the means the image's scale", {
  set.seed(8)
  size <- c(32, 32, 24)
  ph <- tissue_phantom(size = size, noise = 5)
  x <- (slice.index(ph$image, 1) - (size[1] + 1) / 2) / (size[1] / 2)
  field <- 2 * exp(0.3 * x)
  seg <- segment_tissues(ph$image * field, ph$mask)
  fitted <- unclass(seg$bias_field)[ph$mask]
  expect_equal(exp(mean(log(fitted))), 1, tolerance = 1e-12)
  expect_equal(exp(mean(log(field[ph$mask]))), 2, tolerance = 1e-12)
  expect_lt(max(abs(fitted / exp(0.3 * x[ph$mask]) - 1)), 0.05)
  expect_equal(seg$parameters$mean, 2 * c(40, 70, 100), tolerance = 0.03)
  expect_gte(share_right(seg, ph), 0.97)
})

# The fit stops once the share of voxels whose label changed falls to the
# tolerance: three copies of an image, apart in one volume, change the same
# share of their labels at each iteration as one copy, and stop with it.
test_that("the stopping rule is a share of the labels, the same on a small and a large image", {
  set.seed(9)
  size <- c(20, 20, 14)
  ph <- tissue_phantom(size = size, noise = 14)
  gap <- array(FALSE, c(size[1:2], 1))
  stack <- function(a, between) {
    out <- a
    for (k in 2:3) out <- array(c(out, between, a), c(size[1:2], dim(out)[3] + 1 + size[3]))
    out
  }
  large_image <- stack(ph$image, array(0, dim(gap)))
  large_mask <- stack(ph$mask, gap)
  for (tolerance in c(0.02, 0.005)) {
    small <- segment_tissues(ph$image, ph$mask, bias_correction = FALSE, tolerance = tolerance)
    large <- segment_tissues(large_image, large_mask, bias_correction = FALSE,
                             tolerance = tolerance)
    label <- paste("tolerance", tolerance)
    expect_true(small$converged, label = label)
    expect_gt(small$iterations, 1L, label = label)
    expect_equal(large$changed, small$changed, label = label)
    expect_identical(large$iterations, small$iterations, label = label)
    # every iteration but the last changed more than the tolerance
    n <- small$iterations
    expect_true(all(small$changed[-n] > tolerance) && small$changed[n] <= tolerance,
                label = label)
    expect_true(all(small$changed > 0 & small$changed < 1), label = label)
  }
})

test_that("segment_tissues: the same seed gives the same result, and the seed plays no part", {
  set.seed(1); a <- segment_tissues(small_phantom$image, small_phantom$mask)
  set.seed(1); b <- segment_tissues(small_phantom$image, small_phantom$mask)
  set.seed(2); c <- segment_tissues(small_phantom$image, small_phantom$mask)
  expect_identical(a, b)
  expect_identical(a$labels, c$labels)
})

test_that("inputs that cannot be segmented end in clear errors", {
  img <- small_phantom$image
  few <- array(rep(c(10, 20), length.out = length(img)), dim(img))
  cases <- list(
    list(image = img, mask = array(FALSE, dim(img)), classes = 3,
         class = "sorvane_data_error", message = "mask selects no voxel"),
    list(image = array(NA_real_, dim(img)), mask = small_phantom$mask, classes = 3,
         class = "sorvane_data_error", message = "mask selects no voxel with a value"),
    list(image = array(7, dim(img)), mask = small_phantom$mask, classes = 3,
         class = "sorvane_data_error", message = "image is constant within the mask"),
    list(image = few, mask = small_phantom$mask, classes = 3,
         class = "sorvane_argument_error",
         message = "classes \\(3\\) must not exceed the number of distinct intensities in the mask \\(2\\)"),
    list(image = img, mask = small_phantom$mask, classes = 1,
         class = "sorvane_argument_error", message = "classes must be a whole number from 2"),
    list(image = img, mask = small_phantom$mask[, , 1], classes = 3,
         class = "sorvane_argument_error", message = "mask"),
    list(image = "no-such-file.nii", mask = NULL, classes = 3,
         class = "sorvane_error", message = "no-such-file"))
  for (case in cases)
    expect_error(segment_tissues(case$image, case$mask, classes = case$classes), case$message,
                 class = case$class)
  expect_error(segment_tissues(img, small_phantom$mask, connectivity = 8),
               "connectivity must be 6, 18 or 26", class = "sorvane_argument_error")
})

test_that("a fit stopped before the labels settle says so", {
  expect_warning(seg <- segment_tissues(small_phantom$image, small_phantom$mask,
                                        max_iterations = 1),
                 "had not settled after 1 iterations", class = "sorvane_convergence_warning")
  expect_false(seg$converged)
  expect_output(print(seg), "labels NOT settled .* do not trust this result")
})

test_that("print, summary, plot and write_image show and keep the segmentation", {
  seg <- segment_tissues(small_phantom$image, small_phantom$mask, connectivity = 26,
                         regional = TRUE)
  expect_output(print(seg), sprintf("3 classes over %d voxels.*labels settled.*26-neighbourhood, regional",
                                    sum(small_phantom$mask)))
  s <- summary(seg)
  expect_equal(sum(s$share), 1)
  expect_identical(s$voxels, tabulate(unclass(seg$labels), 3))
  expect_gte(share_right(seg, small_phantom), 0.97)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(seg), seg)
  expect_error(plot(seg, slice = 36), "slice must be a whole number from 0 to 35")
  skip_if_not_installed("RNifti")
  path <- tempfile(fileext = ".nii.gz")
  on.exit(unlink(path), add = TRUE)
  write_image(seg, path)
  back <- read_image(path)
  expect_identical(as.vector(unclass(back)), as.vector(unclass(seg$labels)))
})

# The phantom's truth codes its tissues 1 CSF, 2 grey, 3 white matter; each
# case gives their means in that order and the names expected for the
# classes numbered by increasing intensity.
test_that("the classes are named from the contrast, numbered by intensity", {
  set.seed(12)
  size <- c(32, 32, 24)
  tissue_code <- c(CSF = 1L, `grey matter` = 2L, `white matter` = 3L)
  cases <- list(
    list(contrast = "T1", classes = 3, means = c(40, 70, 100),
         names = c("CSF", "grey matter", "white matter")),
    list(contrast = "T2", classes = 3, means = c(100, 70, 40),
         names = c("white matter", "grey matter", "CSF")),
    list(contrast = "PD", classes = 3, means = c(95, 70, 45),
         names = c("white matter", "grey matter", "CSF")),
    list(contrast = "none", classes = 3, means = c(40, 70, 100),
         names = c("class 1", "class 2", "class 3")),
    list(contrast = "T1", classes = 2, means = c(40, 70, 100),
         names = c("class 1", "class 2")),
    list(contrast = "T2", classes = 4, means = c(100, 70, 40),
         names = c("class 1", "class 2", "class 3", "class 4")))
  for (case in cases) {
    label <- sprintf("%s, %d classes", case$contrast, case$classes)
    ph <- tissue_phantom(size = size, noise = 8, means = case$means)
    seg <- segment_tissues(ph$image, ph$mask, classes = case$classes, contrast = case$contrast)
    expect_identical(seg$classes, case$names, label = label)
    expect_identical(seg$parameters$name, case$names, label = label)
    expect_identical(names(seg$probabilities), case$names, label = label)
    expect_true(all(diff(seg$parameters$mean) > 0), label = label)
    labels <- unclass(seg$labels)
    for (tissue in intersect(case$names, names(tissue_code))) {
      where <- ph$truth == tissue_code[[tissue]]
      expect_gte(mean(labels[where] == match(tissue, seg$classes)), 0.95,
                 label = paste(label, tissue))
      expect_gt(mean(unclass(seg$probabilities[[tissue]])[where]), 0.9,
                label = paste(label, tissue))
    }
  }
  expect_error(segment_tissues(ph$image, ph$mask, contrast = "T3"),
               'contrast must be one of "T1", "T2", "PD", "none"',
               class = "sorvane_argument_error")
  expect_error(segment_tissues(ph$image, ph$mask, contrast = c("T1", "T2")),
               "contrast must be one of", class = "sorvane_argument_error")
})

test_that("print, summary and the written file carry the tissue names", {
  seg <- segment_tissues(small_phantom$image, small_phantom$mask)
  expect_output(print(seg),
                "labels 1 = CSF, 2 = grey matter, 3 = white matter, 0 outside the mask \\(names for a T1 contrast\\).*white matter")
  expect_identical(summary(seg)$name, c("CSF", "grey matter", "white matter"))
  plain <- segment_tissues(small_phantom$image, small_phantom$mask, contrast = "none")
  expect_output(print(plain), "labels 1 to 3 by increasing mean intensity, 0 outside the mask")
  skip_if_not_installed("RNifti")
  path <- tempfile(fileext = ".nii.gz")
  on.exit(unlink(path), add = TRUE)
  for (case in list(list(seg, "1 = CSF, 2 = grey matter, 3 = white matter"),
                    list(plain, "1 = class 1, 2 = class 2, 3 = class 3"))) {
    write_image(case[[1]], path)
    header <- RNifti::niftiHeader(path)
    expect_identical(header$descrip, case[[2]])
    expect_identical(as.integer(header$intent_code), 1002L)
    expect_identical(as.vector(unclass(read_image(path))), as.vector(unclass(case[[1]]$labels)))
  }
  # a key longer than the header's 79 characters is cut, visibly
  ramp <- array(seq_len(20 * 20 * 10), c(20, 20, 10))
  write_image(segment_tissues(ramp, classes = 20, strength = 0, bias_correction = FALSE), path)
  key <- RNifti::niftiHeader(path)$descrip
  expect_lte(nchar(key), 79L)
  expect_match(key, "^1 = class 1, 2 = class 2, 3 = class 3, .*\\.\\.\\.$")
  # a plain label image is written without the segmentation's key
  write_image(seg$labels, path)
  expect_identical(RNifti::niftiHeader(path)$descrip, "")
})

# The side letters come from the header: an x axis running towards the left
# puts R on the left of every panel; across axis 1 the panels show
# back-front and bottom-top.
test_that("the segmentation plot names the tissues and the sides of every panel", {
  flipped <- sorvane_image(small_phantom$image, xform = diag(c(-1, 1, 1, 1)))
  seg <- segment_tissues(flipped, small_phantom$mask)
  sides <- function(shown) {
    m <- shown[shown$fun == "mtext", ]
    split(m$text, m$side)
  }
  shown <- drawn_text(function() {
    graphics::par(mfrow = c(1, 2))
    expect_identical(plot(seg), seg)
    # the caller's grid of panels is left as it was
    expect_identical(graphics::par("mfrow"), c(1L, 2L))
  })
  titles <- shown$text[shown$fun == "title"]
  expect_identical(titles[-1], c("P(CSF)", "P(grey matter)", "P(white matter)"))
  expect_match(titles[1], "^labels, slice [0-9]+ \\(axis 3\\)$")
  expect_identical(shown$text[shown$fun == "text"], c("1 CSF", "2 grey matter", "3 white matter"))
  expect_identical(sides(shown), list(`1` = rep("P", 4), `2` = rep("R", 4), `3` = rep("A", 4),
                                      `4` = rep("L", 4)))
  across <- drawn_text(function() plot(seg, slice = 20, axis = 1))
  expect_identical(across$text[across$fun == "title"][1], "labels, slice 20 (axis 1)")
  expect_identical(sides(across), list(`1` = rep("I", 4), `2` = rep("P", 4), `3` = rep("S", 4),
                                       `4` = rep("A", 4)))
  # more classes than panels that stay readable: the labels alone, with their key
  set.seed(13)
  five <- segment_tissues(tissue_phantom(size = c(20, 20, 14), means = c(40, 70, 100))$image,
                          classes = 5, bias_correction = FALSE)
  many <- drawn_text(function() plot(five))
  expect_identical(sum(many$fun == "title"), 1L)
  expect_identical(many$text[many$fun == "text"], paste(1:5, "class", 1:5))
  expect_error(plot(seg, axis = 4), "axis must be 1, 2 or 3", class = "sorvane_argument_error")
})

test_that("on mritc's T1 in its own mask each named class overlaps its true tissue most", {
  skip_slow_images()
  inside <- mritc_volume("mask.rawb.gz") > 0
  memberships <- sapply(c("csf.rawb.gz", "gm.rawb.gz", "wm.rawb.gz"),
                        function(f) mritc_volume(f)[inside])
  truth <- max.col(memberships, ties.method = "first")
  seg <- segment_tissues(sorvane_image(mritc_volume("t1.rawb.gz"), voxel_size = c(2, 2, 2)),
                         inside)
  labels <- unclass(seg$labels)[inside]
  tissues <- c("CSF", "grey matter", "white matter")
  overlap <- sapply(1:3, function(t) sapply(tissues, function(n)
    dice(labels == match(n, seg$classes), truth == t)))
  expect_identical(unname(apply(overlap, 1, which.max)), 1:3)
  expect_gt(min(diag(overlap)), 0.85)
})
