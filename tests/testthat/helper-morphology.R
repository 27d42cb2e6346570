# The grid morphology as it was written in R before it moved to the library,
# kept word for word as the reference the native code must match cell for
# cell.
reference_erode <- function(cells, steps) {
  d <- dim(cells)
  out <- cells
  for (round in seq_len(max(c(steps, 0L)))) {
    keep <- out
    for (axis in which(steps >= round)) {
      keep <- keep & reference_shifted(out, axis, 1L, d) & reference_shifted(out, axis, -1L, d)
    }
    out <- keep
  }
  out
}

reference_dilate <- function(cells) {
  d <- dim(cells)
  out <- cells
  for (axis in which(d > 1L)) {
    out <- out | reference_shifted(cells, axis, 1L, d) | reference_shifted(cells, axis, -1L, d)
  }
  out
}

reference_shifted <- function(cells, axis, by, d) {
  index <- lapply(d, seq_len)
  from <- index
  n <- d[axis]
  if (n < 2L) return(array(FALSE, d))
  out <- array(FALSE, d)
  to <- index
  to[[axis]] <- if (by > 0) 2:n else 1:(n - 1L)
  from[[axis]] <- if (by > 0) 1:(n - 1L) else 2:n
  do.call(`[<-`, c(list(out), to, list(value = do.call(`[`, c(list(cells), from, drop = FALSE)))))
}

# The city-block ball by brute force over every pair of cells: a cell
# within `r` of a TRUE cell (dilation), or whose cells within `r` are all
# TRUE and all inside the grid (erosion).
brute_ball <- function(cells, r, erode) {
  d <- dim(cells)
  at <- arrayInd(seq_along(cells), d)
  out <- logical(length(cells))
  for (i in seq_along(cells)) {
    gap <- rowSums(abs(sweep(at, 2, at[i, ])))
    if (erode) {
      # the nearest outside cell lies past the nearest face
      to_face <- min(at[i, ], d + 1L - at[i, ])
      out[i] <- to_face > r && all(cells[gap <= r])
    } else {
      out[i] <- any(cells[gap <= r])
    }
  }
  array(out, d)
}

# Random logical arrays of the grids that matter: several axes, thin axes
# of one cell, a plane, a line, one cell, an array of 2 and of 1 axis.
morphology_grids <- list(c(6, 7, 5), c(1, 6, 5), c(5, 1, 4), c(4, 5, 1), c(1, 1, 7),
                         c(1, 1, 1), c(9, 8), c(12), c(2, 3, 2, 3))

random_cells <- function(d, density) array(runif(prod(d)) < density, d)

# The box extreme as the lesion search first wrote it: the array moved by
# every offset within the steps, axis after axis, the border repeated.
reference_box_extreme <- function(x, steps, fun) {
  d <- dim(x)
  for (axis in which(steps > 0L)) {
    out <- x
    for (by in c(-seq_len(steps[axis]), seq_len(steps[axis]))) {
      from <- lapply(d, seq_len)
      from[[axis]] <- pmin(pmax(from[[axis]] + by, 1L), d[axis])
      out <- fun(out, do.call(`[`, c(list(x), from, drop = FALSE)))
    }
    x <- out
  }
  x
}

# Large enough to be split into several runs of lines.
threaded_morphology_cases <- function() {
  set.seed(67)
  grids <- list(volume = c(60, 50, 40), slice = c(200, 150, 1), row = c(40000, 1, 1),
                column = c(1, 1, 40000), tall = c(3, 4, 900))
  cases <- list()
  for (name in names(grids)) {
    cases[[paste("morphology", name)]] <- local({
      cells <- random_cells(grids[[name]], 0.8)
      values <- array(rnorm(length(cells)), dim(cells))
      function() list(Sorvane:::erode(cells, c(2, 1, 3)), Sorvane:::dilate(cells),
                      Sorvane:::dilate_steps(cells, c(3, 0, 2)),
                      lapply(1:3, function(a) Sorvane:::shifted(cells, a, -1, dim(cells))),
                      Sorvane:::box_extreme(values, c(2, 1, 3), TRUE),
                      Sorvane:::box_extreme(values, c(1, 2, 0), FALSE))
    })
  }
  cases
}

# brain_mask's dilation as it was written before, by the distance transform
# of the padded complement.
reference_dilate_by <- function(set, radius) {
  d <- dim(set)
  pad <- radius + 1L
  inner <- lapply(d, function(n) pad + seq_len(n))
  padded <- array(TRUE, d + 2L * pad)
  padded[inner[[1]], inner[[2]], inner[[3]]] <- !set
  Sorvane:::grid_distance(padded)[inner[[1]], inner[[2]], inner[[3]], drop = FALSE] <= radius
}
