// Potts regularisation of class probabilities (calcPotts): sequential
// updates from the local and optional regional potentials until the largest
// change of a sweep falls to the tolerance.
#include <RcppArmadillo.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel.h"
#include "core/potts_tables.h"
#include "core/regional_potential.h"
#include "r/potts.h"
#include "r/potts_setup.h"
#include "r/progress_scope.h"
#include "r/r_memory.h"

namespace sorvane {

namespace {

// Voxels handed to a thread at a time in the copies of the regional potential.
constexpr std::size_t kVoxelsPerRun = 4096;

struct RegularisationField {
  const SparseView* w;  // with values
  std::size_t n;
  int G;
  double* predicted;          // row-major n x G
  const arma::mat* prior;     // Y, n x G
  const double* regional;     // row-major n x G, or null without the regional term
  double* local_potential;    // row-major n x G
  PottsWeights rho;
  bool excess_form;
};

// One sequential sweep. The row of voxel v is read before its update: every
// voxel is visited once per sweep, so that row is its value at the start of
// the sweep and stands in for a copy of the whole table.
template <int K>
void regularisation_sweep(const RegularisationField& f, const int* order,
                          double& maxdiff, double& totaldiff) {
  const int G = K > 0 ? K : f.G;
  const SparseView& w = *f.w;
  double* predicted = f.predicted;
  const std::size_t n = f.n;
  const double* prior = f.prior->memptr();
  std::vector<double> dynamic(K > 0 ? 0 : 3 * static_cast<std::size_t>(G));
  double acc_fixed[K > 0 ? K : 1], y_fixed[K > 0 ? K : 1], old_fixed[K > 0 ? K : 1];
  double* acc = K > 0 ? acc_fixed : dynamic.data();
  double* y = K > 0 ? y_fixed : dynamic.data() + G;
  double* old = K > 0 ? old_fixed : dynamic.data() + 2 * G;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t v = static_cast<std::size_t>(order[k]);
    double* row = predicted + v * G;
    SORVANE_UNROLL
    for (int g = 0; g < G; ++g) {
      acc[g] = 0.0;
      y[g] = prior[v + n * g];
      old[g] = row[g];
    }
    const std::size_t end = w.end(v);
    if (f.excess_form) {
      for (std::size_t j = w.begin(v); j < end; ++j) {
        const double c = w.x[j];
        const double* nb = predicted + static_cast<std::size_t>(w.i[j]) * G;
        SORVANE_UNROLL
        for (int g = 0; g < G; ++g) {
          const double diff = nb[g] - y[g];
          acc[g] += nb[g] * c * (diff > 0.0 ? diff : 0.0);  // NaN counts as 0
        }
      }
    } else {
      for (std::size_t j = w.begin(v); j < end; ++j) {
        const double c = w.x[j];
        const double* nb = predicted + static_cast<std::size_t>(w.i[j]) * G;
        SORVANE_UNROLL
        for (int g = 0; g < G; ++g) acc[g] += c * nb[g];
      }
    }
    double* local = f.local_potential + v * G;
    double s = 0.0;
    for (int g = 0; g < G; ++g) {
      local[g] = acc[g];
      const double q = f.regional ? f.rho(acc[g], f.regional[v * G + g]) : f.rho(acc[g]);
      row[g] = std::exp(q) * y[g];
      s += row[g];
    }
    for (int g = 0; g < G; ++g) {
      row[g] = row[g] / s;
      const double d = std::fabs(old[g] - row[g]);
      totaldiff += d;
      if (d > maxdiff) maxdiff = d;  // a NaN change leaves maxdiff as it is
    }
  }
}

// A weight or a probability that is not a finite number makes every
// probability of the sweeps NaN, and a NaN change leaves the largest change
// of a sweep as it is: the run would end "converged" on nothing but NaN.
void require_finite_weights(const Rcpp::NumericVector& rho, bool use_regional) {
  for (R_xlen_t k = 0; k < (use_regional ? 2 : 1); ++k)
    if (!std::isfinite(rho[k]))
      throw std::invalid_argument("rho must hold finite numbers (rho[" +
                                  std::to_string(k + 1) + "] is not)");
}

void require_finite_probabilities(const arma::mat& prob) {
  for (arma::uword g = 0; g < prob.n_cols; ++g) {
    const double* col = prob.colptr(g);
    for (arma::uword v = 0; v < prob.n_rows; ++v)
      if (!std::isfinite(col[v]))
        throw std::invalid_argument(
            "initial_prob must hold finite probabilities, without NA (row " +
            std::to_string(v + 1) + ", column " + std::to_string(g + 1) + ")");
  }
}

// The result of an interrupted run: the usual list, NA throughout, with no
// iteration count.
Rcpp::List interrupted_regularisation(std::size_t n, int G) {
  Rcpp::List classes(protected_alloc(VECSXP, G));
  for (int g = 0; g < G; ++g) classes[g] = numeric_filled(static_cast<R_xlen_t>(n), NA_REAL);
  Rcpp::LogicalVector cv(1);
  cv[0] = FALSE;
  Rcpp::IntegerVector iter_max(1);
  iter_max[0] = NA_INTEGER;
  return Rcpp::List::create(Rcpp::Named("predicted") = classes,
                            Rcpp::Named("spatialPrior") = na_matrix(n, G),
                            Rcpp::Named("cv") = cv, Rcpp::Named("iter_max") = iter_max);
}

}  // namespace

