# Symmetry criterion of a mid-sagittal line and contralateral normalisation.

no_association <- function(similarity)
  list(criteria = NA_real_, numberAssociated = 0L, pcNA = 1L,
       compromise = if (similarity) -1L else 100000L)

test_that("rejected angles and lines without associations give the sentinel rows", {
  x <- c(10L, 11L); y <- c(0L, 0L); v <- c(1, 1)
  for (sim in c(TRUE, FALSE)) {
    sentinel <- if (sim) -1L else 100000L
    rejected <- list(criteria = NA_real_, numberAssociated = NA_real_,
                     pcNA = NA_real_, compromise = sentinel)
    cases <- list(
      list(angle = 1.6, slices = list(0:1), n = 1L, want = rejected),
      list(angle = -1.6, slices = list(0:1), n = 1L, want = rejected),
      # the angle is checked before anything else is read
      list(angle = 1.6, slices = list(c(0L, 99L)), n = 1L, want = rejected),
      list(angle = 0, slices = list(0:1), n = 0L, want = no_association(sim)),
      list(angle = 0, slices = list(0:1), n = -3L, want = no_association(sim)),
      list(angle = 0, slices = list(integer(0), integer(0)), n = 2L,
           want = no_association(sim)),
      # not a number: every voxel on side B
      list(angle = NaN, slices = list(0:1), n = 1L, want = no_association(sim))
    )
    for (k in seq_along(cases)) {
      cs <- cases[[k]]
      got <- hemi(x, y, cs$slices, cs$n, v, 10.5, 0, cs$angle, similarity = sim)
      expect_identical(got, cs$want, info = paste(k, sim))
    }
  }
})

test_that("the criterion works out the hand-made cases", {
  one <- function(x, y, v, cx = 10.5, cy = 0, angle = 0, slices = list(seq_along(x) - 1L),
                  penalty = 0, scale = 1, power = 1)
    list(x = as.integer(x), y = as.integer(y), v = v, cx = cx, cy = cy,
         angle = angle, slices = slices, penalty = penalty, scale = scale,
         power = power)
  cases <- list(
    # the mirror pair of the 10.5 line: d = -0.5 and 0.5, distance 0, weight 2
    list(input = one(c(10, 11), c(0, 0), c(4, 4)),
         sim = list(2, 2L, 0, 1), dis = list(0, 2L, 0, 0)),
    # delta 2 each way; scale 2, power 1: similarity 1 / (2 / 2 + 1)
    list(input = one(c(10, 11), c(0, 0), c(1, 3), scale = 2),
         sim = list(1, 2L, 0, 0.5), dis = list(2, 2L, 0, 1)),
    # a pair exactly 1 apart across (d = -0.5, 1.5) or along the line
    list(input = one(c(10, 12), c(0, 0), c(1, 1)), sim = NULL, dis = NULL),
    list(input = one(c(10, 11), c(0, 1), c(1, 1)), sim = NULL, dis = NULL),
    # two mirror neighbours at offset 0.5 each: weights 1.5 and 1.5, mean 2;
    # each of them sees the single voxel of side A (value 2): delta 1
    list(input = one(c(11, 10, 9), c(0, 0, 0), c(2, 1, 3), cx = 10.25),
         sim = list(2, 3L, 0, 2 / 3), dis = list(2, 3L, 0, 2 / 3)),
    # the voxel on the line (d = 0) is on side B, so it pairs with the voxel
    # at d = cos(1.2), t = sin(1.2)
    list(input = one(c(0, 1), c(0, 0), c(5, 5), cx = 0, angle = 1.2),
         sim = list(2, 2L, 0, 1), dis = list(0, 2L, 0, 0)),
    # the line at pi/2 is y = 0.5: evaluated, not rejected
    list(input = one(c(3, 3), c(0, 1), c(2, 2), cx = 3, cy = 0.5, angle = pi / 2),
         sim = list(2, 2L, 0, 1), dis = list(0, 2L, 0, 0)),
    # half the voxels unassociated (slice 2 lies on one side), penalty 1
    list(input = one(c(10, 11, 0, 1), c(0, 0, 0, 0), c(4, 4, 4, 4),
                     slices = list(0:1, 2:3), penalty = 1),
         sim = list(2, 2L, 0.5, 1 - 0.5), dis = list(0, 2L, 0.5, 0 + 0.5))
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]; i <- cs$input
    for (sim in c(TRUE, FALSE)) {
      want <- if (sim) cs$sim else cs$dis
      want <- if (is.null(want)) no_association(sim) else
        setNames(want, c("criteria", "numberAssociated", "pcNA", "compromise"))
      got <- hemi(i$x, i$y, i$slices, length(i$slices), i$v, i$cx, i$cy, i$angle,
                  i$penalty, i$scale, i$power, sim)
      expect_equal(got, want, tolerance = 1e-15, info = paste(k, sim))
      expect_identical(got, hemi_reference(i$x, i$y, i$slices, length(i$slices),
                                           i$v, i$cx, i$cy, i$angle, i$penalty,
                                           i$scale, i$power, sim),
                       info = paste(k, sim))
    }
  }
})

