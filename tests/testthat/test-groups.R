# Neighbourhood graphs and spatial groups.

no_voxel_form <- list(group = NA_real_, group_subset = NA_real_, group_size = NA_real_,
                      nb_groups = 0L, cv = TRUE)
one_voxel_form <- list(group = 1L, group_subset = NA_real_, group_size = 1L,
                       nb_groups = 1L, cv = TRUE)
interrupted_form <- list(group = NA_real_, group_subset = NA_real_, group_size = NA_real_,
                         nb_groups = NA_real_, cv = FALSE)

# Two components {0, 1, 2} and {3, 4}, plus the isolated voxel 5.
w_two_parts <- sparse_w(c(0, 1, 3), c(1, 2, 4), 6)

test_that("the group search returns its special forms", {
  empty <- methods::new("dgCMatrix", i = integer(0), p = 0L, x = numeric(0), Dim = c(0L, 0L))
  cases <- list(
    list(w = empty, subset = -1L, expected = no_voxel_form),
    list(w = empty, subset = NA_integer_, expected = no_voxel_form),
    list(w = sparse_w(integer(0), integer(0), 1), subset = -1L, expected = one_voxel_form),
    list(w = w_two_parts, subset = 4L, expected = one_voxel_form),
    list(w = w_two_parts, subset = 0L, expected = one_voxel_form)
  )
  for (case in cases) {
    for (max_groups in c(10L, 0L)) {
      expect_identical(calc_groups(case$w, case$subset, max_groups), case$expected)
    }
  }
})

test_that("groups follow the components in order of their smallest voxel", {
  full <- calc_groups(w_two_parts)
  expect_identical(full, list(group = c(1L, 1L, 1L, 2L, 2L, 3L), group_subset = NA_real_,
                              group_size = c(3L, 2L, 1L), nb_groups = 3L, cv = TRUE))
  # a negative first element stands for every voxel, whatever follows
  expect_identical(calc_groups(w_two_parts, c(-5L, 2L, 1L)), full)
  expect_identical(calc_groups(w_two_parts, c(NA_integer_, 3L)), full)
  # stored values play no part, zeros included
  zero_valued <- sparse_w(c(0, 1, 3), c(1, 2, 4), 6, x = 0)
  expect_identical(calc_groups(zero_valued), full)
})

test_that("max_groups ends the search early", {
  cases <- list(
    list(max_groups = 0L, group = rep(-1L, 6), size = integer(0), nb = 0L, cv = FALSE),
    list(max_groups = -3L, group = rep(-1L, 6), size = integer(0), nb = 0L, cv = FALSE),
    list(max_groups = 1L, group = c(1L, 1L, 1L, -1L, -1L, -1L), size = 3L, nb = 1L, cv = FALSE),
    list(max_groups = 2L, group = c(1L, 1L, 1L, 2L, 2L, -1L), size = c(3L, 2L), nb = 2L, cv = FALSE),
    list(max_groups = 3L, group = c(1L, 1L, 1L, 2L, 2L, 3L), size = c(3L, 2L, 1L), nb = 3L, cv = TRUE)
  )
  for (case in cases) {
    res <- calc_groups(w_two_parts, -1L, case$max_groups)
    expect_identical(res$group, case$group, info = case$max_groups)
    expect_identical(res$group_size, case$size, info = case$max_groups)
    expect_identical(res$nb_groups, case$nb, info = case$max_groups)
    expect_identical(res$cv, case$cv, info = case$max_groups)
  }
  # with a subset: voxels left over stay -1 in both vectors
  res <- calc_groups(w_two_parts, c(1L, 2L, 4L), 1L)
  expect_identical(res$group, c(-1L, 1L, 1L, -1L, -1L, -1L))
  expect_identical(res$group_subset, c(1L, 1L, -1L))
  expect_false(res$cv)
})

test_that("a subset is searched without the voxels outside it", {
  # path 0 - 1 - 2 - 3: voxels 0 and 2 meet only through 1
  path <- sparse_w(0:2, 1:3, 4)
  res <- calc_groups(path, c(0L, 2L, 3L))
  expect_identical(res, list(group = c(1L, -1L, 2L, 2L), group_subset = c(1L, 2L, 2L),
                             group_size = c(1L, 2L), nb_groups = 2L, cv = TRUE))
  expect_identical(calc_groups(path, 0:3)$group_subset, calc_groups(path)$group)
})

test_that("diagonal entries, unsorted or repeated rows and empty columns change nothing", {
  # column 1 stores rows 2, 0, 1 (unsorted, with itself), column 2 stores 1 twice
  odd <- list(i = c(1L, 2L, 0L, 1L, 1L, 1L), p = c(0L, 1L, 4L, 6L, 6L, 6L))
  plain <- sparse_w(c(0, 1), c(1, 2), 5)
  expected <- calc_groups(plain)
  expect_identical(expected$group, c(1L, 1L, 1L, 2L, 3L))
  for (subset in list(-1L, 0:4, c(0L, 2L, 4L), c(1L, 2L))) {
    got <- call_entry("Sorvane_calcGroupsW_cpp", odd$i, odd$p, subset, 100L, FALSE)
    expect_identical(got, calc_groups(plain, subset), info = paste(subset, collapse = ","))
  }
})

