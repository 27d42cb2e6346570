test_that("workers in other processes give the outputs of a sequential run", {
  skip_if_not_installed("future.batchtools")
  dir <- scratch_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  inputs <- cohort_phantoms(file.path(dir, "in"))
  # An analysis written at the top level, calling a helper defined there:
  # the workers must be sent the helper.
  top_level <- noisy_median
  environment(top_level) <- globalenv()
  assign("image_value", image_value, envir = globalenv())
  on.exit(rm("image_value", envir = globalenv()), add = TRUE)
  run <- function(out) run_pipeline(inputs, file.path(dir, out), analysis = top_level,
                                    seed = 42L)
  runs <- on_three_plans(run, dir)
  expect_equal(runs$sequential$subjects$status, rep("done", 3))
  # Every subject draws its own noise.
  expect_equal(anyDuplicated(runs$sequential$subjects$first_draw), 0L)
  expect_same_on_every_plan(runs, dir)
  expect_length(cohort_outputs(file.path(dir, "sequential")), 3L)
})

test_that("a subject's draws depend on the seed and its id, not on its place in the cohort", {
  dir <- scratch_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  inputs <- cohort_phantoms(file.path(dir, "in"))
  run <- function(inputs, out, seed)
    run_pipeline(inputs, file.path(dir, out), analysis = noisy_median, seed = seed)
  forward <- run(inputs, "forward", 7L)
  backward <- run(rev(inputs), "backward", 7L)
  expect_identical(forward$subjects$subject, c("sub-01", "sub-02", "sub-03"))
  expect_identical(backward$subjects$subject, rev(forward$subjects$subject))
  expect_identical(cohort_outputs(file.path(dir, "backward")),
                   cohort_outputs(file.path(dir, "forward")))
  other_seed <- run(inputs, "other", 8L)
  expect_false(any(other_seed$subjects$first_draw == forward$subjects$first_draw))
  # Without a seed, the master seed comes from the session's generator.
  set.seed(3)
  first <- run(inputs, "unseeded-1", NULL)
  set.seed(3)
  second <- run(inputs, "unseeded-2", NULL)
  expect_identical(second$seed, first$seed)
  expect_identical(cohort_outputs(file.path(dir, "unseeded-2")),
                   cohort_outputs(file.path(dir, "unseeded-1")))
  # The subjects' streams leave the session's generator as it was.
  set.seed(9, kind = "Mersenne-Twister")
  before <- .Random.seed
  run(inputs, "session", 7L)
  expect_identical(RNGkind()[1], "Mersenne-Twister")
  expect_identical(.Random.seed, before)
})

test_that("failing subjects are recorded with their error while the others finish", {
  dir <- scratch_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  inputs <- cohort_phantoms(file.path(dir, "in"), n = 4L)
  writeBin(readBin(inputs[2], "raw", 20L), inputs[2])      # cut short
  inputs[3] <- file.path(dir, "in", "absent.nii.gz")
  names(inputs) <- c("a", "cut", "absent", "d")
  cohort <- with_plan(future::multisession,
                      run_pipeline(inputs, file.path(dir, "out"), analysis = noisy_median,
                                   seed = 1L),
                      workers = 2L)
  table <- cohort$subjects
  expect_identical(table$status, c("done", "failed", "failed", "done"))
  expect_match(table$error[2], "sub-02.nii.gz")
  expect_match(table$error[3], "absent.nii.gz")
  expect_true(all(is.na(table$error[c(1, 4)])))
  expect_true(all(is.na(table$mean[2:3])) && all(is.finite(table$mean[c(1, 4)])))
  expect_false(any(file.exists(file.path(dir, "out", c("cut", "absent"), "done.rds"))))
  written <- utils::read.csv(file.path(dir, "out", "summary.csv"), stringsAsFactors = FALSE)
  expect_identical(written$status, table$status)
  expect_identical(written$error[2:3], table$error[2:3])
  expect_output(print(cohort), "2 done, 0 skipped \\(done by an earlier run\\), 2 failed")
})

test_that("an analysis that returns no one-row summary fails its subject", {
  dir <- scratch_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  inputs <- cohort_phantoms(file.path(dir, "in"), n = 1L)
  cases <- list(two_rows = function(image, output_dir) data.frame(x = 1:2),
                a_number = function(image, output_dir) 3,
                an_error = function(image, output_dir) stop("no brain here"))
  for (case in names(cases)) {
    cohort <- run_pipeline(inputs, file.path(dir, case), analysis = cases[[case]], seed = 1L)
    expect_identical(cohort$subjects$status, "failed", label = case)
  }
  expect_match(cohort$subjects$error, "no brain here")
})