test_that("penalty 0 gives the plain mean, and the ignored integer changes nothing", {
  r <- { set.seed(3); random_slices(2) }
  for (sim in c(TRUE, FALSE)) {
    base <- hemi(r$coord_x, r$coord_y, r$slices, 2L, r$values, 6.5, 6, 0.2, 0, 1.5, 1, sim)
    expect_gt(base$numberAssociated, 0L)
    expect_identical(base$compromise, base$criteria / base$numberAssociated)
    for (ignored in c(-5L, 0L, 7L, NA_integer_))
      expect_identical(hemi(r$coord_x, r$coord_y, r$slices, 2L, r$values, 6.5, 6,
                            0.2, 0, 1.5, 1, sim, ignored = ignored), base)
  }
})

test_that("the index gives the results of the exhaustive scan on random slices", {
  set.seed(11)
  associated <- 0L
  for (rep in 1:12) {
    # several slices of different sizes; the first one small, so that work
    # arrays sized to the first slice would not fit the others
    r <- random_slices(4)
    r$slices[[1]] <- r$slices[[1]][1:3]
    for (cx in c(6.5, 7, 6.37)) for (angle in c(0, 0.31, -0.7, pi / 2, -pi / 2)) {
      sim <- rep %% 2 == 0
      power <- c(0.5, 1, 3)[rep %% 3 + 1]
      got <- hemi(r$coord_x, r$coord_y, r$slices, 4L, r$values, cx, 5.8, angle,
                  0.7, 1.3, power, sim)
      want <- hemi_reference(r$coord_x, r$coord_y, r$slices, 4L, r$values, cx, 5.8,
                             angle, 0.7, 1.3, power, sim)
      expect_identical(got, want, info = paste(rep, cx, angle))
      associated <- associated + got$numberAssociated
    }
  }
  expect_gt(associated, 10000L)
  # power 2: R squares by multiplication where the library calls pow(), so
  # the two may differ in the last bit
  r <- random_slices(3)
  got <- hemi(r$coord_x, r$coord_y, r$slices, 3L, r$values, 6.5, 6, 0.3, 2, 1.3, 2, FALSE)
  want <- hemi_reference(r$coord_x, r$coord_y, r$slices, 3L, r$values, 6.5, 6, 0.3, 2, 1.3, 2, FALSE)
  expect_equal(got, want, tolerance = 1e-12)
})

test_that("lines far off or at subnormal offsets give the exhaustive scan's results", {
  # the mirror distances then span nothing, or more than a double can hold
  set.seed(13)
  r <- random_slices(2)
  for (line in list(c(1e308, 5), c(-1e308, 1e308), c(5e-324, 1e-310), c(6.5, -1e308),
                    c(2^60, 2^-1070))) {
    for (angle in c(0, 0.3, -pi / 2)) {
      expect_identical(hemi(r$coord_x, r$coord_y, r$slices, 2L, r$values, line[1], line[2],
                            angle, 0.5),
                       hemi_reference(r$coord_x, r$coord_y, r$slices, 2L, r$values, line[1],
                                      line[2], angle, 0.5),
                       info = paste(toString(line), angle))
    }
  }
})