Rcpp::List calcPotts_cpp(const Rcpp::S4& W_local, const Rcpp::S4& W_regional,
                         arma::mat initial_prob, const Rcpp::NumericVector& rho,
                         const arma::mat& coords, const Rcpp::IntegerVector& site_order,
                         int max_iterations, double cv_criterion, bool use_regional,
                         const Rcpp::NumericVector& ring_distances,
                         double group_threshold, double neutral_potential,
                         int min_group_size, bool split_groups, bool last_vs_others,
                         bool use_prior, bool excess_form, int trace_level) {
  const std::size_t n = initial_prob.n_rows;
  const int G = static_cast<int>(initial_prob.n_cols);
  // Without a sweep no potential exists to build spatialPrior from, so the
  // settings that run none are refused.
  if (max_iterations < 1)
    throw std::invalid_argument("max_iterations must be at least 1 (got " +
                                std::to_string(max_iterations) + ")");
  if (!(cv_criterion + 1 > cv_criterion))
    throw std::invalid_argument(
        "cv_criterion must be a finite number of magnitude below 2^53: NaN, "
        "infinite or larger values run no sweep");
  const R_xlen_t rho_needed = use_regional ? 2 : 1;
  if (rho.size() < rho_needed)
    throw std::invalid_argument("rho must hold at least " + std::to_string(rho_needed) +
                                " value(s) (local" +
                                (use_regional ? std::string(", regional") : "") + ")");
  require_finite_weights(rho, use_regional);
  require_finite_probabilities(initial_prob);
  PottsSetup setup(W_local, W_regional, n, "initial_prob", site_order, coords,
                   ring_distances, use_regional);
  // One monitor for the whole call: the sweeps poll it once each, and the
  // group search of the regional potential borrows it.
  ProgressScope progress(false);

  std::vector<double> predicted = rows_from_matrix(initial_prob);
  if (!use_prior) initial_prob.fill(1.0);
  std::vector<double> local_potential(n * G, 0.0);
  std::vector<double> regional(use_regional ? n * G : 0, 0.0);
  std::optional<ClassPotentials> potentials;
  if (use_regional)
    potentials.emplace(setup.graphs->inputs(),
                       RegionalSettings{group_threshold, min_group_size, split_groups,
                                        neutral_potential},
                       [&progress] { return progress.aborted(); });
  RegularisationField field{&setup.local.view,
                            n,
                            G,
                            predicted.data(),
                            &initial_prob,
                            use_regional ? regional.data() : nullptr,
                            local_potential.data(),
                            {rho[0], use_regional ? rho[1] : 0.0},
                            excess_form};

  // False when the group search was interrupted. Every voxel's entries are
  // its own, so the copies run over the voxels in parallel.
  auto recompute_regional = [&]() {
    for (int g = G - 1; g >= 0; --g) {
      if (last_vs_others && g < G - 1) {
        parallel_for(n, kVoxelsPerRun, [&](std::size_t v) {
          regional[v * G + g] = 1 - regional[v * G + (G - 1)];
        });
        continue;
      }
      if (!potentials->compute(predicted.data(), G, g)) return false;
      const std::vector<double>& V = potentials->V();
      const std::vector<double>& membership = potentials->membership();
      parallel_for(n, kVoxelsPerRun, [&](std::size_t v) {
        regional[v * G + g] = excess_form ? (V[v] - membership[v]) * V[v] : V[v];
      });
    }
    return true;
  };

  int j = 0;
  double maxdiff = cv_criterion + 1;
  double totaldiff = 0;
  double recompute_threshold = static_cast<double>(n) * cv_criterion;
  int last_regional = 0;
  while (j < max_iterations &&
         (maxdiff > cv_criterion || (use_regional && last_regional != j))) {
    ++j;
    if (progress.aborted()) return interrupted_regularisation(n, G);
    const int* visit = setup.order.next();
    if (use_regional) {
      if (j == 1 || cv_criterion >= maxdiff || totaldiff > recompute_threshold) {
        if (!recompute_regional()) return interrupted_regularisation(n, G);
        last_regional = j;
      } else {
        recompute_threshold /= 1.1;
      }
    }
    maxdiff = 0;
    totaldiff = 0;
    dispatch_classes(G, [&](auto k) {
      regularisation_sweep<decltype(k)::value>(field, visit, maxdiff, totaldiff);
    });
    if (trace_level == 1) {
      Rcpp::Rcout << "*";
    } else if (trace_level == 2) {
      Rcpp::Rcout << "iteration " << j << " : totaldiff = " << totaldiff
                  << " | maxdiff = " << maxdiff << std::endl;
    }
  }
  if (trace_level == 1) Rcpp::Rcout << std::endl;

  const int* visit = setup.order.last();
  Rcpp::NumericVector prior(protected_alloc(REALSXP, static_cast<R_xlen_t>(n * G)));
  double* out = prior.begin();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t v = static_cast<std::size_t>(visit[k]);
    for (int g = 0; g < G; ++g) {
      const double local = local_potential[v * G + g];
      const double q =
          use_regional ? field.rho(local, regional[v * G + g]) : field.rho(local);
      out[v + n * g] = std::exp(q);
    }
  }
  set_dims(prior, {static_cast<int>(n), G});

  Rcpp::List classes(protected_alloc(VECSXP, G));
  for (int g = 0; g < G; ++g) {
    Rcpp::NumericVector column(protected_alloc(REALSXP, static_cast<R_xlen_t>(n)));
    extract_column(predicted.data(), n, G, g, column.begin());
    classes[g] = column;
  }
  Rcpp::LogicalVector cv(1);
  cv[0] = cv_criterion >= maxdiff;
  Rcpp::IntegerVector iter_max(1);
  iter_max[0] = j;
  return Rcpp::List::create(Rcpp::Named("predicted") = classes,
                            Rcpp::Named("spatialPrior") = prior,
                            Rcpp::Named("cv") = cv, Rcpp::Named("iter_max") = iter_max);
}

}  // namespace sorvane