test_that("a rerun skips finished subjects and redoes unfinished ones", {
  dir <- scratch_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  inputs <- cohort_phantoms(file.path(dir, "in"))
  out <- file.path(dir, "out")
  calls <- file.path(dir, "calls")
  counted <- function(image, output_dir) {
    cat(basename(output_dir), "\n", file = calls, append = TRUE)
    noisy_median(image, output_dir)
  }
  first <- run_pipeline(inputs, out, analysis = counted, seed = 5L)
  outputs <- cohort_outputs(out)
  # A subject cut off after writing some of its outputs has no record, one
  # whose record was cut short has no readable record; a finished one's
  # outputs are left alone.
  unlink(file.path(out, "sub-02", "done.rds"))
  writeLines("partial", file.path(out, "sub-02", "stray.txt"))
  record <- file.path(out, "sub-03", "done.rds")
  writeBin(readBin(record, "raw", 10L), record)
  unlink(calls)
  second <- run_pipeline(inputs, out, analysis = counted, seed = 5L)
  expect_identical(trimws(readLines(calls)), c("sub-02", "sub-03"))
  expect_identical(second$subjects$status, c("skipped", "done", "done"))
  expect_identical(cohort_outputs(out), outputs)
  expect_identical(cohort_results(second)[-2], cohort_results(first)[-2])
  expect_false(file.exists(file.path(out, "sub-02", "stray.txt")))
  unlink(calls)
  third <- run_pipeline(inputs, out, analysis = counted, seed = 5L)
  expect_false(file.exists(calls))
  expect_identical(third$subjects$status, rep("skipped", 3))
  redone <- run_pipeline(inputs, out, analysis = counted, seed = 5L, redo = TRUE)
  expect_length(readLines(calls), 3L)
  expect_identical(redone$subjects$status, rep("done", 3))
  expect_identical(cohort_outputs(out), outputs)
})

# The session's own setting is the budget: after sorvane_threads(1) a run
# used every core before. A forked worker computes on one thread, and the
# record says so rather than repeating the count asked for.
test_that("workers times threads stays within the session's setting and the cores", {
  dir <- scratch_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  inputs <- cohort_phantoms(file.path(dir, "in"))
  cores <- unname(future::availableCores())
  budget <- as.integer(min(3L, cores))
  # The session's own count, which a sequential run must give back.
  session <- sorvane_threads(budget)
  on.exit(sorvane_threads(session), add = TRUE)
  cases <- list(sequential = list(plan = future::sequential, expected = budget),
                two_workers = list(plan = future::tweak(future::multisession, workers = 2L),
                                   expected = max(1L, budget %/% 2L)))
  if (future::supportsMulticore())
    cases$forked <- list(plan = future::tweak(future::multicore, workers = 2L), expected = 1L)
  for (case in names(cases)) {
    cohort <- with_plan(cases[[case]]$plan,
                        run_pipeline(inputs, file.path(dir, case), analysis = noisy_median,
                                     seed = 1L))
    expect_equal(cohort$subjects$threads, rep(cases[[case]]$expected, 3), label = case)
    expect_equal(cohort$subjects$library_threads, cohort$subjects$threads, label = case)
  }
  expect_identical(sorvane_threads(), budget)
  sorvane_threads(1L)
  lowered <- run_pipeline(inputs, file.path(dir, "lowered"), analysis = noisy_median, seed = 1L)
  expect_equal(lowered$subjects$threads, rep(1L, 3))
  one <- run_pipeline(inputs, file.path(dir, "chosen"), analysis = noisy_median,
                      seed = 1L, threads = 1L)
  expect_equal(one$threads, 1L)
  expect_equal(one$subjects$library_threads, rep(1L, 3))
  expect_identical(sorvane_threads(), 1L)
})

test_that("a package's analysis travels with its package, a user's with its helpers", {
  # The package's internals were shipped as globals with every future.
  needs <- Sorvane:::analysis_needs(analyse_image)
  expect_length(needs$globals, 0L)
  expect_identical(needs$packages, "Sorvane")
  # A function made below the namespace (here by the test's frame, which
  # R CMD check places there) keeps its helpers.
  helper <- function(x) x + 1
  own <- function(image, output_dir) helper(1)
  needs <- Sorvane:::analysis_needs(own)
  expect_true("helper" %in% names(needs$globals))
  own_in_global <- eval(quote(function(image, output_dir) helper(1)),
                        list(helper = helper), globalenv())
  needs <- Sorvane:::analysis_needs(own_in_global)
  expect_false(any(c("image_arg", "argument_error") %in% names(needs$globals)))
})

