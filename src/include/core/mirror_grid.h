// A grid of square cells over a set of target points, for finding the targets
// that lie within a square window of a query point without testing every
// target. The hemisphere computations place the mirror images of one side's
// voxels in it and query it with the voxels of the other side.
//
// The grid only narrows the search: it visits a superset of the targets
// inside the window, cell by cell, and the caller applies its own window test
// to each of them. Cells are visited in no particular target order, so a
// caller that sums over the targets that pass puts them back in ascending
// target position first (sort_by_position): every sum is then formed in the
// order of a scan over every target and is bit-identical to the scan's.
//
// A target or query with a coordinate that is not finite can never be within
// a finite window (the offset is infinite or not a number, and every window
// comparison with it is false), so such targets are left out and such queries
// find nothing. A window without bound is the one case where that does not
// hold: the grid then visits every target, finite or not, and the caller's
// test decides as a scan would.
#ifndef SORVANE_MIRROR_GRID_H
#define SORVANE_MIRROR_GRID_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/parallel.h"

namespace sorvane {

class MirrorGrid {
 public:
  // Places the targets (x0[g], x1[g]), g = 0 … n - 1, for windows of
  // half-width `window` (finite and >= 0, or +Inf), on up to `threads`.
  void build(Threads threads, const double* x0, const double* x1, std::size_t n,
             double window) {
    threads_ = threads;
    count_ = 0;
    every_target_ = false;
    single_cell_ = true;
    if (std::isinf(window)) {
      every_target_ = true;
      reserve_members(n);
      for (std::size_t g = 0; g < n; ++g) add_member(g, x0[g], x1[g]);
      return;
    }
    const Bounds all = finite_bounds(x0, x1, n);
    if (!all.any) return;
    const double lo0 = all.lo0, lo1 = all.lo1;
    const double extent0 = all.hi0 - lo0, extent1 = all.hi1 - lo1;
    const double cell = cell_size(extent0, extent1, window, n);
    const double per_cell = 1.0 / cell;
    const double reach = window * per_cell + kMargin;
    // The same arithmetic as target_cell, so that every target falls below
    // the last cell's upper edge.
    const double cells0 = std::floor(extent0 * per_cell) + 1;
    const double cells1 = std::floor(extent1 * per_cell) + 1;
    // Coordinates so far apart that their differences overflow, or a cell so
    // small (below about 5.6e-309) that its inverse is infinite, give no
    // grid whose cell numbers are finite and representable: one cell then
    // holds every finite target, which the caller's test sorts out as a
    // scan would.
    if (!std::isfinite(cell) || !std::isfinite(per_cell) || !std::isfinite(reach) ||
        !(cells0 <= kMaxAxisCells) || !(cells1 <= kMaxAxisCells)) {
      reserve_members(n);
      for (std::size_t g = 0; g < n; ++g)
        if (std::isfinite(x0[g]) && std::isfinite(x1[g]))
          add_member(g, x0[g], x1[g]);
      return;
    }
    single_cell_ = false;
    origin0_ = lo0;
    origin1_ = lo1;
    per_cell_ = per_cell;
    reach_ = reach;
    n0_ = static_cast<std::size_t>(cells0);
    n1_ = static_cast<std::size_t>(cells1);
    place(x0, x1, n);
  }

  // Calls visit(g, x0[g], x1[g]) for every target g that may lie within the
  // window around (q0, q1), and for some that do not.
  template <typename Visit>
  void visit(double q0, double q1, Visit&& fn) const {
    if (single_cell_) {
      if (every_target_ || (std::isfinite(q0) && std::isfinite(q1)))
        for (std::size_t k = 0; k < count_; ++k)
          fn(members_[k], at0_[k], at1_[k]);
      return;
    }
    std::size_t a0, b0, a1, b1;
    if (!cell_range(q0, origin0_, n0_, a0, b0) ||
        !cell_range(q1, origin1_, n1_, a1, b1))
      return;
    for (std::size_t r = a1; r <= b1; ++r) {
      // The cells a0 … b0 of a row are contiguous in members_.
      const std::size_t to = first_[r * n0_ + b0 + 1];
      for (std::size_t k = first_[r * n0_ + a0]; k < to; ++k)
        fn(members_[k], at0_[k], at1_[k]);
    }
  }

 private:
  // The box of the finite targets; `any` is false when there is none.
  struct Bounds {
    bool any = false;
    double lo0 = 0, hi0 = 0, lo1 = 0, hi1 = 0;

    void add(double v0, double v1) {
      if (!any) {
        lo0 = hi0 = v0;
        lo1 = hi1 = v1;
        any = true;
      }
      lo0 = std::min(lo0, v0);
      hi0 = std::max(hi0, v0);
      lo1 = std::min(lo1, v1);
      hi1 = std::max(hi1, v1);
    }
    void add(const Bounds& b) {
      if (!b.any) return;
      add(b.lo0, b.lo1);
      add(b.hi0, b.hi1);
    }
  };

