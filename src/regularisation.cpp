// Potts regularisation of class probabilities (calcPotts): sequential
// updates from the local and optional regional potentials until the largest
// change of a sweep falls to the tolerance.
#include <RcppArmadillo.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/potts_tables.h"
#include "core/regional_potential.h"
#include "core/regularisation.h"
#include "r/potts.h"
#include "r/potts_setup.h"
#include "r/progress_scope.h"
#include "r/r_memory.h"

namespace sorvane {

namespace {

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
Rcpp::List interrupted_regularisation(Threads threads, std::size_t n, int G) {
  Rcpp::List classes(protected_alloc(VECSXP, G));
  for (int g = 0; g < G; ++g)
    classes[g] = numeric_filled(threads, static_cast<R_xlen_t>(n), NA_REAL);
  Rcpp::LogicalVector cv(1);
  cv[0] = FALSE;
  Rcpp::IntegerVector iter_max(1);
  iter_max[0] = NA_INTEGER;
  return Rcpp::List::create(Rcpp::Named("predicted") = classes,
                            Rcpp::Named("spatialPrior") = na_matrix(threads, n, G),
                            Rcpp::Named("cv") = cv, Rcpp::Named("iter_max") = iter_max);
}

}  // namespace

Rcpp::List calcPotts_cpp(Threads threads, const Rcpp::S4& W_local, const Rcpp::S4& W_regional,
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
  PottsSetup setup(threads, W_local, W_regional, n, "initial_prob", site_order, coords,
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
                       threads, [&progress] { return progress.aborted(); });
  RegularisationField field{&setup.local.view,
                            n,
                            G,
                            predicted.data(),
                            initial_prob.memptr(),
                            use_regional ? regional.data() : nullptr,
                            local_potential.data(),
                            {rho[0], use_regional ? rho[1] : 0.0},
                            excess_form};
  const RegularisationOutcome run = run_regularisation(
      field, use_regional ? &*potentials : nullptr, regional.data(),
      RegularisationLoop{max_iterations, cv_criterion, last_vs_others, excess_form},
      [&setup] { return setup.order.next(); }, [&progress] { return progress.aborted(); },
      [trace_level](int j, double totaldiff, double maxdiff) {
        if (trace_level == 1) {
          Rcpp::Rcout << "*";
        } else if (trace_level == 2) {
          Rcpp::Rcout << "iteration " << j << " : totaldiff = " << totaldiff
                      << " | maxdiff = " << maxdiff << std::endl;
        }
      });
  if (run.interrupted) return interrupted_regularisation(threads, n, G);
  if (trace_level == 1) Rcpp::Rcout << std::endl;

  Rcpp::NumericVector prior(protected_alloc(REALSXP, static_cast<R_xlen_t>(n * G)));
  spatial_prior(field, setup.order.last(), prior.begin());
  set_dims(prior, {static_cast<int>(n), G});

  Rcpp::List classes(protected_alloc(VECSXP, G));
  for (int g = 0; g < G; ++g) {
    Rcpp::NumericVector column(protected_alloc(REALSXP, static_cast<R_xlen_t>(n)));
    extract_column(predicted.data(), n, G, g, column.begin());
    classes[g] = column;
  }
  Rcpp::LogicalVector cv(1);
  cv[0] = cv_criterion >= run.maxdiff;
  Rcpp::IntegerVector iter_max(1);
  iter_max[0] = run.iterations;
  return Rcpp::List::create(Rcpp::Named("predicted") = classes,
                            Rcpp::Named("spatialPrior") = prior,
                            Rcpp::Named("cv") = cv, Rcpp::Named("iter_max") = iter_max);
}

}  // namespace sorvane