test_that("values that are not numbers propagate; odd coordinates match nothing", {
  r <- { set.seed(5); random_slices(2) }
  v <- r$values; v[r$slices[[1]] + 1L] <- NaN
  got <- hemi(r$coord_x, r$coord_y, r$slices, 2L, v, 6.5, 6, 0, 0, 1, 1, TRUE)
  expect_true(is.nan(got$criteria) && is.nan(got$compromise))
  expect_identical(got$numberAssociated,
                   hemi_reference(r$coord_x, r$coord_y, r$slices, 2L, v, 6.5, 6, 0)$numberAssociated)
  # an NA coordinate is -2147483648: far from every other voxel
  x <- r$coord_x; x[r$slices[[2]][1:3] + 1L] <- NA_integer_
  expect_identical(hemi(x, r$coord_y, r$slices, 2L, r$values, 6.5, 6, 0.1),
                   hemi_reference(x, r$coord_y, r$slices, 2L, r$values, 6.5, 6, 0.1))
  # a centre that is not finite puts no voxel near a mirror image
  for (cx in c(Inf, -Inf, NaN))
    expect_identical(hemi(r$coord_x, r$coord_y, r$slices, 2L, r$values, cx, 6, 0.4),
                     no_association(TRUE))
})

test_that("malformed criterion inputs give R errors", {
  x <- 0:3; y <- c(0L, 0L, 1L, 1L); v <- c(1, 2, 3, 4)
  cases <- list(
    list(x = x, y = y, v = v, slices = list(0:4), n = 1L, msg = "slice_voxels[[1]] entry 5 is 4, outside the 4 voxels"),
    list(x = x, y = y[1:3], v = v, slices = list(0:3), n = 1L, msg = "entry 4 is 3, outside the 3 voxels"),
    list(x = x, y = y, v = v[1:2], slices = list(0:1, 0:3), n = 2L, msg = "slice_voxels[[2]] entry 3 is 2, outside the 2 voxels"),
    list(x = x, y = y, v = v, slices = list(c(0L, -1L)), n = 1L, msg = "entry 2 is -1"),
    list(x = x, y = y, v = v, slices = list(c(0L, NA)), n = 1L, msg = "slice_voxels[[1]] entry 2 is NA"),
    list(x = x, y = y, v = v, slices = list(c(0, NA_real_)), n = 1L, msg = "entry 2 is NA"),
    list(x = x, y = y, v = v, slices = list(0:1), n = 2L, msg = "n_slices is 2, more than the 1 elements of slice_voxels"),
    list(x = x, y = y, v = v, slices = list(0:1, "a"), n = 2L, msg = "not compatible with requested type"),
    list(x = x, y = y, v = v, slices = list(0:1, NULL), n = 2L, msg = "not compatible with requested type")
  )
  for (cs in cases) {
    e <- caught(hemi(cs$x, cs$y, cs$slices, cs$n, cs$v, 1.5, 0, 0))
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), cs$msg, fixed = TRUE)
  }
  # doubles are truncated, and an atomic vector becomes one slice per element
  expect_identical(hemi(x, y, list(c(0.9, 1.2, 2.7, 3)), 1L, v, 1.5, 0, 0),
                   hemi(x, y, list(0:3), 1L, v, 1.5, 0, 0))
  expect_identical(hemi(x, y, 0:3, 4L, v, 1.5, 0, 0), no_association(TRUE))
  expect_match(conditionMessage(caught(call_entry("Sorvane_calcHemi_cpp", x, y, list(0:3), 1L, v, 0L,
                                                  1.5, 0, 0, 0, 1, 1))),
               "Incorrect number of arguments")
})

# The criterion of a batch of lines ---------------------------------------------

