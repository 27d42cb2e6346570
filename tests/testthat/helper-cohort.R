scratch_dir <- function() {
  dir <- tempfile("sorvane-cohort-")
  dir.create(dir)
  dir
}

# Small subjects for the cohort engine: brain phantoms written as NIfTI
# files (each its own seed, plane offset and noise; the session's generator
# left as it was), and a subject analysis that reads one, draws noise from
# R's generator, filters it with the library in whichever process runs the
# subject and writes its output to the subject's folder.

cohort_phantoms <- function(dir, n = 3L, size = c(10L, 9L, 6L)) {
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  paths <- file.path(dir, sprintf("sub-%02d.nii.gz", seq_len(n)))
  saved <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(saved)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", saved, globalenv()))
  for (s in seq_len(n)) {
    set.seed(s)
    ph <- brain_phantom(size, yaw = 0, offset = s - 2, lesions = NULL, noise = 1 + s,
                        missing = 0)
    write_image(ph$image, paths[s])
  }
  paths
}

noisy_median <- function(image, output_dir, noise = 5) {
  volume <- unclass(sorvane_image(image))
  volume <- volume + stats::rnorm(length(volume), sd = noise)
  voxels <- as.matrix(expand.grid(lapply(dim(volume), function(n) seq_len(n) - 1L)))
  smooth <- filtrage3Dmed(volume, operator_values = array(1, c(3, 3, 3)), voxel_coords = voxels,
                          propagate_na = FALSE)
  write_image(array(smooth, dim(volume)), file.path(output_dir, "median.nii.gz"))
  data.frame(mean = mean(smooth), first_draw = volume[1] - image_value(image, 1L),
             library_threads = sorvane_threads())
}

image_value <- function(image, i) unclass(sorvane_image(image))[i]

# The bytes of every file the subjects wrote, by subject and file name; the
# records are left out because they hold the time each subject took.
cohort_outputs <- function(dir) {
  files <- list.files(dir, recursive = TRUE)
  files <- files[grepl("/", files) & !basename(files) %in% c("done.rds", "failed.rds")]
  stats::setNames(unname(tools::md5sum(file.path(dir, files))), files)
}

# The summary table without what depends on where and when it ran.
cohort_results <- function(cohort)
  cohort$subjects[setdiff(names(cohort$subjects),
                          c("seconds", "threads", "library_threads", "output"))]

with_plan <- function(strategy, expr, ...) {
  old <- future::plan(strategy, ...)
  on.exit(future::plan(old), add = TRUE)
  expr
}

# The cohort that `run(out)` runs into `dir/out`, under the sequential plan
# and under two plans whose subjects run in other processes: two local
# workers, and batchtools jobs, each a fresh R process that must find the
# package in this session's libraries, with the registry kept under `dir`.
on_three_plans <- function(run, dir) {
  old <- options(future.cache.path = file.path(dir, "registry"))
  on.exit(options(old), add = TRUE)
  old_libs <- Sys.getenv("R_LIBS")
  on.exit(Sys.setenv(R_LIBS = old_libs), add = TRUE)
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  list(sequential = with_plan(future::sequential, run("sequential")),
       multisession = with_plan(future::tweak(future::multisession, workers = 2L),
                                run("multisession")),
       batchtools = with_plan(future.batchtools::batchtools_local, run("batchtools")))
}

expect_same_on_every_plan <- function(runs, dir) {
  for (plan in setdiff(names(runs), "sequential")) {
    expect_identical(cohort_results(runs[[plan]]), cohort_results(runs$sequential),
                     label = plan)
    expect_identical(cohort_outputs(file.path(dir, plan)),
                     cohort_outputs(file.path(dir, "sequential")), label = plan)
  }
}
