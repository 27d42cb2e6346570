# Tissue segmentation against mritc on mritc's own T1 scan (91 x 109 x 91,
# its brain mask of 237,067 voxels and its tissue truth), in the same R
# process: segment_tissues at its defaults and mritc's ICM, HMRFEM and MCMC
# classifiers, on the scan as shipped, with Gaussian noise of 3% of the white
# matter mean added, and with a smooth multiplicative bias field of +-10%.
# Then the three-class phantom of the tests at full size, and a few
# non-default settings of segment_tissues on the scan, for comparison only.
#
# Misclassification is the share of mask voxels whose label differs from the
# truth (the tissue of largest fuzzy membership); Dice is per tissue. Times
# are wall-clock seconds, the shortest of `runs` runs (the machine is
# shared); every method runs once untimed first. Run it on one thread:
#
#   OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 Rscript bench/bench-segmentation.R [.lib] [--runs=3]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1 && !startsWith(args[[1]], "--")) args[[1]] else ".lib"
runs_arg <- grep("^--runs=", args, value = TRUE)
runs <- if (length(runs_arg)) as.integer(sub("^--runs=", "", runs_arg)) else 3L
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages({
  library(Sorvane)
  library(mritc)
})
if (exists("sorvane_threads")) sorvane_threads(1)

mritc_file <- function(name) {
  con <- gzfile(system.file("extdata", name, package = "mritc"), "rb")
  on.exit(close(con))
  array(readBin(con, "integer", n = 91 * 109 * 91, size = 1, signed = FALSE), c(91, 109, 91))
}
t1 <- mritc_file("t1.rawb.gz")
mask <- mritc_file("mask.rawb.gz")
inside <- mask == 1
memberships <- sapply(c("csf.rawb.gz", "gm.rawb.gz", "wm.rawb.gz"),
                      function(f) mritc_file(f)[inside])
truth <- max.col(memberships, ties.method = "first")

# The altered scans stay whole non-negative numbers: mritc's initialisation
# takes a histogram of integer intensities and cannot read anything else.
as_scan <- function(x) array(round(pmax(x, 0)), dim(t1))
set.seed(20)
wm_mean <- mean(t1[inside][truth == 3])
noisy <- as_scan(t1 + rnorm(length(t1), sd = 0.03 * wm_mean))
grid <- lapply(1:3, function(a) {
  i <- slice.index(t1, a)
  2 * (i - 1) / (dim(t1)[a] - 1) - 1
})
field <- 1 + 0.1 * sin(pi / 2 * (grid[[1]] + grid[[2]] + grid[[3]]) / 3)
biased <- as_scan(t1 * field)
scans <- list(shipped = t1, `noise 3% of WM` = noisy, `bias +-10%` = biased)

score <- function(labels, truth) {
  dice <- vapply(1:3, function(k) 2 * sum(labels == k & truth == k) /
                   (sum(labels == k) + sum(truth == k)), 0)
  c(misclassification = mean(labels != truth), dice_csf = dice[1], dice_gm = dice[2],
    dice_wm = dice[3])
}

# The shortest of `runs` timed runs after one untimed one; the labels of the
# last run.
timed <- function(run) {
  labels <- run()
  times <- vapply(seq_len(runs), function(r) {
    invisible(gc())
    t0 <- proc.time()[["elapsed"]]
    labels <<- run()
    proc.time()[["elapsed"]] - t0
  }, 0)
  list(labels = labels, seconds = min(times))
}

sorvane <- function(scan, mask, ...) function() {
  set.seed(1)
  seg <- suppressWarnings(segment_tissues(scan, mask, ...))
  structure(as.vector(unclass(seg$labels))[as.vector(mask == 1)],
            iterations = seg$iterations, converged = seg$converged)
}
peer <- function(scan, mask, method) function() {
  set.seed(1)
  res <- mritc(scan, mask, method = method, verbose = FALSE)
  max.col(res$prob, ties.method = "first")
}

rows <- list()
add_row <- function(condition, method, result, truth) {
  s <- score(result$labels, truth)
  note <- if (is.null(attr(result$labels, "iterations"))) "" else
    sprintf("%d iterations%s", attr(result$labels, "iterations"),
            if (isTRUE(attr(result$labels, "converged"))) "" else ", NOT settled")
  rows[[length(rows) + 1L]] <<- data.frame(condition = condition, method = method,
                                           misclassification = s[[1]], dice_csf = s[[2]],
                                           dice_gm = s[[3]], dice_wm = s[[4]],
                                           seconds = result$seconds, note = note)
  cat(sprintf("%-16s %-34s %.4f  %.4f %.4f %.4f  %6.2f s  %s\n", condition, method, s[[1]],
              s[[2]], s[[3]], s[[4]], result$seconds, note))
}

cat(sprintf("runs per timing: %d; %s\n", runs, R.version.string))
cat(sprintf("%-16s %-34s %-7s  %-6s %-6s %-6s  %-8s\n", "condition", "method", "miscl.",
            "CSF", "GM", "WM", "time"))
for (condition in names(scans)) {
  scan <- scans[[condition]]
  add_row(condition, "segment_tissues (defaults)", timed(sorvane(scan, mask)), truth)
  for (method in c("ICM", "HMRFEM", "MCMC"))
    add_row(condition, paste("mritc", method), timed(peer(scan, mask, method)), truth)
}

# Other settings, on the shipped scan only: what each default buys.
variants <- list(`segment_tissues, no bias correction` = list(bias_correction = FALSE),
                 `segment_tissues, 26-neighbourhood` = list(connectivity = 26),
                 `segment_tissues, regional potential` = list(regional = TRUE),
                 `segment_tissues, strength 3` = list(strength = 3),
                 `segment_tissues, strength 5` = list(strength = 5))
for (v in names(variants))
  add_row("shipped", v, timed(do.call(sorvane, c(list(t1, mask), variants[[v]]))), truth)

# The tests' phantom at full size (64 x 64 x 48, noise sd 10 on means 40,
# 70, 100, rounded like the scans): the share of voxels in their true class is 1 - misclassification.
source(file.path("tests", "testthat", "helper-segmentation.R"))
set.seed(3)
ph <- tissue_phantom()
ph_mask <- array(as.integer(ph$mask), dim(ph$mask))
ph_truth <- ph$truth[ph$mask]
ph_scan <- array(round(pmax(ph$image, 0)), dim(ph$image))
add_row("phantom", "segment_tissues (defaults)", timed(sorvane(ph_scan, ph_mask)), ph_truth)
add_row("phantom", "mritc ICM", timed(peer(ph_scan, ph_mask, "ICM")), ph_truth)

results <- do.call(rbind, rows)
cat("\n")
print(results, digits = 4, row.names = FALSE)
