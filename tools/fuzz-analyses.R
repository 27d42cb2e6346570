# The malformed-input run of the high-level functions: images in, results
# out. Each call builds valid arguments on a small two-hemisphere phantom,
# damages one or two of them (images with infinite, NaN or constant regions,
# extreme voxel sizes, NIfTI files with corrupt headers or cut short, masks
# with missing values or of another grid, settings of every wrong kind) and
# calls the function. Every call must return, or raise an error of the
# package's own classes ("sorvane_error"): an error of any other class is an
# R-internal message reaching the user, which stops the run with a non-zero
# status, as a crash does (the state file then names the call).
#
#   Rscript tools/fuzz-analyses.R LIB [--seconds S] [--calls N] [--seed K] [--entry NAME]
#                                     [--state FILE] [--replay K]
#                                     [--messages M] [--list yes]
#
# Prints one line per function: "NAME: tried T, errors E, returned R".
script_path <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(normalizePath(script_path)), "fuzz-common.R"))
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Sorvane))
invisible(mem.maxVSize(as.numeric(Sys.getenv("FUZZ_MAX_VSIZE_MB", "2048"))))
invisible(sorvane_threads(2))
pick <- function(x) x[[sample.int(length(x), 1)]]
work <- tempfile("sorvane-fuzz-")
dir.create(work)
# A damaged output folder or path ("a") is written relative to here.
home <- setwd(work)

# Two hemispheres mirrored across the middle of axis 1, three tissues and a
# little noise: every analysis finds something to do on it.
phantom <- function() {
  d <- c(sample(14:20, 1) * 2, sample(14:20, 1), sample(4:7, 1))
  g <- expand.grid(i = seq_len(d[1]), j = seq_len(d[2]), k = seq_len(d[3]))
  r <- sqrt(((g$i - (d[1] + 1) / 2) / (d[1] * 0.42))^2 +
              ((g$j - (d[2] + 1) / 2) / (d[2] * 0.42))^2 +
              ((g$k - (d[3] + 1) / 2) / (d[3] * 0.8))^2)
  v <- ifelse(r < 0.5, 120, ifelse(r < 0.8, 80, ifelse(r < 1, 30, 0)))
  v <- v + stats::rnorm(length(v), sd = 2)
  sorvane_image(array(v, d), voxel_size = pick(list(c(2, 2, 2), c(1, 1, 3), 1)))
}

# Images ----------------------------------------------------------------------

spoil_values <- function(img) {
  v <- unclass(img)
  n <- length(v)
  k <- sample.int(n, sample(c(1, 3, n %/% 10), 1))
  pick(list(
    { v[k] <- Inf; v }, { v[k] <- -Inf; v }, { v[k] <- NaN; v }, { v[k] <- NA; v },
    { v[] <- 7; v }, { v[v > 0] <- 5; v }, { v[] <- NA; v }, { v[k] <- 1e308; v },
    { v[k] <- -1e308; v }, v * 1e-310, v * 1e300, { v[v == 0] <- NaN; v }, -v
  ))
}

wrong_value <- function() {
  pick(list(NULL, NA, NaN, Inf, -Inf, -1, 0, 1e308, -1e308, 2^31, c(1, 2), "a",
            list(), list(1), TRUE, FALSE, integer(0), numeric(0), 1.5, 1e-300,
            function() 1, new.env(), factor("a"), matrix(1, 2, 2), as.complex(1)))
}

damage_image <- function(img) {
  pick(list(
    structure(spoil_values(img), class = "sorvane_image"),
    { i <- img; attr(i, "voxel_size") <- pick(list(c(1e-200, 1, 1), c(1e200, 1, 1),
                                                       c(2, 1e-300, 2), rep(1e150, 3))); i },
    array(spoil_values(img), dim(img)),
    array(as.integer(pmax(0, unclass(img))), dim(img)),
    array(unclass(img) > 50, dim(img)),
    unclass(img)[, , 1],
    array(unclass(img), c(dim(img), 2)),
    array(unclass(img), c(dim(img)[1], 1, 1)),
    corrupt_file(img),
    wrong_value()
  ))
}

