// Grid loops of the lesion search (R/lesions.R), run over listed voxels
// rather than whole grids: the search needs them at the brain's voxels or at
// a few candidates only, and whole-grid double arrays were most of its time
// and memory on 1-mm scans. Plain C++; R objects are made at the edge.
#ifndef SORVANE_LESION_SCORES_H
#define SORVANE_LESION_SCORES_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/parallel.h"

namespace sorvane {
namespace lesions {

// A 3-D grid in R's order (the first axis fastest).
struct Grid3 {
  std::int64_t d[3];
  std::int64_t stride[3];
  Grid3(std::int64_t d0, std::int64_t d1, std::int64_t d2)
      : d{d0, d1, d2}, stride{1, d0, d0 * d1} {}
  std::int64_t size() const { return d[0] * d[1] * d[2]; }
};

// The mid-line's reflection as the R code writes it: the position across
// the line of a voxel's own slice and along it, reflected, and taken back to
// voxel steps. Every product and sum is formed in the order of the R
// expressions it replaces (midline_frame, then mirror_voxels), so that the
// rounded voxels are the same.
struct Reflection {
  int lr, ap, slice;            // 0-based axes
  double centre_lr, centre_ap, centre_slice, slope;
  double step_lr, step_ap, unit;
  double cos_a, sin_a;
};

// A 0-based voxel's grid position, the line's centre in its slice and its
// offsets from there along the left-right and front-back axes, in the
// line's units: the first steps of both the reflection and the trend.
struct LinePosition {
  double x[3];
  double centre, u, v;
};

inline LinePosition line_position(const Grid3& g, const Reflection& r, std::int64_t c) {
  LinePosition p;
  p.x[0] = static_cast<double>(c % g.d[0]);
  c /= g.d[0];
  p.x[1] = static_cast<double>(c % g.d[1]);
  p.x[2] = static_cast<double>(c / g.d[1]);
  p.centre = r.centre_lr + r.slope * (p.x[r.slice] - r.centre_slice);
  p.u = (p.x[r.lr] - p.centre) * r.step_lr * r.unit;
  p.v = (p.x[r.ap] - r.centre_ap) * r.step_ap * r.unit;
  return p;
}

// The 0-based mirror voxel of each 0-based voxel `cells[i]` across the
// line, or -1 where it falls outside the grid.
inline void mirror_cells(Threads threads, const Grid3& g, const Reflection& r,
                         const std::int64_t* cells, std::size_t n, std::int64_t* out) {
  parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const LinePosition at = line_position(g, r, cells[i]);
      const double* x = at.x;
      const double centre = at.centre, u = at.u, v = at.v;
      const double across = -(u * r.cos_a - v * r.sin_a);
      const double along = u * r.sin_a + v * r.cos_a;
      const double u2 = across * r.cos_a + along * r.sin_a;
      const double v2 = -across * r.sin_a + along * r.cos_a;
      double y[3] = {x[0], x[1], x[2]};
      // nearbyint: R's round() to a whole number, halves to even.
      y[r.lr] = std::nearbyint(centre + u2 / (r.step_lr * r.unit));
      y[r.ap] = std::nearbyint(r.centre_ap + v2 / (r.step_ap * r.unit));
      bool inside = true;
      for (int a = 0; a < 3; ++a)
        inside = inside && y[a] >= 0 && y[a] < static_cast<double>(g.d[a]);
      out[i] = inside ? static_cast<std::int64_t>(y[0]) +
                            static_cast<std::int64_t>(y[1]) * g.stride[1] +
                            static_cast<std::int64_t>(y[2]) * g.stride[2]
                      : -1;
    }
  });
}

// The largest and the smallest usable value within steps[a] voxels along
// each axis a of each 0-based voxel `cells[i]` (a box, voxels beyond the
// grid left out): out_high[i] and out_low[i]. A voxel is usable where
// usable[] is 1 (R's TRUE; its NA is not). A box without a usable voxel
// gives -infinity and +infinity, as the unusable voxels would.
inline void box_extremes(Threads threads, const Grid3& g, const double* values,
                         const int* usable, const std::int64_t steps[3],
                         const std::int64_t* cells, std::size_t n, double* out_high,
                         double* out_low) {
  parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const std::int64_t c = cells[i];
      const std::int64_t x[3] = {c % g.d[0], (c / g.d[0]) % g.d[1], c / (g.d[0] * g.d[1])};
      std::int64_t lo[3], hi[3];
      for (int a = 0; a < 3; ++a) {
        lo[a] = x[a] > steps[a] ? x[a] - steps[a] : 0;
        hi[a] = x[a] + steps[a] < g.d[a] - 1 ? x[a] + steps[a] : g.d[a] - 1;
      }
      double high = -std::numeric_limits<double>::infinity();
      double low = std::numeric_limits<double>::infinity();
      for (std::int64_t k = lo[2]; k <= hi[2]; ++k)
        for (std::int64_t j = lo[1]; j <= hi[1]; ++j) {
          const std::int64_t row = j * g.stride[1] + k * g.stride[2];
          for (std::int64_t l = lo[0]; l <= hi[0]; ++l) {
            if (usable[row + l] != 1) continue;
            const double v = values[row + l];
            if (v > high) high = v;
            if (v < low) low = v;
          }
        }
      out_high[i] = high;
      out_low[i] = low;
    }
  });
}

