# Shared machinery of the benchmark report (bench/report.R):
#   - the phantom: the package's brain phantom at a requested voxel count, with its
#     26-neighbour matrix, a regional matrix, values, labels, class
#     probabilities and hemisphere coordinates, built the same way at every size;
#   - the job registry filled by the bench/jobs-*.R files;
#   - timing (warm-up, then at least five runs alternating our call with the
#     peer's or the floor's, the ratio taken run by run), peak memory of our
#     call, the growth exponent and the table.
# Nothing here is part of the package or of its tests.

suppressPackageStartupMessages(library(Matrix))

# The folder of this file, which is sourced by the scripts of bench/.
bench_dir <- local({
  here <- tryCatch(sys.frame(1)$ofile, error = function(e) NULL)
  if (!is.null(here)) dirname(normalizePath(here)) else normalizePath("bench")
})

# Phantom

# Semi-axes of the brain relative to its anterior-posterior half-length:
# left-right, anterior-posterior, inferior-superior.
phantom_axes <- c(0.82, 1, 0.70)
phantom_classes <- 3L

ellipsoid_count <- function(s) {
  half <- ceiling(s * phantom_axes) + 1
  g <- lapply(1:3, function(a) ((-half[a]):half[a]) / (s * phantom_axes[a]))
  sum(outer(outer(g[[1]]^2, g[[2]]^2, "+"), g[[3]]^2, "+") <= 1)
}

# Scale whose ellipsoid holds about n voxels (within a fraction of a percent).
phantom_scale <- function(n) {
  s <- (n / (4 / 3 * pi * prod(phantom_axes)))^(1 / 3)
  for (k in 1:6) s <- s * (n / ellipsoid_count(s))^(1 / 3)
  s
}

# Neighbour pairs (from, to) of the voxels `coords` (0-based grid positions)
# for the displacement rows of `offsets`; voxel_at maps a linear grid index + 1
# to a voxel number (NA outside the brain).
neighbour_pairs <- function(coords, dims, voxel_at, offsets) {
  strides <- c(1, dims[1], dims[1] * dims[2])
  from <- to <- ring <- vector("list", nrow(offsets))
  for (o in seq_len(nrow(offsets))) {
    x <- coords[, 1] + offsets[o, 1]
    y <- coords[, 2] + offsets[o, 2]
    z <- coords[, 3] + offsets[o, 3]
    ok <- x >= 0 & x < dims[1] & y >= 0 & y < dims[2] & z >= 0 & z < dims[3]
    hit <- rep(NA_integer_, nrow(coords))
    hit[ok] <- voxel_at[x[ok] + strides[2] * y[ok] + strides[3] * z[ok] + 1]
    keep <- which(!is.na(hit))
    from[[o]] <- keep
    to[[o]] <- hit[keep]
  }
  list(from = from, to = to)
}

