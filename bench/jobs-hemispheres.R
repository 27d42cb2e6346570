# Report jobs of the hemisphere computations (sourced after bench/harness.R),
# against the same mirror matching done with RANN's radius search (a k-d
# tree) and vectorised R for the scores.

hemi_line <- function(ph) list(cx = ph$centre[1] + 0.3, cy = ph$centre[2], angle = 0.05)

bench_job("calcHemi", needs = "Sorvane_calcHemi_cpp", threaded = TRUE,
  setup = function(ph) {
    line <- hemi_line(ph)
    x <- as.integer(ph$coords[, 1])
    y <- as.integer(ph$coords[, 2])
    list(args = list(x, y, unname(ph$slices), length(ph$slices), ph$values, 0L,
                     line$cx, line$cy, line$angle, 0.5, 10, 1.5, TRUE),
         z = ph$coords[, 3])
  },
  ours = function(inp) do.call(call_entry, c("Sorvane_calcHemi_cpp", inp$args)),
  ref_name = "RANN::nn2 radius search", ref_kind = "peer",
  ref = function(inp) {
    a <- inp$args
    u <- a[[1]] - a[[7]]
    v <- a[[2]] - a[[8]]
    d <- u * cos(a[[9]]) - v * sin(a[[9]])
    t <- u * sin(a[[9]]) + v * cos(a[[9]])
    value <- a[[5]]
    sp <- a[[11]]^a[[12]]
    side_a <- which(d > 0)
    side_b <- which(!(d > 0))
    # Slices far apart on a third axis: a voxel meets only its own slice.
    z <- inp$z * 1000
    score <- function(from, to) {
      nn <- RANN::nn2(cbind(d[to], t[to], z[to]), cbind(-d[from], t[from], z[from]),
                      k = 12, searchtype = "radius", radius = sqrt(2))
      idx <- nn$nn.idx
      found <- idx > 0
      idx[!found] <- 1L
      dd <- abs(d[from] + d[to][idx])
      dt <- abs(t[from] - t[to][idx])
      w <- ifelse(found & dd < 1 & dt < 1, 2 - sqrt(dd^2 + dt^2), 0)
      W <- rowSums(w)
      V <- rowSums(w * value[to][idx])
      hit <- W > 0
      delta <- abs(value[from][hit] - V[hit] / W[hit])
      c(sum(1 / (delta^a[[12]] / sp + 1)), sum(hit))
    }
    s <- score(side_a, side_b) + score(side_b, side_a)
    list(criteria = s[1], numberAssociated = as.integer(s[2]))
  },
  check = function(ours, theirs, inp)
    isTRUE(all.equal(ours$criteria, theirs$criteria)) &&
      identical(ours$numberAssociated, theirs$numberAssociated),
  inputs = function(inp) inp$args)

contro_window <- 1.5
bench_job("calcContro", needs = "Sorvane_calcContro_cpp", threaded = TRUE,
  setup = function(ph) {
    params <- cbind(ph$values, ph$prob[, 1], ph$prob[, 2])
    list(args = list(params, ph$hemi_coords, which(ph$hemi_coords[, 1] > 0) - 1L,
                     which(ph$hemi_coords[, 1] <= 0) - 1L, contro_window, 0.1, 0L, 5,
                     TRUE, FALSE, FALSE, TRUE))
  },
  ours = function(inp) do.call(call_entry, c("Sorvane_calcContro_cpp", inp$args)),
  ref_name = "RANN::nn2 radius search", ref_kind = "peer",
  ref = function(inp) {
    a <- inp$args
    params <- a[[1]]
    hc <- a[[2]]
    k <- a[[3]] + 1L
    kc <- a[[4]] + 1L
    win <- a[[5]]
    nn <- RANN::nn2(hc[kc, 1:2, drop = FALSE], cbind(-hc[k, 1], hc[k, 2]), k = 25,
                    searchtype = "radius", radius = win * sqrt(2) + 1e-9)
    idx <- nn$nn.idx
    found <- idx > 0
    idx[!found] <- 1L
    d0 <- abs(hc[kc, 1][idx] + hc[k, 1])
    d1 <- abs(hc[kc, 2][idx] - hc[k, 2])
    cand <- found & d0 <= win & d1 <= win
    dist <- sqrt(d0^2 + d1^2)
    near <- rowSums(cand & dist <= 1) > 0
    w <- ifelse(cand, 2 * win - dist, 0)
    W <- rowSums(w)
    out <- matrix(NA_real_, length(k), ncol(params))
    for (e in seq_len(ncol(params))) {
      V <- rowSums(w * params[kc, e][idx])
      out[near, e] <- params[k[near], e] - V[near] / W[near]
    }
    out
  },
  check = function(ours, theirs, inp)
    isTRUE(all.equal(ours$valeur_NormContro, theirs, check.attributes = FALSE)),
  inputs = function(inp) inp$args)
