# Every registered routine under gctorture(TRUE): R collects garbage at every
# allocation, so an R object that a routine leaves unprotected while it
# allocates (its result while the random-number scope closes, one part of a
# list while the next is made) is freed at once, and the result then differs
# from the same call without it, or the process crashes.
#
#   Rscript tools/gctorture.R LIB             every case, each in a child process
#   Rscript tools/gctorture.R LIB CASE FILE   one case, its arguments in FILE
#
# Each case calls its routine through .Call with small arguments made
# beforehand, once plainly and then `repeats` times under gctorture, and
# compares the results with identical(); an error is a result too (its
# message is compared). The child's exit status tells a crash from a
# difference. Prints "gctorture: N passed, N failed" and exits non-zero on
# any failure.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1L) args[[1L]] else ".lib"
only <- if (length(args) >= 2L) args[[2L]] else NULL
repeats <- 10L

# The arguments of each case, in entry-point order; built in the child, so
# that the cases list stays cheap for the parent.
small_grid <- function() {
  xy <- as.matrix(expand.grid(0:3, 0:3))
  dimnames(xy) <- NULL
  d <- as.matrix(stats::dist(xy))
  near <- which(d == 1, arr.ind = TRUE)
  ring <- which(d > 0 & d <= 2, arr.ind = TRUE)
  p <- (1:16 %% 5) / 5 + 0.1
  list(xy = xy, linear = as.integer(xy[, 1] + 4 * xy[, 2]),
       W = Matrix::sparseMatrix(i = near[, 1], j = near[, 2], x = 0.5, dims = c(16, 16)),
       R = Matrix::sparseMatrix(i = ring[, 1], j = ring[, 2], x = ceiling(d[ring]) - 1,
                                dims = c(16, 16)),
       prob = cbind(p, 1 - p), labels = diag(2)[(1:16 %% 3 > 0) + 1, ])
}

# A ball of 40-odd voxels in a 6 x 6 x 4 grid, for the builders and the
# grid routines.
small_set <- function() {
  g <- expand.grid(i = 0:5, j = 0:5, k = 0:3)
  array((g$i - 2.5)^2 + (g$j - 2.5)^2 + (g$k - 1.5)^2 < 7, c(6L, 6L, 4L))
}
set_index <- function() which(as.vector(small_set())) - 1L

contro_args <- function(n = 40L, record = FALSE, closest = FALSE, median = FALSE) {
  set.seed(1)
  hc <- cbind(stats::runif(n, -5, 5), stats::runif(n, 0, 5))
  list(cbind(stats::rnorm(n), seq_len(n)), hc, which(hc[, 1] > 0) - 1L,
       which(hc[, 1] <= 0) - 1L, 3, 1, 0L, 1, !median, median, closest, record)
}

hemi_args <- function(angle = 0.1) {
  g <- small_grid()
  list(as.integer(g$xy[, 1]), as.integer(g$xy[, 2]), list(0:7, 8:15), 2L, g$prob[, 1], 0L,
       1.5, 1.5, angle, 1, 0.5, 2, TRUE)
}

potts_args <- function(regional = TRUE) {
  g <- small_grid()
  list(g$W, g$R, g$prob, c(0.7, 0.3), g$xy, -1L, 5L, 1e-6, regional, c(1, 2), 0.4, 0.5,
       1L, TRUE, FALSE, TRUE, FALSE, 0L)
}

