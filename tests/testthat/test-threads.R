# Threads: the count for the process and its bounds, and every threaded
# computation giving the same results (and the same errors) at 1, 2 and 7
# threads. Inputs are large enough to be split into several runs of voxels;
# the tests do not assume that more than two cores exist.

test_that("sorvane_threads gets, sets and returns the previous count", {
  old <- sorvane_threads()
  on.exit(sorvane_threads(old))
  expect_true(is.numeric(old) && length(old) == 1 && old >= 1)
  expect_invisible(sorvane_threads(2))
  expect_identical(sorvane_threads(1), 2L)
  expect_identical(sorvane_threads(), 1L)
  expect_identical(sorvane_threads(2.0), 1L)
  expect_identical(sorvane_threads(), 2L)
  for (bad in list(0, -1, 1.5, NA, NA_integer_, "2", c(1, 2), TRUE, integer(0))) {
    e <- caught(sorvane_threads(bad))
    expect_s3_class(e, "sorvane_argument_error")
    expect_match(conditionMessage(e), "^n must be")
  }
})

test_that("_R_CHECK_LIMIT_CORES_ holds the count at 2 unless it says false", {
  old <- sorvane_threads()
  saved <- Sys.getenv("_R_CHECK_LIMIT_CORES_", unset = NA)
  on.exit({
    if (is.na(saved)) Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
    else Sys.setenv(`_R_CHECK_LIMIT_CORES_` = saved)
    sorvane_threads(old)
  })
  # OMP_THREAD_LIMIT, read when the library was loaded, bounds the count too
  limit <- .Call(Sorvane:::Sorvane_threads_cpp, NULL)$limit
  skip_if(limit < 3, "OMP_THREAD_LIMIT holds this process to fewer than 3 threads")
  free <- min(5L, limit)
  cases <- data.frame(value = c("TRUE", "true", "warn", "false", "FALSE", ""),
                      threads = c(2L, 2L, 2L, free, free, free))
  for (k in seq_len(nrow(cases))) {
    Sys.setenv(`_R_CHECK_LIMIT_CORES_` = cases$value[k])
    sorvane_threads(5)
    expect_identical(sorvane_threads(), cases$threads[k], info = cases$value[k])
  }
})

thread_report <- paste("cat('threads:', Sorvane::sorvane_threads(),",
                       ".Call(Sorvane:::Sorvane_threads_cpp, NULL)$cores, '\\n')")

# The count and the cores that a child's report gives, or its whole output
# when it gave no report.
counts_in <- function(out) {
  line <- grep("^threads:", out, value = TRUE)
  if (length(line) != 1) return(paste(out, collapse = " "))
  strsplit(line, " ")[[1]][2:3]
}

test_that("the count at load comes from the option, the variable or half the cores", {
  report <- thread_report
  free <- "_R_CHECK_LIMIT_CORES_=false"
  cases <- list(
    list(code = c("options(sorvane.threads = 4)", report), env = c(free, "SORVANE_THREADS=3"),
         want = "4"),
    list(code = report, env = c(free, "SORVANE_THREADS=3"), want = "3"),
    list(code = report, env = c(free, "SORVANE_THREADS=12", "OMP_THREAD_LIMIT=5"), want = "5"),
    list(code = report, env = c("_R_CHECK_LIMIT_CORES_=TRUE", "SORVANE_THREADS=6"), want = "2"),
    list(code = c("Sorvane::sorvane_threads(9)", report),
         env = c(free, "OMP_THREAD_LIMIT=3"), want = "3"))
  for (cs in cases) {
    out <- r_child(cs$code, cs$env)
    expect_identical(counts_in(out)[1], cs$want,
                     info = paste(c(cs$env, out), collapse = " "))
  }
  # without a setting: half the cores; a setting that is not a count is
  # ignored with a warning
  for (setting in c("", "SORVANE_THREADS=two", "SORVANE_THREADS=0")) {
    out <- r_child(report, c(free, setting))
    counts <- as.integer(counts_in(out))
    expect_identical(counts[1], max(1L, counts[2] %/% 2L),
                     info = paste(c(setting, out), collapse = " "))
    if (nzchar(setting))
      expect_true(any(grepl("SORVANE_THREADS is not a whole number", out)), info = setting)
  }
})