test_that("cohort arguments are checked", {
  dir <- scratch_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  inputs <- cohort_phantoms(file.path(dir, "in"), n = 2L)
  out <- file.path(dir, "out")
  cases <- list(
    list(args = list(inputs = 1:3), message = "inputs must be a character vector"),
    list(args = list(inputs = character(0)), message = "at least one file path"),
    list(args = list(inputs = c(inputs, NA)), message = "without NA"),
    list(args = list(inputs = list(array(1, c(2, 2, 2)))), message = "must be named"),
    list(args = list(inputs = c(inputs, inputs[1])), message = "'sub-01' is given twice"),
    list(args = list(inputs = c(`../up` = inputs[1])), message = "'../up' cannot name a folder"),
    list(args = list(output_dir = c(out, out)), message = "output_dir must be a single"),
    list(args = list(analysis = "noisy_median"), message = "analysis must be a function"),
    list(args = list(seed = 1.5), message = "seed must be NULL or a single whole number"),
    list(args = list(threads = 0), message = "threads must be NULL or a single whole"),
    list(args = list(redo = NA), message = "redo must be TRUE or FALSE"))
  for (case in cases) {
    args <- utils::modifyList(list(inputs = inputs, output_dir = out,
                                   analysis = noisy_median), case$args)
    expect_error(do.call(run_pipeline, args), case$message, class = "sorvane_argument_error")
  }
})

test_that("a worker that dies ends the map but not the run", {
  dir <- scratch_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  inputs <- cohort_phantoms(file.path(dir, "in"))
  out <- file.path(dir, "out")
  dies_on_first <- function(image, output_dir) {
    if (basename(output_dir) == "sub-01") tools::pskill(Sys.getpid(), tools::SIGKILL)
    noisy_median(image, output_dir)
  }
  cohort <- with_plan(future::tweak(future::multisession, workers = 2L),
                      run_pipeline(inputs, out, analysis = dies_on_first, seed = 1L))
  table <- cohort$subjects
  expect_identical(table$status[1], "failed")
  unfinished <- table$status == "failed"
  expect_match(table$error[unfinished], "^not finished: ")
  expect_true(all(table$status %in% c("done", "failed")))
  # Subjects cut off by the map may have finished since; the rerun redoes
  # the others, the one that killed its worker first.
  rerun <- run_pipeline(inputs, out, analysis = noisy_median, seed = 1L)
  expect_identical(rerun$subjects$status[1], "done")
  expect_true(all(rerun$subjects$status[!unfinished] == "skipped"))
  expect_true(all(rerun$subjects$status %in% c("done", "skipped")))
})

# A subject whose folder is gone by the time its record is written makes
# the map itself fail; the subject before it had failed with an error of its
# own, which its record keeps and the table must show.
test_that("when the map fails, a subject that failed on its own keeps its error", {
  dir <- scratch_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  inputs <- cohort_phantoms(file.path(dir, "in"), n = 3L)
  names(inputs) <- c("fine", "own", "breaks")
  analysis <- function(image, output_dir) {
    subject <- basename(output_dir)
    if (subject == "own") stop("the subject's own trouble", call. = FALSE)
    if (subject == "breaks") unlink(output_dir, recursive = TRUE)
    data.frame(mean = 1)
  }
  # the record's write fails with R's own warning before its error
  expect_warning(cohort <- with_plan(future::sequential,
                                     run_pipeline(inputs, file.path(dir, "out"),
                                                  analysis = analysis, seed = 1L)),
                 "cannot open")
  table <- cohort$subjects
  expect_identical(table$subject, c("fine", "own", "breaks"))
  expect_identical(table$status, c("done", "failed", "failed"))
  expect_identical(table$error[2], "the subject's own trouble")
  expect_match(table$error[3], "^not finished: ")
  expect_true(is.na(table$error[1]))
})

test_that("the main job over a cohort gives the same outputs on every plan", {
  skip_if_not_installed("future.batchtools")
  dir <- scratch_dir()
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  dir.create(file.path(dir, "in"))
  # Three phantoms of their own noise, one of them healthy, in the same
  # brain mask.
  subjects <- lapply(1:3, function(s) phantom(size = c(64, 76, 10), seed = s, lesion = s != 2))
  inputs <- file.path(dir, "in", sprintf("sub-%d.nii.gz", 1:3))
  for (s in 1:3) write_image(subjects[[s]]$image, inputs[s])
  run <- function(out) run_pipeline(inputs, file.path(dir, out), mask = subjects[[1]]$brain,
                                    seed = 3L)
  runs <- on_three_plans(run, dir)
  sequential <- runs$sequential
  expect_identical(sequential$subjects$status, rep("done", 3))
  expect_identical(sequential$subjects$lesions > 0, c(TRUE, FALSE, TRUE))
  expect_true(all(file.exists(file.path(dir, "sequential", sequential$subjects$subject,
                                        "contralateral.nii.gz"))))
  expect_same_on_every_plan(runs, dir)
})
