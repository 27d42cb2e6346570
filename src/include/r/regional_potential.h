// The regional potential of one class: the voxels whose membership reaches a
// threshold form connected groups in W_local; each retained group gets a
// membership-weighted radius; every voxel that sees a group within that radius
// through W_regional (values = ring numbers) receives the mean, over distance
// rings, of the membership of its regional neighbours, and keeps the largest
// value over the groups it sees.
#ifndef SORVANE_REGIONAL_POTENTIAL_H
#define SORVANE_REGIONAL_POTENTIAL_H

#include <RcppArmadillo.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "r/sparse_slots.h"

namespace sorvane {

// The graphs and coordinates shared by every class of a computation, checked
// once: both matrices and the coordinates describe the same n voxels, and
// every value of W_regional is a whole ring number in [0, number of rings).
// W_local's slots are read only when `read_local` is true (the grouped mode).
class RegionalGraphs {
 public:
  // `reference` names the argument that fixed n, for the error messages.
  RegionalGraphs(const Rcpp::S4& W_local, const Rcpp::S4& W_regional,
                 std::size_t n, const std::string& reference,
                 const arma::mat& coords, std::vector<double> ring_distances,
                 bool read_local);

  // For a caller that has already read and checked W_local.
  RegionalGraphs(const SparseView& local, const Rcpp::S4& W_regional,
                 std::size_t n, const std::string& reference,
                 const arma::mat& coords, std::vector<double> ring_distances);

  std::size_t n() const { return n_; }
  const SparseView& local() const { return local_view_; }
  const SparseView& regional() const { return regional_->view; }
  const double* coords() const { return coords_; }
  std::size_t dims() const { return dims_; }
  const std::vector<double>& ring_distances() const { return ring_distances_; }

 private:
  void read_regional(const Rcpp::S4& W_regional, const std::string& reference,
                     const arma::mat& coords);

  std::size_t n_;
  std::optional<SparseSlots> local_;
  SparseView local_view_;
  std::optional<SparseSlots> regional_;
  const double* coords_ = nullptr;
  std::size_t dims_ = 0;
  std::vector<double> ring_distances_;
};

// The settings of one regional potential.
struct RegionalSettings {
  double group_threshold;
  int min_group_size;
  bool split_groups;
  double neutral_potential;
};

// Computes the regional potential of one class over RegionalGraphs, reusing
// its working memory from call to call. Memory grows with n, the number of
// groups and the number of rings; no table of n x groups is formed.
class RegionalPotential {
 public:
  explicit RegionalPotential(const RegionalGraphs& graphs);

  // Writes the n potentials into V and the radii of the retained groups into
  // radius. Returns false when the user interrupted the group search.
  bool compute(const double* membership, const RegionalSettings& settings,
               double* V, std::vector<double>& radius);

 private:
  bool form_groups(const double* membership, const RegionalSettings& settings,
                   double* V);
  void compute_radii(const double* membership, double group_threshold,
                     std::vector<double>& radius);
  void add_viewer_potentials(const double* membership,
                             const std::vector<double>& radius,
                             double neutral_potential, double* V);

  const RegionalGraphs& graphs_;
  std::vector<int> group_;         // retained group of every voxel, -1 if none
  std::vector<int> eligible_;      // ascending eligible voxels
  std::vector<int> renumber_;      // group found -> retained number or -1
  std::size_t n_groups_ = 0;       // retained groups
  std::vector<int> members_;       // per group: members above the threshold
  std::vector<double> weight_sum_;  // per group
  std::vector<double> centre_;     // per group x axis
  std::vector<double> distance_sum_;
  std::vector<int> last_viewer_;   // per group: last voxel that saw it
  std::vector<int> viewers_;       // per group: number of voxels that see it
  std::vector<int> ring_count_;    // per group
  std::vector<int> seen_;          // groups seen by the current voxel
  std::vector<double> ring_sum_;   // per ring, for the current voxel
  std::vector<int> ring_entries_;  // per ring, for the current voxel
};

// The regional-potential list ("V", "Radius") of one class.
Rcpp::List calcMultiPotential_hpp(const Rcpp::S4& W_local,
                                  const Rcpp::S4& W_regional,
                                  const Rcpp::NumericVector& membership,
                                  double group_threshold, const arma::mat& coords,
                                  std::vector<double> ring_distances,
                                  int min_group_size, bool split_groups,
                                  double neutral_potential);

}  // namespace sorvane

#endif