# A brain-like phantom of about n voxels: the package's brain_phantom
# (healthy halves mirrored across the plane x = centre[1], 1-mm voxels), its
# grid sized so that the brain has the proportions of phantom_axes, with one
# dark lesion of CSF's value in the right hemisphere. Outer grey matter,
# sulci, the fissure, ventricles (class 1), deep grey nuclei (class 2) and
# white matter (class 3); values are the tissues' values under a smooth 5%
# field plus noise; class probabilities come from the values.
phantom_build <- function(n, seed = 20261220L) {
  set.seed(seed + n)
  s <- phantom_scale(n)
  semi <- c(0.44, 0.45, 0.42)
  dims <- as.integer(ceiling(s * phantom_axes / semi))
  centre <- (dims - 1) / 2
  means <- c(30, 70, 110)
  lesion <- data.frame(across = 0.45 * s * phantom_axes[1], along = 0.3 * s,
                       up = 0.2 * s * phantom_axes[3], radius = 0.12 * s, sign = -1,
                       contrast = 1 - means[1] / means[3])
  made <- Sorvane::brain_phantom(dims, voxel_size = c(1, 1, 1), yaw = 0, offset = 0,
                                 tissues = means, lesions = lesion, noise = 10, bias = 0.05,
                                 missing = 0, semi_axes = semi)
  inside <- which(made$truth$brain)
  coords <- arrayInd(inside, dims) - 1L
  nv <- nrow(coords)
  class <- made$truth$tissue[inside]
  class[made$truth$lesions[inside] > 0L] <- 1L
  values <- unclass(made$image)[inside]
  rm(made)
  logit <- sapply(means, function(m) -(values - m)^2 / (2 * 20^2))
  prob <- exp(logit - apply(logit, 1, max))
  prob <- prob / rowSums(prob)
  labels <- diag(phantom_classes)[class, , drop = FALSE]

  strides <- c(1, dims[1], dims[1] * dims[2])
  linear <- as.integer(coords %*% strides)
  voxel_at <- rep(NA_integer_, prod(dims))
  voxel_at[linear + 1] <- seq_len(nv)

  # The 26-neighbourhood from the imaging layer's builder; the voxels are in
  # linear order, as a voxel table lists them.
  mask <- array(FALSE, dims)
  mask[linear + 1] <- TRUE
  W <- Sorvane::neighbourhood_matrix(Sorvane::voxel_table(mask, mask = mask),
                                     connectivity = 26)
  # Regional neighbourhood: the voxels 2, 3 and 4 steps away along each axis,
  # in rings 0, 1 and 2.
  axial <- rbind(diag(3), -diag(3))
  reg_off <- rbind(2 * axial, 3 * axial, 4 * axial)
  reg_ring <- rep(0:2, each = 6)
  pairs <- neighbour_pairs(coords, dims, voxel_at, reg_off)
  W_regional <- sparseMatrix(i = unlist(pairs$to), j = unlist(pairs$from),
                             x = rep(reg_ring, lengths(pairs$to)), dims = c(nv, nv))
  rm(pairs)

  volume <- array(NA_real_, dims)
  volume[linear + 1] <- values
  storage.mode(coords) <- "double"
  # Hemispheres: the mid-sagittal plane is x = centre[1]. Across-line position
  # and along-line position, with the slices laid far apart along the line so
  # that a voxel meets only voxels of its own slice.
  hemi_coords <- cbind(coords[, 1] - centre[1], coords[, 2] + coords[, 3] * (dims[2] + 10))
  list(n = nv, dims = dims, centre = centre, scale = s, coords = coords,
       linear = linear, values = values, class = class, labels = labels,
       prob = prob, volume = volume, W = W, W_regional = W_regional,
       ring_distances = c(2, 3, 4), hemi_coords = hemi_coords,
       slices = split(seq_len(nv) - 1L, coords[, 3]))
}

# Phantoms are built once per size by the report and saved; every job process
# reads the one it needs.
phantom_file <- function(dir, n) file.path(dir, sprintf("phantom-%d.rds", n))
phantom_save <- function(ph, file) saveRDS(ph, file, compress = FALSE)
phantom_load <- function(file) readRDS(file)

# Job registry

.bench <- new.env()
.bench$jobs <- list()
.bench$current_file <- NA_character_

# Jobs in the order of the entry points: filters, groups, Potts, hemispheres;
# any other jobs file after them.
bench_sources <- function() {
  known <- file.path(bench_dir, paste0("jobs-", c("filters", "groups", "potts", "gibbs",
                                                  "hemispheres"), ".R"))
  files <- Sys.glob(file.path(bench_dir, "jobs-*.R"))
  for (f in c(intersect(known, files), sort(setdiff(files, known)))) {
    .bench$current_file <- f
    source(f)
  }
  .bench$current_file <- NA_character_
}

