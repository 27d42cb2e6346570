# A job process started by bench/report.R, in one of two modes:
#   memory: the peak memory of our call for every built job at one size, in a
#           process where no peer package is loaded (each job's high-water
#           mark is reset before its call, so jobs before it do not count);
#   time:   the timed runs of the jobs of one bench/jobs-*.R file at one size,
#           with their peers or floors.
# Usage: Rscript bench/job.R MODE LIB JOBS PHANTOM_FILE OUT_DIR FLOOR_CACHE [PEER_LIB]
# JOBS: the jobs file (time) or a comma-separated list of job names (memory).
args <- commandArgs(trailingOnly = TRUE)
mode <- args[[1]]
lib <- args[[2]]
jobs_arg <- args[[3]]
phantom_path <- args[[4]]
out_dir <- args[[5]]
floor_cache <- args[[6]]
peer_lib <- if (length(args) >= 7 && nzchar(args[[7]])) args[[7]] else NULL
# A peer library goes first: its packages may need newer versions of the
# packages that ours share with it (Rcpp).
.libPaths(c(peer_lib, normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(Sorvane))
runs <- as.integer(Sys.getenv("SORVANE_BENCH_RUNS", "5"))
pattern <- Sys.getenv("SORVANE_BENCH_JOBS", "")

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(normalizePath(file_arg)), "harness.R"))
ph <- phantom_load(phantom_path)
set_threads(1)

if (mode == "memory") {
  memcount <- Sys.getenv("SORVANE_BENCH_MEMCOUNT")
  if (nzchar(memcount)) dyn.load(memcount)
  bench_sources()
  for (name in strsplit(jobs_arg, ",")[[1]]) {
    mem <- tryCatch(memory_job(.bench$jobs[[name]], ph),
                    error = function(e) list(extra = NA, in_bytes = NA, out_bytes = NA,
                                             error = conditionMessage(e)))
    saveRDS(mem, file.path(out_dir, sprintf("mem-%s-%d.rds", name, ph$n)))
    gc(FALSE)
  }
} else {
  source(jobs_arg)
  floors_load(floor_cache)
  for (name in names(.bench$jobs)) {
    if (nzchar(pattern) && !grepl(pattern, name)) next
    job <- .bench$jobs[[name]]
    if (!all(vapply(job$needs, entry_available, TRUE))) next
    t0 <- now()
    row <- tryCatch(run_job(job, ph, runs = runs),
                    error = function(e) failed_row(job, ph, paste("failed:", conditionMessage(e))))
    row$seconds <- now() - t0
    saveRDS(row, file.path(out_dir, sprintf("row-%s-%d.rds", name, ph$n)))
    gc(FALSE)
  }
}