test_that("a batch of lines gives each (line, group) calcHemi's sums and pools them by line", {
  cs <- lines_case(61)
  got <- with(cs, hemi_lines(coord_x, coord_y, groups, values, center_x, center_y, angle,
                             shift, scale))
  n_lines <- length(cs$center_x)
  expect_identical(dim(got$criteria), c(n_lines, 4L))
  for (l in seq_len(n_lines)) {
    crit <- 0; num <- 0; total <- 0
    for (g in 1:4) {
      one <- with(cs, hemi(coord_x, coord_y, groups[[g]], length(groups[[g]]), values,
                           center_x[l] + shift[g], center_y, angle[l], 1, scale, 2, TRUE))
      info <- paste("line", l, "group", g)
      expect_identical(got$criteria[l, g], one$criteria, info = info)
      expect_identical(got$numberAssociated[l, g], as.integer(one$numberAssociated), info = info)
      total <- total + sum(lengths(cs$groups[[g]]))
      if (isTRUE(one$numberAssociated > 0)) {
        crit <- crit + one$criteria
        num <- num + one$numberAssociated
      }
    }
    expect_identical(got$score[l], if (num == 0) -1 else crit / num - (total - num) / total,
                     info = paste("line", l))
  }
  # the cases that matter are there: a group without associations on a
  # line that has some, a line without any, a rejected line
  expect_true(all(got$numberAssociated[1:4, 1:3] > 0))
  expect_identical(got$numberAssociated[1:5, 4], rep(0L, 5))
  expect_identical(got$numberAssociated[5, ], rep(0L, 4))
  expect_identical(got$score[5:6], c(-1, -1))
  expect_identical(got$numberAssociated[6, ], rep(NA_integer_, 4))
  # one line alone, and no line, give the batch's row and an empty batch
  one <- with(cs, hemi_lines(coord_x, coord_y, groups, values, center_x[3], center_y,
                             angle[3], shift, scale))
  expect_identical(one, lapply(got, function(x) if (is.matrix(x)) x[3, , drop = FALSE] else x[3]))
  none <- with(cs, hemi_lines(coord_x, coord_y, groups, values, numeric(0), center_y,
                              numeric(0), shift, scale))
  expect_identical(none, list(score = numeric(0), criteria = matrix(NA_real_, 0, 4),
                              numberAssociated = matrix(NA_integer_, 0, 4)))
  # no group, or groups without slices: nothing to associate
  expect_identical(with(cs, hemi_lines(coord_x, coord_y, list(), values, 7.3, center_y, 0.05,
                                       numeric(0)))$score, -1)
  expect_identical(with(cs, hemi_lines(coord_x, coord_y, list(list(), list()), values, 7.3,
                                       center_y, 0.05, c(0, 0)))$numberAssociated,
                   matrix(0L, 1, 2))
})

test_that("hemi_scores gives find_midline's line-by-line scores on a phantom", {
  # six slices, each group holding all of them; twelve, in four groups of three
  for (slices in c(6, 12)) {
    ph <- phantom(size = c(30, 36, slices))
    tab <- voxel_table(ph$image, ph$brain & !is.na(ph$image))
    geo <- Sorvane:::midline_geometry(ph$image)
    data <- Sorvane:::hemi_data(tab, geo, Sorvane:::value_spread(tab$values))
    level <- Sorvane:::phase_groups(data, Inf)
    cx <- data$centre_x + c(-2, 0.4, 0, 1.3, 60)
    a <- c(0.03, 0, -0.1, pi / 2, 2)
    expect_identical(Sorvane:::hemi_scores(data, level, cx, a),
                     Sorvane:::hemi_scores_one_by_one(data, level, cx, a), info = slices)
  }
})