# A job: `setup(ph)` turns a phantom into our inputs (untimed);
# `ref_setup(inp, ph)` adds the reference's (untimed, never run where our
# memory is measured); `ours(inp)` makes our call; `ref(inp)` the peer's or the floor's; `check(ours, ref, inp)`
# returns TRUE when both computed the same thing (run once, untimed);
# `inputs(inp)` the objects our call reads, for the memory goal; `needs`
# the entry points the job calls; `ref_kind` "peer" or "floor";
# `ref_subsample(inp, fraction)` optionally, inputs of the reference for
# about that fraction of the work (the exact fraction returned in
# $fraction), used when its whole run is too slow;
# `entries(ph)` the stored entries of the matrices the job reads;
# `threaded` TRUE when our call uses the package's threads, which adds the
# threads columns.
bench_job <- function(name, needs, setup, ours, ref = NULL, ref_name = NA,
                      ref_kind = c("peer", "floor", "baseline", "none"), check = NULL,
                      inputs = function(inp) inp$args, superlinear = NULL,
                      note = NULL, ref_lib = NULL, ref_subsample = NULL,
                      entries = NULL, ref_setup = NULL, threaded = FALSE) {
  ref_kind <- match.arg(ref_kind)
  .bench$jobs[[name]] <- list(name = name, needs = needs, setup = setup, ours = ours,
                              ref = ref, ref_name = ref_name, ref_kind = ref_kind,
                              check = check, inputs = inputs, superlinear = superlinear,
                              note = note, ref_lib = ref_lib,
                              ref_subsample = ref_subsample, entries = entries,
                              ref_setup = ref_setup, threaded = threaded,
                              file = .bench$current_file)
  invisible(name)
}

entry_available <- function(name) {
  !inherits(try(getNativeSymbolInfo(name, "Sorvane"), silent = TRUE), "try-error")
}

call_entry <- function(name, ...) .Call(name, ..., PACKAGE = "Sorvane")

# The floor loops, compiled in this run from bench/floors.cpp (cached per run
# in `cache_dir` so that every job process reuses the build).
floors_load <- function(cache_dir) {
  Rcpp::sourceCpp(file.path(bench_dir, "floors.cpp"), cacheDir = cache_dir)
}

# Measurement

now <- function() as.numeric(Sys.time())

# Seconds of one call of f(), repeated `reps` times inside one run.
time_run <- function(f, reps) {
  gc(FALSE)
  t0 <- now()
  for (k in seq_len(reps)) f()
  (now() - t0) / reps
}

# Warm-up of both sides, then `runs` runs alternating which side goes first.
# A side whose call takes under `min_run` seconds is repeated inside a run.
measure <- function(ours, ref, runs = 5L, min_run = 0.05, ref_scale = 1) {
  t_ours <- time_run(ours, 1)
  t_ref <- if (!is.null(ref)) time_run(ref, 1) else NA
  reps_ours <- max(1L, ceiling(min_run / max(t_ours, 1e-6)))
  reps_ref <- if (!is.null(ref)) max(1L, ceiling(min_run / max(t_ref, 1e-6))) else 0L
  ours_s <- ref_s <- numeric(runs)
  for (r in seq_len(runs)) {
    if (is.null(ref)) {
      ours_s[r] <- time_run(ours, reps_ours)
      ref_s[r] <- NA
    } else if (r %% 2 == 1) {
      ours_s[r] <- time_run(ours, reps_ours)
      ref_s[r] <- time_run(ref, reps_ref) * ref_scale
    } else {
      ref_s[r] <- time_run(ref, reps_ref) * ref_scale
      ours_s[r] <- time_run(ours, reps_ours)
    }
  }
  list(ours = median(ours_s), ref = median(ref_s), ratio = median(ours_s / ref_s),
       ours_runs = ours_s, ref_runs = ref_s, reps = c(reps_ours, reps_ref))
}

# Thread counts of the threads columns beside the one-thread time
# (SORVANE_BENCH_THREADS, comma-separated; default 2 and 8).
bench_thread_counts <- function()
  as.integer(strsplit(Sys.getenv("SORVANE_BENCH_THREADS", "2,8"), ",")[[1]])

# Our calls run on one thread unless a threads column asks for more, so that
# the ratio to a peer (single-threaded) compares like with like.
set_threads <- function(n) invisible(Sorvane::sorvane_threads(n))

# Speed-up of our call at each thread count over one thread: runs alternate
# one thread and k threads, the ratio is taken run by run. Before timing,
# the result at k threads is compared with the one-thread result, which it
# must equal bit for bit.
measure_threads <- function(ours, runs, counts = bench_thread_counts()) {
  on.exit(set_threads(1))
  at <- function(k) function() { set_threads(k); ours() }
  set_threads(1)
  one <- ours()
  out <- lapply(counts, function(k) {
    same <- identical(at(k)(), one)
    m <- measure(at(k), at(1), runs = runs)
    data.frame(threads = k, time = m$ours, speedup = 1 / m$ratio, identical = same)
  })
  do.call(rbind, out)
}

