// Neighbourhood graphs and spatial groups: restriction of W to a subset,
// connected groups by breadth-first search (from W or from grid
// coordinates, or of a grid mask by runs), the greedy block decomposition
// and the radius of a region.
#include <RcppArmadillo.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/checked_index.h"
#include "core/components.h"
#include "core/parallel.h"
#include "core/group_search.h"
#include "core/index_checks.h"
#include "core/radius.h"
#include "r/groups.h"
#include "r/progress_scope.h"
#include "r/r_memory.h"
#include "r/sparse_slots.h"

namespace sorvane {
namespace {

std::string position_text(std::size_t k) {
  return " (position " + std::to_string(k + 1) + ")";
}

// Throws unless subset[0 .. m) is ascending without repeats inside [0, n).
void check_ascending_subset(const int* subset, std::size_t m, std::size_t n) {
  const IndexFault fault = ascending_fault(subset, m, n);
  if (fault.kind == IndexFault::kOutside)
    throw bounds_error("subset must lie in [0, " + std::to_string(n) + ")" +
                                position_text(fault.position));
  if (fault)
    throw std::invalid_argument("subset must be ascending without repeats" +
                                position_text(fault.position));
}

// The grid of the coordinates search. Strides and linear indices are kept in
// 64 bits and saturate at kFar, so that a grid whose positions outrun 32 bits
// yields candidates beyond every table instead of overflowing.
struct CoordsGrid {
  static constexpr std::uint64_t kFar = std::uint64_t(1) << 62;

  const arma::mat& coords;
  const arma::mat& offsets;
  const int* dims;
  std::size_t axes;
  std::vector<std::uint64_t> strides;
  std::int64_t shift;      // min_index when positive, else 0
  std::int64_t max_index;  // after the shift

  // Whole-number copies of the coordinates and displacements (row-major), used
  // when every one of them is a whole number of magnitude below 2^31: their
  // sums are then exact and truncation changes nothing, so the candidates are
  // those of the double arithmetic without a conversion per axis.
  std::vector<std::int32_t> whole_coords;
  std::vector<std::int32_t> whole_offsets;

  CoordsGrid(Threads threads, const arma::mat& coords_, const arma::mat& offsets_,
             const int* dims_, std::int64_t shift_, std::int64_t max_index_)
      : coords(coords_), offsets(offsets_), dims(dims_), axes(offsets_.n_cols),
        strides(axes, 1), shift(shift_), max_index(max_index_) {
    for (std::size_t d = 0; d + 1 < axes; ++d) {
      const std::uint64_t extent = dims[d] > 0 ? static_cast<std::uint64_t>(dims[d]) : 0;
      strides[d + 1] = std::min(strides[d] * extent, std::uint64_t(1) << 32);
    }
    if (coords.n_cols >= axes && whole_table(threads, coords, axes, whole_coords))
      whole_table(threads, offsets, axes, whole_offsets);
    if (whole_offsets.empty()) whole_coords.clear();
  }

  // Rows converted in parallel blocks; a block that meets a value that is
  // not a whole number says so, and the table is then dropped whole.
  static bool whole_table(Threads threads, const arma::mat& m, std::size_t axes,
                          std::vector<std::int32_t>& out) {
    const std::size_t rows = m.n_rows;
    out.resize(rows * axes);
    std::vector<unsigned char> whole(rows / kBlockLength + 1, 1);
    parallel_blocks(threads, rows, [&](std::size_t from, std::size_t to) {
      for (std::size_t d = 0; d < axes; ++d) {
        const double* x = m.colptr(d);
        for (std::size_t r = from; r < to; ++r) {
          // The conversion is the whole-number test (std::trunc is a call
          // into the maths library per value), safe once |x| < 2^31.
          if (!(std::fabs(x[r]) < 2147483648.0) ||
              x[r] != static_cast<double>(static_cast<std::int32_t>(x[r]))) {
            whole[from / kBlockLength] = 0;
            return;
          }
          out[r * axes + d] = static_cast<std::int32_t>(x[r]);
        }
      }
    });
    for (unsigned char w : whole) {
      if (w) continue;
      out.clear();
      return false;
    }
    return true;
  }

  // Shifted linear index of voxel u displaced by offset row o, or -1 when an
  // axis leaves the grid or the position lies beyond the tables. Each axis is
  // range-tested as a double before it is truncated toward zero.
  std::int64_t candidate(std::size_t u, std::size_t o) const {
    if (!whole_coords.empty()) return whole_candidate(u, o);
    std::uint64_t linear = 0;
    for (std::size_t d = 0; d < axes; ++d) {
      if (d >= coords.n_cols) throw bounds_error(kMatBounds);
      const double c = coords.at(u, d) + offsets.at(o, d);
      if (dims[d] <= 0 || !index_in_range(c, static_cast<std::size_t>(dims[d])))
        return -1;
      linear = std::min(linear + static_cast<std::uint64_t>(c) * strides[d], kFar);
    }
    const std::int64_t shifted = static_cast<std::int64_t>(linear) - shift;
    return shifted >= 0 && shifted <= max_index ? shifted : -1;
  }