test_that("malformed batch inputs give errors that name the argument", {
  x <- 0:3; y <- c(0L, 0L, 1L, 1L); v <- c(1, 2, 3, 4); g <- list(list(0:3), list(0:1, 2:3))
  call <- function(...) {
    args <- list(x = x, y = y, groups = g, v = v, cx = c(1.5, 1.2), cy = 0.5,
                 a = c(0.1, 0.2), shift = c(0, 0.1), scale = 1, power = 2)
    changed <- list(...)
    args[names(changed)] <- changed
    with(args, hemi_lines(x, y, groups, v, cx, cy, a, shift, scale, power))
  }
  cases <- list(
    list(args = list(y = y[1:3]), msg = "hemi_lines: coord_y and voxel_values must have as many elements as coord_x (4)"),
    list(args = list(v = v[1:3]), msg = "coord_y and voxel_values must have as many elements"),
    list(args = list(a = 0.1), msg = "hemi_lines: angle must have as many elements as center_x (2)"),
    list(args = list(shift = 0), msg = "hemi_lines: shift must have one element per group (2)"),
    list(args = list(cx = c(1.5, NA)), msg = "hemi_lines: center_x must be finite (element 2)"),
    list(args = list(a = c(Inf, 0)), msg = "hemi_lines: angle must be finite (element 1)"),
    list(args = list(shift = c(0, NaN)), msg = "hemi_lines: shift must be finite (element 2)"),
    list(args = list(cy = NA_real_), msg = "hemi_lines: center_y must be finite"),
    list(args = list(scale = 0), msg = "hemi_lines: scale must be a finite positive number"),
    list(args = list(scale = Inf), msg = "scale must be a finite positive number"),
    list(args = list(scale = NaN), msg = "scale must be a finite positive number"),
    list(args = list(power = NA_real_), msg = "hemi_lines: power must be finite"),
    list(args = list(groups = list(list(0:3), 0:1)), msg = "hemi_lines: groups[[2]] must be a list of slices"),
    list(args = list(groups = list(list(0:3), list(0:1, c(2, 3)))),
         msg = "hemi_lines: groups[[2]][[2]] must be an integer vector of 0-based voxel positions"),
    list(args = list(groups = list(list(0:3), list(0:1, NULL))), msg = "groups[[2]][[2]] must be an integer vector"),
    list(args = list(groups = list(list(0:4), list(0:1))),
         msg = "hemi_lines: groups[[1]][[1]] entry 5 is 4, outside the 4 voxels held by coord_x, coord_y and voxel_values"),
    list(args = list(groups = list(list(0:3), list(c(0L, -1L)))), msg = "groups[[2]][[1]] entry 2 is -1, outside"),
    list(args = list(groups = list(list(0:3), list(0:1, c(2L, NA)))), msg = "hemi_lines: groups[[2]][[2]] entry 2 is NA"),
    # the frame's own kinds
    list(args = list(cy = c(0.5, 1)), msg = "Expecting a single value"),
    list(args = list(cx = c("1", "2")), msg = "Not compatible with requested type"))
  for (cs in cases) {
    e <- caught(do.call(call, cs$args))
    expect_true(inherits(e, "error"), label = cs$msg)
    if (!is.null(e)) expect_match(conditionMessage(e), cs$msg, fixed = TRUE, label = cs$msg)
  }
  expect_match(conditionMessage(caught(call_entry("Sorvane_hemi_lines_cpp", x, y, g, v, 1.5, 0.5,
                                                  0.1, c(0, 0.1), 1))),
               "Incorrect number of arguments")
})

# Contralateral normalisation ------------------------------------------------

test_that("empty lists give the empty or all-NA results", {
  p <- matrix(as.numeric(1:8), 4, 2); xy <- cbind(c(-1, 1, -2, 2), 0)
  got <- contro(p, xy, integer(0), 0:3, 1)
  expect_identical(got, list(valeur_NormContro = matrix(NA_real_, 0, 2),
                             index_plot_k = logical(0),
                             index_plot_k_contro = logical(4)))
  # no contralateral voxel: nothing is read, not even rows beyond the matrices
  got <- contro(p, xy, c(0L, 99L, -4L), integer(0), 1)
  expect_identical(got, list(valeur_NormContro = matrix(NA_real_, 3, 2),
                             index_plot_k = logical(3),
                             index_plot_k_contro = logical(0)))
})

