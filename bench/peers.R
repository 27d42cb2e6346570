# The peers outside R for bench-filters.R and bench-groups.R: ITK's filters
# through bench/itk-peer.cpp and scipy.ndimage.label, on a 1-mm head volume
# as a scanner writes it. Sourced by those scripts; the peers serve the
# benchmark only. A peer that is not installed is skipped, and the scripts
# say so (Debian: apt-get install python3-scipy libinsighttoolkit5-dev).
#
# Timing: our call and the peer's alternate, each pinned to the same cores
# (SORVANE_BENCH_CORES, default "2-5": the first for one thread, the first
# four for four); a peer process times its filter alone, without start-up or
# file reading, and our figure is the elapsed time of the R call.

peer_cores <- function(threads) {
  listed <- Sys.getenv("SORVANE_BENCH_CORES", "2-5")
  cores <- unlist(lapply(strsplit(listed, ",")[[1]], function(p) {
    r <- as.integer(strsplit(p, "-")[[1]])
    if (length(r) == 2L) r[1]:r[2] else r
  }))
  if (length(cores) < threads) stop("SORVANE_BENCH_CORES names fewer than ", threads, " cores")
  paste(cores[seq_len(threads)], collapse = ",")
}

# Pins every thread of this R process (the package's workers included).
pin_self <- function(threads) {
  if (!nzchar(Sys.which("taskset"))) return(invisible(FALSE))
  system(sprintf("taskset -a -p -c %s %d > /dev/null", peer_cores(threads), Sys.getpid()))
  sorvane_threads(threads)
  invisible(TRUE)
}

# The ITK driver, built once into the cache folder; NULL without ITK.
itk_driver <- function(cache = file.path(Sys.getenv("HOME"), ".cache", "sorvane-bench")) {
  inc <- Sys.glob("/usr/include/ITK-5*")
  if (!length(inc)) return(NULL)
  inc <- inc[length(inc)]
  version <- sub(".*ITK-", "", inc)
  src <- file.path(bench_dir, "itk-peer.cpp")
  exe <- file.path(cache, paste0("itk-peer-", version))
  if (!file.exists(exe) || file.mtime(exe) < file.mtime(src)) {
    dir.create(cache, recursive = TRUE, showWarnings = FALSE)
    libs <- paste0("-l", c("ITKCommon", "itksys", "ITKVNLInstantiation", "itkvnl_algo",
                           "itkvnl", "itkvcl"), "-", version, collapse = " ")
    cmd <- sprintf("g++ -O2 -std=c++17 -w -I%s %s -o %s %s -lpthread", inc, shQuote(src),
                   shQuote(exe), libs)
    if (system(cmd) != 0) return(NULL)
  }
  exe
}

# Debian's python with scipy (python3 on PATH may be another one); NULL
# without it.
scipy_python <- function() {
  py <- "/usr/bin/python3"
  if (!file.exists(py)) return(NULL)
  ok <- suppressWarnings(system2(py, c("-c", shQuote("import scipy.ndimage")),
                                 stdout = FALSE, stderr = FALSE))
  if (ok == 0) py else NULL
}

