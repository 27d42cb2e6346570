# Plain exhaustive versions of the hemisphere computations: every voxel of one
# side is tested against every voxel of the other, sums are accumulated one
# term at a time in list order (never with sum(), which accumulates in long
# double), so the compiled spatial index can be compared with them exactly.

hemi <- function(coord_x, coord_y, slice_voxels, n_slices, values,
                 center_x, center_y, angle, penalty_na = 0, scale = 1,
                 power = 1, similarity = TRUE, ignored = 0L)
  call_entry("Sorvane_calcHemi_cpp", coord_x, coord_y, slice_voxels, n_slices,
             values, ignored, center_x, center_y, angle, penalty_na, scale,
             power, similarity)

hemi_lines <- function(coord_x, coord_y, groups, values, center_x, center_y, angle,
                       shift = numeric(length(groups)), scale = 1, power = 2)
  call_entry("Sorvane_hemi_lines_cpp", coord_x, coord_y, groups, values, center_x,
             center_y, angle, shift, scale, power)

contro <- function(params, coords, index_k, index_k_contro, window,
                   dist_weight = 1, match_column = 0L, value_scale = 1,
                   use_mean = TRUE, use_median = FALSE, use_closest = FALSE,
                   record_matches = TRUE)
  call_entry("Sorvane_calcContro_cpp", params, coords, index_k, index_k_contro,
             window, dist_weight, match_column, value_scale, use_mean,
             use_median, use_closest, record_matches)

hemi_reference <- function(coord_x, coord_y, slice_voxels, n_slices, values,
                           center_x, center_y, angle, penalty_na = 0,
                           scale = 1, power = 1, similarity = TRUE) {
  sentinel <- if (similarity) -1L else 100000L
  if (abs(angle) > 1.5707963267948966)
    return(list(criteria = NA_real_, numberAssociated = NA_real_,
                pcNA = NA_real_, compromise = sentinel))
  # integer NA is the number -2147483648 in the compiled code
  x <- as.double(coord_x); x[is.na(coord_x)] <- -2147483648
  y <- as.double(coord_y); y[is.na(coord_y)] <- -2147483648
  s_p <- scale^power
  ca <- cos(angle); sa <- sin(angle)
  crit <- 0; num <- 0L; total <- 0L
  score_side <- function(from, to) {
    for (j in seq_along(from$d)) {
      dd <- abs(from$d[j] + to$d)
      dt <- abs(from$t[j] - to$t)
      w_sum <- 0; v_sum <- 0
      for (l in which(dd < 1 & dt < 1)) {
        w <- 2 - sqrt(dd[l] * dd[l] + dt[l] * dt[l])
        w_sum <- w_sum + w
        v_sum <- v_sum + w * to$value[l]
      }
      if (w_sum > 0) {
        delta <- abs(from$value[j] - v_sum / w_sum)
        scaled <- delta^power / s_p
        crit <<- crit + if (similarity) 1 / (scaled + 1) else scaled
        num <<- num + 1L
      }
    }
  }
  for (k in seq_len(max(n_slices, 0))) {
    pos <- as.integer(slice_voxels[[k]]) + 1L
    if (length(pos) == 0) next
    u <- x[pos] - center_x; v <- y[pos] - center_y
    d <- u * ca - v * sa
    t <- u * sa + v * ca
    a <- which(d > 0)
    b <- setdiff(seq_along(pos), a)
    side_a <- list(d = d[a], t = t[a], value = values[pos[a]])
    side_b <- list(d = d[b], t = t[b], value = values[pos[b]])
    total <- total + length(pos)
    if (length(b) > 0) score_side(side_a, side_b)
    if (length(a) > 0) score_side(side_b, side_a)
  }
  if (num == 0)
    return(list(criteria = NA_real_, numberAssociated = 0L, pcNA = 1L,
                compromise = sentinel))
  pc_na <- (total - num) / total
  r <- crit / num
  compromise <- if (isTRUE(penalty_na <= 0)) r
                else if (similarity) r - pc_na^penalty_na
                else r + pc_na * penalty_na
  list(criteria = crit, numberAssociated = num, pcNA = pc_na,
       compromise = compromise)
}