test_that("groups agree with igraph's components and a plain search on random graphs", {
  skip_if_not_installed("igraph")
  set.seed(42)
  for (trial in 1:12) {
    n <- sample(c(2, 5, 30, 200), 1)
    n_edges <- sample(0:(2 * n), 1)
    from <- sample(n, n_edges, replace = TRUE) - 1
    to <- sample(n, n_edges, replace = TRUE) - 1
    w <- sparse_w(from, to, n)
    graph <- igraph::graph_from_edgelist(cbind(from, to) + 1, directed = FALSE)
    graph <- igraph::add_vertices(graph, n - igraph::vcount(graph))
    res <- calc_groups(w)
    expect_identical(res$group, components_by_smallest(graph), info = trial)
    expect_identical(res$group_size, tabulate(res$group), info = trial)
    expect_identical(res$nb_groups, length(res$group_size))
    expect_true(res$cv)
    subset <- sort(sample(n, 1 + sample.int(n - 1, 1)) - 1L)
    res <- calc_groups(w, subset)
    expect_identical(res$group_subset,
                     components_by_smallest(igraph::induced_subgraph(graph, subset + 1)),
                     info = trial)
    expect_identical(res$group[subset + 1], res$group_subset)
    expect_true(all(res$group[-(subset + 1)] == -1L))
    # a W stored in one direction only is followed along its columns
    directed <- sparse_w(from, to, n, both = FALSE)
    max_groups <- sample(1:5, 1)
    res <- calc_groups(directed, subset, max_groups)
    expected <- groups_reference(directed, subset, max_groups)
    expect_identical(res$group_subset, expected, info = trial)
    expect_identical(res$group_size, tabulate(expected[expected > 0]), info = trial)
    expect_identical(res$cv, all(expected > 0))
  }
})

test_that("the frame converts the search's arguments", {
  many <- sparse_w(integer(0), integer(0), 4)
  # 2.9 arrives as 2, a double subset is truncated, NA verbose counts as true
  res <- call_entry("Sorvane_calcGroupsW_cpp", many@i, as.numeric(many@p), c(0.7, 2.2, 3),
                    2.9, FALSE)
  expect_identical(res$nb_groups, 2L)
  expect_identical(res$group, c(1L, -1L, 2L, -1L))
  shown <- capture.output(res_na <- calc_groups(many, -1L, 10L, NA), type = "message")
  expect_true(length(shown) > 0)
  expect_identical(res_na, calc_groups(many))
  e <- caught(call_entry("Sorvane_calcGroupsW_cpp", many@i, many@p, -1L, 1:2, FALSE))
  expect_match(conditionMessage(e), "single value")
  e <- caught(call_entry("Sorvane_calcGroupsW_cpp", many@i, many@p, -1L, 1L))
  expect_match(conditionMessage(e), "Incorrect number of arguments")
})

test_that("the progress bar shows only when verbose", {
  w <- grid_graph(c(4, 5))$W
  quiet <- capture.output(res_quiet <- calc_groups(w, verbose = FALSE), type = "message")
  loud <- capture.output(res_loud <- calc_groups(w, verbose = TRUE), type = "message")
  expect_identical(res_quiet, res_loud)
  expect_length(quiet, 0)
  expect_match(paste(loud, collapse = "\n"), "100%")
})

test_that("malformed neighbourhood structures and subsets give R errors", {
  cases <- list(
    list(i = integer(0), p = integer(0), subset = -1L, msg = "W_p must have at least one element"),
    list(i = c(1L, 0L), p = c(1L, 1L, 2L), subset = -1L, msg = "W_p must start at 0"),
    list(i = c(1L, 0L), p = c(0L, 2L, 1L), subset = -1L, msg = "W_p must not decrease \\(position 3\\)"),
    list(i = c(1L, 0L), p = c(0L, NA, 2L), subset = -1L, msg = "W_p must not decrease \\(position 2\\)"),
    list(i = c(1L, 0L), p = c(0L, 1L, 3L), subset = -1L, msg = "W_p must end at length\\(W_i\\) = 2"),
    list(i = c(1L, 0L, 1L), p = c(0L, 1L, 2L), subset = -1L, msg = "W_p must end at length\\(W_i\\) = 3"),
    list(i = c(1L, 2L), p = c(0L, 1L, 2L), subset = -1L, msg = "W_i must lie in \\[0, 2\\) \\(position 2\\)"),
    list(i = c(-1L, 0L), p = c(0L, 1L, 2L), subset = -1L, msg = "W_i must lie in \\[0, 2\\) \\(position 1\\)"),
    list(i = c(1L, NA), p = c(0L, 1L, 2L), subset = -1L, msg = "W_i must lie in \\[0, 2\\) \\(position 2\\)"),
    list(i = c(1L, 0L), p = c(0L, 1L, 2L), subset = integer(0), msg = "subset must have at least one element"),
    list(i = c(1L, 0L), p = c(0L, 1L, 2L), subset = c(1L, 0L), msg = "subset must be ascending without repeats \\(position 2\\)"),
    list(i = c(1L, 0L), p = c(0L, 1L, 2L), subset = c(0L, 0L), msg = "subset must be ascending without repeats \\(position 2\\)"),
    list(i = c(1L, 0L), p = c(0L, 1L, 2L), subset = c(0L, 2L), msg = "subset must lie in \\[0, 2\\) \\(position 2\\)"),
    list(i = c(1L, 0L), p = c(0L, 1L, 2L), subset = 7L, msg = "subset must lie in \\[0, 2\\) \\(position 1\\)"),
    list(i = c(1L, 0L), p = c(0L, 1L, 2L), subset = c(0L, NA), msg = "subset must lie in \\[0, 2\\) \\(position 2\\)")
  )
  for (case in cases) {
    e <- caught(call_entry("Sorvane_calcGroupsW_cpp", case$i, case$p, case$subset, 5L, FALSE))
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), case$msg, info = case$msg)
  }
})

test_that("groups from coordinates equal the groups of the matching W", {
  set.seed(7)
  cases <- list(
    list(dims = c(6, 5), reach = "faces", keep = 0.5),
    list(dims = c(6, 5), reach = "all", keep = 0.4),
    list(dims = c(5, 4, 4), reach = "faces", keep = 0.45),
    list(dims = c(5, 4, 4), reach = "all", keep = 0.3),
    list(dims = c(30), reach = "faces", keep = 0.7)
  )
  for (case in cases) {
    keep <- runif(prod(case$dims)) < case$keep
    g <- grid_graph(case$dims, case$reach, keep)
    info <- paste(case$dims, collapse = "x")
    for (max_groups in c(3L, 1L, 10000L)) {
      from_w <- calc_groups(g$W, -1L, max_groups)
      from_coords <- calc_groups_coords(g, max_groups)
      expect_identical(from_coords[1:5], from_w, info = info)
      # a half-step displacement only finds the voxel itself, but it is not a
      # whole number, so the search truncates every sum instead of taking the
      # whole-number shortcut: both must give the same result
      halfway <- g
      halfway$offsets <- rbind(g$offsets, rep(0.5, ncol(g$offsets)))
      expect_identical(calc_groups_coords(halfway, max_groups), from_coords, info = info)
    }
    expected_obs <- rep(-1L, max(g$linear_index) + 1)
    expected_obs[g$linear_index + 1] <- seq_along(g$linear_index) - 1L
    expect_identical(from_coords$availableObs, expected_obs)
    # a positive min_index shifts the tables, not the groups
    low <- min(g$linear_index)
    if (low > 0) {
      shifted <- calc_groups_coords(g, min_index = low)
      expect_identical(shifted[1:5], from_w, info = info)
      expect_identical(shifted$availableObs, expected_obs[-seq_len(low)])
    }
  }
})

