# Inputs for the Potts computations, and plain R versions of them written
# from the rules step by step. Sums are explicit loops (R's sum() and
# colSums() accumulate in extended precision), so the compiled results can be
# compared bit for bit.

# Label matrix with a 1 in column classes[v] of row v.
one_hot <- function(classes, G) {
  m <- matrix(0, length(classes), G)
  m[cbind(seq_along(classes), classes)] <- 1
  m
}

# Regional W from 0-based edges: column `from` stores row `to` with value
# `ring` (ring 0 entries are stored zeros).
ring_w <- function(from, to, ring, n) {
  w <- Matrix::sparseMatrix(i = to + 1, j = from + 1, x = as.numeric(ring),
                            dims = c(n, n))
  methods::as(w, "generalMatrix")
}

# Regional W linking every pair of voxels whose distance d satisfies
# ring_edges[r] < d <= ring_edges[r + 1] with ring r - 1 (0-based).
rings_by_distance <- function(coords, ring_edges) {
  d <- as.matrix(dist(coords))
  ring <- matrix(findInterval(d, ring_edges, left.open = TRUE) - 1, nrow(d))
  ring[d == 0 | ring < 0 | ring >= length(ring_edges) - 1] <- NA
  at <- which(!is.na(ring), arr.ind = TRUE)
  ring_w(at[, 2] - 1, at[, 1] - 1, ring[at], nrow(coords))
}

# The rows of column v of a dgCMatrix (0-based) and their values.
column_entries <- function(w, v) {
  k <- seq_len(w@p[v + 2] - w@p[v + 1]) + w@p[v + 1]
  list(rows = w@i[k], values = w@x[k])
}

calc_multi_potential <- function(W_local, W_regional, membership, threshold, coords,
                                 rings, min_size = 1L, split = TRUE, neutral = 0.5) {
  call_entry("Sorvane_calcMultiPotential_cpp", W_local, W_regional, membership,
             threshold, coords, rings, min_size, split, neutral)
}

# The regional potential with a dense n x G viewer table.
regional_reference <- function(W_local, W_regional, membership, threshold, coords,
                               rings, min_size = 1L, split = TRUE, neutral = 0.5) {
  n <- length(membership)
  V <- numeric(n)
  eligible <- !is.na(membership) & membership >= threshold
  group <- rep(-1L, n)
  if (!split) {
    group[eligible] <- 1L
    G <- 1L
  } else {
    idx <- which(eligible) - 1L
    if (length(idx) >= 1) {
      labels <- if (length(idx) == 1) 1L else groups_reference(W_local, idx)
      group[idx + 1] <- labels
      found <- max(c(0L, labels))
      sizes <- tabulate(labels[labels > 0], nbins = found)
    } else {
      sizes <- integer(0)
    }
    keep <- sizes >= min_size
    renumber <- ifelse(keep, cumsum(keep), -1L)
    for (v in which(group > 0)) {
      if (renumber[group[v]] < 0) {
        group[v] <- -1L
        V[v] <- neutral
      } else {
        group[v] <- renumber[group[v]]
      }
    }
    G <- sum(keep)
  }
  radius <- numeric(G)
  for (g in seq_len(G)) {
    members <- which(group == g & !is.na(membership) & membership > threshold)
    if (length(members) <= 1) next
    total <- 0
    centre <- numeric(ncol(coords))
    for (v in members) {
      total <- total + membership[v]
      for (a in seq_len(ncol(coords))) centre[a] <- centre[a] + coords[v, a] * membership[v]
    }
    centre <- centre / total
    num <- 0
    for (v in members) {
      squares <- 0
      for (a in seq_len(ncol(coords))) squares <- squares + (centre[a] - coords[v, a])^2
      num <- num + sqrt(squares) * membership[v]
    }
    radius[g] <- num / total
  }
  viewer <- matrix(0, n, G)
  for (v in seq_len(n) - 1) {
    e <- column_entries(W_regional, v)
    for (k in seq_along(e$rows)) {
      g <- group[e$rows[k] + 1]
      if (g > 0 && viewer[v + 1, g] == 0 && isTRUE(radius[g] >= rings[e$values[k] + 1])) {
        viewer[v + 1, g] <- 1
      }
    }
  }
  for (g in seq_len(G)) {
    m <- 0
    while (m < length(rings) && isTRUE(rings[m + 1] <= radius[g])) m <- m + 1
    viewers <- which(viewer[, g] == 1)
    for (v in viewers) {
      if (length(viewers) == 1 || m == 0) {
        potential <- neutral
      } else {
        sums <- numeric(m)
        counts <- numeric(m)
        e <- column_entries(W_regional, v - 1)
        for (k in seq_along(e$rows)) {
          r <- e$values[k]
          if (r < m) {
            sums[r + 1] <- sums[r + 1] + membership[e$rows[k] + 1]
            counts[r + 1] <- counts[r + 1] + 1
          }
        }
        total <- 0
        used <- 0
        for (r in seq_len(m)) {
          if (counts[r] > 0) {
            total <- total + sums[r] / counts[r]
            used <- used + 1
          }
        }
        potential <- if (used > 0) total / used else NaN
      }
      if (!is.na(potential) && potential > V[v]) V[v] <- potential
    }
  }
  list(V = V, Radius = radius)
}

