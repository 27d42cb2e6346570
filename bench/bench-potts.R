# Potts benchmark on a brain-sized problem: about 200,000 voxels on a 3-D
# grid, 26-neighbour W_local, a regional matrix of 3 rings (26 directions at
# 2, 4 and 6 steps), 3 classes. Measures the regularisation per iteration
# with and without the regional potential, the samplers' sweeps per second,
# and the peak memory of every call, and compares the local-only sweeps with
# minimal loops (bench/floors.cpp) compiled in the same run.
#
#   Rscript bench/bench-potts.R [library folder, default .lib]
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1) args[[1]] else ".lib"
.libPaths(c(normalizePath(lib), .libPaths()))
suppressPackageStartupMessages(library(Sorvane))

call_entry <- function(name, ...) .Call(name, ..., PACKAGE = "Sorvane")

# Every measured call runs in a fresh R process that loads the saved problem,
# so that its peak resident memory is its own: writing 5 to clear_refs resets
# the kernel's high-water mark (VmHWM) just before the call.
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
# The call runs `repeats` times; its time is the shortest (the machine is
# shared), its peak memory that of the first run. Random draws restart from
# the same seed every time.
repeats <- 3L
measure <- function(expr) {
  call <- substitute(expr)
  frame <- parent.frame()
  invisible(gc())
  can_reset <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE },
                        error = function(e) FALSE, warning = function(w) FALSE)
  before <- status_kb("VmRSS")
  set.seed(2)
  time <- system.time(value <- eval(call, frame))[["elapsed"]]
  peak <- if (can_reset) (status_kb("VmHWM") - before) / 1024 else NA
  for (r in seq_len(repeats - 1)) {
    set.seed(2)
    time <- min(time, system.time(eval(call, frame))[["elapsed"]])
  }
  list(value = value, seconds = time, peak_mb = peak)
}

sweeps <- 10L
floor_loops <- function(cache) {
  env <- new.env()
  Rcpp::sourceCpp(file.path("bench", "floors.cpp"), env = env, cacheDir = cache)
  env
}

# name = function(P, floor) list(call = <expression result>, per = units, unit = label)
tasks <- list(
  floor_regularisation = function(P, floor) {
    m <- measure(floor$floor_regularisation(P$W_local@i, P$W_local@p, P$W_local@x,
                                            P$prob, 0.4, sweeps))
    c(m, per = sweeps, unit = "s/sweep", label = "floor: regularisation sweep")
  },
  potts_local = function(P, floor) {
    m <- measure(P$potts(sweeps, FALSE))
    c(m, per = m$value$iter_max, unit = "s/iteration",
      label = "calcPotts local only, given order")
  },
  potts_local_random = function(P, floor) {
    m <- measure(P$potts(sweeps, FALSE, -1L))
    c(m, per = m$value$iter_max, unit = "s/iteration",
      label = "calcPotts local only, random order")
  },
  potts_regional_1 = function(P, floor) {
    m <- measure(P$potts(1L, TRUE))
    c(m, per = 1, unit = "s/iteration",
      label = "calcPotts regional, 1 iteration (recomputation of 3 classes)")
  },
  potts_regional = function(P, floor) {
    m <- measure(P$potts(6L, TRUE, cv = 1e-3))
    c(m, per = m$value$iter_max, unit = "s/iteration",
      label = sprintf("calcPotts regional, %d iterations, cv_criterion 1e-3",
                      m$value$iter_max))
  },
  multi_potential = function(P, floor) {
    m <- measure(call_entry("Sorvane_calcMultiPotential_cpp", P$W_local, P$W_regional,
                            P$prob[, 1], 0.5, P$grid, P$rings, 1L, TRUE, 0.5))
    c(m, per = 1, unit = "s/call",
      label = sprintf("calcMultiPotential, class 1 (%d groups)", length(m$value$Radius)))
  },
  floor_gibbs = function(P, floor) {
    m <- measure(floor$floor_gibbs_multinomial(P$W_local@i, P$W_local@p, P$W_local@x,
                                               P$labels, 0.4, sweeps))
    c(m, per = sweeps, unit = "s/sweep", label = "floor: Gibbs sweep")
  },
  fast = function(P, floor) {
    m <- measure(call_entry("Sorvane_simulPottsFast_cpp", P$W_local@i, P$W_local@p,
                            P$W_local@x, P$in_order, P$labels, 0.4, P$n, 3L, sweeps))
    c(m, per = sweeps, unit = "s/sweep", label = "simulPottsFast, given order")
  },
  fast_random = function(P, floor) {
    m <- measure(call_entry("Sorvane_simulPottsFast_cpp", P$W_local@i, P$W_local@p,
                            P$W_local@x, -1L, P$labels, 0.4, P$n, 3L, sweeps))
    c(m, per = sweeps, unit = "s/sweep", label = "simulPottsFast, random order")
  },
  simul_local = function(P, floor) {
    m <- measure(P$simul(sweeps, FALSE))
    c(m, per = sweeps, unit = "s/sweep", label = "simulPotts local only, given order")
  },
  simul_regional = function(P, floor) {
    m <- measure(P$simul(3L, TRUE))
    c(m, per = 3, unit = "s/sweep",
      label = "simulPotts regional (3 classes per sweep), given order")
  }
)