  std::int64_t whole_candidate(std::size_t u, std::size_t o) const {
    const std::int32_t* c = &whole_coords[u * axes];
    const std::int32_t* step = &whole_offsets[o * axes];
    std::uint64_t linear = 0;
    for (std::size_t d = 0; d < axes; ++d) {
      const std::int64_t at = std::int64_t(c[d]) + step[d];
      if (at < 0 || at >= dims[d]) return -1;
      linear = std::min(linear + static_cast<std::uint64_t>(at) * strides[d], kFar);
    }
    const std::int64_t shifted = static_cast<std::int64_t>(linear) - shift;
    return shifted >= 0 && shifted <= max_index ? shifted : -1;
  }
};

// Throws unless each voxel lies at the grid position its linear index names:
// a voxel listed at another position is looked for there by its neighbours,
// and the groups come out wrong without a sign; a coordinate off the grid
// has no position at all. A coordinate that is not a whole number lies
// between two positions and may be listed at either. O(n x axes). Strides
// saturate at 2^32 as in CoordsGrid, beyond any index linear_index holds.
// Whether every row holds whole coordinates inside the grid whose linear
// position is its linear_index: then each axis's coordinate is the digit the
// division of check_linear_positions finds, and a product per axis replaces
// a division per axis; the rows are checked in parallel blocks. False sends
// the rows through that check, which names the first fault.
bool whole_positions_match(Threads threads, const arma::mat& coords, const int* linear_index,
                           std::size_t n, const int* dims, std::size_t axes,
                           const std::vector<std::uint64_t>& strides) {
  std::vector<unsigned char> match(n / kBlockLength + 1, 1);
  parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
    std::uint64_t linear[kBlockLength] = {};
    for (std::size_t d = 0; d < axes; ++d) {
      const double extent = static_cast<double>(std::max(dims[d], 0));
      const double* x = coords.colptr(d);
      // A saturated stride stands for positions beyond every index: only a
      // coordinate 0 is exact there, and no sum can wrap around.
      const bool saturated = strides[d] >= (std::uint64_t(1) << 32);
      bool ok = true;
      for (std::size_t r = from; r < to; ++r) {
        const bool inside = x[r] >= 0 && x[r] < extent;
        const std::uint64_t at = static_cast<std::uint64_t>(inside ? x[r] : 0);
        ok &= inside && x[r] == static_cast<double>(at) && !(saturated && at != 0);
        linear[r - from] += at * strides[d];
      }
      if (!ok) {
        match[from / kBlockLength] = 0;
        return;
      }
    }
    for (std::size_t r = from; r < to; ++r) {
      if (linear[r - from] != static_cast<std::uint64_t>(linear_index[r])) {
        match[from / kBlockLength] = 0;
        return;
      }
    }
  });
  return std::all_of(match.begin(), match.end(), [](unsigned char m) { return m != 0; });
}

void check_linear_positions(Threads threads, const arma::mat& coords, const int* linear_index,
                            std::size_t n, const int* dims, std::size_t axes) {
  if (coords.n_cols < axes) throw bounds_error(kMatBounds);
  std::vector<std::uint64_t> strides(axes, 1);
  for (std::size_t d = 0; d + 1 < axes; ++d)
    strides[d + 1] = std::min(strides[d] * static_cast<std::uint64_t>(std::max(dims[d], 0)),
                              std::uint64_t(1) << 32);
  if (whole_positions_match(threads, coords, linear_index, n, dims, axes, strides)) return;
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint64_t linear = static_cast<std::uint64_t>(linear_index[r]);
    for (std::size_t d = 0; d < axes; ++d) {
      const double x = coords.at(r, d);
      const std::size_t extent = dims[d] > 0 ? static_cast<std::size_t>(dims[d]) : 0;
      // The message streams are made only for a fault: one per row and axis
      // would cost more than the search itself.
      if (!index_in_range(x, extent)) {
        std::ostringstream text;
        text << "coords row " << r + 1 << " lies outside the grid: " << x
             << " on axis " << d + 1 << ", where dims[" << d + 1 << "] = " << dims[d];
        if (x == static_cast<double>(dims[d])) text << " (coordinates are 0-based)";
        throw std::invalid_argument(text.str());
      }
      std::uint64_t at = linear / strides[d];
      if (d + 1 < axes) at %= extent;
      if (!(std::fabs(x - static_cast<double>(at)) < 1.0)) {
        std::ostringstream text;
        text << "linear_index must be the linear position of each row of coords: "
             << "linear_index[" << r + 1 << "] = " << linear << " lies at " << at
             << " on axis " << d + 1 << ", coords row " << r + 1 << " at " << x;
        throw std::invalid_argument(text.str());
      }
    }
  }
}

