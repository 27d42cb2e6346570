// The regional potential of one class, over plain arrays: the voxels whose
// membership reaches a threshold form connected groups in W_local; each
// retained group gets a membership-weighted radius; every voxel that sees a
// group within that radius through W_regional (values = ring numbers)
// receives the mean, over distance rings, of the membership of its regional
// neighbours, and keeps the largest value over the groups it sees.
#ifndef SORVANE_CORE_REGIONAL_POTENTIAL_H
#define SORVANE_CORE_REGIONAL_POTENTIAL_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "core/group_search.h"
#include "core/parallel.h"
#include "core/potts_tables.h"
#include "core/radius.h"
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
  RegionalPotential(const RegionalInputs& inputs, Threads threads, AbortPoll aborted);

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

  // At most this many groups are searched for.
  static constexpr int kMaxGroups = 10000;

  RegionalInputs inputs_;
  Threads threads_;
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

inline RegionalPotential::RegionalPotential(const RegionalInputs& inputs, Threads threads,
                                            AbortPoll aborted)
    : inputs_(inputs), threads_(threads), aborted_(std::move(aborted)) {}

inline bool RegionalPotential::compute(const double* membership,
                                const RegionalSettings& settings, double* V,
                                std::vector<double>& radius) {
  fill_parallel(threads_, V, inputs_.n, 0.0);
  if (!form_groups(membership, settings, V)) return false;
  compute_radii(membership, settings.group_threshold, radius);
  add_viewer_potentials(membership, radius, settings.neutral_potential, V);
  return true;
}

// Group numbers of every voxel (1 … G for retained groups, 0 in a discarded
// group, -1 otherwise); voxels of a discarded group start at the neutral
// potential.
inline bool RegionalPotential::form_groups(const double* membership,
                                    const RegionalSettings& settings, double* V) {
  const std::size_t n = inputs_.n;
  const double threshold = settings.group_threshold;
  group_.resize(n);
  fill_parallel(threads_, group_.data(), n, -1);
  select_parallel(threads_, n, [&](std::size_t v) { return membership[v] >= threshold; }, eligible_,
                  block_counts_);
  const std::size_t m = eligible_.size();
  if (!settings.split_groups) {
    parallel_for(threads_, m, kBlockLength, [&](std::size_t k) { group_[eligible_[k]] = 1; });
    n_groups_ = 1;
    return true;
  }

  // One eligible voxel or none needs no search: one group holding that
  // voxel, or no group at all.
  if (m == 0) {
    n_groups_ = 0;
    return true;
  }
  if (m == 1) {
    group_[eligible_[0]] = 1;
    sizes_.assign(1, 1);
  } else {
    // The search works in group_, which the labels overwrite afterwards.
    const bool found = concurrent_.search(threads_, inputs_.local, eligible_.data(), m,
                                          group_.data(), kMaxGroups, search_);
    if (found) {
      if (aborted_()) return false;
    } else {
      const Graph graph = subset_.restrict(threads_, inputs_.local, eligible_.data(), m);
      search_groups(threads_, graph, kMaxGroups, search_, aborted_);
      if (search_.interrupted) return false;
    }
    parallel_for(threads_, m, kBlockLength,
                 [&](std::size_t k) { group_[eligible_[k]] = search_.labels[k]; });
    sizes_ = search_.group_size;
  }

  const int found_groups = static_cast<int>(sizes_.size());
  renumber_.assign(found_groups + 1, -1);
  int kept = 0;
  for (int g = 1; g <= found_groups; ++g)
    if (sizes_[g - 1] >= settings.min_group_size) renumber_[g] = ++kept;
  parallel_for(threads_, m, kBlockLength, [&](std::size_t k) {
    const std::size_t v = static_cast<std::size_t>(eligible_[k]);
    const int g = group_[v];
    if (g <= 0) return;
    if (renumber_[g] < 0) {
      group_[v] = 0;
      V[v] = settings.neutral_potential;
    } else {
      group_[v] = renumber_[g];
    }
  });
  n_groups_ = static_cast<std::size_t>(kept);
  return true;
}

