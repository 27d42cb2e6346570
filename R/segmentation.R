# Tissue segmentation: a Gaussian intensity model per class whose class
# probabilities are regularised by the Potts model over the voxel graph, the
# model being re-fitted from the regularised probabilities until the labels
# settle (the hidden-Markov-field scheme, expectation by mean field).

segment_tissues <- function(image, mask = NULL, classes = 3, connectivity = 6, strength = 4,
                            bias_correction = TRUE, bias_degree = 2, regional = FALSE,
                            regional_strength = 1, sweeps = 3, max_iterations = 30,
                            tolerance = 5e-3, contrast = c("T1", "T2", "PD", "none")) {
  call <- sys.call()
  contrast <- choice_arg(contrast, call)
  img <- image_arg(image, call)
  keep <- mask_arg(mask, img, call)
  # is.na() of the image as it stands: unclass() would copy the grid first.
  if (anyNA(img)) keep <- keep & !is.na(img)
  classes <- whole_arg(classes, 2, 100, call)
  if (!is.numeric(connectivity) || length(connectivity) != 1L || !connectivity %in% c(6, 18, 26))
    argument_error("connectivity must be 6, 18 or 26", call)
  strength <- number_arg(strength, 0, call)
  bias_correction <- flag_arg(bias_correction, call)
  bias_degree <- whole_arg(bias_degree, 1, 4, call)
  regional <- flag_arg(regional, call)
  regional_strength <- number_arg(regional_strength, 0, call)
  sweeps <- whole_arg(sweeps, 1, 1000, call)
  max_iterations <- whole_arg(max_iterations, 1, 10000, call)
  tolerance <- number_arg(tolerance, 0, call)

  if (!any(keep)) data_error("mask selects no voxel with a value", call)
  table <- voxel_table(img, keep)
  y <- table$values
  check_intensities(y, classes, call)
  W <- neighbourhood_matrix(table, connectivity, "inverse_distance")
  potts <- potts_setup(table, W, strength, regional, regional_strength)
  bias <- if (bias_correction) bias_model(table, y, bias_degree)

  fit <- fit_tissue_model(y, classes, potts, bias, sweeps, max_iterations, tolerance, call)
  if (!fit$converged)
    sorvane_warning("sorvane_convergence_warning", sprintf(paste(
      "segment_tissues: the labels had not settled after %d iterations",
      "(%.2g%% of the voxels changed class in the last one);",
      "the segmentation may not be trustworthy"),
      fit$iterations, 100 * fit$changed[fit$iterations]), NULL)
  segmentation_result(fit, table, call, list(
    classes = classes, connectivity = as.integer(connectivity), strength = strength,
    rho = potts$rho, bias_correction = bias_correction, bias_degree = bias_degree,
    regional = regional, sweeps = sweeps, max_iterations = max_iterations,
    tolerance = tolerance, contrast = contrast))
}

# The tissues of classes numbered by increasing mean intensity. Only three
# classes map onto CSF, grey and white matter; T1 makes CSF darkest and white
# matter brightest, T2 and proton density the reverse. Any other count, or an
# unknown contrast, gets names that claim no tissue.
tissue_names <- function(classes, contrast) {
  if (classes == 3L && contrast != "none") {
    t1 <- c("CSF", "grey matter", "white matter")
    return(if (contrast == "T1") t1 else rev(t1))
  }
  paste("class", seq_len(classes))
}

# "1 = CSF, 2 = grey matter, ...": the label numbers a file of the labels
# holds, for its header and for print.
label_key <- function(names) paste(seq_along(names), "=", names, collapse = ", ")

# Intensities that can hold `classes` classes: not constant, with at least
# as many distinct values as classes.
check_intensities <- function(y, classes, call) {
  distinct <- length(unique(y))
  if (distinct == 1L)
    data_error(sprintf(
      "image is constant within the mask (every voxel is %g): there is nothing to segment",
      y[1L]), call)
  if (classes > distinct)
    argument_error(sprintf(
      "classes (%d) must not exceed the number of distinct intensities in the mask (%d)",
      classes, distinct), call)
}