test_that("the normalisation works out the hand-made cases", {
  # voxel 0 at (1, 0), mirror image (-1, 0); window 2. Voxel 1 at (1, 0) too.
  # c2 at Δ0 = 1 (dist 1, sets the near flag), c3 on the edge Δ0 = 2,
  # c4 on the edge Δ1 = 2, c5 just outside
  xy <- rbind(c(1, 0), c(1, 5), c(0, 0), c(1, 0), c(-1, 2), c(-1, 2.5),
              c(-1, 6.5), c(-0.9, 3.9))
  p <- cbind(c(10, 7, 1, 2, 4, 100, 3, 8), c(0, 0, 1, 1, 1, 1, 2, 5))
  cases <- list(
    # weights 2a - dist: 3, 2, 2
    list(rules = c(TRUE, FALSE, FALSE), row1 = c(10 - (3 * 1 + 2 * 2 + 2 * 4) / 7,
                                                 0 - (3 + 2 + 2) / 7)),
    list(rules = c(FALSE, TRUE, FALSE), row1 = c(10 - 2, 0 - 1)),
    # closest on column 0 with dist_weight 1: scores 1 + 9, 2 + 8, 2 + 6
    list(rules = c(FALSE, FALSE, TRUE), row1 = c(10 - 4, 0 - 1)),
    list(rules = c(TRUE, TRUE, TRUE), row1 = c(10 - 4, 0 - 1))
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    args <- list(p, xy, 0:1, 2:7, 2, 1, 0L, 1, cs$rules[1], cs$rules[2], cs$rules[3], TRUE)
    got <- do.call(contro, args)
    expect_equal(got$valeur_NormContro[1, ], cs$row1, tolerance = 1e-15, info = k)
    # voxel 1 has candidates (at distances 1.5 and 1.10), none within 1: skipped
    expect_identical(got$valeur_NormContro[2, ], c(NA_real_, NA_real_), info = k)
    expect_identical(got$index_plot_k, c(TRUE, FALSE), info = k)
    expect_identical(got$index_plot_k_contro, c(TRUE, TRUE, TRUE, FALSE, FALSE, FALSE), info = k)
    expect_identical(got, do.call(contro_reference, args), info = k)
  }
  # no rule switched on: NA rows, matches still recorded; record_matches off
  got <- contro(p, xy, 0:1, 2:7, 2, 1, 0L, 1, FALSE, FALSE, FALSE, TRUE)
  expect_true(all(is.na(got$valeur_NormContro)))
  expect_identical(got$index_plot_k, c(TRUE, FALSE))
  got <- contro(p, xy, 0:1, 2:7, 2, 1, 0L, 1, TRUE, TRUE, TRUE, FALSE)
  expect_false(any(got$index_plot_k) || any(got$index_plot_k_contro))
  expect_identical(got$valeur_NormContro[1, ], c(6, -1))
})

test_that("window 0 keeps only exact mirror images; medians of 4 and 3 values", {
  xy <- rbind(c(2, 1), c(-2, 1), c(-2, 1.5))
  p <- matrix(c(5, 3, 1), 3, 1)
  got <- contro(p, xy, 0L, 1:2, 0, 1, 0L, 1, TRUE, FALSE, FALSE)
  expect_true(is.nan(got$valeur_NormContro[1, 1]))           # 0 / 0
  for (rules in list(c(FALSE, TRUE, FALSE), c(FALSE, FALSE, TRUE)))
    expect_identical(contro(p, xy, 0L, 1:2, 0, 1, 0L, 1, rules[1], rules[2], rules[3])$valeur_NormContro,
                     matrix(2, 1, 1))
  # candidates all at the mirror image (-1, 0) of voxel 0
  median_of <- function(values) {
    n <- length(values)
    xy <- rbind(c(1, 0), cbind(rep(-1, n), 0))
    contro(matrix(c(0, values), ncol = 1), xy, 0L, seq_len(n), 1, 1, 0L, 1,
           FALSE, TRUE, FALSE)$valeur_NormContro[1, 1]
  }
  cases <- list(list(v = c(3, 10, 1, 2), med = 2.5), list(v = c(10, 1, 2), med = 2),
                # NaN sorts after every number
                list(v = c(1, NaN, 2), med = 2), list(v = c(NaN, 3, 1, 2), med = 2.5),
                list(v = c(NaN, NaN, 4), med = NaN))
  for (cs in cases) expect_identical(median_of(cs$v), 0 - cs$med, info = toString(cs$v))
})

