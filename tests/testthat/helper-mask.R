# brain_mask's morphology written step by step over R's logical arrays and
# label grids, as the package computed it before the library did it in one
# pass: the reference its cells must equal.
reference_largest_group <- function(set, connectivity) {
  g <- Sorvane:::grid_labels(set, connectivity)
  if (!length(g$sizes)) return(set)
  g$labels == which.max(g$sizes)
}

reference_open_largest <- function(set, radius, connectivity) {
  if (radius < 1) return(reference_largest_group(set, connectivity))
  core <- Sorvane:::grid_distance(set) > radius
  if (!any(core)) return(reference_largest_group(set, connectivity))
  core <- reference_largest_group(core, connectivity)
  reference_largest_group(set & Sorvane:::grid_distance(!core) <= radius + 1, connectivity)
}

reference_close_within <- function(set, radius, allowed, connectivity) {
  if (radius < 1) return(set)
  closed <- Sorvane:::grid_distance(Sorvane:::dilate_by(set, radius)) > radius
  reference_largest_group(set | (allowed & closed), connectivity)
}

reference_open_to_faces <- function(set) {
  g <- Sorvane:::grid_labels(set, 6L)
  labels <- g$labels
  d <- dim(set)
  faces <- c(labels[c(1L, d[1]), , ], labels[, c(1L, d[2]), ], labels[, , c(1L, d[3])])
  reaching <- rep(FALSE, length(g$sizes) + 1L)
  reaching[faces + 1L] <- TRUE
  reaching[1L] <- FALSE
  array(reaching[labels + 1L], d)
}

reference_take_edge <- function(set, radius, values, low, background, connectivity) {
  if (radius < 1) return(set)
  edge <- !is.na(values) & values > low & Sorvane:::dilate_by(set, radius) &
    Sorvane:::dilate_by(reference_open_to_faces(is.na(values) | values <= background), radius)
  reference_largest_group(set | edge, connectivity)
}

# The cells of mask_morphology for the plain array `values`, or logical(0).
reference_mask_cells <- function(values, threshold, opening, closing, connectivity, fill, low,
                                 background) {
  d <- dim(values)
  present <- !is.na(values)
  set <- array(present & values > threshold, d)
  if (!any(set)) return(logical(0))
  set <- reference_open_largest(set, opening, connectivity)
  set <- reference_close_within(set, closing, present, connectivity)
  set <- reference_take_edge(set, closing, values, low, background, connectivity)
  if (fill) set <- Sorvane:::fill_holes(set)
  array(as.vector(set), d)
}