# The arguments of the Potts regularisation that stay fixed during the fit.
# Voxels are visited in their own order: a random order per sweep costs more
# than the sweep itself on a whole brain, and a fixed one makes the result
# independent of R's generator.
potts_setup <- function(table, W, strength, regional, regional_strength) {
  n <- length(table$index)
  rho <- local_rho(W, strength)
  s <- list(W = W, W_regional = W, rho = rho, coords = matrix(0, n, 1L), ring_distances = 1,
            regional = regional, site_order = seq_len(n) - 1L)
  if (regional) {
    rings <- 3L
    s$W_regional <- regional_matrix(table, rings = rings)
    s$coords <- table$coords * 1
    s$ring_distances <- as.double(seq_len(rings))
    s$rho <- c(rho, regional_strength)
  }
  s
}

regularise <- function(likelihood, potts, sweeps) {
  res <- calcPotts(potts$W, potts$W_regional, likelihood, potts$rho, potts$coords,
                   potts$site_order, sweeps, 1e-3, potts$regional, potts$ring_distances,
                   0.5, 0.5, 1L, TRUE, FALSE, TRUE, FALSE)
  matrix(unlist(res$predicted, use.names = FALSE), nrow(likelihood))
}

# One-dimensional k-means from the best centres of the intensities'
# histogram: starting classes that do not depend on R's generator. On sorted
# intensities every class is a run between two cuts, so a step needs only
# the cuts' positions and cumulative sums, not a pass over the voxels.
kmeans_start <- function(y, classes, max_steps = 100L) {
  sorted <- sort(y)
  running <- c(0, cumsum(sorted))
  centres <- histogram_centres(sorted, classes)
  if (is.null(centres)) {
    centres <- unname(stats::quantile(sorted, (seq_len(classes) - 0.5) / classes, type = 1))
    centres <- spread_ties(centres, unique(sorted))
  }
  for (step in seq_len(max_steps)) {
    ends <- c(0L, findInterval((centres[-1L] + centres[-classes]) / 2, sorted), length(y))
    sizes <- diff(ends)
    updated <- ifelse(sizes > 0, diff(running[ends + 1L]) / pmax(sizes, 1L), centres)
    if (all(updated == centres)) break
    centres <- updated
  }
  findInterval(y, (centres[-1L] + centres[-classes]) / 2) + 1L
}

# The class means of the exact k-means of the intensities' histogram (`bins`
# bins over their range, each counted at its middle), by dynamic programming
# over the cuts between bins. Steps of k-means alone from quantile starts stop
# in the nearest optimum, which for a brain with little CSF and much white
# matter splits the white matter in two and merges CSF with grey matter; the
# histogram's optimum does not. NULL when fewer bins than classes hold values.
histogram_centres <- function(sorted, classes, bins = 256L) {
  r <- c(sorted[1L], sorted[length(sorted)])
  breaks <- seq(r[1L], r[2L], length.out = bins + 1L)
  counts <- tabulate(findInterval(sorted, breaks, rightmost.closed = TRUE), bins)
  mids <- ((breaks[-1L] + breaks[-(bins + 1L)]) / 2)[counts > 0]
  counts <- as.double(counts[counts > 0])
  B <- length(mids)
  if (B < classes) return(NULL)
  n <- c(0, cumsum(counts))
  s <- c(0, cumsum(counts * mids))
  q <- c(0, cumsum(counts * mids^2))
  # The within-class sum of squares of bins i..j, for a vector of i.
  cost <- function(i, j) q[j + 1L] - q[i] - (s[j + 1L] - s[i])^2 / (n[j + 1L] - n[i])
  best <- matrix(Inf, classes, B)
  first <- matrix(1L, classes, B)
  best[1L, ] <- cost(rep(1L, B), seq_len(B))
  for (k in seq_len(classes)[-1L]) {
    for (j in k:B) {
      i <- k:j
      total <- best[k - 1L, i - 1L] + cost(i, j)
      m <- which.min(total)
      best[k, j] <- total[m]
      first[k, j] <- i[m]
    }
  }
  ends <- integer(classes)
  ends[classes] <- B
  for (k in classes:2L) ends[k - 1L] <- first[k, ends[k]] - 1L
  starts <- c(1L, ends[-classes] + 1L)
  (s[ends + 1L] - s[starts]) / (n[ends + 1L] - n[starts])
}

