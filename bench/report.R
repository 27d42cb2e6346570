# The benchmark report: every job of bench/jobs-*.R at three phantom sizes,
# each job and size in its own R process, then one table.
# Usage: Rscript bench/report.R LIB
# Environment: SORVANE_BENCH_SIZES (default "50000,200000,800000"),
# SORVANE_BENCH_RUNS (timed runs after the warm-up, default 5, at least 5),
# SORVANE_BENCH_JOBS (a regular expression selecting jobs),
# SORVANE_BENCH_PEERS (library of peers installed from CRAN, default
# ~/.cache/sorvane-bench/peers), SORVANE_BENCH_README=0 (leave
# bench/README.md alone).
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(Sorvane))
started <- Sys.time()

file_arg <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(normalizePath(file_arg)), "harness.R"))
bench_sources()

sizes <- as.numeric(strsplit(Sys.getenv("SORVANE_BENCH_SIZES", "50000,200000,800000"),
                             ",")[[1]])
runs <- max(5L, as.integer(Sys.getenv("SORVANE_BENCH_RUNS", "5")))
Sys.setenv(SORVANE_BENCH_RUNS = runs)
pattern <- Sys.getenv("SORVANE_BENCH_JOBS", "")
jobs <- names(.bench$jobs)
if (nzchar(pattern)) jobs <- grep(pattern, jobs, value = TRUE)
peer_lib <- Sys.getenv("SORVANE_BENCH_PEERS",
                       file.path(Sys.getenv("HOME"), ".cache", "sorvane-bench", "peers"))

work <- file.path(tempdir(), "sorvane-bench")
dir.create(work, showWarnings = FALSE, recursive = TRUE)
say <- function(...) cat(sprintf(...), "\n", sep = "", file = stderr())

# Peers from CRAN that Debian does not package go into a library of their
# own, once; a failed or slow install leaves the job with its floor.
ensure_peer <- function(pkg, timeout = 300) {
  dir.create(peer_lib, showWarnings = FALSE, recursive = TRUE)
  has <- function() system2("Rscript", c("-e", shQuote(sprintf(
    ".libPaths(c('%s', .libPaths())); quit(status = !requireNamespace('%s', quietly = TRUE))",
    peer_lib, pkg))), stdout = FALSE, stderr = FALSE) == 0
  if (has()) return(TRUE)
  say("installing %s from CRAN into %s (at most %d s)", pkg, peer_lib, timeout)
  t0 <- Sys.time()
  system2("timeout", c(timeout, "Rscript", "-e", shQuote(sprintf(
    "install.packages('%s', lib = '%s', repos = 'https://cloud.r-project.org', quiet = TRUE)",
    pkg, peer_lib))), stdout = FALSE, stderr = FALSE)
  ok <- has()
  say("%s %s after %.0f s", pkg, if (ok) "installed" else "not installed",
      as.numeric(difftime(Sys.time(), t0, units = "secs")))
  ok
}
peer_libs <- unique(unlist(lapply(.bench$jobs[jobs], `[[`, "ref_lib")))
peers_ok <- vapply(peer_libs, ensure_peer, TRUE)
Sys.setenv(SORVANE_BENCH_PEERS_OK = paste(peer_libs[peers_ok], collapse = ","))

# The heap counter preloaded into the memory runs (bench/memcount.c).
memcount <- file.path(work, "memcount.so")
if (system2("cc", c("-O2", "-shared", "-fPIC", "-o", shQuote(memcount),
                    shQuote(file.path(bench_dir, "memcount.c")))) != 0) {
  say("bench/memcount.c did not compile: peak memory from the resident size instead")
  memcount <- ""
}

say("compiling the floors (bench/floors.cpp)")
floor_cache <- file.path(work, "floors")
floors_load(floor_cache)

