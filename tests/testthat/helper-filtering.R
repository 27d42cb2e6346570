# Plain R versions of the window filters, written from the rules directly and
# in the library's order of operations, so the compiled filters can be
# compared with them bit for bit.

slice_filter_reference <- function(slice, op, coords, bilateral, propagate_na) {
  centre <- c((nrow(op) - 1) / 2, (ncol(op) - 1) / 2)
  listed <- slice[cbind(trunc(coords[, 1]) + 1, trunc(coords[, 2]) + 1)]
  spread <- spread_reference(listed)
  m_res <- w_res <- matrix(NA_real_, nrow(slice), ncol(slice))
  for (v in seq_len(nrow(coords))) {
    r <- coords[v, 1]; c <- coords[v, 2]
    at <- cbind(trunc(r) + 1, trunc(c) + 1)
    centre_value <- slice[at]
    m <- 0; w_sum <- 0; stopped <- FALSE
    for (i in seq_len(nrow(op)) - 1) {
      for (j in seq_len(ncol(op)) - 1) {
        pr <- i + r - centre[1]; pc <- j + c - centre[2]
        inside <- pr >= 0 && pr < nrow(slice) && pc >= 0 && pc < ncol(slice)
        weight <- op[i + 1, j + 1]
        value <- if (inside) slice[trunc(pr) + 1, trunc(pc) + 1] else NA_real_
        if (inside && !is_na_only(value) && !is_na_only(weight)) {
          s <- 1
          if (bilateral && weight != 0) s <- similarity(value, centre_value, spread)
          w <- weight * s
          w_sum <- w_sum + abs(w)
          m <- m + w * value
        } else if (propagate_na) {
          m <- NA_real_; stopped <- TRUE; break
        }
      }
      if (stopped) break
    }
    m_res[at] <- m; w_res[at] <- w_sum
  }
  list(Mres = m_res, Wres = w_res)
}

# The standard deviation of the listed values as the library forms it: R's
# mean (a long-double sum with a correction pass), then a plain double sum of
# squared deviations. R's sd() sums in long double and can differ in the last
# bit.
spread_reference <- function(x) {
  centre <- mean(x)
  squares <- 0
  for (value in x) squares <- squares + (value - centre)^2
  sqrt(squares / (length(x) - 1))
}

# The bilateral sums of every voxel of `v` under the 3 x 3 x 3 operator
# `op`, formed over the whole grid at once, cell after cell in visiting order
# (a cell outside the grid adds an exact 0); the `unlisted` voxels are NA.
whole_volume_bilateral <- function(v, op, spread, unlisted) {
  d <- dim(v)
  peak <- dnorm(0, 0, spread)
  padded <- array(NA_real_, d + 2L)
  padded[2:(d[1] + 1), 2:(d[2] + 1), 2:(d[3] + 1)] <- v
  m <- w_sum <- array(0, d)
  for (i in 0:2) for (j in 0:2) for (k in 0:2) {
    value <- padded[1:d[1] + i, 1:d[2] + j, 1:d[3] + k]
    usable <- !is.na(value) | is.nan(value)
    s <- dnorm(value - v, 0, spread) / peak
    w <- op[i + 1, j + 1, k + 1] * s
    w_sum <- w_sum + ifelse(usable, abs(w), 0)
    m <- m + ifelse(usable, w * value, 0)
  }
  m[unlisted] <- NA
  w_sum[unlisted] <- NA
  list(Mres = m, Wres = w_sum)
}

# Ratio of the normal density at value - centre to its peak. With zero
# spread an equal value has the limit 1 (the ratio is Inf/Inf); any other
# value keeps the ratio: 0 for a different number, NaN for NaN.
similarity <- function(value, centre_value, spread) {
  if (isTRUE(spread == 0) && isTRUE(value == centre_value)) return(1)
  dnorm(value - centre_value, 0, spread) / dnorm(0, 0, spread)
}