# The visiting order of one sweep as R would draw it.
reference_order <- function(site_order, n) {
  if (site_order[1] >= 0) site_order else rank(runif(n)) - 1
}

calc_potts <- function(W_local, W_regional, prob, rho, coords, site_order = -1L,
                       max_iterations = 20L, cv_criterion = 1e-3, use_regional = FALSE,
                       rings = 1, threshold = 0.5, neutral = 0.5, min_size = 1L,
                       split = TRUE, last_vs_others = FALSE, use_prior = TRUE,
                       excess_form = FALSE, trace_level = 0L) {
  call_entry("Sorvane_calcPotts_cpp", W_local, W_regional, prob, rho, coords,
             site_order, max_iterations, cv_criterion, use_regional, rings, threshold,
             neutral, min_size, split, last_vs_others, use_prior, excess_form,
             trace_level)
}

# The regularisation, one class after the other, with a full copy of the
# previous probabilities per iteration. Also returns the trace values.
potts_reference <- function(W_local, W_regional, prob, rho, coords, site_order = -1L,
                            max_iterations = 20L, cv_criterion = 1e-3,
                            use_regional = FALSE, rings = 1, threshold = 0.5,
                            neutral = 0.5, min_size = 1L, split = TRUE,
                            last_vs_others = FALSE, use_prior = TRUE,
                            excess_form = FALSE) {
  n <- nrow(prob)
  G <- ncol(prob)
  predicted <- prob
  Y <- if (use_prior) prob else matrix(1, n, G)
  local <- matrix(0, n, G)
  regional <- matrix(0, n, G)
  j <- 0L
  maxdiff <- cv_criterion + 1
  totaldiff <- 0
  threshold_r <- n * cv_criterion
  last <- 0L
  trace <- data.frame(totaldiff = numeric(0), maxdiff = numeric(0))
  order <- site_order
  while (j < max_iterations &&
         (maxdiff > cv_criterion || (use_regional && last != j))) {
    j <- j + 1L
    previous <- predicted
    order <- reference_order(site_order, n)
    if (use_regional) {
      if (j == 1 || cv_criterion >= maxdiff || totaldiff > threshold_r) {
        for (g in rev(seq_len(G))) {
          if (last_vs_others && g < G) {
            regional[, g] <- 1 - regional[, G]
          } else {
            V <- regional_reference(W_local, W_regional, predicted[, g], threshold,
                                    coords, rings, min_size, split, neutral)$V
            regional[, g] <- if (excess_form) (V - predicted[, g]) * V else V
          }
        }
        last <- j
      } else {
        threshold_r <- threshold_r / 1.1
      }
    }
    maxdiff <- 0
    totaldiff <- 0
    for (k in seq_len(n)) {
      w <- order[k] + 1
      e <- column_entries(W_local, w - 1)
      s <- 0
      for (g in seq_len(G)) {
        L <- 0
        for (t in seq_along(e$rows)) {
          p <- predicted[e$rows[t] + 1, g]
          if (excess_form) {
            diff <- p - Y[w, g]
            L <- L + p * e$values[t] * (if (!is.na(diff) && diff > 0) diff else 0)
          } else {
            L <- L + e$values[t] * p
          }
        }
        local[w, g] <- L
        q <- if (use_regional) rho[1] * L + rho[2] * regional[w, g] else rho[1] * L
        predicted[w, g] <- exp(q) * Y[w, g]
        s <- s + predicted[w, g]
      }
      for (g in seq_len(G)) {
        predicted[w, g] <- predicted[w, g] / s
        d <- abs(previous[w, g] - predicted[w, g])
        totaldiff <- totaldiff + d
        if (!is.na(d) && d > maxdiff) maxdiff <- d
      }
    }
    trace[j, ] <- c(totaldiff, maxdiff)
  }
  q <- if (use_regional) rho[1] * local + rho[2] * regional else rho[1] * local
  list(result = list(predicted = lapply(seq_len(G), function(g) predicted[, g]),
                     spatialPrior = exp(q), cv = cv_criterion >= maxdiff, iter_max = j),
       trace = trace)
}

simul_potts <- function(W_local, W_regional, labels, coords, site_order = -1L,
                        rho = c(1, 0), rings = 1, max_iterations = 5L,
                        cv_criterion = 0, use_regional = FALSE, show_progress = FALSE) {
  call_entry("Sorvane_simulPotts_cpp", W_local, W_regional, labels, coords, site_order,
             rho, rings, max_iterations, cv_criterion, use_regional, show_progress)
}