cases <- list(
  filtrage2D = function() {
    list("Sorvane_filtrage2D_cpp", matrix(c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8), 3),
         matrix(c(1, 2, 1, 2, 4, 2, 1, 2, 1), 3), cbind(c(0, 1, 2, 1), c(0, 1, 3, 2)),
         TRUE, FALSE)
  },
  filtrage2Dmed = function() {
    list("Sorvane_filtrage2Dmed_cpp", matrix(c(3, 1, 4, 1, NA, 9, 2, 6, 5, 3, 5, 8), 3),
         matrix(1, 3, 3), cbind(c(0, 1, 2, 1), c(0, 1, 3, 2)), TRUE)
  },
  filtrage3D = function() {
    list("Sorvane_filtrage3D_cpp", as.numeric((1:60 * 37) %% 23), c(3L, 4L, 5L),
         c(1, 2, 1, 2, 4, 2, 1, 2, 1), c(3L, 3L, 1L),
         cbind(c(0, 1, 2), c(0, 2, 3), c(0, 2, 4)), TRUE, FALSE)
  },
  filtrage3Dmed = function() {
    list("Sorvane_filtrage3Dmed_cpp", as.numeric((1:60 * 37) %% 23), c(3L, 4L, 5L),
         rep(1, 27), c(3L, 3L, 3L), cbind(c(0, 1, 2), c(0, 2, 3), c(0, 2, 4)), FALSE)
  },
  calcGroupsW = function() {
    W <- small_grid()$W
    list("Sorvane_calcGroupsW_cpp", W@i, W@p, c(0L, 2L, 3L, 4L, 9L, 10L), 5L, FALSE)
  },
  calcGroupsW_all = function() {
    W <- small_grid()$W
    list("Sorvane_calcGroupsW_cpp", W@i, W@p, NA_integer_, 5L, FALSE)
  },
  calcGroupsCoords = function() {
    g <- small_grid()
    list("Sorvane_calcGroupsCoords_cpp", g$xy, g$linear, 0L, 15L,
         rbind(c(1, 0), c(0, 1), c(-1, 0), c(0, -1)), c(4L, 4L), 3L, FALSE)
  },
  calcBlockW = function() {
    g <- small_grid()
    list("Sorvane_calcBlockW_cpp", g$W@i, g$W@p, -1L, as.numeric(g$xy[, 2]), 1, FALSE)
  },
  calcRadius = function() {
    g <- small_grid()
    list("Sorvane_calcRadius_cpp", g$xy, g$prob[, 1], 0.3, rep(c(TRUE, FALSE, TRUE, TRUE), 4),
         FALSE)
  },
  calcMultiPotential = function() {
    g <- small_grid()
    list("Sorvane_calcMultiPotential_cpp", g$W, g$R, g$prob[, 1], 0.4, g$xy, c(1, 2), 1L,
         TRUE, 0.5)
  },
  calcPotts = function() c(list("Sorvane_calcPotts_cpp"), potts_args(TRUE)),
  calcPotts_local = function() c(list("Sorvane_calcPotts_cpp"), potts_args(FALSE)),
  simulPotts = function() {
    g <- small_grid()
    list("Sorvane_simulPotts_cpp", g$W, g$R, g$labels, g$xy, -1L, c(1, 0.5), c(1, 2), 4L, 0,
         TRUE, FALSE)
  },
  simulPottsFast = function() {
    g <- small_grid()
    list("Sorvane_simulPottsFast_cpp", g$W@i, g$W@p, g$W@x, 15:0, g$labels, 1, 16L, 2L, 3L)
  },
  calcHemi = function() c(list("Sorvane_calcHemi_cpp"), hemi_args()),
  # The two early answers: an angle out of range, and no voxel associated.
  calcHemi_sentinel = function() c(list("Sorvane_calcHemi_cpp"), hemi_args(angle = 2)),
  calcHemi_none = function() {
    a <- hemi_args()
    a[[7]] <- 100
    c(list("Sorvane_calcHemi_cpp"), a)
  },
  calcContro = function() c(list("Sorvane_calcContro_cpp"), contro_args()),
  calcContro_matches = function() {
    c(list("Sorvane_calcContro_cpp"), contro_args(record = TRUE, closest = TRUE))
  },
  calcContro_median = function() c(list("Sorvane_calcContro_cpp"), contro_args(median = TRUE)),
  calcContro_error = function() {
    a <- contro_args()
    a[[3]] <- c(a[[3]], 400L)
    c(list("Sorvane_calcContro_cpp"), a)
  },
  hemi_lines = function() {
    g <- small_grid()
    list("Sorvane_hemi_lines_cpp", as.integer(g$xy[, 1]), as.integer(g$xy[, 2]),
         list(list(0:7), list(8:15)), g$prob[, 1], c(1.5, 1.4), 1.5, c(0.1, -0.05),
         c(0.1, -0.1), 0.5, 2)
  },
  resample = function() {
    map <- cbind(matrix(c(0.9, 0.1, 0, -0.1, 0.9, 0.05, 0, 0, 1), 3), c(0.3, 0.2, -0.1))
    list("Sorvane_resample_cpp", as.double(1:60), c(5L, 4L, 3L), c(5L, 4L, 3L), map,
         FALSE, NA_real_)
  },
  resample_nearest = function() {
    map <- cbind(diag(3), c(0.4, -0.6, 0.2))
    list("Sorvane_resample_cpp", as.double(1:60), c(5L, 4L, 3L), c(4L, 4L, 2L), map,
         TRUE, 0)
  },
  resample_error = function() {
    list("Sorvane_resample_cpp", as.double(1:59), c(5L, 4L, 3L), c(5L, 4L, 3L),
         cbind(diag(3), 0), FALSE, NA_real_)
  },
  neighbourhood_matrix = function() {
    list("Sorvane_neighbourhood_matrix_cpp", set_index(), c(6L, 6L, 4L), 26L, TRUE,
         c(1, 1.5, 2))
  },
  regional_matrix = function() {
    list("Sorvane_regional_matrix_cpp", set_index(), c(6L, 6L, 4L), 2L, 1, c(1, 1, 2))
  },
  slice_lists = function() list("Sorvane_slice_lists_cpp", set_index(), c(6L, 6L, 4L), 2L),
  grid_distance = function() list("Sorvane_grid_distance_cpp", small_set(), c(6L, 6L, 4L)),
  grid_morphology = function() {
    list("Sorvane_grid_morphology_cpp", small_set(), c(6L, 6L, 4L), c(2, 1, 1), TRUE)
  },
  grid_dilation = function() {
    list("Sorvane_grid_morphology_cpp", small_set(), c(6L, 6L, 4L), c(1, 0, 2), FALSE)
  },
  grid_shift = function() list("Sorvane_grid_shift_cpp", small_set(), c(6L, 6L, 4L), 1L, FALSE),
  grid_box_extreme = function() {
    list("Sorvane_grid_box_extreme_cpp", array(stats::rnorm(144), c(6L, 6L, 4L)), c(6L, 6L, 4L),
         c(1, 2, 1), TRUE)
  },
  lesion_mirrors = function() {
    list("Sorvane_lesion_mirrors_cpp", seq_len(144L), c(6L, 6L, 4L), c(1L, 2L, 3L),
         c(2.5, 2.5, 1.5, 0.2, 1, 1, 2, cos(0.1), sin(0.1)))
  },
  lesion_trend = function() {
    list("Sorvane_lesion_trend_cpp", seq_len(144L), c(6L, 6L, 4L), c(1L, 2L, 3L),
         c(2.5, 2.5, 1.5, 0.2, 1, 1, 2, cos(0.1), sin(0.1)), 2,
         c(1L, 1L, 3L, 0L, 1L, 0L, 0L, 0L, 1L), c(0.02, -0.01, 0.005))
  },
  lesion_block_medians = function() {
    list("Sorvane_lesion_block_medians_cpp", which(as.vector(small_set())), c(6L, 6L, 4L),
         c(2, 3, 2), round(stats::rnorm(sum(small_set())), 1))
  },
  lesion_box_extremes = function() {
    list("Sorvane_lesion_box_extremes_cpp", stats::rnorm(144), small_set(), c(6L, 6L, 4L),
         c(1, 2, 1), c(1L, 40L, 144L))
  },
  mask_positions = function() list("Sorvane_mask_positions_cpp", small_set(), c(6L, 6L, 4L)),
  brain_mask = function() {
    values <- array(c(stats::rnorm(140, 100, 10), NaN, 5, NA, 0), c(6L, 6L, 4L))
    list("Sorvane_brain_mask_cpp", values, c(6L, 6L, 4L), 50, 1, 1, 6L, TRUE, 25, 0)
  },
  brain_mask_error = function() {
    list("Sorvane_brain_mask_cpp", as.double(1:143), c(6L, 6L, 4L), 50, 1, 1, 6L, TRUE, 25, 0)
  },
  voxel_table = function() {
    values <- array(c(stats::rnorm(140), NA, NaN, 5, 0), c(6L, 6L, 4L))
    list("Sorvane_voxel_table_cpp", values, small_set(), c(6L, 6L, 4L))
  },
  value_histogram = function() {
    x <- c(stats::rnorm(140), NA, NaN, Inf, 2)
    list("Sorvane_value_histogram_cpp", x, seq(-2, 2, length.out = 9L), x > 0)
  },
  window_reach = function() {
    s <- array(FALSE, c(6L, 6L, 4L))
    s[c(1L, 40L, 100L)] <- TRUE
    list("Sorvane_window_reach_cpp", s, dim(s), c(1L, 2L, 0L))
  },
  image_scan = function() {
    list("Sorvane_image_scan_cpp", array(stats::rnorm(144), c(6L, 6L, 4L)), c(6L, 6L, 4L),
         small_set())
  },
  filter_image = function() {
    v <- array(stats::rnorm(144), c(6L, 6L, 4L))
    v[c(3L, 70L)] <- NA
    list("Sorvane_filter_image_cpp", v, c(6L, 6L, 4L), small_set(), rep(0.5, 27), c(3L, 3L, 3L),
         1L)
  },
  filter_image_median = function() {
    v <- array(sample(0:9, 144, TRUE), c(6L, 6L, 4L))
    v[c(5L, 80L)] <- NA
    list("Sorvane_filter_image_cpp", v, c(6L, 6L, 4L), small_set(), rep(1, 9), c(3L, 3L, 1L), 2L)
  },
  label_components = function() {
    s <- small_set()
    s[3:4, , 2] <- FALSE
    list("Sorvane_label_components_cpp", s, dim(s), 18L,
         list(voxel_size = c(1, 1, 2), class = "sorvane_image"))
  },
  voxel_coordinates = function() list("Sorvane_voxel_coordinates_cpp", small_set(), c(6L, 6L, 4L),
                                      3L, 1L),
  voxel_coordinates_0 = function() {
    s <- small_set()[, , 1]
    list("Sorvane_voxel_coordinates_cpp", s, c(dim(s), 1L), 2L, 0L)
  },
  threads = function() list("Sorvane_threads_cpp", NULL),
  interrupted = function() list("Sorvane_interrupted_cpp")
)

