# The main job over a cohort: N generated brain phantoms, each written as a
# NIfTI file, analysed by run_pipeline on local worker processes
# (future's multisession plan), one subject per task. Prints the summary
# table, with each subject's mid-line and lesion against its truth.
#
#   Rscript demo/cohort.R [OUTPUT_DIR] --cohort=N [--size=NXxNYxNZ]
#                         [--workers=W] [--lib=DIR] [--seed=N]
#
# N defaults to 8, the size to the main job's 100x120x40 and the workers to
# one per subject up to the cores. OUTPUT_DIR (default demo-output) receives
# inputs/ (the phantoms, sub-01.nii.gz, ...), truth.csv and subjects/ (one
# folder per subject and summary.csv). A second run over the same folder
# skips the subjects already done.

parse_args <- function(args) {
  opts <- list(out = "demo-output", n = 8L, size = c(100L, 120L, 40L), workers = NULL,
               lib = NULL, seed = 20240L)
  whole <- function(a, option) {
    value <- suppressWarnings(as.integer(sub(sprintf("^--%s=", option), "", a)))
    if (is.na(value) || value < 1L) stop("--", option, " must be a whole number of at least 1",
                                         call. = FALSE)
    value
  }
  for (a in args) {
    if (grepl("^--cohort=", a)) {
      opts$n <- whole(a, "cohort")
    } else if (grepl("^--workers=", a)) {
      opts$workers <- whole(a, "workers")
    } else if (grepl("^--seed=", a)) {
      opts$seed <- whole(a, "seed")
    } else if (grepl("^--size=", a)) {
      size <- suppressWarnings(as.integer(strsplit(sub("^--size=", "", a), "x")[[1]]))
      if (length(size) != 3L || anyNA(size) || any(size < 8L))
        stop("--size must look like 100x120x40, each at least 8", call. = FALSE)
      opts$size <- size
    } else if (grepl("^--lib=", a)) {
      opts$lib <- sub("^--lib=", "", a)
    } else if (grepl("^--", a)) {
      stop("unknown option ", a, call. = FALSE)
    } else {
      opts$out <- a
    }
  }
  opts
}

script_dir <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file) == 1L) dirname(normalizePath(file)) else "demo"
}

opts <- parse_args(commandArgs(trailingOnly = TRUE))
if (!is.null(opts$lib)) .libPaths(c(normalizePath(opts$lib), .libPaths()))
suppressPackageStartupMessages(library(Sorvane))
source(file.path(script_dir(), "phantom.R"))
set.seed(opts$seed)

# Writes the cohort's phantoms as NIfTI files (1 mm voxels) and returns their
# truth, one row per subject.
write_phantoms <- function(n, size, dir) {
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  rows <- lapply(seq_len(n), function(s) {
    phantom <- subject_phantom(size, s)
    id <- sprintf("sub-%02d", s)
    write_image(phantom$image, file.path(dir, paste0(id, ".nii.gz")))
    data.frame(subject = id, true_angle_deg = phantom$truth$yaw,
               true_centre_x = true_centre_mm(phantom$truth),
               true_lesion_voxels = sum(phantom$truth$lesions > 0))
  })
  do.call(rbind, rows)
}

cat(sprintf("== %d phantoms of %s voxels\n", opts$n, paste(opts$size, collapse = " x ")))
inputs_dir <- file.path(opts$out, "inputs")
truth <- write_phantoms(opts$n, opts$size, inputs_dir)
utils::write.csv(truth, file.path(opts$out, "truth.csv"), row.names = FALSE)
inputs <- file.path(inputs_dir, paste0(truth$subject, ".nii.gz"))

workers <- if (is.null(opts$workers)) min(opts$n, future::availableCores()) else opts$workers
future::plan(future::multisession, workers = workers)
cat(sprintf("== run_pipeline on %d multisession workers\n", future::nbrOfWorkers()))
cohort <- run_pipeline(inputs, file.path(opts$out, "subjects"), seed = opts$seed)
future::plan(future::sequential)
print(cohort)

cat("\n== summary table (", cohort$summary_csv, ")\n", sep = "")
table <- merge(summary(cohort), truth, by = "subject", sort = FALSE)
# The phantoms' voxels are 1 mm: voxel counts are cubic millimetres.
against_truth <- with(table, data.frame(
  subject, status, seconds = round(seconds, 2),
  angle_deg = round(midline_angle_deg, 2), true_angle_deg = round(true_angle_deg, 2),
  angle_error_deg = round(abs(midline_angle_deg - true_angle_deg), 3),
  centre_error_mm = round(abs(midline_x_mm - true_centre_x), 3),
  lesions, lesion_mm3 = lesion_volume_mm3, true_lesion_mm3 = true_lesion_voxels))
print(against_truth, row.names = FALSE)
failed <- table$status == "failed"
if (any(failed)) {
  cat(sprintf("\n%d subject%s failed:\n", sum(failed), if (sum(failed) == 1L) "" else "s"))
  cat(sprintf("  %s: %s\n", table$subject[failed], table$error[failed]), sep = "")
  quit(status = 1L)
}
