# Report jobs of the regional potential and the Potts regularisation
# (sourced after bench/harness.R), against their floors: no package computes
# them.
w_both <- function(ph) length(ph$W@i) + length(ph$W_regional@i)

bench_job("calcMultiPotential", needs = "Sorvane_calcMultiPotential_cpp", entries = w_both,
  threaded = TRUE,
  setup = function(ph) list(args = list(ph$W, ph$W_regional, ph$prob[, 1], 0.5, ph$coords,
                                        ph$ring_distances, 20L, TRUE, 0.5)),
  ours = function(inp) do.call(call_entry, c("Sorvane_calcMultiPotential_cpp", inp$args)),
  ref_name = "one pass over both matrices", ref_kind = "floor",
  ref = function(inp) floor_regional(inp$args[[1]]@i, inp$args[[1]]@p, inp$args[[2]]@i,
                                     inp$args[[2]]@p, inp$args[[2]]@x, inp$args[[3]], 0.5,
                                     length(inp$args[[6]])))

# Five sweeps in index order, local potential only, the convergence test
# never met (tolerance 0), so that both sides do the same five sweeps.
potts_sweeps <- 5L
potts_rho <- 0.1
bench_job("calcPotts", needs = "Sorvane_calcPotts_cpp", entries = w_both,
  setup = function(ph) list(args = list(ph$W, ph$W_regional, ph$prob, c(potts_rho, 0),
                                        ph$coords, seq_len(ph$n) - 1L, potts_sweeps, 0,
                                        FALSE, ph$ring_distances, 0.5, 0.5, 20L, TRUE,
                                        FALSE, TRUE, FALSE, 0L)),
  ours = function(inp) do.call(call_entry, c("Sorvane_calcPotts_cpp", inp$args)),
  ref_name = "5 sweeps of the local update", ref_kind = "floor",
  ref = function(inp) floor_potts(inp$args[[1]]@i, inp$args[[1]]@p, inp$args[[1]]@x,
                                  inp$args[[3]], potts_rho, potts_sweeps),
  check = function(ours, theirs, inp)
    isTRUE(all.equal(do.call(cbind, ours$predicted), theirs, check.attributes = FALSE)))