test_that("groups from coordinates follow the displacements as listed", {
  line <- list(coords = cbind(c(0, 1, 2, 5)), linear_index = c(0L, 1L, 2L, 5L),
               dims = 8L)
  with_offsets <- function(offsets, ...) calc_groups_coords(c(line, list(offsets = offsets)), ...)
  cases <- list(
    # forward steps only: the seed at 0 reaches 1 and 2; 5 is alone
    list(offsets = cbind(1), group = c(1L, 1L, 1L, 2L), size = c(3L, 1L)),
    # backward steps only: nothing is reached from a seed
    list(offsets = cbind(-1), group = 1:4, size = rep(1L, 4)),
    # a zero displacement finds the voxel itself
    list(offsets = cbind(c(0, 1, -1)), group = c(1L, 1L, 1L, 2L), size = c(3L, 1L)),
    # every candidate is outside the grid
    list(offsets = cbind(c(20, -20)), group = 1:4, size = rep(1L, 4)),
    # three steps: 2 + 3 = 5 joins the last voxel
    list(offsets = cbind(c(1, 3)), group = rep(1L, 4), size = 4L)
  )
  for (case in cases) {
    res <- with_offsets(case$offsets)
    expect_identical(res$group, case$group, info = deparse(case$offsets))
    expect_identical(res$group_size, case$size, info = deparse(case$offsets))
    expect_identical(res$nb_groups, length(case$size))
    expect_true(res$cv)
    expect_identical(res$availableObs, c(0L, 1L, 2L, -1L, -1L, 3L))
  }
  # coordinates are truncated toward zero after the displacement: 1.5 - 2
  # lands on position 0, and 0 + 2.6 on 2, 2.5 + 2.6 on 5
  odd <- list(coords = cbind(c(1.5, 0)), linear_index = c(1L, 0L), dims = 8L)
  expect_identical(calc_groups_coords(c(odd, list(offsets = cbind(-2))))$group, c(1L, 1L))
  odd <- list(coords = cbind(c(0, 0.5, 2.5, 5)), linear_index = c(0L, 1L, 2L, 5L), dims = 8L)
  res <- calc_groups_coords(c(odd, list(offsets = cbind(2.6))))
  expect_identical(res$group, c(1L, 2L, 1L, 1L))
  # an axis of length 0 has no position, so no voxel can sit on the grid:
  # not even at 0, nor at a coordinate in (-1, 0) that truncates to 0
  for (column in list(c(0, 0), c(-0.5, 0))) {
    flat <- list(coords = cbind(c(0, 1), column), linear_index = 0:1, dims = c(2L, 0L))
    e <- caught(calc_groups_coords(c(flat, list(offsets = rbind(c(1, -0.5))))))
    expect_match(conditionMessage(e), "coords row 1 lies outside the grid: .* on axis 2, where dims\\[2\\] = 0")
  }
  # a candidate beyond max_index is ignored although inside the grid
  short <- list(coords = cbind(c(0, 1)), linear_index = 0:1, dims = 8L, offsets = cbind(1))
  expect_identical(calc_groups_coords(short)$group, c(1L, 1L))
  # max_groups 0 or less: no group, the tables still filled
  for (max_groups in c(0L, -1L)) {
    res <- calc_groups_coords(c(line, list(offsets = cbind(1))), max_groups)
    expect_identical(res[-6], list(group = rep(-1L, 4), group_subset = NA_real_,
                                   group_size = integer(0), nb_groups = 0L, cv = FALSE))
    expect_identical(res$availableObs, c(0L, 1L, 2L, -1L, -1L, 3L))
  }
})

test_that("groups from coordinates have the special forms and the display", {
  one <- list(coords = cbind(3), linear_index = 3L, dims = 8L, offsets = cbind(1))
  expect_identical(calc_groups_coords(one), one_voxel_form)
  none <- list(coords = matrix(0, 0, 1), linear_index = integer(0), dims = 8L,
               offsets = cbind(1))
  expect_identical(calc_groups_coords(none, max_index = 0L), no_voxel_form)
  g <- grid_graph(c(7, 6), "all")
  quiet <- capture.output(res_quiet <- calc_groups_coords(g), type = "message")
  loud <- capture.output(res_loud <- calc_groups_coords(g, verbose = TRUE), type = "message")
  expect_identical(res_quiet, res_loud)
  expect_length(quiet, 0)
  expect_match(paste(loud, collapse = "\n"), "100%")
})