// x^k as R's `^` gives it for whole k: 1, x, x * x, and pow() beyond.
inline double whole_power(double x, int k) {
  if (k == 0) return 1.0;
  if (k == 1) return x;
  if (k == 2) return x * x;
  if (x == 1.0) return 1.0;
  if (x == 0.0) return 0.0;
  return std::pow(x, static_cast<double>(k));
}

// The fitted relative trend exp(sum_p coef[p] a^i t^j z^k) - 1 at each
// 0-based voxel `cells[n]`, where a and t are the positions across and
// along the line in units of 100 mm, and z the slice's distance from the
// centre's, also in 100 mm (`depth` the slice axis' voxel size). Terms are
// formed and summed in the order of the R code and of the BLAS product it
// replaces (a running sum from 0, term by term), so the values are the same.
// No exponent exceeds `top`, at most 7.
inline void trend_values(Threads threads, const Grid3& g, const Reflection& r, double depth,
                         const int* pi, const int* pj, const int* pk, const double* coef,
                         std::size_t terms, int top, const std::int64_t* cells, std::size_t n,
                         double* out) {
  parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
    double pa[8], pt[8], pz[8];
    for (std::size_t i = from; i < to; ++i) {
      const LinePosition at = line_position(g, r, cells[i]);
      const double* x = at.x;
      const double centre = at.centre, u = at.u, v = at.v;
      const double a = (u * r.cos_a - v * r.sin_a) / 100;
      const double t = (u * r.sin_a + v * r.cos_a) / 100;
      const double z = (x[r.slice] - r.centre_slice) * depth / 100;
      for (int k = 0; k <= top; ++k) {
        pa[k] = whole_power(a, k);
        pt[k] = whole_power(t, k);
        pz[k] = whole_power(z, k);
      }
      double sum = 0.0;
      for (std::size_t p = 0; p < terms; ++p)
        sum = sum + coef[p] * (pa[pi[p]] * pt[pj[p]] * pz[pk[p]]);
      out[i] = std::expm1(sum);
    }
  });
}

// The block of each 0-based voxel `cells[i]` in a grid cut into blocks of
// size[a] voxels along each axis (nb[a] blocks), as a 0-based block number
// in R's order: block[i].
inline void voxel_blocks(Threads threads, const Grid3& g, const std::int64_t size[3],
                         const std::int64_t nb[3], const std::int64_t* cells, std::size_t n,
                         std::int64_t* block) {
  parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const std::int64_t c = cells[i];
      const std::int64_t x0 = c % g.d[0], x1 = (c / g.d[0]) % g.d[1], x2 = c / (g.d[0] * g.d[1]);
      block[i] = x0 / size[0] + (x1 / size[1]) * nb[0] + (x2 / size[2]) * nb[0] * nb[1];
    }
  });
}

// The groups that hold values, in ascending order, and the median of each
// (the mean of the two middle values of an even count); `group` gives each
// of the n values' group, 0 … groups - 1. The values of a group are sorted in
// a buffer of their own, so the medians are those of any sort of them. The
// memory follows the values, not the groups: a grid cut into more blocks
// than a few per value (only a malformed call asks for that) sorts the
// values by group instead of counting them into every group.
struct GroupMedians {
  std::vector<std::int64_t> group;
  std::vector<double> median;
};

inline GroupMedians group_medians(Threads threads, const double* x, const std::int64_t* group,
                                  std::size_t n, std::size_t groups) {
  // The values in ascending group order, and where each occupied group starts.
  std::vector<double> sorted(n);
  std::vector<std::int64_t> ids;
  std::vector<std::size_t> start;
  if (groups <= 4 * n + 4096) {
    std::vector<std::size_t> first(groups + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++first[static_cast<std::size_t>(group[i]) + 1];
    for (std::size_t k = 0; k < groups; ++k) {
      if (first[k + 1] > 0) {
        ids.push_back(static_cast<std::int64_t>(k));
        start.push_back(first[k]);
      }
      first[k + 1] += first[k];
    }
    for (std::size_t i = 0; i < n; ++i) sorted[first[static_cast<std::size_t>(group[i])]++] = x[i];
  } else {
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return group[a] < group[b]; });
    for (std::size_t i = 0; i < n; ++i) {
      sorted[i] = x[order[i]];
      if (i == 0 || group[order[i]] != group[order[i - 1]]) {
        ids.push_back(group[order[i]]);
        start.push_back(i);
      }
    }
  }
  start.push_back(n);
  GroupMedians out{std::move(ids), std::vector<double>(start.size() - 1)};
  parallel_for(threads, out.median.size(), 64, [&](std::size_t k) {
    double* v = sorted.data() + start[k];
    const std::size_t count = start[k + 1] - start[k];
    std::sort(v, v + count);
    out.median[k] = (v[(count + 1) / 2 - 1] + v[count / 2]) / 2;
  });
  return out;
}

}  // namespace lesions
}  // namespace sorvane

#endif
