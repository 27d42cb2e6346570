// Scans of a voxel mask that the high-level filters need before they call a
// filter: the positions of its voxels and the voxels whose window reaches
// one of them. Plain C++ over byte masks of a column-major grid; no R.
#ifndef SORVANE_MASK_SCAN_H
#define SORVANE_MASK_SCAN_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/parallel.h"

namespace sorvane {

struct MaskShape {
  std::size_t d[3];
  std::size_t size() const { return d[0] * d[1] * d[2]; }
};

// The linear positions of the set voxels, ascending (the grid holds at most
// 2^31 - 1 voxels); `counts` is working space.
inline void mask_index(Threads threads, const unsigned char* set, const MaskShape& shape,
                       std::vector<int>& index, std::vector<std::size_t>& counts) {
  select_parallel(threads, shape.size(), [&](std::size_t x) { return set[x] != 0; }, index, counts);
}

// The 0-based grid positions of the voxels at `index`, as the columns of an
// n x 3 matrix of doubles (column a at out + a * n), the form the filters
// take.
inline void positions_of(Threads threads, const std::vector<int>& index,
                         const MaskShape& shape, double* out) {
  const std::size_t n = index.size();
  const std::size_t d0 = shape.d[0], d01 = shape.d[0] * shape.d[1];
  constexpr std::size_t kBlock = std::size_t{1} << 14;
  parallel_for(threads, n / kBlock + (n % kBlock != 0), 1, [&](std::size_t b) {
    for (std::size_t v = b * kBlock; v < std::min(n, (b + 1) * kBlock); ++v) {
      const std::size_t x = static_cast<std::size_t>(index[v]);
      const std::size_t k = x / d01;
      const std::size_t rest = x - k * d01;
      const std::size_t j = rest / d0;
      out[v] = static_cast<double>(rest - j * d0);
      out[n + v] = static_cast<double>(j);
      out[2 * n + v] = static_cast<double>(k);
    }
  });
}

// out[x] = 1 where a set voxel of `in` lies within `reach` steps of x along
// `axis`, 0 elsewhere. The grid is seen as outer x length x inner cells
// with the axis in the middle, so that the sweeps along the axis run over
// rows of consecutive `inner` cells; the (outer, block of inner) pieces are
// independent and shared out over the threads.
inline void reach_along(Threads threads, const unsigned char* in, unsigned char* out,
                        const MaskShape& shape, int axis, std::size_t reach) {
  std::size_t inner = 1;
  for (int a = 0; a < axis; ++a) inner *= shape.d[a];
  const std::size_t length = shape.d[axis];
  const std::size_t outer = shape.size() / std::max<std::size_t>(inner * length, 1);
  constexpr std::size_t kInner = 1024;
  const std::size_t blocks = inner / kInner + (inner % kInner != 0);
  // Gaps are counted up to reach + 1 only, so that they fit a byte-sized
  // comparison whatever the axis length.
  const std::size_t cap = reach + 1;
  parallel_for(threads, outer * blocks, 1, [&](std::size_t piece) {
    const std::size_t o = piece / blocks;
    const std::size_t from = (piece % blocks) * kInner;
    const std::size_t to = std::min(inner, from + kInner);
    const std::size_t width = to - from;
    std::vector<std::size_t> gap(width, cap);
    const std::size_t base = o * length * inner;
    for (std::size_t t = 0; t < length; ++t) {
      const unsigned char* row = in + base + t * inner + from;
      unsigned char* dest = out + base + t * inner + from;
      for (std::size_t c = 0; c < width; ++c) {
        gap[c] = row[c] ? 0 : std::min(gap[c] + 1, cap);
        dest[c] = gap[c] <= reach;
      }
    }
    std::fill(gap.begin(), gap.end(), cap);
    for (std::size_t t = length; t-- > 0;) {
      const unsigned char* row = in + base + t * inner + from;
      unsigned char* dest = out + base + t * inner + from;
      for (std::size_t c = 0; c < width; ++c) {
        gap[c] = row[c] ? 0 : std::min(gap[c] + 1, cap);
        dest[c] = dest[c] | static_cast<unsigned char>(gap[c] <= reach);
      }
    }
  });
}

// Where a box of half-widths reach[0..2] centred on a voxel holds a set
// voxel: the box is the product of three intervals, so it is found one axis
// after the other. `work` is scratch space of the grid's size.
inline void window_reach(Threads threads, const unsigned char* set, const MaskShape& shape,
                         const std::size_t* reach, unsigned char* out,
                         std::vector<unsigned char>& work) {
  work.resize(shape.size());
  reach_along(threads, set, out, shape, 0, reach[0]);
  reach_along(threads, out, work.data(), shape, 1, reach[1]);
  reach_along(threads, work.data(), out, shape, 2, reach[2]);
}

}  // namespace sorvane

#endif