test_that("malformed coordinate searches give R errors", {
  g <- list(coords = cbind(c(0, 1, 2), c(0, 0, 1)), linear_index = c(0L, 1L, 6L),
            min_index = 0L, max_index = 6L, offsets = rbind(c(1, 0), c(0, 1)),
            dims = c(4L, 2L))
  search <- function(...) {
    a <- utils::modifyList(g, list(...))
    call_entry("Sorvane_calcGroupsCoords_cpp", a$coords, a$linear_index, a$min_index,
               a$max_index, a$offsets, a$dims, 10L, FALSE)
  }
  cases <- list(
    list(args = list(offsets = matrix(0, 2, 0)), msg = "offsets must have at least one column"),
    list(args = list(dims = 4L), msg = "dims must have at least ncol\\(offsets\\) = 2 elements"),
    list(args = list(linear_index = 0:1), msg = "linear_index must have one element per row of coords \\(3\\)"),
    list(args = list(linear_index = c(0L, -1L, 6L)), msg = "linear_index must lie in \\[0, max_index\\].*\\(position 2\\)"),
    list(args = list(linear_index = c(0L, 1L, NA)), msg = "linear_index must lie in \\[0, max_index\\].*\\(position 3\\)"),
    list(args = list(max_index = 5L), msg = "linear_index must lie in \\[0, max_index\\].*\\(position 3\\)"),
    list(args = list(min_index = 1L), msg = "linear_index must lie in \\[0, max_index\\].*\\(position 1\\)"),
    # two voxels at one position: the earlier would silently stay ungrouped
    list(args = list(coords = cbind(c(0, 2, 2), c(0, 1, 1)), linear_index = c(0L, 6L, 6L)),
         msg = "linear_index must not list a position twice \\(position 3\\)"),
    # linear positions that disagree with the coordinates would put voxels
    # where their neighbours do not look for them
    list(args = list(linear_index = c(1L, 0L, 6L)),
         msg = "linear_index must be the linear position of each row of coords: linear_index\\[1\\] = 1 lies at 1 on axis 1, coords row 1 at 0$"),
    list(args = list(coords = cbind(c(0, 1, 2), c(0, 0, 0))),
         msg = "linear_index\\[3\\] = 6 lies at 1 on axis 2, coords row 3 at 0$"),
    list(args = list(coords = cbind(c(1, 2, 4), c(1, 1, 2)), linear_index = c(5L, 6L, 7L), max_index = 7L),
         msg = "^coords row 3 lies outside the grid: 4 on axis 1, where dims\\[1\\] = 4 \\(coordinates are 0-based\\)$"),
    list(args = list(coords = cbind(c(0, -1, 2), c(0, 0, 1))),
         msg = "^coords row 2 lies outside the grid: -1 on axis 1, where dims\\[1\\] = 4$"),
    list(args = list(coords = cbind(c(0, 1, 2))), msg = "Mat::operator\\(\\): index out of bounds"),
    list(args = list(max_index = 1:2), msg = "single value"),
    list(args = list(offsets = c(1, 0)), msg = "not a matrix")
  )
  for (case in cases) {
    e <- caught(do.call(search, case$args))
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), case$msg, info = case$msg, ignore.case = TRUE)
  }
  expect_identical(search()$group, c(1L, 1L, 2L))
})

test_that("the block decomposition has the documented small cases", {
  pair <- sparse_w(0, 1, 2)
  cases <- list(
    list(name = "no stored entry", w = sparse_w(integer(0), integer(0), 4), order = -1L,
         distance = c(0, 1, 2, 3), blocks = list(0:3)),
    list(name = "one site", w = sparse_w(integer(0), integer(0), 1), order = -1L,
         distance = 0, blocks = list(0L)),
    list(name = "no site", w = methods::new("dgCMatrix", i = integer(0), p = 0L, x = numeric(0),
                                            Dim = c(0L, 0L)),
         order = -1L, distance = numeric(0), blocks = list(0L)),
    list(name = "neighbours at distance 0", w = pair, order = -1L, distance = c(0, 0),
         blocks = list(0L, 1L)),
    list(name = "neighbours at distance 5", w = pair, order = -1L, distance = c(5, 5),
         blocks = list(0L, 1L)),
    list(name = "neighbours at distance 5, reversed", w = pair, order = c(1L, 0L),
         distance = c(5, 5), blocks = list(1L, 0L)),
    list(name = "neighbours at distance 2^60", w = pair, order = -1L, distance = c(2^60, 2^60),
         blocks = list(0L, 1L)),
    list(name = "a farther neighbour is ignored", w = pair, order = c(0L, 1L),
         distance = c(3, 1), blocks = list(0:1)),
    list(name = "a neighbour within epsilon is looked at", w = pair, order = -1L,
         distance = c(0.25 + 2^-54, 0.25), blocks = list(0L, 1L)),
    list(name = "a diagonal entry changes nothing", w = sparse_w(c(0, 1, 1), c(0, 1, 2), 3),
         order = -1L, distance = c(0, 0, 0), blocks = list(0:1, 2L)),
    # sites 0, 1, 2 share block 0; 3 and 4 neighbour site 1. At site 3 the window
    # moves by one step only (from 1 to 2) although 3 lies far beyond; at site 4
    # it moves again and leaves site 1 behind, so 4 joins block 0.
    list(name = "the window moves one step per site", w = sparse_w(c(1, 1), c(3, 4), 5),
         order = -1L, distance = c(0, 1.5, 1.5, 10, 10), blocks = list(c(0L, 1L, 2L, 4L), 3L))
  )
  for (case in cases) {
    res <- calc_blocks(case$w, case$order, case$distance, 1)
    expected <- list(ls_groups = case$blocks, size_groups = lengths(case$blocks),
                     n_groups = length(case$blocks))
    expect_identical(res, expected, info = case$name)
    expect_identical(blocks_reference(case$w, case$order, case$distance, 1), expected,
                     info = case$name)
  }
})

test_that("blocks never hold two neighbours when distances follow the order", {
  set.seed(11)
  cases <- list(
    list(dims = c(6, 6, 5), reach = "all", step = 1, scale = 1),
    list(dims = c(6, 6, 5), reach = "faces", step = 0.5, scale = 0.5),
    list(dims = c(9, 8), reach = "all", step = 3, scale = 3),
    list(dims = c(5, 5, 6), reach = "all", step = 2.5, scale = 2)
  )
  for (case in cases) {
    g <- grid_graph(case$dims, case$reach, runif(prod(case$dims)) < 0.8)
    slice <- g$coords[, ncol(g$coords)]
    # slice by slice, in a random order inside each slice
    order <- order(slice, runif(length(slice))) - 1L
    distance <- slice * case$scale + 4
    res <- calc_blocks(g$W, order, distance, case$step)
    info <- paste(case$dims, collapse = "x")
    expect_true(blocks_separate_neighbours(g$W, res), info = info)
    expect_identical(sort(unlist(res$ls_groups)), seq_len(ncol(g$W)) - 1L)
    expect_identical(res$size_groups, lengths(res$ls_groups))
    expect_identical(res, blocks_reference(g$W, order, distance, case$step), info = info)
  }
})