test_that("the default count is half the usable cores, within every bound", {
  skip_on_os(c("windows", "mac"))
  cpus <- usable_cpus()
  skip_if(length(cpus) < 2, "taskset cannot restrict this process to fewer processors")
  free <- "_R_CHECK_LIMIT_CORES_=false"
  cases <- data.frame(
    cores = c(1, 2, 3, 4, 5, 8, 8, 8, 1, 3, 2, 8),
    env = c(free, free, free, free, free, free, "_R_CHECK_LIMIT_CORES_=TRUE",
            "OMP_THREAD_LIMIT=3", "_R_CHECK_LIMIT_CORES_=TRUE", "OMP_THREAD_LIMIT=1",
            "SORVANE_THREADS=6", "_R_CHECK_LIMIT_CORES_=warn"),
    threads = c(1, 1, 1, 2, 2, 4, 2, 3, 1, 1, 6, 2),
    stringsAsFactors = FALSE)
  cases <- cases[cases$cores <= length(cpus), ]
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    out <- r_child(thread_report, cs$env, cpus = paste(cpus[seq_len(cs$cores)], collapse = ","))
    info <- paste(c(cs$cores, "cores", cs$env, out), collapse = " ")
    expect_identical(as.integer(counts_in(out)), as.integer(c(cs$threads, cs$cores)), info = info)
  }
})

test_that("unloading and loading the package again with its workers alive changes nothing", {
  skip_on_os("windows")
  # Each cycle unloads right after a threaded call or after the workers
  # have gone to sleep. The workers of an unloaded library must be gone (no
  # more threads than after the first call), and the last result comes from
  # a forked child of the reloaded package, whose fork handler must be the
  # new library's.
  code <- c(
    "suppressPackageStartupMessages(library(Sorvane))",
    "vol <- array(as.numeric((1:27000 * 7919) %% 1000), c(30, 30, 30))",
    "at <- as.matrix(expand.grid(0:29, 0:29, 0:29))",
    "f <- function() filtrage3Dmed(vol, operator_values = array(1, c(3, 3, 3)),",
    "                              voxel_coords = at, propagate_na = FALSE)",
    "sorvane_threads(4); want <- f()",
    "tasks <- function() if (dir.exists('/proc/self/task')) length(dir('/proc/self/task')) else 0L",
    "started <- tasks()",
    "same <- logical(0); gone <- logical(0)",
    "for (k in 1:6) {",
    "  if (k %% 2 == 0) Sys.sleep(0.05)",
    "  unloadNamespace('Sorvane')",
    "  gone <- c(gone, !('Sorvane' %in% names(getLoadedDLLs())))",
    "  suppressPackageStartupMessages(library(Sorvane))",
    "  sorvane_threads(4); same <- c(same, identical(f(), want))",
    "}",
    "kept <- tasks() <= started",
    "child <- parallel::mcparallel(identical(f(), want))",
    "forked <- parallel::mccollect(child, wait = FALSE, timeout = 60)[[1]]",
    "cat('reloaded:', all(same), all(gone), kept, isTRUE(forked), length(same), '\\n')")
  if (nzchar(Sys.getenv("SORVANE_SANITIZED")))
    code <- sub("^child <- .*", "child <- NULL", sub("^forked <- .*", "forked <- TRUE", code))
  out <- r_child(code, "SORVANE_THREADS=2")
  expect_identical(grep("^reloaded:", out, value = TRUE), "reloaded: TRUE TRUE TRUE TRUE 6 ",
                   info = paste(out, collapse = "\n"))
})

test_that("a forked child computes on one thread instead of hanging", {
  skip_on_os("windows")
  # The sanitizers' own allocator can deadlock in the forked child of a
  # process with threads, which is no fault of the library's; the plain
  # build runs this test.
  if (nzchar(Sys.getenv("SORVANE_SANITIZED")))
    skip("a forked child of a threaded process may hang in the sanitizers' allocator")
  old <- sorvane_threads(2)
  on.exit(sorvane_threads(old))
  f <- threaded_filter_cases()$median3d
  want <- f()  # the parent's thread pool is now running
  job <- parallel::mcparallel(list(threads = sorvane_threads(), value = f()))
  got <- parallel::mccollect(job, wait = FALSE, timeout = 60)
  if (is.null(got)) tools::pskill(job$pid, tools::SIGKILL)
  expect_false(is.null(got))
  got <- got[[1]]
  expect_identical(got$threads, 1L)
  expect_identical(got$value, want)
})

