// The inputs of the regional potential as R hands them over: W_local and
// W_regional as S4 objects, the coordinates and the ring distances.
#ifndef SORVANE_R_REGIONAL_GRAPHS_H
#define SORVANE_R_REGIONAL_GRAPHS_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/regional_potential.h"
#include "r/sparse_slots.h"

namespace sorvane {

// The graphs and coordinates shared by every class of a computation, checked
// once: both matrices and the coordinates describe the same n voxels, and
// every value of W_regional is a whole ring number in [0, number of rings).
// W_local's slots are read only when `read_local` is true (the grouped mode).
class RegionalGraphs {
 public:
  // `reference` names the argument that fixed n, for the error messages.
  RegionalGraphs(Threads threads, const Rcpp::S4& W_local, const Rcpp::S4& W_regional,
                 std::size_t n, const std::string& reference,
                 const arma::mat& coords, std::vector<double> ring_distances,
                 bool read_local);

  // For a caller that has already read and checked W_local.
  RegionalGraphs(Threads threads, const SparseView& local, const Rcpp::S4& W_regional,
                 std::size_t n, const std::string& reference,
                 const arma::mat& coords, std::vector<double> ring_distances);

  RegionalGraphs(const RegionalGraphs&) = delete;
  RegionalGraphs& operator=(const RegionalGraphs&) = delete;

  // Views into the slots and vectors held here.
  const RegionalInputs& inputs() const { return inputs_; }

 private:
  void read_regional(Threads threads, const Rcpp::S4& W_regional,
                     const std::string& reference, const arma::mat& coords);

  std::optional<SparseSlots> local_;
  std::optional<SparseSlots> regional_;
  std::vector<double> ring_distances_;
  RegionalInputs inputs_;
};

}  // namespace sorvane

#endif
