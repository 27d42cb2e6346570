# analyse_image on oro.nifti's MNI template (mniRL.nii.gz, figures off) at
# one thread and at the default count, runs alternating, on a machine whose
# cores other processes keep busy:
#
#   Rscript bench/bench-loaded.R [LIB] [--runs=4] [--busy=0] [--seconds=100]
#
# --busy=N starts N busy loops (shell loops, each ended by timeout after
# --seconds at the latest) before the first run and stops them after the
# last; with the default 0 the machine's own load is all there is. Elapsed
# and CPU seconds (every thread of this process) are printed per run, with
# the 1-minute load average.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) && !grepl("^--", args[1])) args[1] else ".lib"
option <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  as.integer(if (length(hit)) sub(sprintf("^--%s=", name), "", hit[1]) else default)
}
runs <- option("runs", 4)
busy <- option("busy", 0)
seconds <- option("seconds", 100)
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(Sorvane))

img <- read_image(system.file("nifti", "mniRL.nii.gz", package = "oro.nifti"))
default <- sorvane_threads()
analyse <- function() invisible(analyse_image(img, figures = FALSE))
load1 <- function() strsplit(readLines("/proc/loadavg"), " ")[[1]][1]

sorvane_threads(1)
analyse()
pids <- integer(0)
if (busy > 0) {
  pids <- vapply(seq_len(busy), function(i)
    as.integer(system(sprintf("timeout %d sh -c 'while :; do :; done' >/dev/null 2>&1 & echo $!",
                              seconds), intern = TRUE)), 0L)
  on.exit(tools::pskill(pids), add = TRUE)
  Sys.sleep(2)
}
cat(sprintf("%d busy loops; default count %d; load %s\n", busy, default, load1()))
times <- list()
for (r in seq_len(runs)) for (k in c(1L, default)) {
  sorvane_threads(k)
  gc(FALSE)
  p0 <- proc.time()
  analyse()
  p <- proc.time() - p0
  key <- as.character(k)
  times[[key]] <- c(times[[key]], p[["elapsed"]])
  cat(sprintf("run %d, %d thread%s: %.2f s elapsed, %.2f s cpu, load %s\n", r, k,
              if (k == 1) "" else "s", p[["elapsed"]], p[["user.self"]] + p[["sys.self"]],
              load1()))
}
if (length(pids)) tools::pskill(pids)
for (key in names(times))
  cat(sprintf("%s thread(s): median %.2f s, best %.2f s\n", key, stats::median(times[[key]]),
              min(times[[key]])))
