// Kernels of the graph builders over the voxels of a 3-D grid: neighbour
// offsets, the walk that finds every listed neighbour of every listed voxel,
// and per-slice counts. Plain C++ over arrays and sizes: no R, so nothing
// here can long-jump.
//
// A voxel is named by its linear position i + j*d1 + k*d1*d2 (0-based), and
// the voxels of a table are listed in ascending linear position.
#ifndef SORVANE_GRID_GRAPH_H
#define SORVANE_GRID_GRAPH_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/parallel.h"

namespace sorvane {
namespace grid {

struct Shape {
  std::int64_t d[3];
  std::int64_t size() const { return d[0] * d[1] * d[2]; }
  std::int64_t linear(std::int64_t i, std::int64_t j, std::int64_t k) const {
    return i + d[0] * (j + d[1] * k);
  }
};

// One displacement on the grid, its linear shift on `shape` and the value
// stored for the pairs it links.
struct Offset {
  int step[3];
  std::int64_t shift;
  double value;
};

// Ascending shifts make the rows found for a column ascending too.
inline void sort_by_shift(std::vector<Offset>& offsets) {
  std::sort(offsets.begin(), offsets.end(),
            [](const Offset& a, const Offset& b) { return a.shift < b.shift; });
}

// The squares of the components are summed as they stand while the longest
// component lies within [1e-100, 1e100], where neither its square nor the sum
// leaves the range of doubles (a shorter component whose square underflows is
// below the sum's precision). Beyond, the components are scaled by the
// longest first: the square of 1e-200 is 0 and that of 1e200 infinite.
inline double physical_length(const int* step, const double* voxel_size) {
  double l[3];
  double longest = 0;
  for (int a = 0; a < 3; ++a) {
    l[a] = step[a] * voxel_size[a];
    longest = std::max(longest, std::fabs(l[a]));
  }
  if (longest == 0 || (longest >= 1e-100 && longest <= 1e100)) {
    double s = 0;
    for (int a = 0; a < 3; ++a) s += l[a] * l[a];
    return std::sqrt(s);
  }
  double s = 0;
  for (int a = 0; a < 3; ++a) {
    const double r = l[a] / longest;
    s += r * r;
  }
  return longest * std::sqrt(s);
}

// The 6, 18 or 26 displacements of the 3 x 3 x 3 cube whose number of
// non-zero steps is at most 1, 2 or 3. Values are 1, or the inverse of the
// physical length when `inverse_distance`.
inline std::vector<Offset> neighbour_offsets(const Shape& shape, int connectivity,
                                             bool inverse_distance,
                                             const double* voxel_size) {
  const int max_moved = connectivity == 6 ? 1 : connectivity == 18 ? 2 : 3;
  std::vector<Offset> out;
  for (int dk = -1; dk <= 1; ++dk)
    for (int dj = -1; dj <= 1; ++dj)
      for (int di = -1; di <= 1; ++di) {
        const int moved = (di != 0) + (dj != 0) + (dk != 0);
        if (moved == 0 || moved > max_moved) continue;
        Offset o{{di, dj, dk}, shape.linear(di, dj, dk), 1.0};
        if (inverse_distance) o.value = 1.0 / physical_length(o.step, voxel_size);
        out.push_back(o);
      }
  sort_by_shift(out);
  return out;
}

// Steps along axis a that can reach `radius` (physical units), at most the
// grid's extent less one: no neighbour lies further away.
inline std::int64_t reach_along(double radius, double voxel_size, std::int64_t extent) {
  const double steps = std::floor(radius / voxel_size);
  const double cap = static_cast<double>(extent - 1);
  return static_cast<std::int64_t>(steps < cap ? steps : cap);
}

// The displacements at physical distance in (0, rings * ring_width], each
// valued with its ring number r: the smallest r with distance <= (r + 1) *
// ring_width. Squared lengths are compared so that a distance of exactly
// (r + 1) * ring_width falls in ring r. Inputs are checked by the caller:
// rings >= 1, ring_width and voxel_size finite and positive, and the number
// of displacements bounded.
inline std::vector<Offset> ring_offsets(const Shape& shape, int rings, double ring_width,
                                        const double* voxel_size) {
  const double radius = rings * ring_width;
  std::int64_t reach[3];
  for (int a = 0; a < 3; ++a) reach[a] = reach_along(radius, voxel_size[a], shape.d[a]);
  std::vector<double> bound(rings);
  for (int r = 0; r < rings; ++r) bound[r] = ((r + 1) * ring_width) * ((r + 1) * ring_width);
  std::vector<Offset> out;
  for (std::int64_t dk = -reach[2]; dk <= reach[2]; ++dk)
    for (std::int64_t dj = -reach[1]; dj <= reach[1]; ++dj)
      for (std::int64_t di = -reach[0]; di <= reach[0]; ++di) {
        if (di == 0 && dj == 0 && dk == 0) continue;
        const double x = di * voxel_size[0], y = dj * voxel_size[1], z = dk * voxel_size[2];
        const double sq = x * x + y * y + z * z;
        const auto ring = std::lower_bound(bound.begin(), bound.end(), sq);
        if (ring == bound.end()) continue;
        out.push_back(Offset{{static_cast<int>(di), static_cast<int>(dj), static_cast<int>(dk)},
                             shape.linear(di, dj, dk),
                             static_cast<double>(ring - bound.begin())});
      }
  sort_by_shift(out);
  return out;
}

// Number of displacements ring_offsets would consider, as a double so that
// no product can overflow.
inline double ring_box_size(const Shape& shape, int rings, double ring_width,
                            const double* voxel_size) {
  double box = 1;
  for (int a = 0; a < 3; ++a)
    box *= 2.0 * reach_along(rings * ring_width, voxel_size[a], shape.d[a]) + 1.0;
  return box;
}

inline bool inside(std::int64_t x, int step, std::int64_t extent) {
  const std::int64_t y = x + step;
  return y >= 0 && y < extent;
}

// Calls visit(column, row, offset) for every pair of listed voxels linked by
// one of `offsets` whose column lies in [from, to): column and row are table
// rows, row = column's voxel moved by the offset. Columns come in ascending
// order and, within a column, rows ascend. `index` is ascending and inside
// the grid. One cursor per offset (`cursor`, offsets.size() places) moves
// forward through `index` as the columns advance, so the walk costs
// O((to - from) * offsets) without a table of the whole grid. The cursors
// start at a binary search for the first column's targets: which pairs are
// found depends only on the columns, so a range of columns gives the same
// pairs however the columns are split into ranges.
template <class Visit>
void visit_neighbours(const int* index, std::size_t n, std::size_t from, std::size_t to,
                      const Shape& shape, const std::vector<Offset>& offsets,
                      std::size_t* cursor, Visit visit) {
  if (from >= to) return;
  const Offset* off = offsets.data();
  const std::size_t n_off = offsets.size();
  const std::int64_t d0 = shape.d[0], d1 = shape.d[1], d2 = shape.d[2];
  // A voxel at least `reach` steps from every face has all its displacements
  // inside the grid, which spares the three tests per displacement.
  std::int64_t reach[3] = {0, 0, 0};
  for (std::size_t o = 0; o < n_off; ++o)
    for (int a = 0; a < 3; ++a)
      reach[a] = std::max<std::int64_t>(reach[a], std::abs(off[o].step[a]));
  for (std::size_t o = 0; o < n_off; ++o) {
    const std::int64_t target = index[from] + off[o].shift;
    cursor[o] = static_cast<std::size_t>(
        std::lower_bound(index, index + n, target,
                         [](int a, std::int64_t t) { return a < t; }) -
        index);
  }
  const std::int64_t plane = d0 * d1;
  for (std::size_t v = from; v < to; ++v) {
    const std::int64_t lin = index[v];
    const std::int64_t k = lin / plane;
    const std::int64_t j = (lin - k * plane) / d0;
    const std::int64_t i = lin - k * plane - j * d0;
    const bool interior = i >= reach[0] && i < d0 - reach[0] && j >= reach[1] &&
                          j < d1 - reach[1] && k >= reach[2] && k < d2 - reach[2];
    for (std::size_t o = 0; o < n_off; ++o) {
      if (!interior && (!inside(i, off[o].step[0], d0) || !inside(j, off[o].step[1], d1) ||
                        !inside(k, off[o].step[2], d2)))
        continue;
      const std::int64_t target = lin + off[o].shift;
      std::size_t c = cursor[o];
      while (c < n && index[c] < target) ++c;
      cursor[o] = c;
      if (c < n && index[c] == target) visit(v, c, o);
    }
  }
}

// City-block distance (in voxel steps along the axes) from every set voxel of
// `mask` to the nearest voxel that is not set, the outside of the grid
// counting as not set; 0 for voxels that are not set. The metric is a sum
// over the axes, so the distance is exact after one forward and one backward
// pass along each axis in turn, each taking the minimum of a voxel's value
// and its predecessor's plus one, with the outside as a 0 beyond both ends
// of every line. Lines of one axis are independent: the planes (axes 0 and
// 1) and then the rows of constant j (axis 2) are spread over the threads.
inline void city_block_distance(Threads threads, const unsigned char* mask,
                                const Shape& shape, int* dist) {
  const std::int64_t d0 = shape.d[0], d1 = shape.d[1], d2 = shape.d[2];
  const std::int64_t plane = d0 * d1;
  parallel_for(threads, static_cast<std::size_t>(d2), 1, [&](std::size_t k) {
    const unsigned char* m = mask + static_cast<std::int64_t>(k) * plane;
    int* p = dist + static_cast<std::int64_t>(k) * plane;
    for (std::int64_t j = 0; j < d1; ++j) {
      int* line = p + j * d0;
      const unsigned char* set = m + j * d0;
      int before = 0;
      for (std::int64_t i = 0; i < d0; ++i) before = line[i] = set[i] ? before + 1 : 0;
      before = 0;
      for (std::int64_t i = d0 - 1; i >= 0; --i)
        before = line[i] = std::min(line[i], before + 1);
    }
    for (std::int64_t i = 0; i < d0; ++i) p[i] = std::min(p[i], 1);
    for (std::int64_t j = 1; j < d1; ++j)
      for (std::int64_t i = 0; i < d0; ++i)
        p[j * d0 + i] = std::min(p[j * d0 + i], p[(j - 1) * d0 + i] + 1);
    for (std::int64_t i = 0; i < d0; ++i) p[(d1 - 1) * d0 + i] = std::min(p[(d1 - 1) * d0 + i], 1);
    for (std::int64_t j = d1 - 2; j >= 0; --j)
      for (std::int64_t i = 0; i < d0; ++i)
        p[j * d0 + i] = std::min(p[j * d0 + i], p[(j + 1) * d0 + i] + 1);
  });
  parallel_for(threads, static_cast<std::size_t>(d1), 1, [&](std::size_t j) {
    int* p = dist + static_cast<std::int64_t>(j) * d0;
    for (std::int64_t i = 0; i < d0; ++i) p[i] = std::min(p[i], 1);
    for (std::int64_t k = 1; k < d2; ++k)
      for (std::int64_t i = 0; i < d0; ++i)
        p[k * plane + i] = std::min(p[k * plane + i], p[(k - 1) * plane + i] + 1);
    const std::int64_t last = (d2 - 1) * plane;
    for (std::int64_t i = 0; i < d0; ++i) p[last + i] = std::min(p[last + i], 1);
    for (std::int64_t k = d2 - 2; k >= 0; --k)
      for (std::int64_t i = 0; i < d0; ++i)
        p[k * plane + i] = std::min(p[k * plane + i], p[(k + 1) * plane + i] + 1);
  });
}

// The coordinate along `axis` (0, 1 or 2) of linear position `lin`.
inline std::int64_t coordinate(std::int64_t lin, const Shape& shape, int axis) {
  if (axis == 0) return lin % shape.d[0];
  if (axis == 1) return (lin / shape.d[0]) % shape.d[1];
  return lin / (shape.d[0] * shape.d[1]);
}

}  // namespace grid
}  // namespace sorvane

#endif
