// The set-up the regularisation and the simulation share, and the
// conversions between R's column-major matrices and the row-major tables of
// the sweeps.
#ifndef SORVANE_R_POTTS_SETUP_H
#define SORVANE_R_POTTS_SETUP_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/potts_tables.h"
#include "r/r_memory.h"
#include "r/regional_graphs.h"
#include "r/sparse_slots.h"
#include "r/visiting_order.h"

namespace sorvane {

// A matrix of n rows and G columns for R, from a row-major table.
inline Rcpp::NumericVector matrix_from_rows(const double* rows, std::size_t n, int G) {
  const std::size_t cells = n * static_cast<std::size_t>(G);
  Rcpp::NumericVector out(protected_alloc(REALSXP, static_cast<R_xlen_t>(cells)));
  double* o = out.begin();
  for (int g = 0; g < G; ++g)
    for (std::size_t v = 0; v < n; ++v) o[v + n * g] = rows[v * G + g];
  set_dims(out, {static_cast<int>(n), G});
  return out;
}

inline Rcpp::NumericVector na_matrix(Threads threads, std::size_t n, int G) {
  Rcpp::NumericVector out = numeric_filled(
      threads, static_cast<R_xlen_t>(n * static_cast<std::size_t>(G)), NA_REAL);
  set_dims(out, {static_cast<int>(n), G});
  return out;
}

inline std::vector<double> rows_from_matrix(const arma::mat& m) {
  const std::size_t n = m.n_rows;
  const std::size_t G = m.n_cols;
  std::vector<double> rows(n * G);
  for (std::size_t g = 0; g < G; ++g) {
    const double* col = m.colptr(g);
    for (std::size_t v = 0; v < n; ++v) rows[v * G + g] = col[v];
  }
  return rows;
}

// W_local with its values, checked against the n voxels of `reference`; the
// visiting order; and, with the regional term, the regional graphs.
struct PottsSetup {
  SparseSlots local;
  VisitingOrder order;
  std::optional<RegionalGraphs> graphs;

  PottsSetup(Threads threads, const Rcpp::S4& W_local, const Rcpp::S4& W_regional,
             std::size_t n, const char* reference,
             const Rcpp::IntegerVector& site_order,
             const arma::mat& coords, const Rcpp::NumericVector& ring_distances,
             bool use_regional)
      : local(threads, W_local, "W_local", true),
        order(checked_order(local, n, reference, site_order)) {
    if (use_regional)
      graphs.emplace(threads, local.view, W_regional, n, reference, coords,
                     std::vector<double>(ring_distances.begin(), ring_distances.end()));
  }

 private:
  static VisitingOrder checked_order(const SparseSlots& local, std::size_t n,
                                     const char* reference,
                                     const Rcpp::IntegerVector& site_order) {
    require_same_voxels(local.view.n, "W_local", n, reference);
    return VisitingOrder(site_order, n);
  }
};

}  // namespace sorvane

#endif