proc_status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("kB", "", sub("^[^:]+:\\s*", "", line))) * 1024
}

# Peak memory that one call of f() adds to the process, in bytes, and the
# call's result. With bench/memcount.c preloaded (the memory runs of
# bench/report.R) it is the high-water mark of the bytes held through malloc
# during the call, less those held before it: R's vectors and every C++
# allocation. Otherwise the resident size's high-water mark, reset through
# /proc/self/clear_refs before the call; it misses memory that the process
# had already freed and takes back.
peak_memory <- function(f) {
  gc(FALSE)
  if (is.loaded("memcount_read")) {
    .C("memcount_reset")
    before <- .C("memcount_read", live = 0, peak = 0)$live
    value <- f()
    after <- .C("memcount_read", live = 0, peak = 0)
    return(list(extra = after$peak - before, value = value, method = "heap"))
  }
  reset <- tryCatch({ cat("5", file = "/proc/self/clear_refs"); TRUE },
                    error = function(e) FALSE)
  before <- proc_status_kb("VmRSS")
  value <- f()
  hwm <- proc_status_kb("VmHWM")
  list(extra = if (reset) max(0, hwm - before) else NA, value = value, method = "rss")
}

bytes_of <- function(x) as.numeric(object.size(x))

failed_row <- function(job, ph, status) {
  list(job = job$name, n = ph$n, nnz = NA, ref_name = job$ref_name,
       ref_kind = job$ref_kind, ours = NA, ref = NA, ratio = NA, extra = NA,
       in_bytes = NA, out_bytes = NA, status = status, note = "", fraction = 1)
}

# Peak memory of our call of one job, in a process where no peer package is
# loaded (bench/report.R runs these in a process of their own): bytes added
# at the peak, inputs and result.
memory_job <- function(job, ph) {
  inp <- job$setup(ph)
  invisible(job$ours(inp))  # warm-up
  mem <- peak_memory(function() job$ours(inp))
  list(extra = mem$extra, in_bytes = bytes_of(job$inputs(inp)),
       out_bytes = bytes_of(mem$value))
}

# Times one job on one phantom; returns one row of the table.
run_job <- function(job, ph, runs = 5L, ref_budget = 15) {
  row <- list(job = job$name, n = ph$n,
              nnz = if (is.null(job$entries)) NA else job$entries(ph), ref_name = job$ref_name,
              ref_kind = job$ref_kind, ours = NA, ref = NA, ratio = NA, extra = NA,
              in_bytes = NA, out_bytes = NA, status = "ok", note = "", fraction = 1)
  inp <- job$setup(ph)
  if (!is.null(job$ref_setup)) inp <- job$ref_setup(inp, ph)
  ours <- function() job$ours(inp)
  ref <- NULL
  ref_scale <- 1
  if (!is.null(job$ref)) {
    ref_inp <- inp
    # A reference too slow for runs of the whole work within the budget runs
    # on a part of it (estimated from a small probe first), and its times
    # are scaled to the whole; the results are then compared at the sizes
    # where the whole runs.
    if (!is.null(job$ref_subsample)) {
      probe <- job$ref_subsample(inp, 0.05)
      t_probe <- time_run(function() job$ref(probe), 1)
      t_full <- t_probe / probe$fraction
      if (t_full * (runs + 1) > ref_budget) {
        ref_inp <- job$ref_subsample(inp, ref_budget / (runs + 1) / t_full)
        ref_scale <- 1 / ref_inp$fraction
        row$fraction <- ref_inp$fraction
      }
      rm(probe)
    }
    if (!is.null(job$check) && row$fraction == 1) {
      if (!isTRUE(job$check(ours(), job$ref(ref_inp), inp)))
        row$note <- "results differ from the reference"
    }
    ref <- function() job$ref(ref_inp)
  }
  set_threads(1)
  m <- measure(ours, ref, runs = runs, ref_scale = ref_scale)
  row$ours <- m$ours
  row$ref <- m$ref
  row$ratio <- m$ratio
  row$ours_runs <- m$ours_runs
  row$ref_runs <- m$ref_runs
  if (isTRUE(job$threaded)) row$threads <- measure_threads(ours, runs)
  row
}

# Report

