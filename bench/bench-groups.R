# Group search and block decomposition on a brain-sized 26-neighbour graph,
# against igraph's components and greedy vertex colouring on the same graph.
# Usage: Rscript bench/bench-groups.R [library folder]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages({
  library(Sorvane)
  library(Matrix)
})
if (!requireNamespace("igraph", quietly = TRUE)) {
  cat("bench-groups: igraph is not installed, nothing to compare with\n")
  quit(status = 0)
}

# An ellipsoid of voxels in a 72 x 92 x 66 grid (about 210,000 voxels), each
# linked to the voxels of its 3 x 3 x 3 cube.
dims <- c(72L, 92L, 66L)
grid <- as.matrix(expand.grid(x = seq_len(dims[1]) - 1, y = seq_len(dims[2]) - 1,
                              z = seq_len(dims[3]) - 1))
centre <- (dims - 1) / 2
inside <- rowSums(sweep(sweep(grid, 2, centre), 2, c(35, 45, 32), "/")^2) <= 1
coords <- grid[inside, , drop = FALSE]
strides <- c(1, cumprod(dims)[-3])
voxel_at <- rep(NA_integer_, prod(dims))
voxel_at[as.integer(coords %*% strides) + 1] <- seq_len(nrow(coords))
offsets <- as.matrix(expand.grid(-1:1, -1:1, -1:1))
offsets <- offsets[rowSums(offsets != 0) > 0, ]
from <- to <- vector("list", nrow(offsets))
for (o in seq_len(nrow(offsets))) {
  target <- sweep(coords, 2, offsets[o, ], "+")
  ok <- rowSums(target < 0 | sweep(target, 2, dims, ">=")) == 0
  hit <- rep(NA_integer_, nrow(coords))
  hit[ok] <- voxel_at[as.integer(target[ok, ] %*% strides) + 1]
  from[[o]] <- which(!is.na(hit))
  to[[o]] <- hit[!is.na(hit)]
}
n <- nrow(coords)
W <- sparseMatrix(i = unlist(to), j = unlist(from), x = 1, dims = c(n, n))
graph <- igraph::graph_from_adjacency_matrix(W, mode = "undirected", weighted = NULL)
cat(sprintf("graph: %d voxels, %d stored entries, %d igraph edges\n",
            n, length(W@i), igraph::ecount(graph)))

median_time <- function(f, runs = 7) {
  f()  # warm-up
  times <- vapply(seq_len(runs), function(r) system.time(f())[["elapsed"]], 0)
  median(times)
}
ratio_line <- function(what, ours, theirs) {
  cat(sprintf("%-22s Sorvane %8.4f s   igraph %8.4f s   ratio %.2f\n",
              what, ours, theirs, ours / theirs))
}

groups <- function() .Call("Sorvane_calcGroupsW_cpp", W@i, W@p, -1L, 10000L, FALSE)
res <- groups()
stopifnot(res$nb_groups == igraph::components(graph)$no)
t_groups <- median_time(groups)
t_components <- median_time(function() igraph::components(graph))
ratio_line("groups / components", t_groups, t_components)

# Blocks in slice order with the slice as distance: no two neighbours share a
# block, as with a proper colouring.
slice_order <- order(coords[, 3], seq_len(n)) - 1L
blocks <- function() .Call("Sorvane_calcBlockW_cpp", W@i, W@p, slice_order,
                           as.numeric(coords[, 3]), 1, FALSE)
cat(sprintf("blocks: %d, igraph colours: %d\n", blocks()$n_groups,
            max(igraph::greedy_vertex_coloring(graph))))
t_blocks <- median_time(blocks)
t_colouring <- median_time(function() igraph::greedy_vertex_coloring(graph))
ratio_line("blocks / colouring", t_blocks, t_colouring)