test_that("the closest match keeps the earliest of scores within 1e-13", {
  # every candidate at the mirror image: the score is the value difference
  closest <- function(values, voxel = 0) {
    n <- length(values)
    xy <- rbind(c(1, 0), cbind(rep(-1, n), 0))
    contro(matrix(c(voxel, values), ncol = 1), xy, 0L, seq_len(n), 1, 0, 0L, 1,
           FALSE, FALSE, TRUE)$valeur_NormContro[1, 1]
  }
  cases <- list(
    list(v = c(2, -2), want = 0 - 2),                 # equal scores: the first
    list(v = c(1, 1 - 1e-14), want = -1),             # within 1e-13: the first
    list(v = c(1, 1 - 1e-12), want = -(1 - 1e-12)),   # by more: the later one
    list(v = c(3, NaN, 2), want = -2),                # NaN never wins
    list(v = c(NaN, 0.5, 0), want = NaN)              # nor is it replaced
  )
  for (cs in cases) expect_identical(closest(cs$v), cs$want, info = toString(cs$v))
  # value_scale 2 and dist_weight: 1 * 3 + |0 - 1| / 2 loses to 0 * 3 + 4 / 2,
  # 1 * 0.5 + |0 - 1| / 2 wins
  xy <- rbind(c(1, 0), c(0, 0), c(-1, 0))
  got <- contro(matrix(c(0, 1, 4), ncol = 1), xy, 0L, 1:2, 1, 3, 0L, 2, FALSE, FALSE, TRUE)
  expect_identical(got$valeur_NormContro[1, 1], -4)
  got <- contro(matrix(c(0, 1, 4), ncol = 1), xy, 0L, 1:2, 1, 0.5, 0L, 2, FALSE, FALSE, TRUE)
  expect_identical(got$valeur_NormContro[1, 1], -1)
})

test_that("the index gives the results of the exhaustive scan on random inputs", {
  set.seed(23)
  normalised <- 0L
  for (rep in 1:150) {
    n <- 70
    # lattice coordinates (offsets exactly on the window edge and exactly 1
    # occur), then jittered ones, then a few coordinates that are not finite
    coords <- cbind(sample(seq(-4, 4, 0.5), n, TRUE), sample(seq(0, 5, 0.5), n, TRUE))
    if (rep %% 3 == 1) coords <- coords + runif(2 * n, -0.3, 0.3)
    if (rep %% 5 == 0) coords[sample(length(coords), 4)] <- c(Inf, -Inf, NaN, NA)
    params <- matrix(round(runif(n * 3, 0, 4), 1), n, 3)
    if (rep %% 4 == 0) params[sample(length(params), 6)] <- NaN
    index_k <- sample(0:(n - 1), 35, replace = rep %% 2 == 0)
    index_k_contro <- sample(0:(n - 1), 45, replace = rep %% 2 == 1)
    window <- c(0, 0.5, 1, 1.5, 2, 3.25, 50, 1e9, Inf)[rep %% 9 + 1]
    rules <- as.logical(c(rep %% 2, rep %/% 2 %% 2, rep %/% 4 %% 2, rep %/% 8 %% 2 == 0))
    args <- list(params, coords, index_k, index_k_contro, window, 0.3, rep %% 3, 1.7,
                 rules[1], rules[2], rules[3], rules[4])
    got <- do.call(contro, args)
    expect_identical(got, do.call(contro_reference, args), info = paste(rep, window))
    normalised <- normalised + sum(!is.na(got$valeur_NormContro))
  }
  expect_gt(normalised, 5000L)
})