test_that("blocks equal the plain scan on random orders and distances", {
  set.seed(5)
  for (trial in 1:15) {
    n <- sample(c(2, 10, 60), 1)
    n_edges <- sample(0:(3 * n), 1)
    w <- sparse_w(sample(n, n_edges, TRUE) - 1, sample(n, n_edges, TRUE) - 1, n,
                  both = trial %% 3 != 0)
    order <- if (trial %% 4 == 0) -1L else sample(n) - 1L
    distance <- switch(trial %% 3 + 1,
                       round(runif(n, 0, 6)),
                       sort(runif(n, 0, 10))[sample(n)],
                       c(NaN, runif(n - 1, 0, 3)))
    step <- sample(c(0.5, 1, 2), 1)
    expect_identical(calc_blocks(w, order, distance, step),
                     blocks_reference(w, order, distance, step), info = trial)
  }
})

test_that("the block decomposition shows progress only when verbose", {
  g <- grid_graph(c(8, 8), "all")
  distance <- g$coords[, 2]
  quiet <- capture.output(res_quiet <- calc_blocks(g$W, -1L, distance), type = "message")
  loud <- capture.output(res_loud <- calc_blocks(g$W, -1L, distance, verbose = TRUE),
                         type = "message")
  expect_identical(res_quiet, res_loud)
  expect_length(quiet, 0)
  expect_match(paste(loud, collapse = "\n"), "100%")
})

test_that("malformed block decompositions give R errors", {
  w <- sparse_w(c(0, 1), c(1, 2), 3)
  cases <- list(
    list(i = w@i, p = w@p, order = integer(0), distance = c(0, 1, 2), msg = "site_order must have at least one element"),
    list(i = w@i, p = w@p, order = c(0L, 1L), distance = c(0, 1, 2), msg = "site_order must have at least one element per site \\(3\\)"),
    list(i = w@i, p = w@p, order = c(0L, 3L, 1L), distance = c(0, 1, 2), msg = "site_order must lie in \\[0, 3\\) \\(position 2\\)"),
    list(i = w@i, p = w@p, order = c(0L, NA, 1L), distance = c(0, 1, 2), msg = "site_order must lie in \\[0, 3\\) \\(position 2\\)"),
    list(i = w@i, p = w@p, order = c(2L, 0L, 2L), distance = c(0, 1, 2), msg = "site_order must list each site once \\(site 2 repeated at position 3\\)"),
    list(i = w@i, p = w@p, order = -1L, distance = c(0, 1), msg = "site_distance must have one value per site \\(3\\)"),
    list(i = w@i, p = c(0L, 2L, 1L, 4L), order = -1L, distance = c(0, 1, 2), msg = "W_p must not decrease \\(position 3\\)"),
    list(i = c(1L, 0L, 2L, 5L), p = w@p, order = -1L, distance = c(0, 1, 2), msg = "W_i must lie in \\[0, 3\\) \\(position 4\\)"),
    list(i = w@i, p = w@p, order = -1L, distance = c(0, 1, 2), step = c(1, 2), msg = "single value")
  )
  for (case in cases) {
    step <- if (is.null(case$step)) 1 else case$step
    e <- caught(call_entry("Sorvane_calcBlockW_cpp", case$i, case$p, case$order,
                           case$distance, step, FALSE))
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), case$msg, info = case$msg)
  }
  # a longer site_order is read up to n; a negative first element ignores the rest
  expect_identical(calc_blocks(w, c(2L, 1L, 0L, 99L), c(0, 1, 2)),
                   calc_blocks(w, c(2L, 1L, 0L), c(0, 1, 2)))
  expect_identical(calc_blocks(w, c(-1L, 5L, 5L), c(0, 1, 2)), calc_blocks(w, -1L, c(0, 1, 2)))
})

test_that("the radius is the weighted mean distance to the weighted centre", {
  set.seed(3)
  coords <- cbind(runif(40, 0, 50), runif(40, 0, 50), runif(40, 0, 20))
  weights <- runif(40)
  mask <- runif(40) < 0.8
  mask[c(4, 9)] <- NA
  for (threshold in c(-1, 0.3, 0.9)) {
    expect_identical(calc_radius(coords, weights, threshold, mask),
                     radius_reference(coords, weights, threshold, mask), info = threshold)
  }
  # equal weights: the plain mean of the coordinates and of the distances
  region <- 1:25
  res <- calc_radius(coords[region, ], rep(2, 25))
  centre <- colMeans(coords[region, ])
  plain <- sqrt(rowSums(sweep(coords[region, ], 2, centre)^2))
  expect_equal(res$coord_bary, centre)
  expect_equal(res$distance, plain)
  expect_equal(res$radius, mean(plain))
})

test_that("the region keeps weights strictly above the threshold under the mask", {
  coords <- cbind(c(0, 1, 2, 3, 4), c(0, 0, 0, 0, 10))
  cases <- list(
    list(weights = c(1, 1, 0.5, 1, 1), mask = c(TRUE, TRUE, TRUE, TRUE, FALSE), region = c(1, 2, 4)),
    list(weights = c(1, NaN, 1, NA, 1), mask = rep(TRUE, 5), region = c(1, 3, 5)),
    list(weights = c(0.5, 0.5, 2, 0.5, 0.5), mask = rep(TRUE, 5), region = integer(0))
  )
  for (case in cases) {
    res <- calc_radius(coords, case$weights, 0.5, case$mask)
    if (length(case$region) < 2) {
      expect_identical(res, list())
    } else {
      expect_identical(which(res$distance > 0 | seq_along(res$distance) %in% case$region),
                       as.integer(case$region))
      expect_identical(res, radius_reference(coords, case$weights, 0.5, case$mask))
    }
  }
  # weights summing to 0 give what the divisions give
  res <- calc_radius(coords[1:2, ], c(1, -1), -5)
  expect_identical(res$coord_bary, c(-Inf, NaN))
  expect_identical(res$radius, NaN)
  expect_identical(res, radius_reference(coords[1:2, ], c(1, -1), -5, c(TRUE, TRUE)))
  # no column: no centre, every distance 0, radius 0
  res <- calc_radius(matrix(0, 5, 0), rep(1, 5))
  expect_identical(res, list(radius = 0, distance = numeric(5), coord_bary = numeric(0)))
})