# Quantiles of skewed or discrete intensities can coincide; equal centres
# would give empty classes, so coinciding ones move to the nearest distinct
# values.
spread_ties <- function(centres, values) {
  if (!anyDuplicated(centres)) return(centres)
  at <- round(seq(1, length(values), length.out = length(centres)))
  values[at]
}

# Class probabilities of the intensities alone, normalised per voxel. The
# mixture proportions are left out on purpose: the Potts field is the prior
# of the classes, and multiplying by the proportions as well lets the largest
# class absorb the others as the field grows stronger.
intensity_likelihood <- function(y, mean, sd) {
  G <- length(mean)
  ll <- vector("list", G)
  for (k in seq_len(G)) {
    z <- (y - mean[k]) * (1 / sd[k])
    ll[[k]] <- -log(sd[k]) - 0.5 * z * z
  }
  top <- do.call(pmax, ll)
  out <- matrix(0, length(y), G)
  for (k in seq_len(G)) out[, k] <- exp(ll[[k]] - top)
  out * (1 / rowSums(out))
}

# Means, spreads and proportions from class probabilities (or indicators).
# A spread is kept above a small share of the overall one so that a class
# sitting on one intensity value does not become a spike.
class_parameters <- function(y, P, floor_sd) {
  w <- colSums(P)
  mean <- drop(crossprod(P, y)) / w
  spread <- drop(crossprod(P, y^2)) / w - mean^2
  list(mean = mean, sd = pmax(sqrt(pmax(spread, 0)), floor_sd), proportion = w / length(y),
       weight = w)
}

# The multiplicative bias field: log intensity = log class mean + a
# polynomial of the voxel's position, fitted by weighted least squares on a
# subsample (the field is smooth, so a few tens of thousands of voxels
# determine it as well as all of them). Positions are scaled to [-1, 1]
# across the mask; voxels without a positive intensity have no logarithm and
# no say. The subsample is chosen by grid position (the fractional part of
# the grid index times the golden ratio below the share to keep: spread
# evenly along every row and column of the grid), not by table row: every
# n-th row would shift with one voxel more or less in the mask, and on
# RNifti's example that alone (two voxels of 0 inside the mask, present or
# missing) moved 4.5% of the labels.
bias_model <- function(table, y, degree, subsample = 30000L) {
  X <- lapply(1:3, function(a) {
    p <- table$coords[, a] * table$voxel_size[a]
    r <- range(p)
    (p - (r[1L] + r[2L]) / 2) / max((r[2L] - r[1L]) / 2, 1)
  })
  powers <- as.matrix(expand.grid(0:degree, 0:degree, 0:degree))
  powers <- powers[rowSums(powers) <= degree, , drop = FALSE]
  monomial <- function(b) {
    term <- rep(1, length(y))
    for (a in 1:3) for (e in seq_len(powers[b, a])) term <- term * X[[a]]
    term
  }
  basis <- do.call(cbind, lapply(seq_len(nrow(powers)), monomial))
  positive <- y > 0
  rows <- which(positive & (table$index * 0.6180339887498949) %% 1 < subsample / length(y))
  list(basis = basis, rows = rows, log_y = log(y[rows]), degree = degree)
}