  // Blocks of targets are boxed in parallel and the boxes joined. Minima and
  // maxima are exact, so the box is the scan's whatever the blocks (up to
  // the sign of a zero bound, which no cell number depends on).
  Bounds finite_bounds(const double* x0, const double* x1, std::size_t n) {
    const std::size_t blocks = n / kTargetsPerRun + (n % kTargetsPerRun != 0);
    std::vector<Bounds> box(blocks);
    parallel_for(threads_, blocks, 1, [&](std::size_t b) {
      const std::size_t to = std::min(n, (b + 1) * kTargetsPerRun);
      for (std::size_t g = b * kTargetsPerRun; g < to; ++g)
        if (std::isfinite(x0[g]) && std::isfinite(x1[g])) box[b].add(x0[g], x1[g]);
    });
    Bounds all;
    for (const Bounds& b : box) all.add(b);
    return all;
  }

  // Targets boxed or given their cell by a thread at a time.
  static constexpr std::size_t kTargetsPerRun = std::size_t{1} << 14;

  // The window test admits offsets up to the half-width plus one rounding
  // unit, and the cell numbers of query and target each carry a few rounding
  // units of a coordinate that is at most kMaxAxisCells cells from the
  // origin: far below this margin, in units of one cell.
  static constexpr double kMargin = 1e-6;
  static constexpr double kMaxAxisCells = 1048576.0;

  // Cells slightly wider than the window, so that a query's reach of about
  // one cell on each side spans three cells per axis, not four; widened
  // further (doubling) until the grid holds at most a few cells per target.
  static double cell_size(double extent0, double extent1, double window,
                          std::size_t n) {
    double cell = window > 0 ? window * (1 + 1e-5)
                             : std::max(extent0, extent1) / 1024.0;
    if (!(cell > 0)) cell = 1.0;
    const double limit = 4.0 * static_cast<double>(n) + 16.0;
    while (std::isfinite(cell)) {
      const double c0 = std::floor(extent0 / cell) + 1;
      const double c1 = std::floor(extent1 / cell) + 1;
      if (c0 <= kMaxAxisCells && c1 <= kMaxAxisCells && c0 * c1 <= limit) break;
      cell *= 2.0;
    }
    return cell;
  }

  // Cell number of a finite target coordinate on an axis of `count` cells.
  // Query and target go through the same monotone arithmetic, (x - origin)
  // times the inverse cell size, so that rounding never reorders them.
  std::size_t target_cell(double x, double origin, std::size_t count) const {
    const double s = (x - origin) * per_cell_;
    if (!(s < static_cast<double>(count - 1))) return count - 1;
    if (!(s > 0)) return 0;
    return static_cast<std::size_t>(s);
  }

  // The cells [first, last] of an axis that a query at coordinate q reaches;
  // false when it reaches none (q not finite, or beyond every target). The
  // range is tested as doubles before any conversion to a cell number.
  bool cell_range(double q, double origin, std::size_t count,
                  std::size_t& first, std::size_t& last) const {
    const double s = (q - origin) * per_cell_;
    const double lo = s - reach_, hi = s + reach_;
    if (!(hi >= 0) || !(lo < static_cast<double>(count))) return false;
    first = lo > 0 ? static_cast<std::size_t>(lo) : 0;
    last = hi < static_cast<double>(count - 1) ? static_cast<std::size_t>(hi)
                                               : count - 1;
    return true;
  }

  void reserve_members(std::size_t n) {
    members_.resize(n);
    at0_.resize(n);
    at1_.resize(n);
  }

  void add_member(std::size_t g, double v0, double v1) {
    members_[count_] = g;
    at0_[count_] = v0;
    at1_[count_] = v1;
    ++count_;
  }

  // Counting sort of the finite targets into cells (axis 0 fastest), each
  // cell in ascending target position, with their coordinates alongside so
  // that a query reads contiguous memory.
  void place(const double* x0, const double* x1, std::size_t n) {
    const std::size_t cells = n0_ * n1_;
    first_.resize(cells + 1);
    cell_of_.resize(n);
    parallel_for(threads_, n, kTargetsPerRun, [&](std::size_t g) {
      cell_of_[g] = std::isfinite(x0[g]) && std::isfinite(x1[g])
                        ? target_cell(x0[g], origin0_, n0_) +
                              n0_ * target_cell(x1[g], origin1_, n1_)
                        : cells;
    });
    const std::size_t blocks = n / kTargetsPerRun + (n % kTargetsPerRun != 0);
    if (blocks < 2 || cells < 2 || in_pool_run() || threads_.count() < 2) {
      place_in_order(x0, x1, n, cells);
      return;
    }
    place_by_bands(x0, x1, n, cells, blocks);
  }

  // The sort on one thread: count, sum, scatter.
  void place_in_order(const double* x0, const double* x1, std::size_t n,
                      std::size_t cells) {
    std::fill(first_.data(), first_.data() + cells + 1, std::size_t{0});
    for (std::size_t g = 0; g < n; ++g)
      if (cell_of_[g] != cells) ++first_[cell_of_[g] + 1];
    for (std::size_t c = 0; c < cells; ++c) first_[c + 1] += first_[c];
    count_ = first_[cells];
    reserve_members(count_);
    fill_.resize(cells);
    std::copy(first_.data(), first_.data() + cells, fill_.data());
    for (std::size_t g = 0; g < n; ++g) {
      if (cell_of_[g] == cells) continue;
      const std::size_t k = fill_[cell_of_[g]]++;
      members_[k] = g;
      at0_[k] = x0[g];
      at1_[k] = x1[g];
    }
  }