rows <- list()
for (n in sizes) {
  t0 <- Sys.time()
  ph <- phantom_build(n)
  file <- phantom_file(work, n)
  phantom_save(ph, file)
  say("phantom of %d voxels (%s grid, %d stored entries) built in %.0f s", ph$n,
      paste(ph$dims, collapse = "x"), length(ph$W@i),
      as.numeric(difftime(Sys.time(), t0, units = "secs")))
  n_built <- ph$n
  rm(ph)
  gc(FALSE)
  built <- jobs[vapply(jobs, function(j) all(vapply(.bench$jobs[[j]]$needs, entry_available,
                                                     TRUE)), TRUE)]
  for (j in setdiff(jobs, built)) {
    job <- .bench$jobs[[j]]
    rows[[length(rows) + 1]] <- failed_row(job, list(n = n_built),
      paste("not built yet:", paste(job$needs, collapse = ", ")))
  }
  if (!length(built)) next
  # Memory first, in a process without peers; then the timed runs, one
  # process per jobs file.
  spawn <- function(mode, what, lib_arg = "", env = character())
    system2("Rscript", env = env, c(file.path(bench_dir, "job.R"), mode, shQuote(normalizePath(lib)),
                         shQuote(what), shQuote(file), shQuote(work), shQuote(floor_cache),
                         shQuote(lib_arg)))
  unlink(file.path(work, sprintf("mem-%s-%d.rds", built, n_built)))
  spawn("memory", paste(built, collapse = ","),
        env = if (nzchar(memcount)) c(paste0("LD_PRELOAD=", memcount),
                                      paste0("SORVANE_BENCH_MEMCOUNT=", memcount)))
  files <- unique(vapply(.bench$jobs[built], `[[`, "", "file"))
  for (f in files) {
    in_file <- built[vapply(.bench$jobs[built], `[[`, "", "file") == f]
    libs <- unlist(lapply(.bench$jobs[in_file], `[[`, "ref_lib"))
    lib_arg <- if (length(libs) && all(libs %in% peer_libs[peers_ok])) peer_lib else ""
    outs <- file.path(work, sprintf("row-%s-%d.rds", in_file, n_built))
    unlink(outs)
    status <- spawn("time", f, lib_arg)
    for (k in seq_along(in_file)) {
      job <- .bench$jobs[[in_file[k]]]
      row <- if (file.exists(outs[k])) readRDS(outs[k]) else
        c(failed_row(job, list(n = n_built),
                     sprintf("job process ended with status %d", status)), seconds = NA)
      mem_file <- file.path(work, sprintf("mem-%s-%d.rds", job$name, n_built))
      if (file.exists(mem_file)) row[c("extra", "in_bytes", "out_bytes")] <-
        readRDS(mem_file)[c("extra", "in_bytes", "out_bytes")]
      say("  %-20s %7d voxels: %s, %.0f s", job$name, row$n, if (row$status == "ok")
        sprintf("ours %s, %s %s, ratio %.2f, peak +%s MB", fmt_time(row$ours), row$ref_name,
                fmt_time(row$ref), row$ratio, fmt_mb(row$extra)) else row$status,
        row$seconds)
      rows[[length(rows) + 1]] <- row
    }
  }
}

# Rows grouped by job, sizes ascending.
order_key <- order(match(vapply(rows, `[[`, "", "job"), jobs), vapply(rows, `[[`, 0, "n"))
rows <- rows[order_key]
table <- format_table(rows, .bench$jobs)
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))
header <- sprintf("Sorvane benchmark report, %s, %s cores (nproc), R %s, medians of %d runs after a warm-up, %.1f min",
                  format(started, "%Y-%m-%d %H:%M %Z"), trimws(system("nproc", intern = TRUE)),
                  getRversion(), runs, elapsed)
notes <- unlist(lapply(.bench$jobs[jobs], function(j) {
  e <- table$exps[[j$name]]
  c(if (!is.null(j$note)) sprintf("- %s: %s", j$name, j$note),
    if (!is.na(e) && e > 1.2)
      sprintf("- %s: exponent %.2f > 1.2: %s", j$name, e,
              if (is.null(j$superlinear)) "not explained yet" else j$superlinear))
}))
lines <- c(header, "", table$lines, if (length(notes)) c("", notes))
cat(lines, sep = "\n")
cat("\n")

if (Sys.getenv("SORVANE_BENCH_README", "1") != "0") {
  readme <- file.path(bench_dir, "README.md")
  text <- readLines(readme)
  from <- grep("<!-- report:start -->", text, fixed = TRUE)
  to <- grep("<!-- report:end -->", text, fixed = TRUE)
  if (length(from) == 1 && length(to) == 1 && to > from) {
    writeLines(c(text[seq_len(from)], "", lines, "", text[to:length(text)]), readme)
    say("table written into %s", readme)
  }
}