contro_reference <- function(params, coords, index_k, index_k_contro, window,
                             dist_weight = 1, match_column = 0L,
                             value_scale = 1, use_mean = TRUE,
                             use_median = FALSE, use_closest = FALSE,
                             record_matches = TRUE) {
  a <- window
  n_k <- length(index_k); n_c <- length(index_k_contro); q <- ncol(params)
  res <- matrix(NA_real_, n_k, q)
  plot_k <- logical(n_k); plot_c <- logical(n_c)
  rows_c <- index_k_contro + 1L
  for (i in seq_len(n_k)) {
    if (n_c == 0) next
    m <- index_k[i] + 1L
    d0 <- abs(coords[rows_c, 1] + coords[m, 1])
    d1 <- abs(coords[rows_c, 2] - coords[m, 2])
    g <- which(d0 <= a & d1 <= a)
    dist <- sqrt(d0[g] * d0[g] + d1[g] * d1[g])
    if (!any(dist <= 1)) next
    cand <- rows_c[g]
    if (record_matches) { plot_k[i] <- TRUE; plot_c[g] <- TRUE }
    if (use_mean && q > 0) {
      for (e in seq_len(q)) {
        w_sum <- 0; v_sum <- 0
        for (k in seq_along(cand)) {
          w <- 2 * a - dist[k]
          w_sum <- w_sum + w
          v_sum <- v_sum + w * params[cand[k], e]
        }
        res[i, e] <- params[m, e] - v_sum / w_sum
      }
    }
    if (use_median && q > 0) {
      for (e in seq_len(q)) {
        s <- sort(params[cand, e], na.last = TRUE)
        h <- length(s) %/% 2
        med <- if (length(s) %% 2 == 1) s[h + 1] else (s[h] + s[h + 1]) * 0.5
        res[i, e] <- params[m, e] - med
      }
    }
    if (use_closest) {
      if (match_column < 0 || match_column >= q)
        stop("Mat::operator(): index out of bounds")
      col <- match_column + 1L
      best <- 1L
      if (length(cand) > 1) {
        best_score <- dist[1] * dist_weight +
          abs(params[m, col] - params[cand[1], col]) / value_scale
        for (k in 2:length(cand)) {
          score <- abs(params[m, col] - params[cand[k], col]) / value_scale +
            dist[k] * dist_weight
          if (isTRUE(score - best_score < -1e-13)) { best <- k; best_score <- score }
        }
      }
      if (q > 0) res[i, ] <- params[m, ] - params[cand[best], ]
    }
  }
  list(valeur_NormContro = res, index_plot_k = plot_k,
       index_plot_k_contro = plot_c)
}

# Random slices for comparing the index with the exhaustive method: voxels on
# a lattice (so that pairs exactly 1 apart and exactly on the window edge
# occur), slices of different sizes, shuffled list orders.
random_slices <- function(n_slices, side = 14) {
  grid <- expand.grid(x = 0:(side - 1), y = 0:(side - 1))
  coord_x <- integer(0); coord_y <- integer(0); slices <- list()
  for (k in seq_len(n_slices)) {
    keep <- sample(nrow(grid), sample(5:nrow(grid), 1))
    first <- length(coord_x)
    coord_x <- c(coord_x, grid$x[keep]); coord_y <- c(coord_y, grid$y[keep])
    slices[[k]] <- sample(first + seq_along(keep) - 1L)
  }
  values <- round(runif(length(coord_x), 0, 5), 1)
  list(coord_x = coord_x, coord_y = coord_y, slices = slices, values = values)
}

# Inputs of the batched criterion: twelve random slices dealt into four
# groups, the last group's slices of one voxel each (never associated), and
# lines that associate, one far off (no association in any group) and one at
# an angle that calcHemi rejects.
lines_case <- function(seed) {
  set.seed(seed)
  r <- random_slices(12, side = 16)
  r$values[sample(length(r$values), 2)] <- NaN
  groups <- unname(split(r$slices[1:9], (0:8) %% 3))
  groups[[4]] <- lapply(r$slices[10:12], function(s) s[1])
  list(coord_x = r$coord_x, coord_y = r$coord_y, groups = groups, values = r$values,
       center_x = c(7.3, 8.1, 6.6, 7.5, 400, 7.4),
       angle = c(0.05, -0.2, 0.31, 1e-6, 0.1, 2.1),
       center_y = 7.5, shift = c(-3, -1, 1, 3) / 16, scale = 0.7)
}