# Memory freed too early is only seen once something else takes it: vectors
# of the sizes of the reference result's parts (and of the small sizes R
# keeps in pages of cells), filled, take the blocks just released.
part_lengths <- function(x) {
  if (is.list(x)) c(length(x), unlist(lapply(x, part_lengths))) else length(x)
}
overwrite_freed_memory <- function(sizes) {
  for (n in sizes) rep(-1e300, n)
  invisible(NULL)
}

# The child process: the library and Rcpp only, so that each of the many
# collections walks a small heap; the arguments come from `file`.
run_case <- function(name, file) {
  invisible(loadNamespace("Rcpp"))
  dll <- dyn.load(file.path(lib, "Sorvane", "libs", paste0("Sorvane", .Platform$dynlib.ext)))
  case_args <- readRDS(file)
  routine <- getNativeSymbolInfo(case_args[[1L]], dll)
  call <- as.call(c(list(quote(.Call), routine), case_args[-1L]))
  # gctorture covers the call and the reuse of what it may have freed, not
  # the R code around them, whose collections would only cost time.
  call_once <- function(torture, sizes = integer()) {
    set.seed(7)
    tryCatch({
      gctorture(torture)
      result <- eval(call)
      overwrite_freed_memory(sizes)
      gctorture(FALSE)
      result
    }, error = function(e) {
      gctorture(FALSE)
      structure(conditionMessage(e), class = "call_error")
    })
  }
  reference <- call_once(FALSE)
  # R keeps vectors of up to 16 doubles in pages of cells of 1, 2, 4, 8 and
  # 16; longer ones are blocks of their own size.
  sizes <- sort(unique(c(1, 2, 4, 8, 16, rep(part_lengths(reference), each = 2L))))
  for (r in seq_len(repeats)) {
    result <- call_once(TRUE, sizes)
    if (!identical(result, reference)) {
      cat(sprintf("%s: the result under gctorture (round %d) differs:\n", name, r))
      utils::str(list(plain = reference, gctorture = result))
      quit(status = 1L)
    }
  }
  what <- if (inherits(reference, "call_error")) sprintf(" (the error \"%s\")", reference) else ""
  cat(sprintf("%s: identical under gctorture%s\n", name, what))
}