# The cells of an operator of dimensions `o` centred on stored coordinates
# `r` in a grid of dimensions `d` (three each), in visiting order: i
# outermost, k innermost. `weight_at` and `grid_at` are 1-based array indices;
# `grid_at` means something only where `inside` is TRUE.
window_cells <- function(d, o, r) {
  centre <- (o - 1) / 2
  ijk <- expand.grid(k = seq_len(o[3]) - 1, j = seq_len(o[2]) - 1, i = seq_len(o[1]) - 1)
  ijk <- cbind(ijk$i, ijk$j, ijk$k)
  pos <- cbind(ijk[, 1] + r[1] - centre[1], ijk[, 2] + r[2] - centre[2],
               ijk[, 3] + r[3] - centre[3])
  inside <- pos[, 1] >= 0 & pos[, 1] < d[1] & pos[, 2] >= 0 & pos[, 2] < d[2] &
    pos[, 3] >= 0 & pos[, 3] < d[3]
  list(weight_at = ijk + 1, inside = inside, grid_at = trunc(pos) + 1)
}

# The volume filter: the slice filter's rules with a third axis, and in
# bilateral mode a similarity for every usable cell, zero weights included.
volume_filter_reference <- function(volume, op, coords, bilateral, propagate_na) {
  d <- dim(volume)
  listed <- volume[trunc(coords[, 1:3, drop = FALSE]) + 1]
  spread <- spread_reference(listed)
  m_res <- w_res <- array(NA_real_, d)
  for (v in seq_len(nrow(coords))) {
    at <- rbind(trunc(coords[v, 1:3]) + 1)
    centre_value <- volume[at]
    cells <- window_cells(d, dim(op), coords[v, 1:3])
    m <- 0; w_sum <- 0
    for (t in seq_along(cells$inside)) {
      weight <- op[cells$weight_at[t, , drop = FALSE]]
      value <- if (cells$inside[t]) volume[cells$grid_at[t, , drop = FALSE]] else NA_real_
      if (cells$inside[t] && !is_na_only(value) && !is_na_only(weight)) {
        s <- if (bilateral) similarity(value, centre_value, spread) else 1
        w <- weight * s
        w_sum <- w_sum + abs(w)
        m <- m + w * value
      } else if (propagate_na) {
        m <- NA_real_
        break
      }
    }
    m_res[at] <- m; w_res[at] <- w_sum
  }
  list(Mres = m_res, Wres = w_res)
}

# Median of the sorted values with NaN last, as sort(na.last = TRUE) orders them.
median_nan_last_reference <- function(x) {
  if (length(x) == 0) stop("Empty")
  s <- sort(x, na.last = TRUE)
  m <- length(s)
  if (m %% 2 == 1) s[(m + 1) / 2] else (s[m / 2] + s[m / 2 + 1]) * 0.5
}

# The median filters, slice (matrix, two coordinate columns) or volume
# (three-dimensional array). Per cell the first matching rule applies:
# outside, NA value (both end the voxel with NA when propagating, else skip),
# NA weight (skip), zero weight (skip), else the value is selected.
median_filter_reference <- function(grid, op, coords, propagate_na) {
  d <- dim_in <- dim(grid); o <- dim(op)
  if (length(d) == 2) {
    d <- c(d, 1L); o <- c(o, 1L)
    coords <- cbind(coords[, 1:2, drop = FALSE], 0)
  }
  grid <- array(grid, d); op <- array(op, o)
  result <- array(NA_real_, d)
  for (v in seq_len(nrow(coords))) {
    cells <- window_cells(d, o, coords[v, 1:3])
    selected <- numeric(0); cut_short <- FALSE
    for (t in seq_along(cells$inside)) {
      if (!cells$inside[t] || is_na_only(grid[cells$grid_at[t, , drop = FALSE]])) {
        if (propagate_na) { cut_short <- TRUE; break }
        next
      }
      weight <- op[cells$weight_at[t, , drop = FALSE]]
      if (is_na_only(weight) || isTRUE(weight == 0)) next
      selected <- c(selected, grid[cells$grid_at[t, , drop = FALSE]])
    }
    result[rbind(trunc(coords[v, 1:3]) + 1)] <-
      if (cut_short) NA_real_ else median_nan_last_reference(selected)
  }
  array(result, dim_in)
}

