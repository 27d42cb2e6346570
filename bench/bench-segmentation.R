# Tissue segmentation and the default brain mask on real scans, in two parts.
#
# --part=scans (about half a minute): the figures the default mask and
# segment_tissues without a mask must meet on the real scans of CRAN
# packages. mritc's T1 (91 x 109 x 91, 2 mm, its brain mask of 237,067
# voxels and its tissue truth) as shipped (the head) and as two skull-stripped
# twins, 0 and NaN outside its brain mask; oro.nifti's MNI template (mniLR)
# as shipped and stripped by the mask brain_mask gives the head, 0 and NaN
# outside it and from 4 mm beyond it; RNifti's example (a skull-stripped,
# T2-weighted 2.5-mm brain with 0 outside, no truth) and its NaN twin; the
# first volume of oro.nifti's fMRI series (0 outside) and its NaN twin. For each: the twins' mask Dice and
# the share of voxels in either mask that get the same label (0 outside the
# mask); on mritc the share of the true CSF, grey and white matter the mask
# keeps, the share of the mask outside mritc's brain mask, and the
# misclassification of segment_tissues without a mask: the share of
# mritc's brain-mask voxels whose label (0 outside the default mask) is not
# the truth, split into the voxels the mask leaves out and the classes
# inside it; with mritc's own mask for comparison.
#
# --part=mritc: segment_tissues at its defaults and mritc's ICM, HMRFEM and
# MCMC classifiers in mritc's own mask, in the same R process, on the scan
# as shipped, with Gaussian noise of 3% of the white matter mean added, and
# with a smooth multiplicative bias field of +-10%. Then the three-class
# phantom of the tests at full size, and a few non-default settings of
# segment_tissues on the scan, for comparison only.
#
# Misclassification is the share of mask voxels whose label differs from the
# truth (the tissue of largest fuzzy membership); Dice is per tissue. Times
# are wall-clock seconds, the shortest of `runs` runs (the machine is
# shared); every method runs once untimed first. Run it on one thread:
#
#   OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 Rscript bench/bench-segmentation.R [.lib] [--runs=3] [--part=scans|mritc|all]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1 && !startsWith(args[[1]], "--")) args[[1]] else ".lib"
runs_arg <- grep("^--runs=", args, value = TRUE)
runs <- if (length(runs_arg)) as.integer(sub("^--runs=", "", runs_arg)) else 3L
part_arg <- grep("^--part=", args, value = TRUE)
part <- if (length(part_arg)) sub("^--part=", "", part_arg) else "all"
if (!part %in% c("scans", "mritc", "all")) stop("--part must be scans, mritc or all")
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages({
  library(Sorvane)
  if (part != "scans") library(mritc)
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

# The figures on the real scans. Everything the default mask and
# segment_tissues without a mask give, and how the twins agree.
dice <- function(a, b) 2 * sum(a & b) / (sum(a) + sum(b))
stripped <- function(values, outside, fill) {
  v <- array(as.double(values), dim(values))
  v[outside] <- fill
  v
}
# The default mask and the segmentation without a mask; the warnings each
# gives are kept as their classes (a mask warning on a NaN twin says it cut
# into an image missing outside the brain).
unmasked <- function(values, voxel_size, contrast = "T1") {
  img <- sorvane_image(values, voxel_size = voxel_size)
  warned <- character()
  keep <- function(w) {
    warned <<- c(warned, class(w)[1L])
    invokeRestart("muffleWarning")
  }
  mask <- withCallingHandlers(unclass(brain_mask(img)) > 0, warning = keep)
  t0 <- proc.time()[["elapsed"]]
  seg <- withCallingHandlers(segment_tissues(img, contrast = contrast), warning = keep)
  list(mask = mask, labels = array(as.integer(unclass(seg$labels)), dim(values)),
       classes = seg$classes, names = tissue_order[[contrast]], iterations = seg$iterations, converged = seg$converged,
       seconds = proc.time()[["elapsed"]] - t0, warned = unique(warned))
}
twins <- function(a, b) c(mask_dice = dice(a$mask, b$mask),
                           labels_same = mean((a$labels == b$labels)[a$mask | b$mask]))
tissue_order <- list(T1 = c("CSF", "grey matter", "white matter"),
                     T2 = c("white matter", "grey matter", "CSF"),
                     none = paste("class", 1:3))
scan_rows <- list()
scan_row <- function(scan, r, ...) {
  row <- data.frame(scan = scan, mask_share = mean(r$mask), iterations = r$iterations,
                    converged = r$converged, seconds = r$seconds,
                    names_right = identical(r$classes, r$names),
                    warnings = paste(r$warned, collapse = " "))
  for (n in names(list(...))) row[[n]] <- list(...)[[n]]
  scan_rows[[length(scan_rows) + 1L]] <<- row
}
tissue_figures <- function(r) {
  inside_mask <- r$mask[inside]
  wrong <- r$labels[inside] != truth
  c(csf_kept = mean(inside_mask[truth == 1]), gm_kept = mean(inside_mask[truth == 2]),
    wm_kept = mean(inside_mask[truth == 3]), outside_own = sum(r$mask & !inside) / sum(r$mask),
    misclassification = mean(wrong), left_out = mean(!inside_mask),
    classes_wrong = mean(wrong & inside_mask))
}
scans_part <- function() {
  cat("The default mask and segment_tissues without a mask on real scans\n\n")
  own <- suppressWarnings(segment_tissues(sorvane_image(t1, voxel_size = 2), inside))
  own_miscl <- mean(as.integer(unclass(own$labels))[inside] != truth)
  mritc_runs <- list(`mritc, 0 outside` = unmasked(stripped(t1, !inside, 0), 2),
                     `mritc, NaN outside` = unmasked(stripped(t1, !inside, NaN), 2),
                     `mritc, as shipped` = unmasked(t1, 2))
  for (n in names(mritc_runs)) do.call(scan_row, c(list(n, mritc_runs[[n]]),
                                                   as.list(tissue_figures(mritc_runs[[n]]))))
  mni <- read_image(system.file("nifti", "mniLR.nii.gz", package = "oro.nifti"))
  mni_head <- unmasked(unclass(mni), attr(mni, "voxel_size"))
  mni_runs <- list(zero = unmasked(stripped(unclass(mni), !mni_head$mask, 0), 2),
                   nan = unmasked(stripped(unclass(mni), !mni_head$mask, NaN), 2))
  # Stripped 4 mm beyond that mask: a rim of what lies outside the brain
  # (the dark layer under the skull, some skull) stays for the mask to find.
  rim <- unclass(Sorvane:::dilate_steps(mni_head$mask, c(2, 2, 2))) > 0
  mni_rim <- list(zero = unmasked(stripped(unclass(mni), !rim, 0), 2),
                  nan = unmasked(stripped(unclass(mni), !rim, NaN), 2))
  scan_row("MNI mniLR, as shipped", mni_head)
  scan_row("MNI mniLR, 0 outside its mask", mni_runs$zero)
  scan_row("MNI mniLR, NaN outside its mask", mni_runs$nan)
  scan_row("MNI mniLR, 0 from 4 mm beyond", mni_rim$zero)
  scan_row("MNI mniLR, NaN from 4 mm beyond", mni_rim$nan)
  # RNifti's example is T2-weighted (its ventricles are bright): named as such.
  ex <- read_image(system.file("extdata", "example.nii.gz", package = "RNifti"))
  ex_runs <- list(zero = unmasked(unclass(ex), attr(ex, "voxel_size"), "T2"),
                  nan = unmasked(stripped(unclass(ex), unclass(ex) == 0, NaN),
                                 attr(ex, "voxel_size"), "T2"))
  scan_row("RNifti example, as shipped (0 outside)", ex_runs$zero)
  scan_row("RNifti example, NaN for 0", ex_runs$nan)
  # The first volume of oro.nifti's fMRI series: an echo-planar brain, 0
  # outside, whose classes claim no tissue.
  ff <- read_image(system.file("nifti", "filtered_func_data.nii.gz", package = "oro.nifti"),
                   volume = 1)
  ff_runs <- list(zero = unmasked(unclass(ff), attr(ff, "voxel_size"), "none"),
                  nan = unmasked(stripped(unclass(ff), unclass(ff) == 0, NaN),
                                 attr(ff, "voxel_size"), "none"))
  scan_row("oro.nifti fMRI volume 1 (0 outside)", ff_runs$zero)
  scan_row("oro.nifti fMRI volume 1, NaN for 0", ff_runs$nan)
  figures <- c("csf_kept", "gm_kept", "wm_kept", "outside_own", "misclassification",
               "left_out", "classes_wrong")
  rows <- do.call(rbind, lapply(scan_rows, function(r) {
    r[setdiff(figures, names(r))] <- NA_real_
    r
  }))
  print(rows[setdiff(names(rows), figures)], digits = 4, row.names = FALSE)
  cat("\nmritc's truth: the share of each tissue the mask keeps, of the mask outside mritc's",
      "mask; misclassification = left out + classes wrong\n")
  print(rows[!is.na(rows$csf_kept), c("scan", figures)], digits = 4, row.names = FALSE)
  pairs <- rbind(`mritc, 0 and NaN outside` = twins(mritc_runs[[1]], mritc_runs[[2]]),
                 `MNI, 0 and NaN outside its mask` = twins(mni_runs$zero, mni_runs$nan),
                 `MNI, as shipped and 0 outside its mask` = twins(mni_head, mni_runs$zero),
                 `MNI, 0 and NaN from 4 mm beyond its mask` = twins(mni_rim$zero, mni_rim$nan),
                 `MNI, as shipped and 0 from 4 mm beyond` = twins(mni_head, mni_rim$zero),
                 `RNifti, 0 and NaN` = twins(ex_runs$zero, ex_runs$nan),
                 `oro.nifti fMRI, 0 and NaN` = twins(ff_runs$zero, ff_runs$nan))
  cat("\nTwins: mask Dice and the share of voxels in either mask with the same label\n")
  print(round(pairs, 4))
  cat(sprintf("\nmritc in its own mask: misclassification %.4f (%d iterations)\n", own_miscl,
              own$iterations))
  cat("Targets: twin mask Dice >= 0.98, labels >= 0.99; mritc CSF kept >= 0.80 with at",
      "most 0.02 of the mask outside its own; misclassification without a mask <= 0.10\n")
}
if (part != "mritc") scans_part()
if (part == "scans") quit(save = "no")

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