// The coordinate search's bar follows the number of voxels assigned; an
// interrupt is polled after every layer.
class AssignedTicks {
 public:
  AssignedTicks(ProgressScope& progress, bool verbose, std::size_t n)
      : progress_(progress), ticker_(progress, verbose, static_cast<double>(n)),
        verbose_(verbose) {}
  void seeded() {
    if (verbose_) count_ += 1;
  }
  bool layer_done(std::size_t assigned) {
    if (progress_.aborted()) return true;
    if (!verbose_) return false;
    count_ += assigned;
    ticker_.reached(static_cast<double>(count_));
    return false;
  }

 private:
  ProgressScope& progress_;
  ProgressTicker ticker_;
  bool verbose_;
  std::size_t count_ = 0;
};

// The voxels of the grid search: the seeds are the rows in order, and a
// voxel's neighbours are found through the position tables. `available`
// (max_index + 1 entries) receives the row of the voxel at each position.
class CoordsSpace {
 public:
  // Rows listed in ascending order of position (a mask's voxels, as which()
  // lists them) hold no position twice, and are entered in parallel; any
  // other order is entered row by row, so that the first repeat is named.
  CoordsSpace(Threads threads, const CoordsGrid& grid, const std::int64_t* linear,
              std::size_t n, int* available)
      : grid_(grid), linear_(linear), available_(available),
        unassigned_(static_cast<std::size_t>(grid.max_index) + 1, 0),
        q_(grid.offsets.n_rows) {
    std::vector<unsigned char> ascending(n / kBlockLength + 1, 1);
    parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
      for (std::size_t r = std::max<std::size_t>(from, 1); r < to; ++r)
        if (linear[r - 1] >= linear[r]) {
          ascending[from / kBlockLength] = 0;
          return;
        }
    });
    if (std::all_of(ascending.begin(), ascending.end(), [](unsigned char a) { return a; })) {
      parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
        for (std::size_t r = from; r < to; ++r) {
          unassigned_[static_cast<std::size_t>(linear[r])] = 1;
          available[linear[r]] = static_cast<int>(r);
        }
      });
      return;
    }
    for (std::size_t r = 0; r < n; ++r) {
      // A second voxel at a position would hide the first one from the search.
      if (unassigned_[linear[r]])
        throw std::invalid_argument("linear_index must not list a position twice" +
                                    position_text(r));
      unassigned_[linear[r]] = 1;
      available[linear[r]] = static_cast<int>(r);
    }
  }

  bool unassigned(std::size_t r) const { return unassigned_[linear_[r]] != 0; }
  void assign(std::size_t r) { unassigned_[linear_[r]] = 0; }

  template <typename Found>
  bool visit(int u, Found& found) {
    for (std::size_t o = 0; o < q_; ++o) {
      const std::int64_t at = grid_.candidate(static_cast<std::size_t>(u), o);
      if (at < 0 || !unassigned_[at]) continue;
      unassigned_[at] = 0;
      if (found(available_[at])) return true;
    }
    return false;
  }

 private:
  const CoordsGrid& grid_;
  const std::int64_t* linear_;
  const int* available_;
  // A byte per position (not vector<bool>), so that blocks of rows may
  // enter theirs at once.
  std::vector<unsigned char> unassigned_;
  std::size_t q_;
};

// The neighbourhood that offsets name when they are the 6, 18 or 26 steps
// to the voxels that share a face, an edge or a corner on three axes (in any
// order, with repeats or a zero step); 0 for any other set.
int standard_connectivity(const CoordsGrid& grid) {
  if (grid.axes != 3 || grid.whole_offsets.empty()) return 0;
  bool seen[27] = {};
  int distinct = 0, widest = 0;
  for (std::size_t o = 0; o < grid.offsets.n_rows; ++o) {
    const std::int32_t* step = &grid.whole_offsets[o * 3];
    int changed = 0, code = 0;
    for (int d = 0; d < 3; ++d) {
      if (step[d] < -1 || step[d] > 1) return 0;
      changed += step[d] != 0;
      code = code * 3 + (step[d] + 1);
    }
    if (changed == 0) continue;
    widest = std::max(widest, changed);
    if (!seen[code]) ++distinct;
    seen[code] = true;
  }
  const int count = widest == 1 ? 6 : widest == 2 ? 18 : widest == 3 ? 26 : 0;
  return distinct == count ? count : 0;
}