# A 1-mm volume of 182 x 218 x 182 voxels (7.2 M) from oro.nifti's 2-mm MNI
# template by trilinear interpolation: `int16` rounds 8 times the values to
# codes from 0 to 2040, as a scanner's integer file holds them; `float`
# scales them by 7.3, which leaves fractions, but the values of a volume
# resampled from 8-bit codes still repeat (about 2,000 distinct ones);
# `biased` multiplies those by a smooth field of 0.85 to 1.15 (as an
# intensity correction leaves a scan), so that hardly any value repeats.
head_volume <- function(kind = c("int16", "float", "biased")) {
  kind <- match.arg(kind)
  template <- read_image(system.file("nifti", "mniLR.nii.gz", package = "oro.nifti"))
  v <- array(as.double(unclass(template)), dim(template))
  d <- 2L * dim(v)
  at <- function(n) pmin((seq_len(n) - 1) / 2, n / 2 - 1)
  g <- expand.grid(x = at(d[1]), y = at(d[2]), z = at(d[3]))
  x0 <- pmin(floor(g$x), dim(v)[1] - 2); y0 <- pmin(floor(g$y), dim(v)[2] - 2)
  z0 <- pmin(floor(g$z), dim(v)[3] - 2)
  fx <- g$x - x0; fy <- g$y - y0; fz <- g$z - z0
  out <- 0
  for (dx in 0:1) for (dy in 0:1) for (dz in 0:1) {
    w <- (if (dx) fx else 1 - fx) * (if (dy) fy else 1 - fy) * (if (dz) fz else 1 - fz)
    out <- out + w * v[cbind(x0 + dx + 1, y0 + dy + 1, z0 + dz + 1)]
  }
  if (kind == "int16") return(array(round(out * 8), d))
  if (kind == "float") return(array(out * 7.3, d))
  bias <- 1 + 0.1 * sin(g$x / 40) * cos(g$y / 50) + 0.05 * (g$z / d[3] - 0.5)
  array(out * 7.3 * bias, d)
}

# Writes `values` as the raw file a peer reads; returns its path.
raw_file <- function(values, type, dir) {
  path <- tempfile(paste0("peer-", type, "-"), dir, ".raw")
  switch(type,
    int16 = writeBin(as.integer(values), path, size = 2L),
    uint8 = writeBin(as.integer(values), path, size = 1L),
    float64 = writeBin(as.double(values), path, size = 8L))
  path
}

# One run of the ITK driver: its time and its output array.
itk_run <- function(exe, job, type, file, d, threads, range_sigma = 1) {
  out <- tempfile("itk-out-", fileext = ".raw")
  on.exit(unlink(out))
  t <- system(sprintf("taskset -c %s %s %s %s %d %d %d %d 1 %s %s %.17g", peer_cores(threads),
                      exe, job, type, d[1], d[2], d[3], threads, file, out, range_sigma),
              intern = TRUE)
  list(time = as.numeric(t), out = array(readBin(out, "double", prod(d)), d))
}

# One run of scipy.ndimage.label (6 neighbours): its time and the labels.
scipy_run <- function(py, file, d) {
  out <- tempfile("scipy-out-", fileext = ".raw")
  on.exit(unlink(out))
  code <- c("import sys, time, numpy as np, scipy.ndimage as nd",
            sprintf("m = np.fromfile('%s', dtype=np.uint8).reshape((%d, %d, %d))", file,
                    d[3], d[2], d[1]),
            "t0 = time.perf_counter(); lab, n = nd.label(m); t = time.perf_counter() - t0",
            sprintf("lab.astype(np.int32).tofile('%s')", out), "print(t)")
  script <- tempfile("scipy-", fileext = ".py")
  on.exit(unlink(script), add = TRUE)
  writeLines(code, script)
  t <- system(sprintf("taskset -c %s %s %s", peer_cores(1), py, script), intern = TRUE)
  list(time = as.numeric(t), out = array(readBin(out, "integer", prod(d)), d))
}

# Best of `rounds` alternating runs of ours (a function returning its
# result) and the peer's (a function returning list(time, out)); the
# results of the last round are returned for the comparison.
alternate <- function(ours, theirs, rounds) {
  t_ours <- t_theirs <- numeric(rounds)
  for (r in seq_len(rounds)) {
    t_ours[r] <- system.time(mine <- ours(), gcFirst = TRUE)[["elapsed"]]
    peer <- theirs()
    t_theirs[r] <- peer$time
  }
  list(ours = min(t_ours), theirs = min(t_theirs), mine = mine, peer = peer$out)
}

peer_line <- function(what, threads, peer, timing, agreement) {
  cat(sprintf("%-44s %d thr  ours %7.3f s  %-10s %7.3f s  ratio %5.2f  %s\n", what, threads,
              timing$ours, peer, timing$theirs, timing$ours / timing$theirs, agreement))
}

load_line <- function() {
  cat(sprintf("load average: %s\n", paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
}