test_that("every threaded computation gives the same results at 1, 2 and 7 threads", {
  cases <- c(threaded_filter_cases(), threaded_hemisphere_cases(), threaded_potts_cases(),
             threaded_builder_cases(), threaded_morphology_cases())
  for (name in names(cases)) expect_same_at_threads(cases[[name]], info = name)
})

test_that("the restriction to a subset and the group search's layers give the same groups at 1, 2 and 7 threads", {
  cases <- c(threaded_group_cases(), threaded_search_cases())
  for (name in names(cases)) expect_same_at_threads(cases[[name]], info = name)
  # the directed graph's largest group spans layers long enough for threads
  expect_gt(max(cases[["directed groups, every voxel"]]()$group_size), 20000)
})

test_that("a loop started inside a threaded loop stays on its thread", {
  skip_on_cran()
  f <- nesting_levels()
  skip_if(is.null(f), "library sources not at hand")
  got <- f()
  # at most three threads outside; each inner loop on its outer iteration's
  expect_lte(got$threads, 3L)
  expect_identical(got$inner, rep(got$outer, each = 4))
})

test_that("of several failing iterations, the lowest one's error is thrown, every time", {
  skip_on_cran()
  f <- failure_functions()
  skip_if(is.null(f), "library sources not at hand")
  # failures far apart, in one run, at the ends, everywhere; the lowest not
  # first in the list
  cases <- list(
    list(threads = 2, n = 4000, grain = 1, failing = c(3999, 10)),
    list(threads = 7, n = 4000, grain = 16, failing = c(3000, 5, 2000)),
    list(threads = 3, n = 100, grain = 1, failing = c(99, 0)),
    list(threads = 2, n = 1000, grain = 10, failing = c(505, 503)),
    list(threads = 7, n = 500, grain = 1, failing = 499:0),
    list(threads = 4, n = 6000, grain = 3, failing = c(5999, 4500, 3001)))
  for (cs in cases) {
    got <- f$loops(cs$threads, cs$n, cs$grain, cs$failing, 100L)
    expect_identical(got, rep(as.character(min(cs$failing)), 100),
                     info = paste(cs$threads, "threads, failing", toString(head(cs$failing))))
  }
  # the lower failure thrown only after the higher one, on another thread
  ordered <- list(
    list(threads = 2, n = 2000, grain = 1, low = 0, high = 1999),
    list(threads = 4, n = 2000, grain = 8, low = 100, high = 1500),
    list(threads = 7, n = 3000, grain = 1, low = 2, high = 2500))
  for (cs in ordered) {
    got <- f$later_first(cs$threads, cs$n, cs$grain, cs$low, cs$high, 10L)
    info <- paste(cs$threads, "threads, low", cs$low, "high", cs$high)
    expect_identical(got$errors, rep(as.character(cs$low), 10), info = info)
    expect_gt(sum(got$ordered), 0)
  }
})

test_that("the group search on threads numbers the groups as the breadth-first search", {
  # One column of W_local in reverse order is the same graph, but the search
  # on threads declines it and the breadth-first search runs instead.
  big <- potts_large_case()
  board <- checkerboard_case()
  cases <- list(
    list(name = "large, class 1", case = big, membership = big$prob[, 1], rings = c(1, 2, 3),
         min = 3L),
    list(name = "large, class 2", case = big, membership = big$prob[, 2], rings = c(1, 2, 3),
         min = 1L),
    list(name = "more groups than kept", case = board, membership = board$membership,
         rings = c(0, 1, 2), min = 1L))
  for (cs in cases) {
    potential <- function(W) calc_multi_potential(W, cs$case$R, cs$membership, 0.5,
                                                  cs$case$coords, cs$rings, cs$min)
    reversed <- reversed_column(cs$case$W, which(cs$membership >= 0.5)[1] - 1L)
    expect_false(identical(reversed@i, cs$case$W@i))
    threaded <- expect_same_at_threads(function() potential(cs$case$W), info = cs$name)
    expect_identical(expect_same_at_threads(function() potential(reversed), info = cs$name),
                     threaded, info = cs$name)
    expect_gt(length(threaded$Radius), 10)
  }
})