test_that("the radius line is printed in the stream's default format", {
  base <- cbind(c(0, 1, 2, 4), c(0, 3, 1, 1))
  cases <- list(
    list(coords = base, weights = c(1, 2, 3, 4)),
    list(coords = base * 1e-7, weights = c(1, 2, 3, 4)),
    list(coords = base * 1e7, weights = c(1, 2, 3, 4)),
    list(coords = cbind(c(0, 4)), weights = c(1, 1))  # radius exactly 2
  )
  for (case in cases) {
    quiet <- capture.output(res <- calc_radius(case$coords, case$weights))
    expect_length(quiet, 0)
    line <- capture.output(invisible(calc_radius(case$coords, case$weights, verbose = TRUE)))
    expect_identical(line, paste0("Rayon : ", sprintf("%g", res$radius)))
  }
  expect_identical(capture.output(invisible(calc_radius(cbind(1:3), c(1, 0, 0), verbose = TRUE))),
                   "Rayon : 0")
  expect_output(calc_radius(cbind(c(0, 4)), c(1, 1), verbose = TRUE), "^Rayon : 2$")
})

test_that("malformed radius inputs give R errors", {
  coords <- cbind(c(0, 1, 2), c(1, 1, 1))
  cases <- list(
    list(coords = coords, weights = c(1, 1, 1), mask = c(TRUE, TRUE), msg = "mask must have at least length\\(weights\\) = 3 elements"),
    list(coords = coords[1:2, ], weights = c(1, 1, 1), mask = rep(TRUE, 3), msg = "Mat::operator\\(\\): index out of bounds"),
    list(coords = c(0, 1, 2), weights = c(1, 1, 1), mask = rep(TRUE, 3), msg = "not a matrix"),
    list(coords = coords, weights = "a", mask = rep(TRUE, 3), msg = "not compatible with requested type")
  )
  for (case in cases) {
    e <- caught(call_entry("Sorvane_calcRadius_cpp", case$coords, case$weights, 0, case$mask, FALSE))
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), case$msg, info = case$msg, ignore.case = TRUE)
  }
  # rows beyond the region are not needed: a short region reads nothing
  expect_identical(calc_radius(coords[1:2, ], c(1, 0, 0)), list())
})

test_that("an interrupted search returns the interrupted form and the next call works", {
  skip_on_cran()
  skip_on_os("windows")
  # On a path of 2 million voxels each search runs about 2 million
  # breadth-first layers or sites, each followed by an interrupt check.
  setup <- quote({
    n <- 2000000L
    path_i <- c(rbind(c(NA, seq_len(n - 1L) - 1L), c(seq_len(n - 1L), NA)))
    path_i <- path_i[!is.na(path_i)]
    path_p <- c(0L, cumsum(c(1L, rep(2L, n - 2L), 1L)))
    positions <- cbind(as.numeric(seq_len(n) - 1L))
    groups_w <- function() .Call("Sorvane_calcGroupsW_cpp", path_i, path_p, -1L, 10L, FALSE)
    groups_coords <- function() .Call("Sorvane_calcGroupsCoords_cpp", positions,
                                      seq_len(n) - 1L, 0L, n - 1L, cbind(c(-1, 1)), n,
                                      10L, FALSE)
    block_w <- function() .Call("Sorvane_calcBlockW_cpp", path_i, path_p, -1L,
                                numeric(n), 1, FALSE)
    reference <- list(groupsW = groups_w(), groupsCoords = groups_coords(),
                      blockW = block_w())
    # the next call, undisturbed: the same result as before any interrupt
    rerun <- function(f, before) {
      again <- f()
      list(same = identical(again, before), count = again[[3]])
    }
  })
  jobs <- list(
    groupsW = list(call = quote(groups_w()),
                   interrupted = quote(identical(r$nb_groups, NA_real_)),
                   after = quote(rerun(groups_w, reference$groupsW))),
    groupsCoords = list(call = quote(groups_coords()),
                        interrupted = quote(identical(r$nb_groups, NA_real_)),
                        after = quote(rerun(groups_coords, reference$groupsCoords))),
    blockW = list(call = quote(block_w()),
                  interrupted = quote(identical(r$n_groups, NA_real_)),
                  after = quote(rerun(block_w, reference$blockW))))
  out <- interrupt_in_child(setup, jobs)
  expect_true(out$done, info = out$log)
  block_interrupted <- list(ls_groups = NA_real_, size_groups = NA_real_, n_groups = NA_real_)
  expected <- list(groupsW = list(interrupted_form, 2000000L),
                   groupsCoords = list(interrupted_form, 2000000L),
                   blockW = list(block_interrupted, 2L))
  for (name in names(expected)) {
    expect_identical(out$results[[name]]$interrupted, expected[[name]][[1]], info = name)
    expect_true(out$results[[name]]$after$same, info = name)
    expect_identical(out$results[[name]]$after$count, expected[[name]][[2]], info = name)
  }
})

