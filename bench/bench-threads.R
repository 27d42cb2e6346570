# Speed-up of the threaded computations over one thread on the report's
# 800,000-voxel phantom, best of several runs per count (a closer look beside
# the report's medians, for a machine shared with other work):
#
#   Rscript bench/bench-threads.R LIB [RUNS]
#
# SORVANE_BENCH_JOBS (a regular expression) selects the jobs,
# SORVANE_BENCH_THREADS (default 2,8) the counts compared with one thread,
# SORVANE_BENCH_SIZE (default 800000) the phantom's voxels. Every result is
# compared with the one-thread result with identical() before it is timed.
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(if (length(args)) args[[1]] else ".lib"), .libPaths()))
suppressPackageStartupMessages(library(Sorvane))
file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(normalizePath(file_arg)), "harness.R"))
bench_sources()
runs <- if (length(args) >= 2) as.integer(args[[2]]) else 7L
pattern <- Sys.getenv("SORVANE_BENCH_JOBS", "")
counts <- as.integer(strsplit(Sys.getenv("SORVANE_BENCH_THREADS", "2,8"), ",")[[1]])
ph <- phantom_build(as.numeric(Sys.getenv("SORVANE_BENCH_SIZE", "800000")))
best <- function(f) {
  invisible(f())
  min(vapply(seq_len(runs), function(r) { gc(FALSE); t0 <- now(); f(); now() - t0 }, 0))
}
cat(sprintf("%d voxels; affinity: %s cores\n", ph$n, parallel::detectCores(logical = TRUE)))
cat(sprintf("load average before: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
for (name in names(.bench$jobs)) {
  job <- .bench$jobs[[name]]
  if (!isTRUE(job$threaded) || (nzchar(pattern) && !grepl(pattern, name))) next
  inp <- job$setup(ph)
  set_threads(1)
  one <- job$ours(inp)
  same <- vapply(counts, function(k) { set_threads(k); identical(job$ours(inp), one) }, TRUE)
  t <- vapply(c(1L, counts), function(k) { set_threads(k); best(function() job$ours(inp)) }, 0)
  cells <- vapply(seq_along(counts), function(j)
    sprintf("%d: %s (%.1fx)", counts[j], fmt_time(t[j + 1]), t[1] / t[j + 1]), "")
  cat(sprintf("%-20s 1: %s  %s%s\n", name, fmt_time(t[1]), paste(cells, collapse = "  "),
              if (all(same)) "" else "  RESULTS DIFFER"))
}
cat(sprintf("load average after: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