# The log field, centred so that the field's geometric mean over the mask is
# 1 (the class means keep the scale of the image).
fit_bias <- function(bias, P, mean, sd) {
  r <- bias$rows
  Pr <- P[r, , drop = FALSE]
  fitted <- drop(Pr %*% log(mean))
  weight <- drop(Pr %*% (mean^2 / sd^2))
  A <- bias$basis[r, , drop = FALSE]
  coef <- tryCatch(solve(crossprod(A, A * weight), crossprod(A, weight * (bias$log_y - fitted))),
                   error = function(e) NULL)
  if (is.null(coef)) return(NULL)
  field <- drop(bias$basis %*% coef)
  field - mean(field)
}

fit_tissue_model <- function(y, classes, potts, bias, sweeps, max_iterations, tolerance, call) {
  floor_sd <- 1e-3 * stats::sd(y)
  labels <- kmeans_start(y, classes)
  P <- outer(labels, seq_len(classes), "==") * 1
  corrected <- y
  log_field <- numeric(length(y))
  changed <- numeric(max_iterations)
  for (it in seq_len(max_iterations)) {
    par <- class_parameters(corrected, P, floor_sd)
    if (any(par$weight < 1) || anyNA(par$mean))
      data_error(sprintf(paste("class %d lost its voxels after %d iterations: the intensities",
                               "in the mask do not hold %d classes"),
                         which(par$weight < 1 | is.na(par$mean))[1L], it - 1L, classes), call)
    if (!is.null(bias)) {
      field <- fit_bias(bias, P, par$mean, par$sd)
      if (!is.null(field)) {
        log_field <- field
        corrected <- y * exp(-log_field)
        par <- class_parameters(corrected, P, floor_sd)
      }
    }
    P <- regularise(intensity_likelihood(corrected, par$mean, par$sd), potts, sweeps)
    if (anyNA(P))
      data_error("the regularised probabilities are undefined: strength is too large", call)
    updated <- max.col(P, ties.method = "first")
    changed[it] <- mean(updated != labels)
    labels <- updated
    if (changed[it] <= tolerance) break
  }
  par <- class_parameters(corrected, P, floor_sd)
  ranked <- order(par$mean)
  list(labels = match(labels, ranked), prob = P[, ranked, drop = FALSE],
       mean = par$mean[ranked], sd = par$sd[ranked], proportion = par$proportion[ranked],
       log_field = if (!is.null(bias)) log_field, iterations = it,
       converged = changed[it] <= tolerance, changed = changed[seq_len(it)])
}

segmentation_result <- function(fit, table, call, settings) {
  G <- length(fit$mean)
  names <- tissue_names(G, settings$contrast)
  voxel_volume <- prod(table$voxel_size)
  counts <- tabulate(fit$labels, G)
  parameters <- data.frame(class = seq_len(G), name = names, mean = fit$mean, sd = fit$sd,
                           proportion = fit$proportion, voxels = counts,
                           volume_mm3 = counts * voxel_volume, stringsAsFactors = FALSE)
  probabilities <- lapply(seq_len(G), function(k) as_image(fit$prob[, k], table, outside = 0))
  names(probabilities) <- names
  structure(list(
    labels = as_image(fit$labels, table, outside = 0L),
    classes = names,
    probabilities = probabilities,
    parameters = parameters,
    bias_field = if (!is.null(fit$log_field)) as_image(exp(fit$log_field), table),
    iterations = fit$iterations, converged = fit$converged, changed = fit$changed,
    settings = settings, call = call), class = "sorvane_segmentation")
}