// Membership-weighted mean distance of each group's members (membership
// strictly above the threshold) to their weighted centre. Every sum runs over
// the group's members in ascending voxel order on one thread; the members
// and their distances are found beforehand in parallel.
inline void RegionalPotential::compute_radii(const double* membership, double threshold,
                                      std::vector<double>& radius) {
  const std::size_t n = inputs_.n;
  const std::size_t G = n_groups_;
  const std::size_t d = inputs_.dims;
  const std::size_t m = eligible_.size();
  const double* coords = inputs_.coords;
  member_group_.resize(m);
  parallel_for(threads_, m, kBlockLength, [&](std::size_t k) {
    const std::size_t v = static_cast<std::size_t>(eligible_[k]);
    const int g = group_[v];
    member_group_[k] = g > 0 && membership[v] > threshold ? g : 0;
  });
  // A group's weight sum and its d coordinate sums are independent chains:
  // chain 0 the weights, chain 1 + a axis a. Each chain is formed on one
  // thread, alone when there are threads enough for every chain, else two
  // by two (which reads the members once for both). The padding keeps the
  // threads off each other's cache lines. Members of one group often follow
  // each other; their run is summed in locals, the same additions in the
  // same order.
  const std::size_t stride = G + 1 + 8;
  const std::size_t chains = d + 1;
  const std::size_t per_run =
      static_cast<std::size_t>(threads_.count()) >= chains ? 1 : 2;
  sums_.assign(chains * stride, 0.0);
  parallel_for(threads_, chains / per_run + chains % per_run, 1, [&](std::size_t t) {
    const std::size_t c0 = per_run * t;
    const bool pair = per_run == 2 && c0 + 1 < chains;
    double* sum0 = sums_.data() + c0 * stride;
    double* sum1 = pair ? sum0 + stride : sum0;
    int current = 0;
    double run0 = 0.0, run1 = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
      const int g = member_group_[k];
      if (g == 0) continue;
      if (g != current) {
        sum0[current] = run0;
        if (pair) sum1[current] = run1;
        current = g;
        run0 = sum0[g];
        run1 = sum1[g];
      }
      const std::size_t v = static_cast<std::size_t>(eligible_[k]);
      const double w = membership[v];
      run0 += c0 == 0 ? w : weighted_coordinate(coords, n, v, c0 - 1, w);
      if (pair) run1 += weighted_coordinate(coords, n, v, c0, w);
    }
    sum0[current] = run0;
    if (pair) sum1[current] = run1;
  });
  members_.assign(G + 1, 0);
  for (std::size_t k = 0; k < m; ++k) ++members_[member_group_[k]];
  const double* weight_sum = sums_.data();
  centre_.assign((G + 1) * d, 0.0);
  for (std::size_t g = 1; g <= G; ++g) {
    if (members_[g] < 2) continue;
    for (std::size_t a = 0; a < d; ++a)
      centre_[g * d + a] = sums_[(a + 1) * stride + g] / weight_sum[g];
  }
  terms_.resize(m);
  parallel_for(threads_, m, kBlockLength, [&](std::size_t k) {
    const int g = member_group_[k];
    if (g == 0 || members_[g] < 2) return;
    const std::size_t v = static_cast<std::size_t>(eligible_[k]);
    terms_[k] =
        distance_to_centre(centre_.data() + g * d, coords, n, v, d) * membership[v];
  });
  distance_sum_.assign(G + 1, 0.0);
  for (std::size_t k = 0; k < m; ++k) {
    const int g = member_group_[k];
    if (g != 0 && members_[g] >= 2) distance_sum_[g] += terms_[k];
  }
  radius.assign(G, 0.0);
  for (std::size_t g = 1; g <= G; ++g)
    if (members_[g] >= 2) radius[g - 1] = distance_sum_[g] / weight_sum[g];
}

