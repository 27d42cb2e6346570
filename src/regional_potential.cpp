// The regional potential of one class (calcMultiPotential) at the edge: the
// graphs read and checked, the kernel of core/regional_potential.h run.
#include <RcppArmadillo.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/group_search.h"
#include "core/parallel.h"
#include "core/potts_tables.h"
#include "core/radius.h"
#include "core/regional_potential.h"
#include "r/potts.h"
#include "r/progress_scope.h"
#include "r/r_memory.h"
#include "r/regional_graphs.h"

namespace sorvane {

RegionalGraphs::RegionalGraphs(Threads threads, const Rcpp::S4& W_local,
                               const Rcpp::S4& W_regional, std::size_t n,
                               const std::string& reference, const arma::mat& coords,
                               std::vector<double> ring_distances, bool read_local)
    : ring_distances_(std::move(ring_distances)) {
  inputs_.n = n;
  if (read_local) {
    local_.emplace(threads, W_local, "W_local", false);
    require_same_voxels(local_->view.n, "W_local", n, reference);
    inputs_.local = local_->view;
  }
  read_regional(threads, W_regional, reference, coords);
}

RegionalGraphs::RegionalGraphs(Threads threads, const SparseView& local,
                               const Rcpp::S4& W_regional, std::size_t n,
                               const std::string& reference, const arma::mat& coords,
                               std::vector<double> ring_distances)
    : ring_distances_(std::move(ring_distances)) {
  inputs_.n = n;
  inputs_.local = local;
  read_regional(threads, W_regional, reference, coords);
}

namespace {

// Whether x is a whole number in [0, rings), for rings below 2^52. Every
// operation is one the vector units do on several values at once, with no
// branch: x + 2^52 - 2^52 rounds x to a whole number when 0 <= x < 2^52
// (the spacing of doubles there is 1), and gives x back exactly when it is
// one.
inline bool ring_number(double x, double rings) {
  constexpr double kTwo52 = 4503599627370496.0;
  return (x >= 0) & (x < rings) & ((x + kTwo52) - kTwo52 == x);
}

}  // namespace

void RegionalGraphs::read_regional(Threads threads, const Rcpp::S4& W_regional,
                                   const std::string& reference,
                                   const arma::mat& coords) {
  regional_.emplace(threads, W_regional, "W_regional", true);
  const SparseView& r = regional_->view;
  require_same_voxels(r.n, "W_regional", inputs_.n, reference);
  require_same_voxels(coords.n_rows, "coords", inputs_.n, reference);
  // Ring numbers index ring_distances; anything else would read outside it.
  // Each block of entries is tested as a whole, without a branch per entry,
  // and searched for its first bad entry only when it holds one; the lowest
  // failing block is the one reported, so the first bad entry is.
  // An R vector holds at most 2^52 elements, so rings is exact and within
  // ring_number's range.
  const std::size_t count = ring_distances_.size();
  const double rings = static_cast<double>(count);
  const double* x = r.x;
  parallel_blocks(threads, r.nnz, [&](std::size_t from, std::size_t to) {
    bool whole = true;
    for (std::size_t k = from; k < to; ++k) whole &= ring_number(x[k], rings);
    if (whole) return;
    for (std::size_t k = from; k < to; ++k)
      if (!ring_number(x[k], rings))
        throw std::invalid_argument(
            "W_regional@x must hold whole ring numbers in "
            "[0, length(ring_distances)) = [0, " +
            std::to_string(count) + ") (position " + std::to_string(k + 1) + ")");
  });
  inputs_.regional = r;
  inputs_.coords = coords.memptr();
  inputs_.dims = coords.n_cols;
  inputs_.ring_distances = ring_distances_.data();
  inputs_.rings = ring_distances_.size();
}


Rcpp::List calcMultiPotential_hpp(Threads threads, const Rcpp::S4& W_local, const Rcpp::S4& W_regional,
                                  const Rcpp::NumericVector& membership,
                                  double group_threshold, const arma::mat& coords,
                                  std::vector<double> ring_distances,
                                  int min_group_size, bool split_groups,
                                  double neutral_potential) {
  const std::size_t n = membership.size();
  RegionalGraphs graphs(threads, W_local, W_regional, n, "membership", coords,
                        std::move(ring_distances), split_groups);
  // The group search polls for interrupts through the progress monitor: this
  // call's own, or the one already open.
  ProgressScope progress(false);
  RegionalPotential potential(graphs.inputs(), threads, [&progress] { return progress.aborted(); });
  const RegionalSettings settings{group_threshold, min_group_size, split_groups,
                                  neutral_potential};
  Rcpp::NumericVector V(protected_alloc(REALSXP, static_cast<R_xlen_t>(n)));
  std::vector<double> radius;
  // Interrupted: V all NA (which no potential is: a NaN never replaces a
  // value) and no radius; the R function turns it into an interrupt.
  if (!potential.compute(membership.begin(), settings, V.begin(), radius))
    return Rcpp::List::create(
        Rcpp::Named("V") = numeric_filled(threads, static_cast<R_xlen_t>(n), NA_REAL),
        Rcpp::Named("Radius") = Rcpp::NumericVector(protected_alloc(REALSXP, 0)));
  Rcpp::NumericVector radius_out(protected_alloc(REALSXP, static_cast<R_xlen_t>(radius.size())));
  std::copy(radius.begin(), radius.end(), radius_out.begin());
  return Rcpp::List::create(Rcpp::Named("V") = V, Rcpp::Named("Radius") = radius_out);
}

Rcpp::List calcMultiPotential_cpp(Threads threads, const Rcpp::S4& W_local, const Rcpp::S4& W_regional,
                                  const Rcpp::NumericVector& membership,
                                  double group_threshold, const arma::mat& coords,
                                  const Rcpp::NumericVector& ring_distances,
                                  int min_group_size, bool split_groups,
                                  double neutral_potential) {
  return calcMultiPotential_hpp(
      threads, W_local, W_regional, membership, group_threshold, coords,
      std::vector<double>(ring_distances.begin(), ring_distances.end()), min_group_size,
      split_groups, neutral_potential);
}

}  // namespace sorvane