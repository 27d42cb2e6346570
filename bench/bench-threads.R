# Speed-up of the threaded computations at 2 and 8 threads over one thread on
# the report's 800,000-voxel phantom, best of several runs per count (a
# closer look beside the report's medians, for a machine shared with other
# work): Rscript bench/bench-threads.R LIB [RUNS]
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(normalizePath(if (length(args)) args[[1]] else ".lib"), .libPaths()))
suppressPackageStartupMessages(library(Sorvane))
file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(normalizePath(file_arg)), "harness.R"))
bench_sources()
runs <- if (length(args) >= 2) as.integer(args[[2]]) else 7L
ph <- phantom_build(800000)
best <- function(f) {
  invisible(f())
  min(vapply(seq_len(runs), function(r) { gc(FALSE); t0 <- now(); f(); now() - t0 }, 0))
}
cat(sprintf("load average before: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
for (name in names(.bench$jobs)) {
  job <- .bench$jobs[[name]]
  if (!isTRUE(job$threaded)) next
  inp <- job$setup(ph)
  t <- vapply(c(1, 2, 8), function(k) { set_threads(k); best(function() job$ours(inp)) }, 0)
  cat(sprintf("%-20s 1: %s  2: %s (%.1fx)  8: %s (%.1fx)\n", name, fmt_time(t[1]),
              fmt_time(t[2]), t[1] / t[2], fmt_time(t[3]), t[1] / t[3]))
}
cat(sprintf("load average after: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