test_that("windows and extents of subnormal size give the exhaustive scan's results", {
  # The grid's cells follow the window, or the extent when the window is 0;
  # below about 5.6e-309 the inverse of a cell is infinite, and the cell
  # numbers were then not numbers (an exact mirror pair went unmatched) or
  # beyond any table ("cannot create std::vector larger than max_size()").
  tiny <- 1e-310
  cases <- list(
    list(window = 4e-309, x = c(1, -1)),
    list(window = tiny, x = c(1, -1)),
    list(window = 5e-324, x = c(1, -1)),
    list(window = 0, x = c(0, 0, -tiny)),
    list(window = 0, x = c(tiny, -tiny, 0)),
    list(window = tiny, x = c(tiny, -tiny, 3 * tiny, 0)),
    list(window = 2 * tiny, x = c(0, tiny, -3 * tiny, -tiny)),
    list(window = 1e-300, x = c(1e-300, -1e-300, -1e-310))
  )
  for (case in cases) {
    n <- length(case$x)
    params <- cbind(as.numeric(seq_len(n)) * 3, 10 - seq_len(n))
    coords <- cbind(case$x, 0)
    for (rule in 1:3) {
      args <- list(params, coords, 0L, seq_len(n - 1L), case$window, 1, 0L, 1,
                   rule == 1, rule == 2, rule == 3, TRUE)
      got <- do.call(contro, args)
      expect_identical(got, do.call(contro_reference, args),
                       info = paste(case$window, toString(case$x), rule))
      expect_true(got$index_plot_k, info = paste(case$window, toString(case$x)))
    }
  }
})

test_that("malformed normalisation inputs give R errors", {
  p <- matrix(as.numeric(1:12), 4, 3); xy <- cbind(c(-1, 1, -1, 1), c(0, 0, 1, 1))
  bounds <- "Mat::operator(): index out of bounds"
  cases <- list(
    list(args = list(index_k = c(1L, 4L)), msg = bounds),
    list(args = list(index_k = c(1L, -1L)), msg = bounds),
    list(args = list(index_k_contro = c(0L, NA)), msg = bounds),
    list(args = list(coords = xy[1:3, ]), msg = bounds),
    list(args = list(coords = xy[, 1, drop = FALSE]), msg = bounds),
    # a row of the values that a processed voxel reads
    list(args = list(params = p[1:2, ]), msg = bounds),
    list(args = list(match_column = 3L, use_closest = TRUE), msg = bounds),
    list(args = list(match_column = -1L, use_closest = TRUE), msg = bounds),
    list(args = list(window = NaN), msg = "window must be a non-negative number"),
    list(args = list(window = -1), msg = "window must be a non-negative number"),
    list(args = list(coords = 1:8), msg = "a matrix")  # "Not a matrix." in Rcpp 1.0.10
  )
  good <- list(params = p, coords = xy, index_k = c(1L, 3L), index_k_contro = c(0L, 2L),
               window = 1, use_closest = FALSE, match_column = 0L)
  for (cs in cases) {
    a <- utils::modifyList(good, cs$args)
    e <- caught(contro(a$params, a$coords, a$index_k, a$index_k_contro, a$window,
                       match_column = a$match_column, use_closest = a$use_closest))
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), cs$msg, fixed = TRUE)
  }
  # a bad match_column is harmless while the closest match does not run, and
  # a row of the values that no processed voxel reads is never checked
  expect_silent(contro(p, xy, c(1L, 3L), c(0L, 2L), 1, match_column = 7L))
  far <- rbind(xy, c(40, 40))
  expect_silent(contro(p, far, c(1L, 4L), c(0L, 2L), 1))
  expect_match(conditionMessage(caught(call_entry("Sorvane_calcContro_cpp", p, xy, 1L, 0L, 1, 1, 0L,
                                                  1, TRUE, TRUE, TRUE))),
               "Incorrect number of arguments")
})