// The groups of the breadth-first search, found on the grid instead when its
// neighbourhood is symmetric (a standard one): the search numbers groups in
// the order of their first row, and each group is the whole component of
// that row, so the components of the listed voxels, numbered by first row,
// are its groups; beyond max_groups a row is unassigned (-1) as the search
// leaves it. Declines (false) for a grid much larger than the list, where a
// voxel table of the grid would cost more than the search.
bool grid_groups_of_rows(Threads threads, const CoordsGrid& grid, const int* linear_index,
                         std::size_t n, int max_groups, GroupSearch& out) {
  const int connectivity = standard_connectivity(grid);
  if (connectivity == 0 || grid.whole_coords.empty() || max_groups < 1) return false;
  components::Shape shape{};
  std::uint64_t total = 1;
  for (int a = 0; a < 3; ++a) {
    if (grid.dims[a] < 1) return false;
    shape.d[a] = static_cast<std::size_t>(grid.dims[a]);
    total *= shape.d[a];
    if (total > static_cast<std::uint64_t>(INT_MAX)) return false;
  }
  if (total / 64 > n + (std::size_t{1} << 20)) return false;
  // The rows hold distinct positions (CoordsSpace has checked), so blocks
  // of rows set theirs at once; each row's component is found in parallel
  // too, and only the numbering, which follows the row order, is serial.
  std::vector<unsigned char> set(total, 0);
  parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
    for (std::size_t r = from; r < to; ++r) set[static_cast<std::size_t>(linear_index[r])] = 1;
  });
  const components::Components found = components::find_components(
      threads, set.data(), static_cast<unsigned char>(1), shape, connectivity);
  const std::vector<std::int64_t>& sizes = found.sizes;
  std::vector<int> component(n);
  parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
    for (std::size_t r = from; r < to; ++r) {
      const std::size_t at = static_cast<std::size_t>(linear_index[r]);
      component[r] = found.of(at / shape.d[0], static_cast<std::int32_t>(at % shape.d[0]));
    }
  });
  std::vector<int> number(sizes.size() + 1, 0);
  int groups = 0;
  out.labels.assign(n, -1);
  out.group_size.clear();
  for (std::size_t r = 0; r < n; ++r) {
    const int c = component[r];
    if (number[c] == 0) {
      if (groups == max_groups) continue;
      number[c] = ++groups;
      out.group_size.push_back(static_cast<int>(sizes[c - 1]));
    }
    out.labels[r] = number[c];
  }
  out.complete = sizes.size() <= static_cast<std::size_t>(max_groups);
  out.interrupted = false;
  return true;
}

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52

struct Blocks {
  std::vector<std::vector<int>> members;
  bool interrupted = false;
};

// Greedy colouring in processing order. Each placed site remembers its block
// and its position in that block, so "u is a member of b inside the window"
// is a constant-time test instead of a scan of b's members, which on a
// brain-sized graph ordered by slice would take minutes; the blocks chosen
// are the same.
template <typename SiteAt, typename Tick, typename Aborted>
Blocks block_decomposition(const SparseView& w, SiteAt site_at,
                           const double* distance, double window_step, Tick tick,
                           Aborted aborted) {
  const std::size_t n = w.n;
  Blocks out;
  std::vector<std::size_t> block_start;
  std::vector<int> site_block(n, -1), site_position(n, 0);
  std::vector<std::size_t> conflict_at;  // per block: last t at which it conflicted
  auto place = [&](int s, std::size_t b) {
    if (b == out.members.size()) {
      out.members.emplace_back();
      block_start.push_back(0);
      conflict_at.push_back(0);
    }
    if (static_cast<std::size_t>(s) < n) {
      site_block[s] = static_cast<int>(b);
      site_position[s] = static_cast<int>(out.members[b].size());
    }
    out.members[b].push_back(s);
  };
  place(site_at(0), 0);
  if (n <= 1) return out;

  double window_floor = window_step;
  for (std::size_t t = 1; t < n; ++t) {
    const int s = site_at(t);
    const double own = distance[s];
    if (own > window_floor + window_step) {
      for (std::size_t b = 0; b < out.members.size(); ++b) {
        const std::vector<int>& members = out.members[b];
        while (block_start[b] + 1 < members.size() &&
               distance[members[block_start[b]]] < window_floor)
          ++block_start[b];
      }
      window_floor = window_floor + window_step;
    }
    // A neighbour at the site's own distance is looked at even where adding
    // epsilon to a distance of 2 or more rounds back to that distance.
    for (std::size_t e = w.begin(s); e < w.end(s); ++e) {
      const int u = w.i[e];
      if (!(distance[u] < own + kEpsilon || distance[u] <= own)) continue;
      const int b = site_block[u];
      if (b >= 0 && static_cast<std::size_t>(site_position[u]) >= block_start[b])
        conflict_at[b] = t;
    }
    std::size_t chosen = 0;
    while (chosen < out.members.size() && conflict_at[chosen] == t) ++chosen;
    place(s, chosen);
    tick(t);
    if (aborted()) {
      out.interrupted = true;
      return out;
    }
  }
  return out;
}