test_that("a failing voxel gives its own error at every thread count", {
  bounds_slice <- "Mat::operator(): index out of bounds"
  bounds_volume <- "Cube::operator(): index out of bounds"
  unknown <- "c++ exception (unknown reason)"
  # Far more voxels than one run of a thread; the failing ones sit far apart
  # in the list, so that different threads meet them.
  slice <- matrix(as.numeric(1:3000), 60, 50)
  slice[30, 20] <- NA
  volume <- array(as.numeric(1:6000), c(20, 20, 15))
  volume[10, 10, 8] <- NA
  all2 <- as.matrix(expand.grid(0:59, 0:49)) + 0
  all3 <- as.matrix(expand.grid(0:19, 0:19, 0:14)) + 0
  centre2 <- matrix(c(0, 0, 0, 0, 1, 0, 0, 0, 0), 3)
  centre3 <- array(0, c(3, 3, 3)); centre3[2, 2, 2] <- 1
  na2 <- all2[c(29 + 19 * 60 + 1), , drop = FALSE]  # the NA voxel: nothing selected
  na3 <- all3[c(9 + 9 * 20 + 7 * 400 + 1), , drop = FALSE]
  with_rows <- function(all, rows) { for (r in names(rows)) all[as.integer(r), ] <- rows[[r]]; all }
  cases <- list(
    list(name = "median2d: empty before bad", msg = unknown,
         f = function() filter2d_median(slice, centre2, with_rows(all2, list(`700` = na2, `2900` = c(60, 0))))),
    list(name = "median2d: bad before empty", msg = bounds_slice,
         f = function() filter2d_median(slice, centre2, with_rows(all2, list(`700` = c(0, 50), `2900` = na2)))),
    list(name = "median3d: empty before bad", msg = unknown,
         f = function() filter3d_median(volume, centre3, with_rows(all3, list(`900` = na3, `5000` = c(0, 0, 15))))),
    list(name = "median3d: bad before empty", msg = bounds_volume,
         f = function() filter3d_median(volume, centre3, with_rows(all3, list(`900` = c(-1, 0, 0), `5000` = na3)))),
    list(name = "weighted2d: a bad coordinate late in the list", msg = bounds_slice,
         f = function() filter2d(slice, centre2, with_rows(all2, list(`2950` = c(NaN, 0))))),
    list(name = "weighted3d: a bad coordinate late in the list", msg = bounds_volume,
         f = function() filter3d(volume, centre3, with_rows(all3, list(`5900` = c(0, Inf, 0))))),
    list(name = "contro: match_column outside the parameters", msg = bounds_slice,
         f = function() with(contro_case(31), contro(params, coords, index_k, index_k_contro,
                                                      1.5, match_column = 3L, use_closest = TRUE))),
    list(name = "contro: a row of values that a late voxel reads", msg = bounds_slice,
         f = function() with(contro_case(32), contro(params[-nrow(params), ], coords,
                                                      c(index_k, nrow(params) - 1L),
                                                      c(index_k_contro, nrow(params) - 1L), 1.5))),
    list(name = "contro: a contralateral row outside the coordinates, late in a long list",
         msg = bounds_slice,
         f = function() with(contro_case(35, n = 40000, listed = c(100, 40000)), {
           index_k_contro[39000] <- nrow(coords)
           contro(params, coords, index_k, index_k_contro, 1.5) })),
    list(name = "hemi: a bad position in a late slice", msg = "slice_voxels[[7]] entry 2 is 100000",
         f = function() with(hemi_case(33), { slices[[7]][2] <- 100000L
           hemi(coord_x, coord_y, slices, length(slices), values, 6.5, 6, 0.2) })),
    list(name = "hemi: a bad slice before an element that cannot be coerced",
         msg = "slice_voxels[[3]] entry 1 is NA",
         f = function() with(hemi_case(34), { slices[[3]][1] <- NA_integer_
           slices[[8]] <- "x"
           hemi(coord_x, coord_y, slices, length(slices), values, 6.5, 6, 0.2) })),
    list(name = "regional: two bad ring numbers, the first reported",
         msg = "(position 150001)",
         f = function() with(potts_case(55), { R@x[c(150001, 200001)] <- c(3, -1)
           calc_multi_potential(W, R, prob[, 1], 0.5, coords, c(1, 2, 3)) })))
  for (cs in cases) {
    e <- expect_same_at_threads(cs$f, info = cs$name)
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), cs$msg, fixed = TRUE, info = cs$name)
  }
})
