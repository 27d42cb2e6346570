# run_pipeline over a cohort of phantoms (demo/phantom.R) with 1 and with W
# local worker processes (future's multisession plan): the elapsed time of
# each, the speed-up, and whether every subject's outputs are byte for byte
# the same. Runs alternate between the two plans; the medians are printed.
#
#   Rscript bench/bench-cohort.R [LIB] [--subjects=8] [--workers=4]
#                                [--size=100x120x40] [--threads=1] [--runs=3]
#                                [--cold]
#
# --threads=1 gives each subject one library thread under both plans, so the
# workers alone make the difference; --threads=auto lets run_pipeline share
# the cores among the workers.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) && !grepl("^--", args[1])) args[1] else ".lib"
option <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) sub(sprintf("^--%s=", name), "", hit[1]) else default
}
subjects <- as.integer(option("subjects", "8"))
workers <- as.integer(option("workers", "4"))
size <- as.integer(strsplit(option("size", "100x120x40"), "x")[[1]])
threads <- option("threads", "1")
threads <- if (threads == "auto") NULL else as.integer(threads)
runs <- as.integer(option("runs", "3"))
cold <- "--cold" %in% args

.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(Sorvane))
source("demo/phantom.R")

dir <- tempfile("sorvane-bench-cohort-")
dir.create(dir)
set.seed(1)
inputs <- vapply(seq_len(subjects), function(s) {
  path <- file.path(dir, sprintf("sub-%02d.nii.gz", s))
  write_image(subject_phantom(size, s)$image, path)
  path
}, "")

# A subject of the cohort's size: a fresh worker also grows R's heap on its
# first subjects, collecting garbage more often until it has.
warm_image <- subject_phantom(size, subjects + 1L)$image

outputs <- function(out) {
  files <- list.files(out, recursive = TRUE)
  files <- files[grepl("/", files) & basename(files) != "done.rds"]
  stats::setNames(unname(tools::md5sum(file.path(out, files))), files)
}

# One timed run on `n` workers, started before the clock starts. Each has
# analysed a subject first (unless --cold): a fresh R process spends over a
# second compiling the analyses' R code on its first subject, which a
# long cohort pays once per worker, and which the single worker (this
# session, under a one-worker plan) would otherwise pay in the first run only.
timed_run <- function(n, out) {
  future::plan(future::multisession, workers = n)
  on.exit(future::plan(future::sequential))
  if (!cold) {
    # with its outputs written, as a subject's are: the first figure a
    # process draws also sets up the PNG device and its fonts
    warm <- future.apply::future_lapply(seq_len(n), function(i, image) {
      folder <- tempfile("warm-")
      on.exit(unlink(folder, recursive = TRUE))
      is.data.frame(summary(Sorvane::analyse_image(image, output_dir = folder)))
    }, image = warm_image, future.chunk.size = 1L, future.seed = TRUE)
    stopifnot(all(unlist(warm)))
  }
  elapsed <- system.time(
    cohort <- run_pipeline(inputs, out, seed = 7L, threads = threads))[["elapsed"]]
  if (any(cohort$subjects$status != "done"))
    stop("subjects failed: ", paste(cohort$subjects$error, collapse = "; "))
  list(elapsed = elapsed, subject_seconds = cohort$subjects$seconds,
       threads = cohort$threads, outputs = outputs(out))
}

# Other processes share the machine: the 1-minute load average says how much.
load_average <- function() {
  if (file.exists("/proc/loadavg")) strsplit(readLines("/proc/loadavg"), " ")[[1]][1] else "?"
}
load_before <- load_average()
results <- list()
for (r in seq_len(runs)) {
  for (n in if (r %% 2L) c(1L, workers) else c(workers, 1L)) {
    results[[length(results) + 1L]] <- c(timed_run(n, file.path(dir, sprintf("run%d-w%d", r, n))),
                                         workers = n)
  }
}
by_workers <- split(results, vapply(results, `[[`, 0, "workers"))
one <- by_workers[[as.character(1L)]]
many <- by_workers[[as.character(workers)]]
median_elapsed <- function(rs) stats::median(vapply(rs, `[[`, 0, "elapsed"))
reference <- one[[1]]$outputs
identical_outputs <- all(vapply(results, function(x) identical(x$outputs, reference), TRUE))
speedup <- median_elapsed(one) / median_elapsed(many)

cat(sprintf("cohort: %d phantoms of %s voxels, %d runs per plan, %s workers, threads per subject: %s\n",
            subjects, paste(size, collapse = "x"), runs, if (cold) "fresh" else "warmed-up",
            if (is.null(threads)) sprintf("auto (%s with 1 worker, %s with %d)",
                                          one[[1]]$threads, many[[1]]$threads, workers)
            else threads))
median_subject <- function(rs) stats::median(unlist(lapply(rs, `[[`, "subject_seconds")))
cat(sprintf("  one subject: median %.2f s with 1 worker, %.2f s with %d; load average %s -> %s\n",
            median_subject(one), median_subject(many), workers, load_before, load_average()))
cat(sprintf("  1 worker: %.2f s   %d workers: %.2f s   speed-up %.2fx   outputs identical: %s (%d files per run)\n",
            median_elapsed(one), workers, median_elapsed(many), speedup, identical_outputs,
            length(reference)))
cat(sprintf("  | %d | %s | %s | %.2f | %.2f | %.2fx | %s |\n", subjects,
            paste(size, collapse = "x"), if (is.null(threads)) "auto" else threads,
            median_elapsed(one), median_elapsed(many), speedup,
            if (identical_outputs) "yes" else "**no**"))
unlink(dir, recursive = TRUE)