// Rows of the region: weights[k] > threshold (never for NaN) and mask set.
std::vector<std::size_t> region_of(const double* weights, std::size_t n,
                                   double threshold, const int* mask) {
  std::vector<std::size_t> region;
  for (std::size_t k = 0; k < n; ++k)
    if (weights[k] > threshold && mask[k] != 0) region.push_back(k);
  return region;
}

void write_radius_line(double radius) {
  std::ostringstream text;  // default formatting, whatever Rcout's state
  text << "Rayon : " << radius;
  Rcpp::Rcout << text.str() << std::endl;
}

Rcpp::IntegerVector integer_copy(const std::vector<int>& values) {
  Rcpp::IntegerVector out(protected_alloc(INTSXP, values.size()));
  std::copy(values.begin(), values.end(), out.begin());
  return out;
}

Rcpp::NumericVector na_real() { return Rcpp::NumericVector::create(NA_REAL); }

// The parts arrive as RObjects, which keep them protected while the list
// is allocated.
Rcpp::List group_list(const Rcpp::RObject& group, const Rcpp::RObject& group_subset,
                      const Rcpp::RObject& group_size, const Rcpp::RObject& nb_groups,
                      bool cv) {
  return Rcpp::List::create(
      Rcpp::Named("group") = group, Rcpp::Named("group_subset") = group_subset,
      Rcpp::Named("group_size") = group_size, Rcpp::Named("nb_groups") = nb_groups,
      Rcpp::Named("cv") = Rcpp::LogicalVector::create(cv));
}

Rcpp::List no_voxel_form() {
  return group_list(na_real(), na_real(), na_real(),
                    Rcpp::IntegerVector::create(0), true);
}

Rcpp::List one_voxel_form() {
  return group_list(Rcpp::IntegerVector::create(1), na_real(),
                    Rcpp::IntegerVector::create(1), Rcpp::IntegerVector::create(1),
                    true);
}

Rcpp::List interrupted_form() {
  return group_list(na_real(), na_real(), na_real(), na_real(), false);
}

// Throws unless the first n elements of site_order are the sites 0 to n - 1,
// each once (the membership table of the blocks keeps one place per site).
void check_site_order(const int* site_order, std::size_t size, std::size_t n) {
  if (size < n)
    throw std::invalid_argument("site_order must have at least one element per site (" +
                                std::to_string(n) + ")");
  const IndexFault fault = permutation_fault(site_order, n);
  if (fault.kind == IndexFault::kOutside)
    throw bounds_error("site_order must lie in [0, " + std::to_string(n) + ")" +
                                position_text(fault.position));
  if (fault)
    throw std::invalid_argument("site_order must list each site once (site " +
                                std::to_string(fault.value) + " repeated at position " +
                                std::to_string(fault.position + 1) + ")");
}

}  // namespace

Rcpp::List subsetW_hpp(Threads threads, const SparseView& w, std::vector<int> subset) {
  std::sort(subset.begin(), subset.end());
  check_ascending_subset(subset.data(), subset.size(), w.n);
  SubsetGraph sub;
  sub.restrict(threads, w, subset.data(), subset.size());
  return Rcpp::List::create(Rcpp::Named("W_i") = integer_copy(sub.i()),
                            Rcpp::Named("W_p") = integer_copy(sub.p()));
}

Rcpp::List calcGroupsW_hpp(Threads threads, const SparseView& w, const int* subset,
                           std::size_t subset_size, int max_groups, bool verbose) {
  if (subset_size == 0)
    throw std::invalid_argument("subset must have at least one element");
  const bool all_voxels = subset[0] < 0;  // NA_integer_ included
  const std::size_t n = w.n;
  if (!all_voxels) check_ascending_subset(subset, subset_size, n);

  ProgressScope progress(verbose);
  const std::size_t m = all_voxels ? n : subset_size;
  if (m == 0) return no_voxel_form();
  if (m == 1) return one_voxel_form();

  SubsetGraph sub;
  const Graph graph = all_voxels ? Graph{w.p, w.i, n} : sub.restrict(threads, w, subset, m);
  GroupSearch found;
  search_groups(threads, graph, max_groups, found, [&progress] { return progress.aborted(); });
  if (found.interrupted) return interrupted_form();

  const Rcpp::IntegerVector nb_groups =
      Rcpp::IntegerVector::create(static_cast<int>(found.group_size.size()));
  if (all_voxels)
    return group_list(integer_copy(found.labels), na_real(),
                      integer_copy(found.group_size), nb_groups, found.complete);
  Rcpp::IntegerVector group = integer_filled(threads, static_cast<R_xlen_t>(n), -1);
  for (std::size_t k = 0; k < m; ++k) group[subset[k]] = found.labels[k];
  return group_list(group, integer_copy(found.labels),
                    integer_copy(found.group_size), nb_groups, found.complete);
}