# R's NA only (a NaN that is not NA is an ordinary number here).
is_na_only <- function(x) is.na(x) && !is.nan(x)

# The four filters through their routines, with a volume and operator given
# as arrays.
filter2d <- function(slice, op, coords, bilateral = FALSE, propagate_na = FALSE)
  call_entry("Sorvane_filtrage2D_cpp", slice, op, coords, bilateral, propagate_na)
filter2d_median <- function(slice, op, coords, propagate_na = FALSE)
  call_entry("Sorvane_filtrage2Dmed_cpp", slice, op, coords, propagate_na)
filter3d <- function(volume, op, coords, bilateral = FALSE, propagate_na = FALSE)
  call_entry("Sorvane_filtrage3D_cpp", as.numeric(volume), dim(volume),
             as.numeric(op), dim(op), coords, bilateral, propagate_na)
filter3d_median <- function(volume, op, coords, propagate_na = FALSE)
  call_entry("Sorvane_filtrage3Dmed_cpp", as.numeric(volume), dim(volume),
             as.numeric(op), dim(op), coords, propagate_na)

# filter_image composed of the four filters on lists of voxel positions, as
# the definition reads: the values NA outside the mask, the bilateral mean of
# the voxels with a value (with the plain mean for those without), the plain
# mean of the mask, or the median over the whole box for the voxels whose box
# holds a value; sums divided, non-finite quotients NA.
filter_image_reference <- function(img, inside, method, size) {
  values <- as.double(unclass(img))
  dim(values) <- dim(img)
  values[!inside] <- NA
  present <- inside & !is.na(values)
  op <- Sorvane:::gaussian_operator(size, attr(img, "voxel_size"), dim(img))
  at <- function(cells) {
    xyz <- arrayInd(which(cells), dim(cells)) - 1
    storage.mode(xyz) <- "double"
    xyz
  }
  slice <- dim(values)[3] == 1L
  weighted <- function(cells, bilateral) {
    res <- if (slice) {
      filtrage2D(matrix(values, dim(values)[1]), matrix(op, dim(op)[1]),
                 at(cells)[, 1:2, drop = FALSE], bilateral, propagate_na = FALSE)
    } else {
      filtrage3D(values, dim(values), as.vector(op), dim(op), at(cells), bilateral,
                 propagate_na = FALSE)
    }
    out <- res$Mres / res$Wres
    dim(out) <- dim(values)
    out[!is.finite(out)] <- NA
    out
  }
  out <- switch(method,
    gaussian = weighted(inside, FALSE),
    bilateral = {
      result <- weighted(present, TRUE)
      missing <- inside & !present
      if (any(missing)) result[missing] <- weighted(missing, FALSE)[missing]
      result
    },
    median = {
      reach <- (dim(op) - 1L) %/% 2L
      box <- array(FALSE, dim(values))
      for (p in seq_len(nrow(at(present)))) {
        q <- at(present)[p, ] + 1
        lo <- pmax(q - reach, 1); hi <- pmin(q + reach, dim(values))
        box[lo[1]:hi[1], lo[2]:hi[2], lo[3]:hi[3]] <- TRUE
      }
      listed <- at(inside & box)
      ones <- array(1, dim(op))
      if (slice) {
        array(filtrage2Dmed(matrix(values, dim(values)[1]), matrix(ones, dim(op)[1]),
                            listed[, 1:2, drop = FALSE], propagate_na = FALSE), dim(values))
      } else {
        filtrage3Dmed(values, dim(values), as.vector(ones), dim(op), listed, propagate_na = FALSE)
      }
    })
  out[!inside] <- NA
  as.vector(out)
}