lib <- normalizePath(lib)
if (!is.null(only)) {
  run_case(only, args[[3L]])
} else {
  .libPaths(c(lib, .libPaths()))
  suppressPackageStartupMessages(library(Sorvane))
  dir <- tempfile("sorvane-gctorture-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  rscript <- file.path(R.home("bin"), "Rscript")
  me <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
  run_child <- function(name) {
    file <- file.path(dir, paste0(name, ".rds"))
    saveRDS(cases[[name]](), file)
    started <- Sys.time()
    out <- suppressWarnings(system2(rscript, c("--vanilla", shQuote(me), shQuote(lib),
                                               shQuote(name), shQuote(file)),
                                    stdout = TRUE, stderr = TRUE))
    status <- attr(out, "status")
    ok <- is.null(status) || status == 0L
    seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
    text <- if (ok) sprintf("%s [%.1f s]", out, seconds) else
      c(sprintf("FAILED %s (exit status %s):", name, status), paste0("  ", utils::tail(out, 20L)))
    list(ok = ok, text = text)
  }
  # The cases run side by side on half the cores.
  workers <- max(1L, parallel::detectCores() %/% 2L)
  runs <- parallel::mclapply(names(cases), run_child, mc.cores = workers)
  for (r in runs) cat(r$text, sep = "\n")
  failed <- names(cases)[!vapply(runs, function(r) isTRUE(r$ok), NA)]
  cat(sprintf("gctorture: %d passed, %d failed\n", length(cases) - length(failed),
              length(failed)))
  if (length(failed)) quit(status = 1L)
}
