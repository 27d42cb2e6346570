# Inputs for the neighbourhood-graph computations, and plain R versions of
# them written from the rules directly.

# A sparse W (dgCMatrix) from 0-based edges: column `from` stores row `to`.
# With `both = TRUE` every edge is stored in both directions.
sparse_w <- function(from, to, n, both = TRUE, x = 1) {
  if (both) {
    from_all <- c(from, to); to <- c(to, from); from <- from_all
  }
  w <- Matrix::sparseMatrix(i = to + 1, j = from + 1, x = rep_len(x, length(to)),
                            dims = c(n, n))
  methods::as(w, "generalMatrix")
}

# Structure of W as the vectors the entry points take.
w_i <- function(w) w@i
w_p <- function(w) w@p

# A grid of voxels (first axis fastest) with its neighbourhood: "faces" links
# voxels one step apart along one axis, "all" also the diagonals. `keep`
# (logical, one per grid position) drops positions from the grid.
grid_graph <- function(dims, reach = c("faces", "all"), keep = NULL) {
  reach <- match.arg(reach)
  k <- length(dims)
  positions <- as.matrix(expand.grid(lapply(dims, function(d) seq_len(d) - 1)))
  dimnames(positions) <- NULL
  strides <- cumprod(c(1, dims))[seq_len(k)]
  if (is.null(keep)) keep <- rep(TRUE, nrow(positions))
  coords <- positions[keep, , drop = FALSE]
  linear <- as.integer(coords %*% strides)
  voxel_at <- rep(NA_integer_, prod(dims))
  voxel_at[linear + 1] <- seq_along(linear) - 1L
  offsets <- as.matrix(expand.grid(rep(list(-1:1), k)))
  dimnames(offsets) <- NULL
  offsets <- offsets[rowSums(offsets != 0) > 0, , drop = FALSE]
  if (reach == "faces") offsets <- offsets[rowSums(abs(offsets)) == 1, , drop = FALSE]
  from <- to <- integer(0)
  for (o in seq_len(nrow(offsets))) {
    target <- sweep(coords, 2, offsets[o, ], "+")
    inside <- rowSums(target < 0 | sweep(target, 2, dims, ">=")) == 0
    target_voxel <- rep(NA_integer_, nrow(coords))
    target_voxel[inside] <- voxel_at[as.integer(target[inside, , drop = FALSE] %*% strides) + 1]
    ok <- !is.na(target_voxel)
    from <- c(from, which(ok) - 1L)
    to <- c(to, target_voxel[ok])
  }
  list(W = sparse_w(from, to, nrow(coords), both = FALSE), coords = coords,
       linear_index = linear, offsets = offsets, dims = as.integer(dims))
}

calc_groups <- function(w, subset = -1L, max_groups = 10000L, verbose = FALSE) {
  call_entry("Sorvane_calcGroupsW_cpp", w@i, w@p, subset, max_groups, verbose)
}

# Groups by breadth-first search in the column direction, seeds in index
# order; labels of the voxels searched (all of W, or the subset in order).
groups_reference <- function(w, subset = NULL, max_groups = 10000L) {
  n <- ncol(w)
  if (is.null(subset)) subset <- seq_len(n) - 1L
  m <- length(subset)
  position <- rep(NA_integer_, n)
  position[subset + 1] <- seq_len(m)
  labels <- rep(-1L, m)
  g <- 0L
  while (g < max_groups && any(labels < 0)) {
    g <- g + 1L
    seed <- which(labels < 0)[1]
    labels[seed] <- g
    front <- seed
    while (length(front) > 0) {
      next_front <- integer(0)
      for (k in front) {
        v <- subset[k]
        rows <- w@i[seq_len(w@p[v + 2] - w@p[v + 1]) + w@p[v + 1]]
        for (u in position[rows + 1]) {
          if (!is.na(u) && labels[u] < 0) {
            labels[u] <- g
            next_front <- c(next_front, u)
          }
        }
      }
      front <- next_front
    }
  }
  labels
}

# igraph's components renumbered in order of their smallest member.
components_by_smallest <- function(graph) {
  membership <- igraph::components(graph)$membership
  match(membership, unique(membership))
}
