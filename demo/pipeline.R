# The Sorvane main job on one brain image: filtering, the mid-sagittal line,
# the contralateral map and lesions (analyse_image), with figures, NIfTI
# outputs and summary.dcf in the output folder.
#
#   Rscript demo/pipeline.R [OUTPUT_DIR] [--input=FILE|mni] [--mask=FILE]
#                           [--volume=K] [--size=NXxNYxNZ] [--lib=DIR] [--seed=N]
#
# Without --input the script builds a synthetic phantom (default size
# 100x120x40) whose mid-line and lesion are known, and reports how far the
# results lie from them. --input takes a NIfTI file (needs RNifti), a 3-D
# array saved with saveRDS (.rds), or `mni` for the MNI template that
# oro.nifti ships. Real images have no known answer: nothing is compared.

parse_args <- function(args) {
  opts <- list(out = "demo-output", input = NULL, mask = NULL, volume = NULL,
               size = c(100L, 120L, 40L), lib = NULL, seed = 20240L)
  for (a in args) {
    value <- sub("^--[a-z]+=", "", a)
    if (grepl("^--input=", a)) {
      opts$input <- value
    } else if (grepl("^--mask=", a)) {
      opts$mask <- value
    } else if (grepl("^--volume=", a)) {
      opts$volume <- suppressWarnings(as.integer(value))
      if (is.na(opts$volume) || opts$volume < 1L)
        stop("--volume must be a volume number from 1", call. = FALSE)
    } else if (grepl("^--size=", a)) {
      size <- suppressWarnings(as.integer(strsplit(value, "x")[[1]]))
      if (length(size) != 3L || anyNA(size) || any(size < 8L))
        stop("--size must look like 100x120x40, each at least 8", call. = FALSE)
      opts$size <- size
    } else if (grepl("^--lib=", a)) {
      opts$lib <- value
    } else if (grepl("^--seed=", a)) {
      opts$seed <- as.integer(value)
    } else if (grepl("^--", a)) {
      stop("unknown option ", a, call. = FALSE)
    } else {
      opts$out <- a
    }
  }
  opts
}

opts <- parse_args(commandArgs(trailingOnly = TRUE))
if (!is.null(opts$lib)) .libPaths(c(normalizePath(opts$lib), .libPaths()))
suppressPackageStartupMessages(library(Sorvane))
set.seed(opts$seed)

# Stops the script with the package's own message when a step refuses its
# input (a 4-D file without --volume, a colour image, a constant image...).
or_stop <- function(expr) {
  tryCatch(expr, sorvane_error = function(e) {
    message("demo: ", conditionMessage(e))
    if (grepl("choose one with volume", conditionMessage(e)))
      message("demo: give the volume as --volume=K")
    quit(save = "no", status = 1)
  })
}

# The phantom (the package's brain_phantom): two hemispheres that mirror
# each other across a plane turned by 3.5 degrees, three tissues with
# ventricles, nuclei and a cortical ribbon, a bright lesion in one
# hemisphere, noise and a few missing voxels. The field stays 100 x 120 x 40
# mm: a smaller phantom is the same brain in larger voxels.
make_phantom <- function(size) {
  Sorvane::brain_phantom(size, voxel_size = c(100, 120, 40) / size, yaw = 3.5, offset = 1.3,
                          lesions = data.frame(across = 21, along = 14, up = 2, radius = 5,
                                               sign = 1),
                          noise = 8)
}

# A real image: a NIfTI file, an .rds array or oro.nifti's MNI template.
read_input <- function(input, volume) {
  if (identical(input, "mni")) {
    input <- system.file("nifti", "mniLR.nii.gz", package = "oro.nifti")
    if (!nzchar(input))
      stop("--input=mni needs the R package oro.nifti (tools/bootstrap.sh installs it)",
           call. = FALSE)
  }
  if (!file.exists(input)) stop("no file ", input, call. = FALSE)
  if (grepl("\\.rds$", input, ignore.case = TRUE))
    return(or_stop(sorvane_image(readRDS(input))))
  if (!requireNamespace("RNifti", quietly = TRUE))
    stop("reading ", input, " needs the R package RNifti, which is not installed.\n",
         "Install it (tools/bootstrap.sh) or run the demo without --input to use ",
         "the built-in phantom.", call. = FALSE)
  or_stop(read_image(input, volume = volume))
}