// A voxel v sees group g when one of its regional neighbours belongs to g and
// the ring of that entry lies within g's radius. Instead of a table of n x G
// flags, a marker per group remembers the last voxel that saw it: voxels are
// walked in ascending order, so "already seen by v" is "marker = v". A viewer
// gets a potential for each group it sees, which depends on the group only
// through its ring count m (the ring sums do not depend on m, so they are
// formed once per viewer); V keeps the largest value, which does not depend
// on the order in which the groups are taken (a NaN never replaces). A group
// seen by one voxel only gives that voxel the neutral potential instead. One
// walk gives every viewer its potentials as if each group had several
// viewers, and counts the viewers; the few voxels that are a group's only
// viewer are then worked out again.
inline void RegionalPotential::add_viewer_potentials(const double* membership,
                                              const std::vector<double>& radius,
                                              double neutral_potential, double* V) {
  const std::size_t n = inputs_.n;
  const std::size_t G = n_groups_;
  const SparseView& w = inputs_.regional;
  const double* rings = inputs_.ring_distances;
  const std::size_t n_rings = inputs_.rings;
  if (G == 0) return;

  ring_count_.assign(G + 1, 0);
  for (std::size_t g = 1; g <= G; ++g) {
    std::size_t m = 0;
    while (m < n_rings && rings[m] <= radius[g - 1]) ++m;  // NaN ends the scan
    ring_count_[g] = static_cast<int>(m);
  }

  auto sees = [&](std::size_t j, int g) {
    const std::size_t ring = static_cast<std::size_t>(w.x[j]);
    return radius[g - 1] >= rings[ring];
  };

  // Each thread keeps its own markers (a thread meets every voxel once, so
  // "marker = v" still means "already seen by v") and viewer counts; each
  // voxel writes only its own V.
  struct ViewerWork {
    std::vector<int> last_viewer, viewers, seen, ring_entries;
    std::vector<double> ring_sum;
  };
  // The largest of `start` and v's potentials for the groups in `seen`; with
  // `counted`, a group of one viewer gives the neutral potential.
  auto largest = [&](ViewerWork& work, std::size_t v, double start, bool counted) {
    double best = start;
    bool sums_ready = false;
    for (const int g : work.seen) {
      double potential = neutral_potential;
      const int m = ring_count_[g];
      if ((!counted || viewers_[g] != 1) && m > 0) {
        if (!sums_ready) {
          std::fill(work.ring_sum.begin(), work.ring_sum.end(), 0.0);
          std::fill(work.ring_entries.begin(), work.ring_entries.end(), 0);
          for (std::size_t j = w.begin(v); j < w.end(v); ++j) {
            const std::size_t ring = static_cast<std::size_t>(w.x[j]);
            work.ring_sum[ring] += membership[w.i[j]];
            ++work.ring_entries[ring];
          }
          sums_ready = true;
        }
        double total = 0.0;
        int used = 0;
        for (int r = 0; r < m; ++r) {
          if (work.ring_entries[r] <= 0) continue;
          total += work.ring_sum[r] / work.ring_entries[r];
          ++used;
        }
        potential = used > 0 ? total / used : std::numeric_limits<double>::quiet_NaN();
      }
      if (potential > best) best = potential;
    }
    return best;
  };
  auto new_work = [&](ViewerWork& work) {
    work.last_viewer.assign(G + 1, -1);
    work.viewers.assign(G + 1, 0);
    work.ring_sum.assign(n_rings, 0.0);
    work.ring_entries.assign(n_rings, 0);
  };

  std::vector<ViewerWork> works(static_cast<std::size_t>(threads_.count()));
  std::atomic<std::size_t> next_work{0};
  parallel_for(threads_, n, kBlockLength,
               [&] {
                 ViewerWork* work = &works[next_work++];
                 new_work(*work);
                 return work;
               },
               [&](ViewerWork* work, std::size_t v) {
    const int vi = static_cast<int>(v);
    work->seen.clear();
    for (std::size_t j = w.begin(v); j < w.end(v); ++j) {
      const int g = group_[w.i[j]];
      if (g <= 0 || work->last_viewer[g] == vi || !sees(j, g)) continue;
      work->last_viewer[g] = vi;
      ++work->viewers[g];
      work->seen.push_back(g);
    }
    if (!work->seen.empty()) V[v] = largest(*work, v, V[v], false);
  });

  // The counts added up; a group's only viewer is the last one of the thread
  // that counted it.
  const std::size_t used_works = next_work;
  viewers_.assign(G + 1, 0);
  for (std::size_t t = 0; t < used_works; ++t)
    for (std::size_t g = 1; g <= G; ++g) viewers_[g] += works[t].viewers[g];
  sole_viewers_.clear();
  for (std::size_t g = 1; g <= G; ++g) {
    if (viewers_[g] != 1) continue;
    for (std::size_t t = 0; t < used_works; ++t)
      if (works[t].viewers[g] == 1) sole_viewers_.push_back(works[t].last_viewer[g]);
  }
  std::sort(sole_viewers_.begin(), sole_viewers_.end());
  sole_viewers_.erase(std::unique(sole_viewers_.begin(), sole_viewers_.end()),
                      sole_viewers_.end());
  // Their V from the start: the neutral potential in a discarded group (0 in
  // group_), 0 elsewhere; the groups they see, in the walk's order.
  ViewerWork& work = works[0];
  for (const int vi : sole_viewers_) {
    const std::size_t v = static_cast<std::size_t>(vi);
    work.seen.clear();
    for (std::size_t j = w.begin(v); j < w.end(v); ++j) {
      const int g = group_[w.i[j]];
      if (g <= 0 || !sees(j, g) ||
          std::find(work.seen.begin(), work.seen.end(), g) != work.seen.end())
        continue;
      work.seen.push_back(g);
    }
    V[v] = largest(work, v, group_[v] == 0 ? neutral_potential : 0.0, true);
  }
}

// The regional potential of one class at a time of a row-major n x G table
// (probabilities or labels), as the regularisation and the simulation take
// it: column g is the membership, V the potential.
class ClassPotentials {
 public:
  ClassPotentials(const RegionalInputs& inputs, const RegionalSettings& settings,
                  Threads threads, AbortPoll aborted)
      : potential_(inputs, threads, std::move(aborted)), threads_(threads),
        settings_(settings), membership_(inputs.n), V_(inputs.n) {}

  // False when the poll reported an interrupt.
  bool compute(const double* rows, int G, int g) {
    const std::size_t n = membership_.size();
    parallel_blocks(threads_, n, [&](std::size_t from, std::size_t to) {
      extract_column(rows + from * G, to - from, G, g, membership_.data() + from);
    });
    return potential_.compute(membership_.data(), settings_, V_.data(), radius_);
  }

  const std::vector<double>& membership() const { return membership_; }
  const std::vector<double>& V() const { return V_; }
  Threads threads() const { return threads_; }

 private:
  RegionalPotential potential_;
  Threads threads_;
  RegionalSettings settings_;
  std::vector<double> membership_, V_, radius_;
};

}  // namespace sorvane

#endif
