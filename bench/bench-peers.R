# The 3-D median and bilateral filters, filter_image and the connected
# components against ITK and scipy, on a 1-mm head volume of 7.2 M voxels
# (integer-coded as a scanner writes it, and in floating point), at one
# thread and at four, each side pinned to the same cores. Outputs are
# compared before the figures are given.
# Usage: Rscript bench/bench-peers.R [LIB] [ROUNDS]
#   SORVANE_BENCH_CORES=2-5   the cores to pin to (first one, then four)
#   SORVANE_PEER_KINDS=int16,float,biased,components   the parts to run
# The peers serve this benchmark only: python3-scipy and
# libinsighttoolkit5-dev from Debian; a missing one is skipped and named.
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
rounds <- if (length(args) >= 2) as.integer(args[[2]]) else 3L
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(Sorvane))
bench_dir <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
  if (length(file)) dirname(normalizePath(file)) else "bench"
})
source(file.path(bench_dir, "peers.R"))

itk <- itk_driver()
py <- scipy_python()
if (is.null(itk)) cat("bench-peers: ITK is not installed (libinsighttoolkit5-dev): its rows are skipped\n")
if (is.null(py)) cat("bench-peers: scipy is not installed (python3-scipy): its rows are skipped\n")
if (is.null(itk) && is.null(py)) quit(status = 0)

dir <- tempfile("sorvane-peers-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))
cat(sprintf("bench-peers: %s, best of %d alternating rounds, %s\n", format(Sys.time(), tz = "UTC",
            usetz = TRUE), rounds, R.version.string))
load_line()

op3 <- array(exp(-rowSums(as.matrix(expand.grid(-1:1, -1:1, -1:1))^2) / 2), c(3, 3, 3))
ones3 <- array(1, c(3, 3, 3))

# Ours and ITK's agree inside; on the faces ITK repeats the edge voxel where
# ours leaves the cells outside the grid out of the window.
interior_of <- function(d) {
  inside <- array(FALSE, d)
  inside[2:(d[1] - 1), 2:(d[2] - 1), 2:(d[3] - 1)] <- TRUE
  inside
}

filters <- function(kind) {
  v <- head_volume(kind)
  d <- dim(v)
  type <- if (kind == "int16") "int16" else "float64"
  file <- raw_file(v, type, dir)
  xyz <- arrayInd(seq_along(v), d) - 1
  storage.mode(xyz) <- "double"
  inside <- interior_of(d)
  sigma <- sd(as.vector(v))
  img <- sorvane_image(if (kind == "int16") array(as.integer(v), d) else v, voxel_size = 1)
  everywhere <- array(TRUE, d)
  cat(sprintf("%s volume %s (%d voxels, %d distinct values), range sigma %.1f\n", kind,
              paste(d, collapse = "x"), prod(d), length(unique(as.vector(v))), sigma))
  for (threads in c(1L, 4L)) {
    pin_self(threads)
    t <- alternate(function() filtrage3Dmed(v, d, as.vector(ones3), dim(ones3), xyz, FALSE),
                   function() itk_run(itk, "median", type, file, d, threads), rounds)
    same <- identical(as.vector(t$mine[inside]), as.vector(t$peer[inside]))
    faces <- sum(t$mine[!inside] != t$peer[!inside])
    peer_line(sprintf("median 3x3x3, filtrage3Dmed (%s)", kind), threads, "ITK", t,
              sprintf("inside %s, %d face voxels differ", if (same) "identical" else "DIFFERENT",
                      faces))
    t <- alternate(function() filter_image(img, everywhere, method = "median", size = 3),
                   function() itk_run(itk, "median", type, file, d, threads), rounds)
    same <- identical(as.vector(unclass(t$mine)[inside]), as.vector(t$peer[inside]))
    peer_line(sprintf("median 3x3x3, filter_image (%s)", kind), threads, "ITK", t,
              sprintf("inside %s", if (same) "identical" else "DIFFERENT"))
    t <- alternate(function() {
      r <- filtrage3D(v, d, as.vector(op3), dim(op3), xyz, TRUE, FALSE)
      r$Mres / r$Wres
    }, function() itk_run(itk, "bilateral", type, file, d, threads, sigma), rounds)
    rel <- max(abs(t$mine - t$peer)[inside] / pmax(abs(t$peer[inside]), 1))
    peer_line(sprintf("bilateral 3x3x3, filtrage3D (%s)", kind), threads, "ITK", t,
              sprintf("inside agree to %.1e relative", rel))
    t <- alternate(function() filter_image(img, everywhere, method = "bilateral", size = 3),
                   function() itk_run(itk, "bilateral", type, file, d, threads, sigma), rounds)
    rel <- max(abs(unclass(t$mine) - t$peer)[inside] / pmax(abs(t$peer[inside]), 1))
    peer_line(sprintf("bilateral 3x3x3, filter_image (%s)", kind), threads, "ITK", t,
              sprintf("inside agree to %.1e relative", rel))
  }
}

components <- function() {
  v <- head_volume("int16")
  d <- dim(v)
  # The brighter voxels of the head, some 1.56 M in many pieces.
  m <- array(v > quantile(v, 0.784), d)
  file <- raw_file(m, "uint8", dir)
  offsets <- rbind(c(-1, 0, 0), c(1, 0, 0), c(0, -1, 0), c(0, 1, 0), c(0, 0, -1), c(0, 0, 1))
  # The coordinates from the mask natively (voxel_coordinates), and as R
  # code writes them (arrayInd), for the record.
  coords_route <- function() {
    index <- which(m) - 1L
    calcGroupsCoords(voxel_coordinates(m, origin = 0), index, 0L, prod(d) - 1L, offsets, d)
  }
  arrayind_route <- function() {
    index <- which(m) - 1L
    xyz <- arrayInd(index + 1L, d) - 1
    calcGroupsCoords(xyz, index, 0L, prod(d) - 1L, offsets, d)
  }
  same_labels <- function(labels, peer) if (identical(as.vector(labels), as.integer(peer)))
    "identical labels" else "DIFFERENT labels"
  cat(sprintf("mask of %d voxels in %s, 6 neighbours\n", sum(m), paste(d, collapse = "x")))
  for (threads in c(1L, 4L)) {
    pin_self(threads)
    peers <- list()
    if (!is.null(py) && threads == 1L) peers$scipy <- function() scipy_run(py, file, d)
    if (!is.null(itk)) peers$ITK <- function() itk_run(itk, "components", "uint8", file, d, threads)
    for (peer in names(peers)) {
      t <- alternate(function() label_components(m, 6), peers[[peer]], rounds)
      peer_line("components, label_components", threads, peer, t,
                same_labels(unclass(t$mine), t$peer))
      t <- alternate(coords_route, peers[[peer]], rounds)
      peer_line("components, voxel_coordinates + calcGroupsCoords", threads, peer, t,
                same_labels(t$mine$group, t$peer[m]))
      t <- alternate(arrayind_route, peers[[peer]], rounds)
      peer_line("components, which + arrayInd + calcGroupsCoords", threads, peer, t,
                same_labels(t$mine$group, t$peer[m]))
    }
  }
}

parts <- strsplit(Sys.getenv("SORVANE_PEER_KINDS", "int16,float,biased,components"), ",")[[1]]
if (!is.null(itk)) for (kind in intersect(c("int16", "float", "biased"), parts)) filters(kind)
if ("components" %in% parts) components()
load_line()