say <- function(...) cat("   ", sprintf(...), "\n", sep = "")

cat("== the image\n")
if (is.null(opts$input)) {
  phantom <- make_phantom(opts$size)
  img <- phantom$image
  mask <- phantom$truth$brain
  say("phantom of %s voxels, its mid-line and lesion known", paste(opts$size, collapse = " x "))
} else {
  phantom <- NULL
  img <- read_input(opts$input, opts$volume)
  mask <- if (is.null(opts$mask)) NULL else or_stop(read_image(opts$mask) != 0)
  say("%s: %s voxels of %s mm, read as %s", basename(opts$input),
      paste(dim(img), collapse = " x "),
      paste(format(attr(img, "voxel_size"), digits = 3), collapse = " x "),
      attr(img, "datatype"))
  missing <- sum(is.na(img))
  if (missing > 0)
    say("%d voxels hold no number (NaN or NA, often the background): treated as missing",
        missing)
}

cat("== the analyses\n")
res <- or_stop(analyse_image(img, mask, output_dir = opts$out))
row <- summary(res)
if (row$clipped_voxels > 0)
  say("%d brain voxels at the ceiling of the file's %s type (clipped, or burned-in text) and their neighbours are left out",
      row$clipped_voxels, attr(img, "datatype"))
say("brain: %d voxels, %d missing", row$brain_voxels, row$missing_voxels)
say("mid-line: centre (%.2f, %.2f, %.2f) mm, angle %.2f degrees%s", row$midline_x_mm,
    row$midline_y_mm, row$midline_z_mm, row$midline_angle_deg,
    if (row$midline_on_edge) " -- ON THE EDGE OF ITS SEARCH RANGE, not trustworthy" else "")
say("lesions: %d (%.0f mm^3 in all; robust spread of the contralateral differences %.3g)",
    row$lesions, row$lesion_volume_mm3, row$contralateral_spread)
if (nrow(res$lesions$table) > 0)
  print(res$lesions$table, digits = 4, row.names = FALSE)
say("time: %s", paste(sprintf("%s %.2f s", names(res$seconds), res$seconds), collapse = ", "))

record <- row
if (!is.null(phantom)) {
  cat("== against the phantom's truth\n")
  ml <- res$midline
  truth <- phantom$truth
  # the true line of the slice the found centre lies in, in voxels
  line <- truth$lines[truth$lines$slice == round(ml$centre_voxel[3]) + 1L, ]
  a <- truth$yaw * pi / 180
  p <- ml$centre_voxel[1:2] - c(line$centre_x, line$centre_y)
  record$midline_error_voxels <- abs(p[1] * cos(a) - p[2] * sin(a))
  record$midline_error_deg <- abs(ml$angle - truth$yaw)
  found <- unclass(res$lesions$labels) > 0
  lesion <- truth$lesions > 0
  record$lesion_dice <- 2 * sum(found & lesion) / (sum(found) + sum(lesion))
  say("mid-line: true angle %.2f degrees; error %.3f voxels, %.3f degrees",
      truth$yaw, record$midline_error_voxels, record$midline_error_deg)
  say("lesion: %d true voxels, Dice overlap of the lesions found %.3f",
      sum(lesion), record$lesion_dice)
}
write.dcf(as.data.frame(lapply(record, function(v) if (is.numeric(v)) format(v, digits = 6) else v),
                        stringsAsFactors = FALSE), file.path(opts$out, "summary.dcf"))
cat("== outputs in", normalizePath(opts$out), "\n")
cat(paste0("   ", basename(res$files), collapse = "\n"), "\n")