with_calls <- function(P) {
  P$potts <- function(max_iterations, use_regional, order = P$in_order, cv = 0) {
    call_entry("Sorvane_calcPotts_cpp", P$W_local, P$W_regional, P$prob, c(0.4, 1),
               P$grid, order, as.integer(max_iterations), cv, use_regional, P$rings,
               0.5, 0.5, 1L, TRUE, FALSE, TRUE, FALSE, 0L)
  }
  P$simul <- function(iterations, use_regional, order = P$in_order) {
    call_entry("Sorvane_simulPotts_cpp", P$W_local, P$W_regional, P$labels, P$grid,
               order, c(0.4, 1), P$rings, as.integer(iterations), 0, use_regional,
               FALSE)
  }
  P
}

if (length(args) >= 4 && args[[2]] == "--task") {
  P <- with_calls(readRDS(args[[4]]))
  floor <- floor_loops(args[[5]])
  r <- tasks[[args[[3]]]](P, floor)
  cat(sprintf("RESULT\t%s\t%.6f\t%.6f\t%s\t%.1f\n", r$label, r$seconds, r$per, r$unit,
              r$peak_mb))
  quit(save = "no")
}

dims <- c(60L, 60L, 56L)
n <- prod(dims)
grid <- as.matrix(expand.grid(x = seq_len(dims[1]) - 1, y = seq_len(dims[2]) - 1,
                              z = seq_len(dims[3]) - 1))
dimnames(grid) <- NULL
strides <- c(1, dims[1], dims[1] * dims[2])
directions <- as.matrix(expand.grid(-1:1, -1:1, -1:1))
directions <- directions[rowSums(directions != 0) > 0, ]

# Column v of the result stores the voxels at v + step * direction.
offset_matrix <- function(steps, values) {
  from <- to <- integer(0); x <- numeric(0)
  for (s in seq_along(steps)) {
    for (d in seq_len(nrow(directions))) {
      target <- sweep(grid, 2, steps[s] * directions[d, ], "+")
      inside <- rowSums(target < 0 | sweep(target, 2, dims, ">=")) == 0
      from <- c(from, which(inside))
      to <- c(to, as.integer(target[inside, , drop = FALSE] %*% strides) + 1L)
      x <- c(x, rep(values(s, d), sum(inside)))
    }
  }
  w <- Matrix::sparseMatrix(i = to, j = from, x = x, dims = c(n, n))
  methods::as(w, "generalMatrix")
}
cat(sprintf("problem: %d voxels (%s grid), 3 classes\n", n, paste(dims, collapse = " x ")))
setup <- system.time({
  W_local <- offset_matrix(1, function(s, d) 1 / sqrt(sum(directions[d, ]^2)))
  W_regional <- offset_matrix(c(2, 4, 6), function(s, d) s - 1)
})[["elapsed"]]
cat(sprintf("W_local: %d entries; W_regional: %d entries in 3 rings (built in %.1f s)\n",
            length(W_local@x), length(W_regional@x), setup))

# Three classes: a spherical "lesion", the left half, the rest; noisy.
set.seed(1)
lesion <- sqrt(rowSums(sweep(grid, 2, dims / 2)^2)) < 12
left <- grid[, 1] < dims[1] / 2
score <- cbind(3 * lesion, 2 * (left & !lesion), 2 * (!left & !lesion)) +
  matrix(rnorm(n * 3, sd = 1.2), n, 3)
prob <- exp(score) / rowSums(exp(score))
problem <- list(n = n, grid = grid, W_local = W_local, W_regional = W_regional,
                rings = c(1.5, 3, 4.5), prob = prob, labels = diag(3)[max.col(prob), ],
                in_order = seq_len(n) - 1L)
work <- tempfile("bench-potts")
dir.create(work)
saved <- file.path(work, "problem.rds")
saveRDS(problem, saved, compress = FALSE)
rm(problem, W_local, W_regional)
compile <- system.time(floor_loops(work))[["elapsed"]]
cat(sprintf("floor loops compiled in %.1f s\n", compile))

rscript <- file.path(R.home("bin"), "Rscript")
script <- file.path("bench", "bench-potts.R")
results <- do.call(rbind, lapply(names(tasks), function(task) {
  out <- system2(rscript, c(shQuote(script), shQuote(lib), "--task", task, shQuote(saved),
                            shQuote(work)), stdout = TRUE)
  line <- grep("^RESULT\t", out, value = TRUE)
  if (length(line) != 1) stop("benchmark task ", task, " failed:\n",
                              paste(out, collapse = "\n"))
  f <- strsplit(line, "\t")[[1]]
  data.frame(task = task, measure = f[2], seconds = as.numeric(f[3]),
             per_unit = as.numeric(f[3]) / as.numeric(f[4]), unit = f[5],
             peak_mb = as.numeric(f[6]))
}))
results$per_second <- ifelse(results$unit == "s/sweep", 1 / results$per_unit, NA)
print(results[, -1], digits = 3, row.names = FALSE)

per <- setNames(results$per_unit, results$task)
cat(sprintf("\nratio calcPotts local-only iteration / floor sweep: %.2f (goal <= 1.5)\n",
            per[["potts_local"]] / per[["floor_regularisation"]]))
cat(sprintf("ratio simulPottsFast sweep / floor sweep: %.2f (goal <= 1.3)\n",
            per[["fast"]] / per[["floor_gibbs"]]))
cat(sprintf("ratio simulPotts (local only) sweep / floor sweep: %.2f (goal <= 1.3)\n",
            per[["simul_local"]] / per[["floor_gibbs"]]))
cat("peer (PottsUtils): not measured; it does not install here (its CRAN dependency chain needs the JAGS system library)\n")
unlink(work, recursive = TRUE)