# Least-squares slope of log(time) against log(size).
growth_exponent <- function(n, t) {
  ok <- is.finite(t) & t > 0
  if (sum(ok) < 2) return(NA_real_)
  unname(coef(lm(log(t[ok]) ~ log(n[ok])))[2])
}

fmt_time <- function(t) {
  ifelse(is.na(t), "-", ifelse(t < 1e-3, sprintf("%.0f us", t * 1e6),
         ifelse(t < 1, sprintf("%.1f ms", t * 1e3), sprintf("%.2f s", t))))
}
# "time (speed-up x)" at k threads, or "-" for a job without threads.
fmt_threads <- function(threads, k) {
  if (is.null(threads) || !k %in% threads$threads) return("-")
  t <- threads[threads$threads == k, ]
  sprintf("%s (%.1fx%s)", fmt_time(t$time), t$speedup,
          if (isTRUE(t$identical)) "" else ", results differ")
}
fmt_mb <- function(b) ifelse(is.na(b), "-", sprintf("%.1f", b / 2^20))
fmt_k <- function(n) ifelse(is.na(n), "-", ifelse(n >= 1e6, sprintf("%.2fM", n / 1e6),
                                                  sprintf("%.0fk", n / 1e3)))

# One table: a row per job and size, with the job's growth exponent on its
# rows. Returns the lines (markdown pipe table).
format_table <- function(rows, jobs) {
  df <- do.call(rbind, lapply(rows, function(r) data.frame(
    job = r$job, n = r$n, nnz = r$nnz, ours = r$ours, ref = r$ref, ratio = r$ratio,
    ref_name = r$ref_name, ref_kind = r$ref_kind, extra = r$extra,
    in_bytes = r$in_bytes, out_bytes = r$out_bytes, status = r$status,
    note = r$note, fraction = r$fraction, stringsAsFactors = FALSE)))
  exps <- tapply(seq_len(nrow(df)), df$job, function(k) growth_exponent(df$n[k], df$ours[k]))
  ref_exps <- tapply(seq_len(nrow(df)), df$job, function(k) growth_exponent(df$n[k], df$ref[k]))
  counts <- bench_thread_counts()
  header <- c("job", "voxels", "entries", "ours", "peer / floor", "their time",
              "ratio", sprintf("%d threads", counts), "peak MB", "in+out MB",
              "peak / (in+out)", "exponent (theirs)")
  lines <- c(paste0("| ", paste(header, collapse = " | "), " |"),
             paste0("|", paste(rep("---", length(header)), collapse = "|"), "|"))
  for (k in seq_len(nrow(df))) {
    r <- df[k, ]
    if (r$status != "ok") {
      lines <- c(lines, sprintf("| %s | %s | %s | %s |%s", r$job, fmt_k(r$n),
                                fmt_k(r$nnz), r$status,
                                strrep(" |", length(header) - 4)))
      next
    }
    peak <- r$in_bytes + r$extra
    e <- exps[[r$job]]
    flag <- if (!is.na(e) && e > 1.2) " **!**" else ""
    ref_label <- if (is.na(r$ref_name)) "-" else
      sprintf("%s (%s%s)", r$ref_name, r$ref_kind,
              if (r$fraction < 1) sprintf(", %.0f%% scaled", 100 * r$fraction) else "")
    note <- if (nzchar(r$note)) paste0(" (", r$note, ")") else ""
    threads <- vapply(counts, function(cnt) fmt_threads(rows[[k]]$threads, cnt), "")
    lines <- c(lines, sprintf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |",
      r$job, fmt_k(r$n), fmt_k(r$nnz), fmt_time(r$ours), ref_label, fmt_time(r$ref),
      ifelse(is.na(r$ratio), "-", sprintf("%.2f%s", r$ratio, note)),
      paste(threads, collapse = " | "), fmt_mb(peak), fmt_mb(r$in_bytes + r$out_bytes),
      ifelse(is.na(peak), "-", sprintf("%.2f", peak / (r$in_bytes + r$out_bytes))),
      sprintf("%s%s (%s)", ifelse(is.na(e), "-", sprintf("%.2f", e)), flag,
              ifelse(is.na(ref_exps[[r$job]]), "-", sprintf("%.2f", ref_exps[[r$job]])))))
  }
  list(lines = lines, df = df, exps = exps)
}