# A NIfTI file of the image with a damaged header field or cut short.
corrupt_file <- function(img) {
  path <- tempfile(tmpdir = work, fileext = ".nii")
  write_image(img, path)
  raw <- readBin(path, "raw", file.size(path))
  field <- pick(list(c(41, 56), c(71, 72), c(73, 74), c(77, 108), c(109, 112), c(1, 4),
                     c(253, 332)))
  at <- seq(field[1], field[2])
  how <- runif(1)
  if (how < 0.4) {
    raw[at] <- as.raw(sample(0:255, length(at), TRUE))
  } else if (how < 0.7) {
    raw[at] <- as.raw(pick(list(0, 255, 128)))
  } else {
    raw <- raw[seq_len(sample(c(100, 348, 352, length(raw) %/% 2), 1))]
  }
  writeBin(raw, path)
  path
}

damage_mask <- function(mask, img) {
  m <- mask
  k <- sample.int(length(m), sample(c(1, 5), 1))
  pick(list(
    { m[k] <- NA; m }, array(FALSE, dim(m)), array(TRUE, dim(m)), m[-1, , , drop = FALSE],
    array(as.integer(m) * 2L, dim(m)), array(as.double(m) + 0.5, dim(m)),
    array(as.character(m), dim(m)), as.vector(m), m[, , 1], wrong_value(),
    sorvane_image(array(m, dim(m)), voxel_size = 3),
    { f <- tempfile(tmpdir = work, fileext = ".nii.gz"); write_image(array(m, dim(m)), f); f }
  ))
}

mask_of <- function(img) array(unclass(img) > 50, dim(img))

# Functions ------------------------------------------------------------------

# Each entry: `args()` gives a valid argument list; `damage(a)` a list with
# one or two arguments damaged. Settings are damaged by name.
entry <- function(fun, args, settings = character()) {
  list(fun = fun, args = args, settings = settings)
}

line_of <- function(img, mask) find_midline(img, mask)

entries <- list(
  read_image = entry(read_image, function() {
    img <- phantom()
    path <- tempfile(tmpdir = work, fileext = pick(list(".nii", ".nii.gz")))
    write_image(img, path)
    list(path = path)
  }),
  write_image = entry(write_image, function() {
    list(x = phantom(), path = tempfile(tmpdir = work, fileext = ".nii.gz"))
  }, "path"),
  sorvane_image = entry(sorvane_image, function() {
    list(x = unclass(phantom()), voxel_size = c(2, 2, 2))
  }, c("voxel_size", "xform")),
  brain_mask = entry(brain_mask, function() list(image = phantom()),
                     c("threshold", "opening", "connectivity", "fill")),
  voxel_table = entry(voxel_table, function() {
    img <- phantom()
    list(image = img, mask = mask_of(img))
  }),
  neighbourhood_matrix = entry(neighbourhood_matrix, function() {
    img <- phantom()
    list(table = voxel_table(img, mask_of(img)), connectivity = pick(list(6, 18, 26)),
         weights = pick(list("unit", "inverse_distance")))
  }, c("connectivity", "weights", "voxel_size")),
  regional_matrix = entry(regional_matrix, function() {
    img <- phantom()
    list(table = voxel_table(img, mask_of(img)), rings = 2)
  }, c("rings", "ring_width", "voxel_size")),
  slice_lists = entry(slice_lists, function() {
    img <- phantom()
    list(table = voxel_table(img, mask_of(img)))
  }, "axis"),
  filter_image = entry(filter_image, function() {
    img <- phantom()
    list(image = img, mask = mask_of(img))
  }, c("method", "size")),
  find_midline = entry(find_midline, function() {
    img <- phantom()
    list(image = img, mask = mask_of(img))
  }, c("scale", "centre_range", "angle_range", "max_voxels")),
  contralateral_map = entry(contralateral_map, function() {
    img <- phantom()
    mask <- mask_of(img)
    list(image = img, midline = line_of(img, mask), mask = mask)
  }, c("window", "reference")),
  align_midline = entry(align_midline, function() {
    img <- phantom()
    mask <- mask_of(img)
    list(image = pick(list(img, mask)), plane = line_of(img, mask))
  }, c("method", "inverse")),
  find_lesions = entry(find_lesions, function() {
    img <- phantom()
    list(image = img, mask = mask_of(img))
  }, c("threshold", "grow", "min_volume", "direction", "min_reference", "margin", "ignore")),
  analyse_image = entry(analyse_image, function() {
    img <- phantom()
    list(image = img, mask = mask_of(img), figures = FALSE)
  }, c("filter", "size", "threshold", "min_volume", "output_dir")),
  segment_tissues = entry(segment_tissues, function() {
    img <- phantom()
    list(image = img, mask = mask_of(img), max_iterations = 3)
  }, c("classes", "connectivity", "strength", "bias_correction", "bias_degree", "regional",
       "regional_strength", "sweeps", "max_iterations", "tolerance"))
)