test_that("label_components finds the groups of the definition, numbered as calcGroupsCoords", {
  set.seed(12)
  offsets_of <- function(connectivity) {
    s <- as.matrix(expand.grid(-1:1, -1:1, -1:1))
    ch <- rowSums(s != 0)
    s <- s[ch > 0 & ch <= c("6" = 1, "18" = 2, "26" = 3)[[as.character(connectivity)]], ]
    storage.mode(s) <- "double"
    s
  }
  # Sparse and dense masks, flat and thin grids, diagonal-only contacts and
  # runs that touch only at their ends.
  diagonal <- array(FALSE, c(4, 4, 4))
  diagonal[cbind(1:4, 1:4, 1:4)] <- TRUE
  staircase <- array(FALSE, c(6, 3, 2))
  staircase[1:3, 1, 1] <- TRUE
  staircase[4:6, 2, 1] <- TRUE
  staircase[4:6, 3, 2] <- TRUE
  masks <- list(
    "sparse" = array(runif(9 * 8 * 7) < 0.2, c(9, 8, 7)),
    "dense" = array(runif(9 * 8 * 7) < 0.55, c(9, 8, 7)),
    "one slice" = array(runif(12 * 11) < 0.4, c(12, 11, 1)),
    "one row" = array(runif(30) < 0.5, c(30, 1, 1)),
    "one column" = array(runif(30) < 0.5, c(1, 1, 30)),
    "many planes" = array(runif(3 * 3 * 40) < 0.4, c(3, 3, 40)),
    "diagonal" = diagonal,
    "staircase" = staircase,
    "empty" = array(FALSE, c(3, 4, 5)),
    "full" = array(TRUE, c(3, 4, 5))
  )
  for (name in names(masks)) for (connectivity in c(6, 18, 26)) {
    set <- masks[[name]]
    info <- paste(name, connectivity)
    want <- components_reference(set, connectivity)
    got <- label_components(set, connectivity)
    expect_identical(as.vector(unclass(got)), as.vector(want$labels), info = info)
    expect_identical(attr(got, "group_size"), want$sizes, info = info)
    expect_identical(attr(got, "connectivity"), as.integer(connectivity), info = info)
    expect_same_at_threads(function() label_components(set, connectivity), info = info)
    if (sum(set) >= 2) {
      xyz <- arrayInd(which(set), dim(set)) - 1
      storage.mode(xyz) <- "double"
      g <- list(coords = xyz, linear_index = which(set) - 1L, offsets = offsets_of(connectivity),
                dims = dim(set))
      expect_identical(calc_groups_coords(g)$group, unclass(got)[set], info = info)
    }
  }
})

test_that("label_components keeps the image's geometry and refuses malformed arguments", {
  m <- array(c(TRUE, FALSE), c(4, 3, 2))
  img <- sorvane_image(m * 1, voxel_size = c(1, 2, 3))
  got <- label_components(img)
  expect_s3_class(got, "sorvane_image")
  expect_identical(attr(got, "voxel_size"), c(1, 2, 3))
  expect_identical(attr(got, "xform"), attr(img, "xform"))
  expect_identical(dim(got), c(4L, 3L, 2L))
  expect_identical(as.vector(unclass(label_components(matrix(c(TRUE, FALSE, TRUE), 3, 1)))),
                   c(1L, 0L, 2L))
  expect_warning(g <- label_components(array(c(TRUE, NA, TRUE), c(3, 1, 1))), "missing values")
  expect_identical(as.vector(unclass(g)), c(1L, 0L, 2L))
  bad <- list(
    list(quote(label_components(m, 4)), "connectivity must be 6, 18 or 26"),
    list(quote(label_components(m, c(6, 18))), "connectivity"),
    list(quote(label_components(m, NA)), "connectivity"),
    list(quote(label_components(array(0:2, c(3, 1, 1)))), "only 0 and 1"),
    list(quote(label_components(list(1))), "must be an image"),
    list(quote(.Call(Sorvane:::Sorvane_label_components_cpp, TRUE, c(2L, 1L, 1L), 6L, list())),
         "one value per voxel"),
    list(quote(.Call(Sorvane:::Sorvane_label_components_cpp, TRUE, c(1L, 1L), 6L, list())),
         "dims must have 3"),
    list(quote(.Call(Sorvane:::Sorvane_label_components_cpp, TRUE, c(1L, 1L, 1L), 8L, list())),
         "connectivity must be 6, 18 or 26"),
    list(quote(.Call(Sorvane:::Sorvane_label_components_cpp, TRUE, c(1L, 1L, 1L), 6L, list(1))),
         "attributes must be a named list"),
    list(quote(.Call(Sorvane:::Sorvane_label_components_cpp, TRUE, c(1L, 1L, 1L), 6L,
                     list(dim = 1L))), "neither dim"),
    list(quote(.Call(Sorvane:::Sorvane_label_components_cpp, TRUE, c(1L, 1L, 1L), 6L,
                     list(class = 1))), "class a character vector")
  )
  for (b in bad) {
    expect_error(eval(b[[1]]), b[[2]], info = deparse(b[[1]]))
  }
  expect_error(label_components(m, 4), class = "sorvane_argument_error")
})

test_that("groups from coordinates on a standard neighbourhood match the search in any row order", {
  # Rows in any order, the steps of a face, edge or corner neighbourhood in
  # any order, repeated or with a zero step: the grid's components, numbered
  # by first row, are the search's groups. A half step forces the search
  # itself (no shortcut), which is the reference.
  set.seed(31)
  steps <- as.matrix(expand.grid(-1:1, -1:1, -1:1))
  changed <- rowSums(steps != 0)
  for (connectivity in c(6, 18, 26)) for (trial in 1:4) {
    d <- c(7L, 6L, 5L)
    set <- runif(prod(d)) < 0.35
    linear <- sample(which(set) - 1L)
    coords <- arrayInd(linear + 1L, d) - 1
    storage.mode(coords) <- "double"
    offsets <- steps[changed > 0 & changed <= c("6" = 1, "18" = 2, "26" = 3)[[as.character(connectivity)]], ]
    offsets <- offsets[sample(nrow(offsets)), ]
    if (trial == 2) offsets <- rbind(offsets, offsets[1:3, ], 0)
    storage.mode(offsets) <- "double"
    g <- list(coords = coords, linear_index = linear, offsets = offsets, dims = d)
    halfway <- g
    halfway$offsets <- rbind(offsets, c(0.5, 0, 0))
    info <- paste(connectivity, trial)
    for (max_groups in c(2L, 10000L)) {
      expect_identical(calc_groups_coords(g, max_groups, max_index = prod(d) - 1L),
                       calc_groups_coords(halfway, max_groups, max_index = prod(d) - 1L),
                       info = paste(info, max_groups))
    }
  }
})