simul_potts_fast <- function(W, labels, rho, site_order = -1L, n_iterations = 5L) {
  call_entry("Sorvane_simulPottsFast_cpp", W@i, W@p, W@x, site_order, labels, rho,
             nrow(labels), ncol(labels), n_iterations)
}

# Gibbs sampling with R's runif and rmultinom, in the order of the draws of
# the compiled samplers: per iteration the visiting order, then (with the
# regional potential) the potential of every class, then one draw per voxel.
gibbs_reference <- function(W_local, labels, rho, site_order = -1L, iterations = 5L,
                            W_regional = NULL, coords = NULL, rings = NULL,
                            cv_criterion = 0) {
  n <- nrow(labels)
  G <- ncol(labels)
  regional <- matrix(0, n, G)
  stored <- matrix(0, n, G)
  test_on <- cv_criterion > 0
  maxdiff <- cv_criterion + 1
  for (i in seq_len(iterations) - 1) {
    order <- reference_order(site_order, n)
    if (!is.null(W_regional)) {
      for (g in seq_len(G)) {
        regional[, g] <- regional_reference(W_local, W_regional, labels[, g], 0.01,
                                            coords, rings, 1L, TRUE, 0.5)$V
      }
    }
    if (test_on && i >= 1) maxdiff <- 0
    for (k in seq_len(n)) {
      w <- order[k] + 1
      e <- column_entries(W_local, w - 1)
      potential <- numeric(G)
      s <- 0
      for (g in seq_len(G)) {
        a <- 0
        for (t in seq_along(e$rows)) a <- a + e$values[t] * labels[e$rows[t] + 1, g]
        q <- if (is.null(W_regional)) rho[1] * a else rho[1] * a + rho[2] * regional[w, g]
        potential[g] <- exp(q)
        s <- s + potential[g]
      }
      p <- potential / s
      if (test_on) {
        if (i >= 1) maxdiff <- max(maxdiff, abs(stored[w, ] - p))
        stored[w, ] <- p
      }
      labels[w, ] <- rmultinom(1, 1, p)[, 1]
    }
    if (test_on && cv_criterion > maxdiff) {
      return(list(labels = labels, V = regional, iterations = i + 1, cv = TRUE))
    }
  }
  list(labels = labels, V = regional, iterations = iterations,
       cv = if (test_on) FALSE else NA)
}

# Exact Potts probabilities of every labelling of a small graph (symmetric W):
# P(x) proportional to exp(rho * sum over edges u < v of w_uv [x_u = x_v]).
potts_exact <- function(W, G, rho) {
  n <- ncol(W)
  fields <- as.matrix(expand.grid(rep(list(seq_len(G)), n)))
  dense <- as.matrix(W)
  energy <- apply(fields, 1, function(x) {
    same <- outer(x, x, "==")
    sum(dense[upper.tri(dense)] * same[upper.tri(same)])
  })
  p <- exp(rho * energy)
  list(fields = fields, p = p / sum(p))
}

# Index of each label matrix's field in potts_exact()$fields.
field_index <- function(labels, G) {
  classes <- max.col(labels)
  1 + sum((classes - 1) * G^(seq_along(classes) - 1))
}

is_indicator_matrix <- function(m) {
  all(m %in% c(0, 1)) && all(rowSums(m) == 1)
}

# The environment of the test source `file` compiled with sourceCpp against
# the library's headers; NULL when the sources are not at hand (an installed
# package has no src/).
source_with_library_headers <- function(file) {
  include <- normalizePath(test_path("..", "..", "src", "include"), mustWork = FALSE)
  if (!dir.exists(include)) return(NULL)
  env <- new.env()
  old <- Sys.getenv("PKG_CPPFLAGS", unset = NA)
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", shQuote(include)))
  on.exit(if (is.na(old)) Sys.unsetenv("PKG_CPPFLAGS") else Sys.setenv(PKG_CPPFLAGS = old))
  Rcpp::sourceCpp(test_path(file), env = env)
  env
}

# order_hpp / rank_hpp compiled from the library's header (ranking.cpp),
# when the sources are at hand (they are not in an installed package).
ranking_functions <- local({
  cache <- NULL
  function() {
    if (!is.null(cache)) return(cache)
    env <- source_with_library_headers("ranking.cpp")
    if (is.null(env)) return(NULL)
    cache <<- list(order = env$order_hpp_, rank = env$rank_hpp_)
    cache
  }
})

# order_hpp written with R's sort and match: numbers ascending, then the NAs,
# then the other NaNs, each matched to its first occurrence.
order_reference <- function(x) {
  sorted <- c(sort(x), x[is.na(x) & !is.nan(x)], x[is.nan(x)])
  match(sorted, x)
}
