# Report job of the resampling behind align_midline (sourced after
# bench/harness.R): the phantom's volume turned by 7 degrees about one axis
# and 5 about another and shifted by a fraction of a voxel, by trilinear
# interpolation, against the same interpolation vectorised in R.

resample_map <- function(dims) {
  a <- 7 * pi / 180
  b <- 5 * pi / 180
  rz <- matrix(c(cos(a), sin(a), 0, -sin(a), cos(a), 0, 0, 0, 1), 3)
  ry <- matrix(c(cos(b), 0, -sin(b), 0, 1, 0, sin(b), 0, cos(b)), 3)
  r <- ry %*% rz
  centre <- (dims - 1) / 2
  cbind(r, centre - r %*% centre + c(0.3, -0.2, 0.15))
}

# Trilinear interpolation of every output voxel at once.
r_trilinear <- function(v, dims, map) {
  g <- as.matrix(expand.grid(0:(dims[1] - 1), 0:(dims[2] - 1), 0:(dims[3] - 1)))
  p <- g %*% t(map[, 1:3]) + matrix(map[, 4], nrow(g), 3, byrow = TRUE)
  f <- floor(p)
  w <- p - f
  ok <- rowSums(p < 0) == 0 & p[, 1] <= dims[1] - 1 & p[, 2] <= dims[2] - 1 &
    p[, 3] <= dims[3] - 1
  f <- pmin(f, matrix(dims - 2, nrow(f), 3, byrow = TRUE))
  w <- p - f
  out <- rep(NA_real_, nrow(g))
  acc <- 0
  for (dx in 0:1) for (dy in 0:1) for (dz in 0:1) {
    weight <- (if (dx) w[ok, 1] else 1 - w[ok, 1]) * (if (dy) w[ok, 2] else 1 - w[ok, 2]) *
      (if (dz) w[ok, 3] else 1 - w[ok, 3])
    at <- (f[ok, 1] + dx) + (f[ok, 2] + dy) * dims[1] + (f[ok, 3] + dz) * dims[1] * dims[2]
    acc <- acc + weight * v[at + 1]
  }
  out[ok] <- acc
  out
}

bench_job("resample", needs = "Sorvane_resample_cpp", threaded = TRUE,
  setup = function(ph) {
    v <- ph$volume
    v[is.na(v)] <- 0
    dims <- as.integer(ph$dims)
    list(args = list(values = as.double(v), dims = dims, map = resample_map(dims)))
  },
  ours = function(inp) with(inp$args, call_entry("Sorvane_resample_cpp", values, dims, dims,
                                                 map, FALSE, NA_real_)),
  ref = function(inp) with(inp$args, r_trilinear(values, dims, map)),
  ref_name = "vectorised R trilinear", ref_kind = "baseline",
  check = function(ours, ref, inp) {
    isTRUE(all.equal(as.vector(ours), ref, tolerance = 1e-12))
  })
