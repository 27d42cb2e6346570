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