Rcpp::List calcGroupsW_cpp(Threads threads, const Rcpp::IntegerVector& W_i,
                           const Rcpp::IntegerVector& W_p,
                           const Rcpp::IntegerVector& subset, int max_groups,
                           bool verbose) {
  const SparseView w = checked_sparse_view(threads, W_i, W_p, "W_i", "W_p");
  return calcGroupsW_hpp(threads, w, subset.begin(), subset.size(), max_groups, verbose);
}

Rcpp::List calcGroupsCoords_hpp(Threads threads, const arma::mat& coords,
                                const int* linear_index,
                                std::size_t linear_index_size, int min_index,
                                int max_index, const arma::mat& offsets,
                                const int* dims, std::size_t dims_size,
                                int max_groups, bool verbose) {
  const std::size_t axes = offsets.n_cols;
  if (axes == 0)
    throw std::invalid_argument("offsets must have at least one column (one per axis)");
  if (dims_size < axes)
    throw std::invalid_argument("dims must have at least ncol(offsets) = " +
                                std::to_string(axes) + " elements");
  const std::size_t n = coords.n_rows;
  if (linear_index_size < n)
    throw std::invalid_argument("linear_index must have one element per row of coords (" +
                                std::to_string(n) + ")");
  const std::int64_t shift = min_index > 0 ? min_index : 0;
  const std::int64_t max_shifted = static_cast<std::int64_t>(max_index) - shift;
  // Shifted and range-checked in parallel blocks, each noting its first
  // fault; the first block with one names the row a loop in order meets.
  std::vector<std::int64_t> linear(n);
  const std::size_t none = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> fault(n / kBlockLength + 1, none);
  parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
    for (std::size_t r = from; r < to; ++r) {
      linear[r] = static_cast<std::int64_t>(linear_index[r]) - shift;
      if (n >= 2 && (linear[r] < 0 || linear[r] > max_shifted) &&
          fault[from / kBlockLength] == none)
        fault[from / kBlockLength] = r;
    }
  });
  for (std::size_t r : fault)
    if (r != none)
      throw std::invalid_argument(
          "linear_index must lie in [0, max_index] after the shift by min_index" +
          position_text(r));

  if (n >= 2) check_linear_positions(threads, coords, linear_index, n, dims, axes);

  ProgressScope progress(verbose);
  if (n == 0) return no_voxel_form();
  if (n == 1) return one_voxel_form();

  Rcpp::IntegerVector available = integer_filled(threads, max_shifted + 1, -1);
  const CoordsGrid grid(threads, coords, offsets, dims, shift, max_shifted);
  CoordsSpace space(threads, grid, linear.data(), n, available.begin());
  GroupSearch found;
  // The grid route has no layers to report on: a progress bar takes the
  // search.
  if (verbose || !grid_groups_of_rows(threads, grid, linear_index, n, max_groups, found)) {
    AssignedTicks ticks(progress, verbose, n);
    breadth_first_groups(threads, space, n, max_groups, found, ticks);
  }
  if (found.interrupted) return interrupted_form();
  const int started = static_cast<int>(found.group_size.size());
  return Rcpp::List::create(
      Rcpp::Named("group") = integer_copy(found.labels),
      Rcpp::Named("group_subset") = na_real(),
      Rcpp::Named("group_size") = integer_copy(found.group_size),
      Rcpp::Named("nb_groups") = Rcpp::IntegerVector::create(started),
      Rcpp::Named("cv") = Rcpp::LogicalVector::create(found.complete),
      Rcpp::Named("availableObs") = available);
}

Rcpp::List calcGroupsCoords_cpp(Threads threads, const arma::mat& coords,
                                const Rcpp::IntegerVector& linear_index,
                                int min_index, int max_index,
                                const arma::mat& offsets,
                                const Rcpp::IntegerVector& dims, int max_groups,
                                bool verbose) {
  return calcGroupsCoords_hpp(threads, coords, linear_index.begin(), linear_index.size(),
                              min_index, max_index, offsets, dims.begin(),
                              dims.size(), max_groups, verbose);
}

