# Inputs for the imaging layer and plain R versions of its builders, written
# from their rules directly: every pair of voxels is tested.

# A voxel table of a random mask on a grid of `dims` (each voxel kept with
# probability `keep`), from a plain array with the given voxel size.
# `keep` may also be the linear positions (1-based) of the voxels to keep.
random_table <- function(dims, keep, seed, voxel_size = c(1, 1, 1)) {
  set.seed(seed)
  set <- if (keep <= 1) array(runif(prod(dims)) < keep, dims) else
    array(seq_len(prod(dims)) %in% keep, dims)
  img <- sorvane_image(array(rnorm(prod(dims)), dims), voxel_size = voxel_size)
  voxel_table(img, set)
}

# Triplets (0-based row, column, value) of a dgCMatrix in storage order,
# stored zeros included.
triplets <- function(m) {
  data.frame(i = m@i, j = rep(seq_len(ncol(m)) - 1L, diff(m@p)), x = m@x)
}

# The pairs of table voxels one grid step apart in at most `moved` axes
# (1, 2, 3 for 6, 18, 26 neighbours), in column order with rows ascending.
plain_neighbours <- function(table, connectivity, inverse = FALSE,
                             voxel_size = table$voxel_size) {
  moved <- c("6" = 1, "18" = 2, "26" = 3)[[as.character(connectivity)]]
  xyz <- table$coords
  out <- list()
  for (v in seq_len(nrow(xyz))) for (u in seq_len(nrow(xyz))) {
    step <- xyz[u, ] - xyz[v, ]
    if (u == v || any(abs(step) > 1) || sum(step != 0) > moved) next
    x <- if (inverse) 1 / sqrt(sum((step * voxel_size)^2)) else 1
    out[[length(out) + 1]] <- data.frame(i = u - 1L, j = v - 1L, x = x)
  }
  if (!length(out)) return(data.frame(i = integer(0), j = integer(0), x = numeric(0)))
  do.call(rbind, out)
}

# The pairs at distance in (0, rings * width], valued with their ring
# number: the smallest r with distance <= (r + 1) * width.
plain_rings <- function(table, rings, width, voxel_size = c(1, 1, 1)) {
  xyz <- table$coords
  out <- list()
  for (v in seq_len(nrow(xyz))) for (u in seq_len(nrow(xyz))) {
    d2 <- sum(((xyz[u, ] - xyz[v, ]) * voxel_size)^2)
    ring <- which(d2 <= ((seq_len(rings)) * width)^2)[1]
    if (u == v || is.na(ring)) next
    out[[length(out) + 1]] <- data.frame(i = u - 1L, j = v - 1L, x = ring - 1)
  }
  if (!length(out)) return(data.frame(i = integer(0), j = integer(0), x = numeric(0)))
  do.call(rbind, out)
}

# The city-block distance of every set voxel to the nearest unset voxel or to
# the outside of the grid, by testing every pair.
plain_distance <- function(set) {
  d <- dim(set)
  xyz <- arrayInd(seq_along(set), d)
  out <- integer(length(set))
  unset <- which(!set)
  for (x in which(set)) {
    to_edge <- min(xyz[x, ], d - xyz[x, ] + 1)
    to_unset <- if (length(unset))
      min(colSums(abs(t(xyz[unset, , drop = FALSE]) - xyz[x, ]))) else Inf
    out[x] <- min(to_edge, to_unset)
  }
  array(out, d)
}

# Groups of a set of table voxels as a partition: each voxel's group renamed
# by the first voxel of its group, so that two numberings compare equal.
as_partition <- function(groups) match(groups, groups)

# A NIfTI file written by RNifti from an array, in a temporary folder.
nifti_file <- function(values, datatype = "auto", ...) {
  path <- tempfile(fileext = ".nii.gz")
  RNifti::writeNifti(RNifti::asNifti(values, ...), path, datatype = datatype)
  path
}

# The header fields that place an image in space.
placement <- function(path) {
  h <- RNifti::niftiHeader(RNifti::readNifti(path, internal = TRUE))
  h$pixdim <- h$pixdim[1:4]
  h[c("dim", "pixdim", "xyzt_units", "qform_code", "sform_code", "quatern_b", "quatern_c",
      "quatern_d", "qoffset_x", "qoffset_y", "qoffset_z", "srow_x", "srow_y", "srow_z")]
}

# The same pairs by index arithmetic over every displacement at once (each
# voxel's displaced position looked up in a table of the grid), for tables
# too large for the pairwise versions: `steps` one displacement per row,
# `values` the value stored for each. Triplets in column order, rows
# ascending.
displaced_pairs <- function(table, steps, values) {
  d <- table$dim
  at <- integer(prod(d))
  at[table$index + 1L] <- seq_along(table$index)
  n <- length(table$index)
  from <- rep(seq_len(n), nrow(steps))
  o <- rep(seq_len(nrow(steps)), each = n)
  target <- table$coords[from, , drop = FALSE] + steps[o, , drop = FALSE]
  ok <- rowSums(target < 0 | target >= rep(d, each = nrow(target))) == 0
  to <- integer(length(from))
  to[ok] <- at[as.integer(target[ok, , drop = FALSE] %*% c(1, d[1], d[1] * d[2])) + 1L]
  keep <- to > 0L
  out <- data.frame(i = to[keep] - 1L, j = from[keep] - 1L, x = values[o[keep]])
  out <- out[order(out$j, out$i), ]
  rownames(out) <- NULL
  out
}

# Displacements of the 3 x 3 x 3 cube moved along at most 1, 2 or 3 axes.
cube_steps <- function(connectivity) {
  moved <- c("6" = 1, "18" = 2, "26" = 3)[[as.character(connectivity)]]
  steps <- unname(as.matrix(expand.grid(-1:1, -1:1, -1:1)))
  steps[rowSums(steps != 0) %in% seq_len(moved), , drop = FALSE]
}

# Displacements within rings * width and their ring numbers.
ring_steps <- function(rings, width, voxel_size) {
  reach <- floor(rings * width / voxel_size)
  steps <- unname(as.matrix(expand.grid(lapply(reach, function(r) -r:r))))
  d2 <- colSums((t(steps) * voxel_size)^2)
  ring <- vapply(d2, function(x) which(x <= (seq_len(rings) * width)^2)[1] - 1, 0)
  keep <- d2 > 0 & !is.na(ring)
  list(steps = steps[keep, , drop = FALSE], ring = ring[keep])
}
