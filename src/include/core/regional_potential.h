// The regional potential of one class, over plain arrays: the voxels whose
// membership reaches a threshold form connected groups in W_local; each
// retained group gets a membership-weighted radius; every voxel that sees a
// group within that radius through W_regional (values = ring numbers)
// receives the mean, over distance rings, of the membership of its regional
// neighbours, and keeps the largest value over the groups it sees.
#ifndef SORVANE_CORE_REGIONAL_POTENTIAL_H
#define SORVANE_CORE_REGIONAL_POTENTIAL_H

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "core/group_search.h"
#include "core/parallel.h"
#include "core/potts_tables.h"
#include "core/sparse_view.h"

namespace sorvane {

// The graphs and coordinates of n voxels, already checked against each other:
// every value of `regional` is a whole ring number in [0, rings).
struct RegionalInputs {
  std::size_t n = 0;
  SparseView local;        // structure only; read in the grouped mode
  SparseView regional;     // with values
  const double* coords = nullptr;  // n x dims, column-major
  std::size_t dims = 0;
  const double* ring_distances = nullptr;
  std::size_t rings = 0;
};

// The settings of one regional potential.
struct RegionalSettings {
  double group_threshold;
  int min_group_size;
  bool split_groups;
  double neutral_potential;
};

// Polled after every layer of the breadth-first group search, or once after
// the search on threads; true ends the computation.
using AbortPoll = std::function<bool()>;

// Computes the regional potential of one class, reusing its working memory
// from call to call. Memory grows with n, the number of groups and the number
// of rings; no table of n x groups is formed.
class RegionalPotential {
 public:
  RegionalPotential(const RegionalInputs& inputs, AbortPoll aborted);

  // Writes the n potentials into V and the radii of the retained groups into
  // radius. Returns false when the poll reported an interrupt.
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

  RegionalInputs inputs_;
  AbortPoll aborted_;
  SubsetGraph subset_;
  ConcurrentGroups concurrent_;
  GroupSearch search_;
  ParallelBuffer<int> group_;      // retained group of every voxel, 0 if discarded, -1 if none
  std::vector<int> eligible_;      // ascending eligible voxels
  std::vector<std::size_t> block_counts_;
  std::vector<int> sizes_;         // per group found
  std::vector<int> renumber_;      // group found -> retained number or -1
  std::size_t n_groups_ = 0;       // retained groups
  ParallelBuffer<int> member_group_;  // per eligible voxel: its group as a member, or 0
  ParallelBuffer<double> terms_;   // per eligible voxel: its weighted distance
  std::vector<int> members_;       // per group: members above the threshold
  std::vector<double> sums_;       // per group: weight, then each axis
  std::vector<double> centre_;     // per group x axis
  std::vector<double> distance_sum_;
  std::vector<int> viewers_;       // per group: number of voxels that see it
  std::vector<int> sole_viewers_;  // voxels that are the only viewer of a group
  std::vector<int> ring_count_;    // per group
};

// The regional potential of one class at a time of a row-major n x G table
// (probabilities or labels), as the regularisation and the simulation take
// it: column g is the membership, V the potential.
class ClassPotentials {
 public:
  ClassPotentials(const RegionalInputs& inputs, const RegionalSettings& settings,
                  AbortPoll aborted)
      : potential_(inputs, std::move(aborted)), settings_(settings),
        membership_(inputs.n), V_(inputs.n) {}

  // False when the poll reported an interrupt.
  bool compute(const double* rows, int G, int g) {
    const std::size_t n = membership_.size();
    parallel_for(n / kVoxelsPerRun + (n % kVoxelsPerRun != 0), 1, [&](std::size_t b) {
      const std::size_t from = b * kVoxelsPerRun;
      extract_column(rows + from * G, std::min(n, from + kVoxelsPerRun) - from, G, g,
                     membership_.data() + from);
    });
    return potential_.compute(membership_.data(), settings_, V_.data(), radius_);
  }

  const std::vector<double>& membership() const { return membership_; }
  const std::vector<double>& V() const { return V_; }

 private:
  static constexpr std::size_t kVoxelsPerRun = 4096;

  RegionalPotential potential_;
  RegionalSettings settings_;
  std::vector<double> membership_, V_, radius_;
};

}  // namespace sorvane

#endif