Rcpp::List calcBlockW_hpp(const SparseView& w, const int* site_order,
                          std::size_t site_order_size, const double* site_distance,
                          std::size_t site_distance_size, double window_step,
                          bool verbose) {
  const std::size_t n = w.n;
  if (site_order_size == 0)
    throw std::invalid_argument("site_order must have at least one element");
  const bool natural = site_order[0] < 0;  // NA_integer_ included
  if (!natural) check_site_order(site_order, site_order_size, n);
  if (site_distance_size < n)
    throw std::invalid_argument("site_distance must have one value per site (" +
                                std::to_string(n) + ")");

  ProgressScope progress(verbose);
  ProgressTicker ticker(progress, verbose, static_cast<double>(n));
  const Blocks blocks = block_decomposition(
      w,
      [&](std::size_t t) { return natural ? static_cast<int>(t) : site_order[t]; },
      site_distance, window_step,
      [&](std::size_t t) { ticker.reached(static_cast<double>(t)); },
      [&progress] { return progress.aborted(); });
  if (blocks.interrupted)
    return Rcpp::List::create(Rcpp::Named("ls_groups") = na_real(),
                              Rcpp::Named("size_groups") = na_real(),
                              Rcpp::Named("n_groups") = na_real());

  const std::size_t count = blocks.members.size();
  Rcpp::List members(protected_alloc(VECSXP, count));
  Rcpp::IntegerVector sizes(protected_alloc(INTSXP, count));
  for (std::size_t b = 0; b < count; ++b) {
    members[b] = integer_copy(blocks.members[b]);
    sizes[b] = static_cast<int>(blocks.members[b].size());
  }
  return Rcpp::List::create(
      Rcpp::Named("ls_groups") = members, Rcpp::Named("size_groups") = sizes,
      Rcpp::Named("n_groups") = Rcpp::IntegerVector::create(static_cast<int>(count)));
}

Rcpp::List calcBlockW_cpp(Threads threads, const Rcpp::IntegerVector& W_i,
                          const Rcpp::IntegerVector& W_p,
                          const Rcpp::IntegerVector& site_order,
                          const Rcpp::NumericVector& site_distance,
                          double window_step, bool verbose) {
  const SparseView w = checked_sparse_view(threads, W_i, W_p, "W_i", "W_p");
  return calcBlockW_hpp(w, site_order.begin(), site_order.size(),
                        site_distance.begin(), site_distance.size(), window_step,
                        verbose);
}

Rcpp::List calcRadius_hpp(Threads threads, const arma::mat& coords, const double* weights,
                          std::size_t n, double threshold, const int* mask,
                          std::size_t mask_size, bool verbose) {
  if (mask_size < n)
    throw std::invalid_argument("mask must have at least length(weights) = " +
                                std::to_string(n) + " elements");
  const std::vector<std::size_t> region = region_of(weights, n, threshold, mask);
  if (region.size() < 2) {
    if (verbose) Rcpp::Rcout << "Rayon : " << 0 << std::endl;
    return Rcpp::List(0);
  }
  const std::size_t axes = coords.n_cols;
  if (axes > 0 && region.back() >= coords.n_rows) throw bounds_error(kMatBounds);

  // Every region row is below n_rows (checked above), so the coordinates are
  // read unchecked.
  const double* xyz = coords.memptr();
  const std::size_t rows = coords.n_rows;
  Rcpp::NumericVector centre = numeric_filled(threads, static_cast<R_xlen_t>(axes), 0.0);
  double total = 0.0;
  for (const std::size_t k : region) {
    add_weighted_position(centre.begin(), xyz, rows, k, axes, weights[k]);
    total = total + weights[k];
  }
  for (std::size_t d = 0; d < axes; ++d) centre[d] = centre[d] / total;

  Rcpp::NumericVector distance = numeric_filled(threads, static_cast<R_xlen_t>(n), 0.0);
  double numerator = 0.0;
  double total_again = 0.0;
  for (const std::size_t k : region) {
    distance[k] = distance_to_centre(centre.begin(), xyz, rows, k, axes);
    numerator = numerator + distance[k] * weights[k];
    total_again = total_again + weights[k];
  }
  const double radius = numerator / total_again;
  if (verbose) write_radius_line(radius);
  return Rcpp::List::create(Rcpp::Named("radius") = radius,
                            Rcpp::Named("distance") = distance,
                            Rcpp::Named("coord_bary") = centre);
}

Rcpp::List calcRadius_cpp(Threads threads, const arma::mat& coords,
                          const Rcpp::NumericVector& weights, double threshold,
                          const Rcpp::LogicalVector& mask, bool verbose) {
  return calcRadius_hpp(threads, coords, weights.begin(), weights.size(), threshold,
                        mask.begin(), mask.size(), verbose);
}

}  // namespace sorvane