damage <- function(a, settings) {
  targets <- c(intersect(names(a), c("image", "x", "mask", "path", "table", "midline",
                                     "plane")),
               settings)
  for (t in sample(targets, min(length(targets), sample(1:2, 1)))) {
    a[t] <- list(switch(t,
      image = , x = damage_image(a[[t]]),
      mask = damage_mask(a[[t]], a$image),
      path = pick(list(corrupt_file(phantom()), wrong_value(), "/no/such/folder/x.nii",
                       tempfile(tmpdir = work, fileext = ".png"))),
      table = pick(list(wrong_value(), a[[t]][-1], { x <- a[[t]]; x$index <- -x$index; x },
                        { x <- a[[t]]; x$dim <- c(0L, 0L, 0L); x })),
      midline = pick(list(wrong_value(), { m <- a[[t]]; m$angle <- NaN; m },
                          { m <- a[[t]]; m$slope <- NaN; m }, unclass(a[[t]]))),
      plane = pick(list(wrong_value(), { m <- a[[t]]; m$normal <- c(NaN, 0, 0); m },
                        { m <- a[[t]]; m$xform <- m$xform[1:3, ]; m },
                        { m <- a[[t]]; m$normal <- NULL; m }, unclass(a[[t]]))),
      wrong_value()))
  }
  a
}

# Calling ----------------------------------------------------------------------

invoke <- function(fun, a) quiet_call(function() do.call(fun, a, quote = TRUE))

fuzz_entry <- function(entry_index, name, e) {
  run_calls(entry_index, name, function(k) {
    a <- damage(e$args(), e$settings)
    if (!is.na(replay)) str(a)
    note_state(name, k)
    res <- invoke(e$fun, a)
    if (!res$ok && !inherits(res$error, "sorvane_error"))
      fault(name, "call", k, "raised an error that is not the package's own (class",
            paste(class(res$error), collapse = "/"), "):", res$message,
            sprintf("\n  repeat with: Rscript tools/fuzz-analyses.R %s --entry %s --seed %d --replay %d",
                    lib, name, seed, k))
    if (!is.na(replay)) print(res)
    res
  })
}

names_run <- names(entries)
if (!is.na(only)) names_run <- intersect(names_run, only)
if (!is.na(option("list", NA))) {
  cat(names_run, sep = "\n")
  quit(status = 0)
}
for (name in names_run) fuzz_entry(match(name, names(entries)), name, entries[[name]])
if (!is.na(state_file)) writeLines("finished", state_file)
setwd(home)
unlink(work, recursive = TRUE)
