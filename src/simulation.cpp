// Gibbs simulation of label fields: with the local and optional regional
// potential, a convergence test and a progress bar (simulPotts), and the lean
// local-only variant (simulPottsFast).
#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/class_probabilities.h"
#include "core/parallel.h"
#include "core/potts_tables.h"
#include "core/regional_potential.h"
#include "r/potts.h"
#include "r/potts_setup.h"
#include "r/progress_scope.h"
#include "r/r_memory.h"
#include "r/sparse_slots.h"
#include "r/visiting_order.h"

namespace sorvane {

namespace {

// Draws class labels voxel by voxel, each from probabilities built on the current labels of its
// neighbours. GibbsField bundles borrowed pointers to the graph, the labels and the regional
// potential, whose owners must outlive the sweeps; gibbs_sweep rewrites the labels through it,
// with GibbsWorkspace as scratch. simulPottsFast_cpp repeats such sweeps a given number of times,
// while simulPotts_cpp can refresh the regional potential before each sweep and stop early once
// the probabilities settle. Both keep the labels row-major during the run and return them as
// matrices.
struct GibbsField {
  const SparseView* w;       // with values
  std::size_t n;
  int G;
  double* labels;            // row-major n x G, updated in place
  const double* regional;    // row-major n x G, or null when its term is 0
  PottsWeights rho;
};

// One slot per class, reused for every voxel and sweep so the inner loop allocates nothing. counts
// is int because R::rmultinom writes ints.
struct GibbsWorkspace {
  explicit GibbsWorkspace(int G) : acc(G), q(G), e(G), p(G), counts(G) {}
  std::vector<double> acc, q, e, p;
  std::vector<int> counts;
};

// One sweep in `order`. When `stored` is given, it holds every voxel's
// probabilities of its previous update; with `measure`, maxdiff takes the
// largest change.
template <int K>
void gibbs_sweep(const GibbsField& f, const int* order, GibbsWorkspace& ws,
                 double* stored, bool measure, double& maxdiff) {
  const int G = K > 0 ? K : f.G;
  const SparseView& w = *f.w;
  double* labels = f.labels;
  double* q = ws.q.data();
  double* p = ws.p.data();
  int* counts = ws.counts.data();
  // An array of length 0 is not allowed, hence the 1 when K is 0; acc then points to the workspace
  // instead.
  double acc_fixed[K > 0 ? K : 1];
  double* acc = K > 0 ? acc_fixed : ws.acc.data();
  for (std::size_t k = 0; k < f.n; ++k) {
    const std::size_t v = static_cast<std::size_t>(order[k]);
    SORVANE_UNROLL
    for (int g = 0; g < G; ++g) acc[g] = 0.0;
    const std::size_t end = w.end(v);
    // Neighbours visited earlier in this sweep already show their new labels, so the voxels cannot
    // be handled independently. Two neighbours of weights 0.5 and 0.25, labelled class 0 and class
    // 1, give acc = {0.5, 0.25}; a voxel without neighbours keeps zeros.
    for (std::size_t j = w.begin(v); j < end; ++j) {
      const double c = w.x[j];
      const double* row = labels + static_cast<std::size_t>(w.i[j]) * G;
      SORVANE_UNROLL
      for (int g = 0; g < G; ++g) acc[g] += c * row[g];
    }
    if (f.regional) {
      const double* reg = f.regional + v * G;
      for (int g = 0; g < G; ++g) q[g] = f.rho(acc[g], reg[g]);
    } else {
      for (int g = 0; g < G; ++g) q[g] = f.rho(acc[g]);
    }
    class_probabilities(q, ws.e.data(), G, v, p);
    // The old probabilities must be compared before they are overwritten. A change from (0.7, 0.3)
    // to (0.6, 0.4) offers 0.1 to maxdiff, which only grows here: resetting it is the caller's
    // task.
    if (stored) {
      double* previous = stored + v * G;
      for (int g = 0; g < G; ++g) {
        if (measure) {
          const double d = std::fabs(previous[g] - p[g]);
          if (d > maxdiff) maxdiff = d;
        }
        previous[g] = p[g];
      }
    }
    // A single draw over G classes leaves one count at 1 and the rest at 0, so counts is the
    // voxel's new label row. The draws use R's generator in visiting order, so another order gives
    // another field for the same seed.
    R::rmultinom(1, p, G, counts);
    double* row = labels + v * G;
    for (int g = 0; g < G; ++g) row[g] = counts[g];
  }
}

void run_gibbs_sweep(const GibbsField& f, const int* order, GibbsWorkspace& ws,
                     double* stored, bool measure, double& maxdiff) {
  // The type of k carries the class count as a compile-time constant, which becomes K.
  dispatch_classes(f.G, [&](auto k) {
    gibbs_sweep<decltype(k)::value>(f, order, ws, stored, measure, maxdiff);
  });
}

}  // namespace

arma::mat simulPottsFast_cpp(Threads threads, const Rcpp::IntegerVector& W_i,
                             const Rcpp::IntegerVector& W_p,
                             const Rcpp::NumericVector& W_x,
                             const Rcpp::IntegerVector& site_order,
                             arma::mat initial_labels, double rho_local, int n_voxels,
                             int n_classes, int n_iterations) {
  // The sign is tested first, since a negative count cast to size_t would turn into a huge one.
  if (n_voxels < 0 || static_cast<std::size_t>(n_voxels) != initial_labels.n_rows)
    throw std::invalid_argument("n_voxels (" + std::to_string(n_voxels) +
                                ") must equal the rows of initial_labels (" +
                                std::to_string(initial_labels.n_rows) + ")");
  if (n_classes < 0 || static_cast<std::size_t>(n_classes) != initial_labels.n_cols)
    throw std::invalid_argument("n_classes (" + std::to_string(n_classes) +
                                ") must equal the columns of initial_labels (" +
                                std::to_string(initial_labels.n_cols) + ")");
  require_classes(n_classes, "initial_labels");
  // Widened before adding 1, as n_voxels + 1 would overflow an int at its largest value.
  if (W_p.size() != static_cast<R_xlen_t>(n_voxels) + 1)
    throw std::invalid_argument("W_p must have n_voxels + 1 = " +
                                std::to_string(static_cast<long long>(n_voxels) + 1) +
                                " elements (it has " + std::to_string(W_p.size()) + ")");
  SparseView w = checked_sparse_view(threads, W_i, W_p, "W_i", "W_p");
  attach_values(w, W_x, "W_x");
  VisitingOrder order(site_order, w.n);

  std::vector<double> labels = rows_from_matrix(initial_labels);
  GibbsField field{&w, w.n, n_classes, labels.data(), nullptr, {rho_local, 0.0}};
  GibbsWorkspace ws(n_classes);
  // Polled once per sweep: a run of many sweeps can be interrupted, and then
  // gives the labels' shape filled with NA.
  ProgressScope progress(false);
  // Only fills the reference parameter: with no stored probabilities and measure false, the sweep
  // leaves it alone.
  double unused = 0.0;
  for (int t = 0; t < n_iterations; ++t) {
    if (progress.aborted()) {
      initial_labels.fill(NA_REAL);
      return initial_labels;
    }
    run_gibbs_sweep(field, order.next(), ws, nullptr, false, unused);
  }

  // initial_labels is this function's own copy, so it serves as the result. With 3 classes, voxel
  // 2 of class 1 comes from labels[7]; with no iterations the labels come back as given.
  for (int g = 0; g < n_classes; ++g) {
    double* col = initial_labels.colptr(g);
    for (std::size_t v = 0; v < w.n; ++v) col[v] = labels[v * n_classes + g];
  }
  return initial_labels;
}

Rcpp::List simulPotts_cpp(Threads threads, const Rcpp::S4& W_local, const Rcpp::S4& W_regional,
                          arma::mat initial_labels, const arma::mat& coords,
                          const Rcpp::IntegerVector& site_order,
                          const Rcpp::NumericVector& rho,
                          const Rcpp::NumericVector& ring_distances,
                          int max_iterations, double cv_criterion, bool use_regional,
                          bool show_progress) {
  ProgressScope progress(show_progress);
  const std::size_t n = initial_labels.n_rows;
  const int G = static_cast<int>(initial_labels.n_cols);
  require_classes(G, "initial_labels");
  if (rho.size() != 2)
    throw std::invalid_argument("rho must hold two values (local, regional), not " +
                                std::to_string(rho.size()));
  // Without the regional term a NaN or infinite rho[1] times the potential of
  // 0 would make every potential NaN: refused before any draw.
  if (!use_regional && !std::isfinite(rho[1]))
    throw std::invalid_argument("rho must hold finite numbers (rho[2] is not)");
  PottsSetup setup(threads, W_local, W_regional, n, "initial_labels", site_order,
                   coords, ring_distances, use_regional);

  std::vector<double> labels = rows_from_matrix(initial_labels);
  // Allocated even without the regional term, because finished() returns it as V, then all zeros.
  std::vector<double> regional(n * G, 0.0);
  const bool test_on = cv_criterion > 0;
  std::vector<double> stored(test_on ? n * G : 0);
  // The first sweep has nothing to compare with and leaves this value, which keeps the stopping
  // test false: a criterion of 0.01 starts at 1.01.
  double maxdiff = cv_criterion + 1;
  ProgressTicker ticker(progress, show_progress, static_cast<double>(max_iterations));

  // With use_regional false the regional term is rho[1] x 0, exactly 0 for a
  // finite rho[1], and is left out.
  const double rho_regional = rho[1];
  GibbsField field{&setup.local.view, n, G, labels.data(),
                   use_regional ? regional.data() : nullptr, {rho[0], rho_regional}};
  GibbsWorkspace ws(G);
  // The group search of the regional potential borrows this computation's
  // progress monitor.
  std::optional<ClassPotentials> potentials;
  // Unlike in calcPotts_cpp the group settings are fixed: threshold 0.01, minimum size 1, groups
  // split, neutral potential 0.5.
  if (use_regional)
    potentials.emplace(setup.graphs->inputs(), RegionalSettings{0.01, 1, true, 0.5}, threads,
                       [&progress] { return progress.aborted(); });

  auto interrupted = [&]() {
    return Rcpp::List::create(Rcpp::Named("simulation") = na_matrix(threads, n, G),
                              Rcpp::Named("V") = na_matrix(threads, n, G),
                              Rcpp::Named("cv") = false);
  };
  // cv is an int so that NA_LOGICAL gets through; a bool would turn it into TRUE.
  auto finished = [&](int cv) {
    Rcpp::LogicalVector cv_out(1);
    cv_out[0] = cv;
    // V was computed before the last sweep, so it belongs to the labels that sweep started from,
    // not to those returned beside it.
    return Rcpp::List::create(Rcpp::Named("simulation") = matrix_from_rows(labels.data(), n, G),
                              Rcpp::Named("V") = matrix_from_rows(regional.data(), n, G),
                              Rcpp::Named("cv_criterion") = cv_criterion,
                              Rcpp::Named("cv") = cv_out);
  };

  for (int i = 0; i < max_iterations; ++i) {
    ticker.reached(static_cast<double>(i));
    if (progress.aborted()) return interrupted();
    const int* visit = setup.order.next();
    if (use_regional) {
      for (int g = 0; g < G; ++g) {
        // The labels do not change during this loop, so all classes are computed from the same
        // state. A false return ends the run as interrupted.
        if (!potentials->compute(labels.data(), G, g)) return interrupted();
        const std::vector<double>& V = potentials->V();
        // Copied out before the next class is computed. Each voxel has its own slot, v = 4 of
        // class 2 with G = 3 going to regional[14], so the blocks never write to the same element.
        parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
          for (std::size_t v = from; v < to; ++v) regional[v * G + g] = V[v];
        });
      }
    }
    // Without this reset the largest change of an earlier sweep would persist and block
    // convergence.
    if (test_on && i >= 1) maxdiff = 0;
    run_gibbs_sweep(field, visit, ws, test_on ? stored.data() : nullptr,
                    test_on && i >= 1, maxdiff);
    // Strict, and reachable from the second sweep on: with a criterion of 0.05, a largest change
    // of 0.04 stops the run and 0.05 does not.
    if (test_on && cv_criterion > maxdiff) return finished(TRUE);
  }
  // FALSE means the iterations ran out before the test was met, NA that no test was asked for.
  return finished(test_on ? FALSE : NA_LOGICAL);
}

}  // namespace sorvane