namespace sorvane {

// The grid positions of a mask's set voxels, one row each in linear order
// and a column per axis, counted from `origin`: R integers from 1, as
// arrayInd gives them, or doubles from 0, the coordinates the filters and
// the coordinate search take. The voxels are found and their positions
// written block by block on the threads; the matrix is made before.
Rcpp::RObject voxel_coordinates_cpp(Threads threads, const Rcpp::LogicalVector& mask,
                                    const Rcpp::IntegerVector& dims, int axes, int origin) {
  std::size_t d[3];
  checked_mask_grid(mask.size(), dims, "voxel_coordinates", d);
  if (axes < 1 || axes > 3 || (axes < 3 && d[2] != 1) || (axes < 2 && d[1] != 1))
    throw std::invalid_argument("voxel_coordinates: axes must be 1 to 3, the grid's own");
  if (origin != 0 && origin != 1)
    throw std::invalid_argument("voxel_coordinates: origin must be 0 or 1");
  const int* m = mask.begin();
  const int yes = TRUE;
  const std::size_t n_grid = d[0] * d[1] * d[2];
  std::vector<int> index;
  std::vector<std::size_t> counts;
  select_parallel(threads, n_grid, [&](std::size_t x) { return m[x] == yes; }, index, counts);
  const std::size_t n = index.size();
  const std::size_t cols = static_cast<std::size_t>(axes);
  const std::int64_t cells[2] = {static_cast<std::int64_t>(n), axes};
  const R_xlen_t total = checked_element_count(cells, 2, "coordinates");
  Rcpp::RObject out(protected_alloc(origin == 1 ? INTSXP : REALSXP, total));
  set_dims(out, {static_cast<int>(n), axes});
  int* as_int = origin == 1 ? INTEGER(out) : nullptr;
  double* as_double = origin == 1 ? nullptr : REAL(out);
  const std::size_t d0 = d[0], d01 = d[0] * d[1];
  parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
    for (std::size_t v = from; v < to; ++v) {
      const std::size_t x = static_cast<std::size_t>(index[v]);
      const std::size_t k = x / d01;
      const std::size_t rest = x - k * d01;
      const std::size_t j = rest / d0;
      const std::size_t at[3] = {rest - j * d0, j, k};
      for (std::size_t a = 0; a < cols; ++a) {
        if (as_int)
          as_int[a * n + v] = static_cast<int>(at[a]) + 1;
        else
          as_double[a * n + v] = static_cast<double>(at[a]);
      }
    }
  });
  return out;
}

Rcpp::IntegerVector label_components_cpp(Threads threads, const Rcpp::LogicalVector& mask,
                                         const Rcpp::IntegerVector& dims, int connectivity,
                                         const Rcpp::List& attributes) {
  const char* fn = "label_components";
  components::Shape shape{};
  checked_mask_grid(mask.size(), dims, fn, shape.d);
  if (connectivity != 6 && connectivity != 18 && connectivity != 26)
    throw std::invalid_argument(std::string(fn) + ": connectivity must be 6, 18 or 26");
  const std::size_t n = shape.size();
  Rcpp::IntegerVector labels(protected_alloc(INTSXP, static_cast<R_xlen_t>(n)));
  const std::vector<std::int64_t> sizes = components::label_components(
      threads, mask.begin(), static_cast<int>(TRUE), shape, connectivity, labels.begin());
  set_dims(labels, {dims[0], dims[1], dims[2]});
  Rcpp::IntegerVector size_out(protected_alloc(INTSXP, static_cast<R_xlen_t>(sizes.size())));
  std::copy(sizes.begin(), sizes.end(), size_out.begin());
  // The sizes and the image's attributes are set here: a vector returned to
  // R stays referenced until the next garbage collection, so that setting
  // them there would copy the labels.
  const R_xlen_t n_attributes = attributes.size();
  SEXP names = Rf_getAttrib(attributes, R_NamesSymbol);
  if (n_attributes > 0 && (TYPEOF(names) != STRSXP || Rf_xlength(names) != n_attributes))
    throw std::invalid_argument(std::string(fn) + ": attributes must be a named list");
  for (R_xlen_t a = 0; a < n_attributes; ++a) {
    const std::string name = CHAR(STRING_ELT(names, a));
    if (name.empty() || name == "dim" || name == "dimnames" || name == "names" ||
        (name == "class" && TYPEOF(VECTOR_ELT(attributes, a)) != STRSXP))
      throw std::invalid_argument(std::string(fn) + ": attributes must be named, and name " +
                                  "neither dim, dimnames nor names; class a character vector");
  }
  // Set under unwind protection: an attribute R refuses unwinds C++ first.
  Rcpp::unwindProtect([&] {
    Rf_setAttrib(labels, Rf_install("group_size"), size_out);
    for (R_xlen_t a = 0; a < n_attributes; ++a)
      Rf_setAttrib(labels, Rf_install(CHAR(STRING_ELT(names, a))), VECTOR_ELT(attributes, a));
    return R_NilValue;
  });
  return labels;
}

}  // namespace sorvane
