// The order in which the Potts samplers visit the voxels of a sweep, and the
// ranking functions order_hpp / rank_hpp. Every update reads the current
// values of the neighbours, so the order of a sweep changes the result; a
// random order is drawn from R's generator so that a run is reproducible from
// R's seed.
#ifndef SORVANE_R_VISITING_ORDER_H
#define SORVANE_R_VISITING_ORDER_H

#include <Rcpp.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/index_checks.h"
#include "core/ordering.h"
#include "r/r_memory.h"

namespace sorvane {

inline Rcpp::IntegerVector order_hpp(const Rcpp::NumericVector& x) {
  Rcpp::IntegerVector out(protected_alloc(INTSXP, x.size()));
  order_positions(x.begin(), x.size(), out.begin());
  return out;
}

// The order of the order: the 1-based rank of every element when the values
// are distinct. With ties the result is not a permutation (for (5, 5, 3) it
// is (2, 2, 1)).
inline Rcpp::IntegerVector rank_hpp(Rcpp::NumericVector x) {
  const std::size_t n = x.size();
  std::vector<int> o(n);
  order_positions(x.begin(), n, o.data());
  std::vector<double> od(o.begin(), o.end());
  Rcpp::IntegerVector out(protected_alloc(INTSXP, n));
  order_positions(od.data(), n, out.begin());
  return out;
}

// The visiting order of the sweeps of one computation. A site_order whose
// first element is 0 or more is the order of every sweep and must be a
// permutation of 0 … n - 1: a repeated or missing voxel would leave voxels
// without an update. A negative first element asks for a new random order
// before every sweep.
class VisitingOrder {
 public:
  VisitingOrder(const Rcpp::IntegerVector& site_order, std::size_t n)
      : n_(n) {
    if (site_order.size() == 0)
      throw std::invalid_argument("site_order must have at least one element");
    random_ = site_order[0] < 0;  // NA_integer_ is negative
    if (random_) {
      draws_.resize(n);
      ranking_.emplace(n);
      order_.resize(n);
      return;
    }
    check_permutation(site_order.begin(), site_order.size(), n);
    given_ = site_order.begin();
  }

  bool random() const { return random_; }

  // The order of the coming sweep; a random order draws its n uniforms now.
  const int* next() {
    if (!random_) return given_;
    draw();
    return order_.data();
  }

  // The order of the last sweep (the given one when no sweep ran).
  const int* last() const { return random_ ? order_.data() : given_; }

 private:
  static void check_permutation(const int* s, std::size_t len, std::size_t n) {
    const std::string rule = "site_order must be a permutation of 0 ... n - 1 (n = " +
                             std::to_string(n) + ")";
    if (len != n)
      throw std::invalid_argument(rule + ": it has " + std::to_string(len) +
                                  " elements");
    const IndexFault fault = permutation_fault(s, n);
    if (fault.kind == IndexFault::kOutside)
      throw bounds_error(rule + ": element " + std::to_string(fault.position + 1) +
                         " lies outside [0, n)");
    if (fault)
      throw std::invalid_argument(rule + ": voxel " + std::to_string(fault.value) +
                                  " is repeated (element " +
                                  std::to_string(fault.position + 1) + ")");
  }

  // n uniforms from R's generator in index order; voxel visited at step k is
  // the 0-based rank of u[k]. This is rank_hpp(u) - 1 whenever the draws are
  // distinct. Draws of 32-bit resolution tie a few times per 10^5 voxels, and
  // rank_hpp would then repeat a voxel and skip another, so ties are ranked
  // by position instead, which keeps every random order a permutation.
  void draw() {
    for (std::size_t k = 0; k < n_; ++k) draws_[k] = R::runif(0.0, 1.0);
    ranking_->rank(draws_.data(), order_.data());
  }

  std::size_t n_;
  bool random_ = false;
  const int* given_ = nullptr;
  std::vector<double> draws_;
  std::optional<DrawRanking> ranking_;
  std::vector<int> order_;
};

}  // namespace sorvane

#endif
