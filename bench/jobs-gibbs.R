# Report jobs of the two Gibbs samplers of the Potts model (sourced after
# bench/harness.R), against the chequerboard Gibbs sampler of the CRAN
# package bayesImageS when it is installed (bench/report.R installs it into a
# library of its own), else against the floor loop. Three sweeps, local
# potential only; ours visit the voxels in index order, bayesImageS by the
# eight parity blocks of the grid.
gibbs_sweeps <- 3L
gibbs_rho <- 0.3
has_bayes <- function() requireNamespace("bayesImageS", quietly = TRUE)

gibbs_ref_setup <- function(inp, ph) {
  W <- ph$W
  n <- ph$n
  inp$W <- W
  inp$labels <- ph$labels
  if (has_bayes()) {
    counts <- diff(W@p)
    neighbours <- matrix(n + 1L, n, max(counts))
    neighbours[cbind(rep(seq_len(n), counts), sequence(counts))] <- W@i + 1L
    parity <- (ph$coords[, 1] %% 2) + 2 * (ph$coords[, 2] %% 2) + 4 * (ph$coords[, 3] %% 2)
    inp$neighbours <- neighbours
    inp$blocks <- unname(split(seq_len(n), parity))
  }
  inp
}
gibbs_ref <- function(inp) {
  if (!is.null(inp$neighbours))
    bayesImageS::mcmcPottsNoData(gibbs_rho, ncol(inp$labels), inp$neighbours, inp$blocks,
                                 niter = gibbs_sweeps, random = TRUE)
  else floor_gibbs(inp$W@i, inp$W@p, inp$W@x, inp$labels, gibbs_rho, gibbs_sweeps)
}
gibbs_ref_name <- function()
  if (has_bayes()) "bayesImageS::mcmcPottsNoData" else "3 Gibbs sweeps (bayesImageS missing)"

w_entries_local <- function(ph) length(ph$W@i)

bench_job("simulPotts", needs = "Sorvane_simulPotts_cpp", entries = w_entries_local,
  setup = function(ph) list(args = list(ph$W, ph$W_regional, ph$labels, ph$coords,
                                        seq_len(ph$n) - 1L, c(gibbs_rho, 0),
                                        ph$ring_distances, gibbs_sweeps, 0, FALSE, FALSE)),
  ref_setup = gibbs_ref_setup,
  ours = function(inp) do.call(call_entry, c("Sorvane_simulPotts_cpp", inp$args)),
  ref_name = gibbs_ref_name(), ref_kind = if (has_bayes()) "peer" else "floor",
  ref = gibbs_ref, ref_lib = "bayesImageS")

bench_job("simulPottsFast", needs = "Sorvane_simulPottsFast_cpp", entries = w_entries_local,
  setup = function(ph) list(args = list(ph$W@i, ph$W@p, ph$W@x, seq_len(ph$n) - 1L,
                                        ph$labels, gibbs_rho, ph$n, ncol(ph$labels),
                                        gibbs_sweeps)),
  ref_setup = gibbs_ref_setup,
  ours = function(inp) do.call(call_entry, c("Sorvane_simulPottsFast_cpp", inp$args)),
  ref_name = gibbs_ref_name(), ref_kind = if (has_bayes()) "peer" else "floor",
  ref = gibbs_ref, ref_lib = "bayesImageS")