test_that("voxel_coordinates gives arrayInd's coordinates of which() in both origins", {
  set.seed(53)
  big <- array(runif(40 * 30 * 20) < 0.3, c(40, 30, 20))
  big[sample(length(big), 50)] <- NA
  cases <- list(
    "3-D with NA" = big,
    "2-D slice" = matrix(runif(70) < 0.5, 7, 10),
    "empty" = array(FALSE, c(3, 4, 2)),
    "every voxel" = array(TRUE, c(2, 3, 4)),
    "one voxel of one" = array(TRUE, c(1, 1, 1)),
    "one voxel set" = replace(array(FALSE, c(5, 1, 6)), 17, TRUE),
    "a single row" = array(c(TRUE, FALSE, TRUE), c(1, 3, 1)),
    "only NA" = array(NA, c(2, 2, 2))
  )
  for (name in names(cases)) {
    m <- cases[[name]]
    want <- arrayInd(which(m), dim(m))
    expect_identical(voxel_coordinates(m), want, info = name)
    expect_identical(voxel_coordinates(m, origin = 0), want - 1, info = name)
    expect_same_at_threads(function() voxel_coordinates(m, 0), info = name)
  }
  # An image gives its coordinates only: no header comes along, a 0/1 image
  # reads as its mask and missing values are left out with a warning.
  img <- sorvane_image(big * 1, voxel_size = c(1, 2, 3))
  expect_warning(got <- voxel_coordinates(img), "missing values")
  expect_identical(got, arrayInd(which(big), dim(big)))
  # The coordinate search takes them as they come.
  offsets <- rbind(diag(3), -diag(3))
  m <- cases[["3-D with NA"]]
  index <- which(m) - 1L
  expect_identical(
    calcGroupsCoords(voxel_coordinates(m, 0), index, 0L, length(m) - 1L, offsets, dim(m)),
    calcGroupsCoords(arrayInd(index + 1L, dim(m)) - 1, index, 0L, length(m) - 1L, offsets,
                     dim(m)))
  bad <- list(
    list(quote(voxel_coordinates(big, 2)), "origin must be 0 or 1"),
    list(quote(voxel_coordinates(big, c(0, 1))), "origin must be 0 or 1"),
    list(quote(voxel_coordinates(big, NA)), "origin must be 0 or 1"),
    list(quote(voxel_coordinates(array(0:2, c(3, 1, 1)))), "only 0 and 1"),
    list(quote(voxel_coordinates(list(1))), "must be an image"),
    list(quote(.Call(Sorvane:::Sorvane_voxel_coordinates_cpp, TRUE, c(2L, 1L, 1L), 3L, 1L)),
         "one value per voxel"),
    list(quote(.Call(Sorvane:::Sorvane_voxel_coordinates_cpp, TRUE, c(1L, 1L), 3L, 1L)),
         "dims must have 3"),
    list(quote(.Call(Sorvane:::Sorvane_voxel_coordinates_cpp, rep(TRUE, 4), c(2L, 1L, 2L), 2L,
                     1L)), "axes must be 1 to 3"),
    list(quote(.Call(Sorvane:::Sorvane_voxel_coordinates_cpp, TRUE, c(1L, 1L, 1L), 3L, 5L)),
         "origin must be 0 or 1")
  )
  for (b in bad) expect_error(eval(b[[1]]), b[[2]], info = deparse(b[[1]]))
  expect_error(voxel_coordinates(big, 2), class = "sorvane_argument_error")
})

test_that("calcGroupsCoords names the first faulty row of a long list at any thread count", {
  # Rows are checked in blocks on the threads: the row named must be the
  # first one a loop in order meets, whichever block finds a fault first.
  m <- array(FALSE, c(40, 30, 25))
  m[3:38, 2:29, 2:24] <- TRUE
  d <- dim(m)
  index <- which(m) - 1L
  xyz <- voxel_coordinates(m, 0)
  offsets <- rbind(diag(3), -diag(3))
  call <- function(coords, idx) calcGroupsCoords(coords, idx, 0L, length(m) - 1L, offsets, d)
  first <- 6000L
  later <- 17000L
  moved <- xyz
  moved[c(first, later), 2] <- moved[c(first, later), 2] + 1
  off_grid <- xyz
  off_grid[c(later, first), 3] <- c(-1, 25)
  halves <- xyz
  halves[c(first, later), 1] <- halves[c(first, later), 1] + 0.5
  halves[later, 1] <- 99.5
  swapped <- index
  swapped[c(first, first + 1L)] <- swapped[c(first + 1L, first)]
  twice <- replace(index, first, index[first - 1L])
  cases <- list(
    "position outside [0, max_index]" = list(xyz, replace(index, c(first, later), -5L),
                                             sprintf("position %d\\)", first)),
    "a row at another position" = list(moved, index, sprintf("coords row %d at", first)),
    "a row off the grid" = list(off_grid, index, sprintf("coords row %d lies outside", first)),
    "halves, one off the grid" = list(halves, index, sprintf("coords row %d lies outside", later)),
    "a position listed twice" = list(xyz[replace(seq_len(nrow(xyz)), first, first - 1L), ],
                                     twice, sprintf("a position twice \\(position %d\\)",
                                                    first))
  )
  for (name in names(cases)) {
    cs <- cases[[name]]
    expect_error(call(cs[[1]], cs[[2]]), cs[[3]], info = name)
    expect_same_at_threads(function() tryCatch(call(cs[[1]], cs[[2]]), error = identity),
                           info = name)
  }
  # Rows in another order than which()'s give the same groups, numbered by
  # their first row.
  shuffled <- sample(length(index))
  got <- call(xyz[shuffled, ], index[shuffled])
  want <- call(xyz, index)
  expect_identical(got$group[order(shuffled)] > 0, want$group > 0)
  expect_identical(sort(got$group_size), sort(want$group_size))
  expect_same_at_threads(function() call(xyz[shuffled, ], index[shuffled]))
})