print.sorvane_segmentation <- function(x, ...) {
  p <- x$parameters
  cat(sprintf("sorvane_segmentation: %d classes over %d voxels of a %s grid\n", nrow(p),
              sum(p$voxels), paste(dim(x$labels), collapse = " x ")))
  cat(sprintf("%d iterations, %s\n", x$iterations,
              if (x$converged) "labels settled" else
                sprintf("labels NOT settled (%.2g%% still changing): do not trust this result",
                        100 * x$changed[x$iterations])))
  cat(sprintf("Potts strength %g (rho %s), %d-neighbourhood%s%s\n", x$settings$strength,
              paste(format(x$settings$rho, digits = 4), collapse = ", "),
              x$settings$connectivity, if (x$settings$regional) ", regional potential" else "",
              if (x$settings$bias_correction)
                sprintf(", bias field of degree %d", x$settings$bias_degree) else ""))
  named <- !identical(x$classes, tissue_names(nrow(p), "none"))
  cat(if (named) sprintf("labels %s, 0 outside the mask (names for a %s contrast)\n",
                         label_key(x$classes), x$settings$contrast) else
        sprintf("labels 1 to %d by increasing mean intensity, 0 outside the mask\n", nrow(p)))
  shown <- p
  shown[c("mean", "sd")] <- lapply(shown[c("mean", "sd")], signif, 5)
  shown$proportion <- round(shown$proportion, 4)
  print(shown, row.names = FALSE)
  invisible(x)
}

summary.sorvane_segmentation <- function(object, ...) {
  p <- object$parameters
  p$share <- p$voxels / sum(p$voxels)
  p
}

# The labels beside each class's probability (up to four classes; more would
# make panels too narrow to read), with the sides from the header and the
# colour key in a strip of its own under the panels, so that it covers no
# voxel. Each panel's margins hold its own side letters, and the titles sit
# above the top letter, so that neighbouring panels' texts do not meet.
plot.sorvane_segmentation <- function(x, slice = NULL, axis = NULL, ...) {
  call <- sys.call()
  labels <- x$labels
  ax <- midline_geometry(labels)$axes
  if (!is.null(axis)) {
    if (!is.numeric(axis) || length(axis) != 1L || !axis %in% 1:3)
      argument_error("axis must be 1, 2 or 3", call)
    in_plane <- setdiff(1:3, axis)
    ax <- c(lr = in_plane[1L], ap = in_plane[2L], slice = as.integer(axis))
  }
  d <- dim(labels)
  if (is.null(slice)) slice <- best_slice(unclass(labels), ax[["slice"]])
  slice <- whole_arg(slice, 0, d[ax[["slice"]]] - 1L, call)
  G <- nrow(x$parameters)
  names <- x$classes
  colours <- c("black", grDevices::hcl.colors(G, "Viridis"))
  maps <- if (G <= 4L) x$probabilities
  panels <- 1L + length(maps)
  # The caller's grid comes back too: left as it is, the layout would place
  # the next plot in this one's first panel.
  old <- graphics::par(c("mar", "oma", "mfrow"))
  on.exit(graphics::par(old))
  graphics::par(mar = c(1.5, 1.5, 3.2, 1.5), oma = c(0, 0, 0, 0))
  graphics::layout(rbind(seq_len(panels), panels + 1L), heights = c(1, 0.14))
  titled <- function(main) graphics::title(main = main, line = 1.4)
  show_slice(labels, slice, ax, col = colours, zlim = c(-0.5, G + 0.5))
  titled(sprintf("labels, slice %d (axis %d)", slice, ax[["slice"]]))
  for (k in seq_along(maps)) {
    show_slice(maps[[k]], slice, ax, col = grDevices::hcl.colors(64, "Inferno"), zlim = c(0, 1))
    titled(sprintf("P(%s)", names[k]))
  }
  graphics::par(mar = c(0, 0, 0, 0))
  graphics::plot.new()
  graphics::legend("center", legend = paste(seq_len(G), names), fill = colours[-1L],
                   horiz = G <= 6L, ncol = if (G <= 6L) 1L else min(G, 8L), bty = "n",
                   cex = 1.2)
  invisible(x)
}

# The slice holding the most labelled voxels, 0-based like every position
# of the package.
best_slice <- function(labels, axis) {
  which.max(apply(labels > 0, axis, sum)) - 1L
}
