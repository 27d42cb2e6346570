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

# A grid of voxels (first axis fastest, at most three axes) with its
# neighbourhood: "faces" links voxels one step apart along one axis, "all"
# also the diagonals. `keep` (logical, one per grid position) drops positions
# from the grid. W comes from the imaging layer's builder, the displacements
# are those the coordinate search is given.
grid_graph <- function(dims, reach = c("faces", "all"), keep = NULL) {
  reach <- match.arg(reach)
  k <- length(dims)
  positions <- as.matrix(expand.grid(lapply(dims, function(d) seq_len(d) - 1)))
  dimnames(positions) <- NULL
  strides <- cumprod(c(1, dims))[seq_len(k)]
  if (is.null(keep)) keep <- rep(TRUE, nrow(positions))
  coords <- positions[keep, , drop = FALSE]
  linear <- as.integer(coords %*% strides)
  offsets <- as.matrix(expand.grid(rep(list(-1:1), k)))
  dimnames(offsets) <- NULL
  offsets <- offsets[rowSums(offsets != 0) > 0, , drop = FALSE]
  if (reach == "faces") offsets <- offsets[rowSums(abs(offsets)) == 1, , drop = FALSE]
  mask <- array(keep, c(dims, rep(1L, 3 - k)))
  W <- neighbourhood_matrix(voxel_table(mask, mask = mask),
                            connectivity = if (reach == "faces") 6 else 26)
  list(W = W, coords = coords,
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

calc_groups_coords <- function(g, max_groups = 10000L, verbose = FALSE, min_index = 0L,
                               max_index = max(g$linear_index)) {
  call_entry("Sorvane_calcGroupsCoords_cpp", g$coords, g$linear_index, min_index,
             max_index, g$offsets, g$dims, max_groups, verbose)
}

calc_blocks <- function(w, site_order = -1L, site_distance = numeric(ncol(w)),
                        window_step = 1, verbose = FALSE) {
  call_entry("Sorvane_calcBlockW_cpp", w@i, w@p, site_order, site_distance,
             window_step, verbose)
}

# The block decomposition as written: every block's members inside the window
# are scanned for each neighbour looked at. A neighbour is looked at when its
# distance is below the site's own plus 2^-52, or not above the site's own.
blocks_reference <- function(w, site_order, site_distance, window_step) {
  n <- ncol(w)
  order <- if (site_order[1] < 0) seq_len(max(n, 1)) - 1L else site_order
  members <- list(order[1])
  start <- 1L
  if (n > 1) {
    window_floor <- window_step
    for (t in 2:n) {
      s <- order[t]
      own <- site_distance[s + 1]
      if (isTRUE(own > window_floor + window_step)) {
        for (b in seq_along(members)) {
          while (start[b] < length(members[[b]]) &&
                 isTRUE(site_distance[members[[b]][start[b]] + 1] < window_floor))
            start[b] <- start[b] + 1L
        }
        window_floor <- window_floor + window_step
      }
      rows <- w@i[seq_len(w@p[s + 2] - w@p[s + 1]) + w@p[s + 1]]
      d <- site_distance[rows + 1]
      looked <- rows[which(d < own + 2^-52 | d <= own)]
      chosen <- length(members) + 1L
      for (b in seq_along(members)) {
        inside <- members[[b]][start[b]:length(members[[b]])]
        if (!any(looked %in% inside)) {
          chosen <- b
          break
        }
      }
      if (chosen > length(members)) {
        members[[chosen]] <- integer(0)
        start[chosen] <- 1L
      }
      members[[chosen]] <- c(members[[chosen]], s)
    }
  }
  members <- lapply(members, as.integer)
  list(ls_groups = members, size_groups = lengths(members), n_groups = length(members))
}

# TRUE when no block holds two sites that are neighbours in W.
blocks_separate_neighbours <- function(w, blocks) {
  block_of <- integer(ncol(w))
  for (b in seq_along(blocks$ls_groups)) block_of[blocks$ls_groups[[b]] + 1] <- b
  pairs <- Matrix::summary(w)
  pairs <- pairs[pairs$i != pairs$j, ]
  all(block_of[pairs$i] != block_of[pairs$j])
}

calc_radius <- function(coords, weights, threshold = 0, mask = rep(TRUE, length(weights)),
                        verbose = FALSE) {
  call_entry("Sorvane_calcRadius_cpp", coords, weights, threshold, mask, verbose)
}

# The radius as written, one addition at a time in voxel order. An NA mask
# flag counts as set, as R's NA does for C++ booleans.
radius_reference <- function(coords, weights, threshold, mask) {
  region <- which(weights > threshold & (is.na(mask) | mask))
  if (length(region) < 2) return(list())
  centre <- numeric(ncol(coords))
  total <- 0
  for (k in region) {
    for (d in seq_len(ncol(coords))) centre[d] <- centre[d] + coords[k, d] * weights[k]
    total <- total + weights[k]
  }
  centre <- centre / total
  distance <- numeric(length(weights))
  numerator <- 0
  total_again <- 0
  for (k in region) {
    squares <- 0
    for (d in seq_len(ncol(coords))) squares <- squares + (centre[d] - coords[k, d])^2
    distance[k] <- sqrt(squares)
    numerator <- numerator + distance[k] * weights[k]
    total_again <- total_again + weights[k]
  }
  list(radius = numerator / total_again, distance = distance, coord_bary = centre)
}

# Connected components of a logical 3-D array from the definition: a
# breadth-first search seeded at each unlabelled voxel in linear order, over
# the offsets whose number of changed axes the connectivity allows
# (6: one, 18: up to two, 26: up to three).
components_reference <- function(set, connectivity) {
  d <- dim(set)
  steps <- as.matrix(expand.grid(-1:1, -1:1, -1:1))
  changed <- rowSums(steps != 0)
  steps <- steps[changed > 0 & changed <= c("6" = 1, "18" = 2, "26" = 3)[[as.character(connectivity)]], ,
                 drop = FALSE]
  labels <- array(0L, d)
  sizes <- integer()
  for (start in which(set)) {
    if (labels[start] != 0L) next
    label <- length(sizes) + 1L
    labels[start] <- label
    queue <- start
    head <- 1L
    while (head <= length(queue)) {
      at <- arrayInd(queue[head], d)
      head <- head + 1L
      nb <- sweep(steps, 2, at, "+")
      nb <- nb[rowSums(nb < 1 | sweep(nb, 2, d, ">")) == 0, , drop = FALSE]
      idx <- nb[, 1] + d[1] * (nb[, 2] - 1) + d[1] * d[2] * (nb[, 3] - 1)
      idx <- idx[set[idx] & labels[idx] == 0L]
      labels[idx] <- label
      queue <- c(queue, idx)
    }
    sizes <- c(sizes, length(queue))
  }
  list(labels = labels, sizes = sizes)
}