  // The same sort on threads, in two stable passes. The cells are cut into
  // bands of consecutive cells; each block of targets counts its targets per
  // band, and lists them by band in the band-major order of (band, block),
  // so that every band lists its targets in ascending position. Each band
  // then sorts its own targets into its own cells, which lie in a range of
  // members_ of their own. Every cell ends as the sort on one thread leaves
  // it: its targets in ascending position.
  void place_by_bands(const double* x0, const double* x1, std::size_t n,
                      std::size_t cells, std::size_t blocks) {
    const std::size_t per_band = cells / kBands + (cells % kBands != 0);
    const std::size_t bands = cells / per_band + (cells % per_band != 0);
    band_counts_.assign(blocks * bands, 0);
    parallel_for(threads_, blocks, 1, [&](std::size_t b) {
      std::size_t* count = band_counts_.data() + b * bands;
      const std::size_t to = std::min(n, (b + 1) * kTargetsPerRun);
      for (std::size_t g = b * kTargetsPerRun; g < to; ++g)
        if (cell_of_[g] != cells) ++count[cell_of_[g] / per_band];
    });
    // Each (block, band) count becomes its offset in the band-major list.
    band_start_.assign(bands + 1, 0);
    std::size_t at = 0;
    for (std::size_t band = 0; band < bands; ++band) {
      band_start_[band] = at;
      for (std::size_t b = 0; b < blocks; ++b) {
        const std::size_t c = band_counts_[b * bands + band];
        band_counts_[b * bands + band] = at;
        at += c;
      }
    }
    band_start_[bands] = at;
    count_ = at;
    reserve_members(count_);
    by_band_.resize(count_);
    parallel_for(threads_, blocks, 1, [&](std::size_t b) {
      std::size_t* next = band_counts_.data() + b * bands;
      const std::size_t to = std::min(n, (b + 1) * kTargetsPerRun);
      for (std::size_t g = b * kTargetsPerRun; g < to; ++g)
        if (cell_of_[g] != cells) by_band_[next[cell_of_[g] / per_band]++] = g;
    });
    first_[0] = 0;
    fill_.resize(cells);
    parallel_for(threads_, bands, 1, [&](std::size_t band) {
      // Band `band` writes first_[c + 1] and fill_[c] of its cells only.
      const std::size_t lo = band * per_band, hi = std::min(cells, lo + per_band);
      std::fill(first_.data() + lo + 1, first_.data() + hi + 1, std::size_t{0});
      const std::size_t from = band_start_[band], to = band_start_[band + 1];
      for (std::size_t k = from; k < to; ++k) ++first_[cell_of_[by_band_[k]] + 1];
      std::size_t sum = from;
      for (std::size_t c = lo; c < hi; ++c) {
        fill_[c] = sum;
        sum += first_[c + 1];
        first_[c + 1] = sum;
      }
      for (std::size_t k = from; k < to; ++k) {
        const std::size_t g = by_band_[k];
        const std::size_t slot = fill_[cell_of_[g]]++;
        members_[slot] = g;
        at0_[slot] = x0[g];
        at1_[slot] = x1[g];
      }
    });
  }

  // Bands of cells of the sort on threads: enough for the threads to share
  // them out evenly, few enough that every block's counts stay small.
  static constexpr std::size_t kBands = 64;

  Threads threads_{1};  // of the build under way
  bool every_target_ = false;
  bool single_cell_ = true;
  double origin0_ = 0, origin1_ = 0, per_cell_ = 1, reach_ = 0;
  std::size_t n0_ = 0, n1_ = 0;
  // Filled by the loops above, so grown without setting every element first.
  ParallelBuffer<std::size_t> first_;    // n0 * n1 + 1 offsets into members_
  ParallelBuffer<std::size_t> members_;  // target positions, cell by cell
  ParallelBuffer<double> at0_, at1_;     // their coordinates, in the same order
  std::size_t count_ = 0;                // targets placed
  ParallelBuffer<std::size_t> cell_of_, fill_, by_band_;
  std::vector<std::size_t> band_counts_, band_start_;
};

// Puts the n items (each with a member `position`, all distinct) in
// ascending position: insertion sort for the few a window usually holds.
template <typename Item>
void sort_by_position(Item* items, std::size_t n) {
  if (n > 32) {
    std::sort(items, items + n, [](const Item& a, const Item& b) {
      return a.position < b.position;
    });
    return;
  }
  for (std::size_t i = 1; i < n; ++i) {
    const Item x = items[i];
    std::size_t j = i;
    for (; j > 0 && items[j - 1].position > x.position; --j) items[j] = items[j - 1];
    items[j] = x;
  }
}

}  // namespace sorvane

#endif
