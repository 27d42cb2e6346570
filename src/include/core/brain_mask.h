// The morphology of brain_mask (R/mask.R, where mask_morphology says why
// each step is there) on one byte grid: the threshold, the opening that
// keeps the largest group, the closing within the voxels with a value, the
// edge of a skull-stripped image and the filled holes. The groups come from
// the union-find over runs and the distances from the city-block transform
// of grid_distance, so that every step makes the cells R's label and
// distance grids made, without such a grid between the steps (4 bytes a
// voxel, 28 MB on a 1-mm head). Plain C++: no R.
#ifndef SORVANE_BRAIN_MASK_H
#define SORVANE_BRAIN_MASK_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/components.h"
#include "core/grid_graph.h"
#include "core/morphology.h"
#include "core/parallel.h"

namespace sorvane {
namespace brain_mask {

// A 3-D grid in the forms the kernels used here take.
struct Frame {
  components::Shape shape;
  grid::Shape distance_shape;
  morphology::Grid grid;

  explicit Frame(const std::size_t d[3])
      : shape{{d[0], d[1], d[2]}},
        distance_shape{{static_cast<std::int64_t>(d[0]), static_cast<std::int64_t>(d[1]),
                        static_cast<std::int64_t>(d[2])}},
        grid(std::vector<std::size_t>{d[0], d[1], d[2]}) {}
  std::size_t size() const { return shape.size(); }
};

// Whether a run of set voxels (row `row`, [start, end) along axis 0) lies
// on a face of the grid.
inline bool run_on_face(const components::Shape& s, std::size_t row, std::int32_t start,
                        std::int32_t end) {
  const std::size_t j = row % s.d[1], k = row / s.d[1];
  return start == 0 || static_cast<std::size_t>(end) == s.d[0] || j == 0 || j + 1 == s.d[1] ||
         k == 0 || k + 1 == s.d[2];
}

// Sets the voxels of the components for which keep[number] (numbers from 1)
// holds in `out`, leaving the others as they are.
inline void set_components(Threads threads, const components::Components& c,
                           const components::Shape& s, const std::vector<unsigned char>& keep,
                           unsigned char* out) {
  const std::size_t d0 = s.d[0];
  parallel_for(threads, s.rows(), 256, [&](std::size_t row) {
    unsigned char* line = out + row * d0;
    for (std::size_t r = c.runs.first[row]; r < c.runs.first[row + 1]; ++r)
      if (keep[static_cast<std::size_t>(c.number[r])])
        std::fill(line + c.runs.start[r], line + c.runs.end[r], static_cast<unsigned char>(1));
  });
}

// The largest group of `set` in place (the first of equal ones in the
// numbering, which follows the groups' first voxels); an empty set stays so.
inline void keep_largest(Threads threads, const Frame& f, int connectivity, unsigned char* set) {
  const components::Components c =
      components::find_components(threads, set, static_cast<unsigned char>(1), f.shape,
                                  connectivity);
  if (c.sizes.empty()) return;
  const std::size_t best = static_cast<std::size_t>(
      std::max_element(c.sizes.begin(), c.sizes.end()) - c.sizes.begin());
  std::vector<unsigned char> keep(c.sizes.size() + 1, 0);
  keep[best + 1] = 1;
  fill_parallel(threads, set, f.size(), static_cast<unsigned char>(0));
  set_components(threads, c, f.shape, keep, set);
}

// The groups of `set` (6-connected) that reach a face of the grid
// (`reaching`) or reach none (the holes of the set's complement), into
// `out`, which must hold 0 or the cells to add to.
inline void groups_by_face(Threads threads, const Frame& f, const unsigned char* set,
                           bool reaching, unsigned char* out) {
  const components::Components c =
      components::find_components(threads, set, static_cast<unsigned char>(1), f.shape, 6);
  std::vector<unsigned char> keep(c.sizes.size() + 1, reaching ? 0 : 1);
  keep[0] = 0;
  const std::size_t rows = f.shape.rows();
  for (std::size_t row = 0; row < rows; ++row)
    for (std::size_t r = c.runs.first[row]; r < c.runs.first[row + 1]; ++r)
      if (run_on_face(f.shape, row, c.runs.start[r], c.runs.end[r]))
        keep[static_cast<std::size_t>(c.number[r])] = reaching ? 1 : 0;
  set_components(threads, c, f.shape, keep, out);
}

// City-block distance of every voxel to the nearest voxel outside `set`
// (the grid's outside counting as outside), as grid_distance gives it.
inline void distances(Threads threads, const Frame& f, const unsigned char* set,
                      std::vector<int>& dist) {
  dist.resize(f.size());
  grid::city_block_distance(threads, set, f.distance_shape, dist.data());
}

// Dilation by `radius` face steps along every axis, as dilate_steps.
inline void dilate(Threads threads, const Frame& f, std::size_t radius, const unsigned char* in,
                   unsigned char* out) {
  morphology::erode_or_dilate(threads, f.grid, std::vector<std::size_t>(3, radius), false, in,
                              out);
}

// The settings of one mask, the radii in voxels as R rounded them (whole
// numbers of 0 or more; beyond every grid they are held at 2^53).
struct Settings {
  double opening = 0, closing = 0;
  int connectivity = 6;
  bool fill = true;
  double threshold = 0, low = 0, background = 0;
};

// The opening by `radius` that keeps the largest group of the eroded set,
// its dilation reaching one voxel further (open_largest in R/mask.R).
inline void open_largest(Threads threads, const Frame& f, double radius, int connectivity,
                         unsigned char* set, std::vector<int>& dist,
                         std::vector<unsigned char>& core) {
  const std::size_t n = f.size();
  if (radius < 1) {
    keep_largest(threads, f, connectivity, set);
    return;
  }
  distances(threads, f, set, dist);
  core.resize(n);
  unsigned char any = 0;
  parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
    unsigned char seen = 0;
    for (std::size_t i = from; i < to; ++i) {
      core[i] = dist[i] > radius;
      seen |= core[i];
    }
    if (seen) raise_shared(any, static_cast<unsigned char>(1));
  });
  if (!any) {
    keep_largest(threads, f, connectivity, set);
    return;
  }
  keep_largest(threads, f, connectivity, core.data());
  parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) core[i] = !core[i];
  });
  distances(threads, f, core.data(), dist);
  parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) set[i] = set[i] && dist[i] <= radius + 1;
  });
  keep_largest(threads, f, connectivity, set);
}

// The closing by `radius` within the voxels with a value, and the largest
// group of the result (close_within).
inline void close_within(Threads threads, const Frame& f, std::size_t radius, int connectivity,
                         const unsigned char* present, unsigned char* set,
                         std::vector<int>& dist, std::vector<unsigned char>& spare) {
  const std::size_t n = f.size();
  spare.resize(n);
  dilate(threads, f, radius, set, spare.data());
  distances(threads, f, spare.data(), dist);
  const double r = static_cast<double>(radius);
  parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      set[i] = set[i] || (present[i] && dist[i] > r);
  });
  keep_largest(threads, f, connectivity, set);
}

// The edge of a skull-stripped image (take_edge): voxels above `low` within
// `radius` of both the set and the background that reaches the grid's faces.
// `above_low` and `background` flag the voxels with a value above low and
// the missing voxels or those at most the background's value.
inline void take_edge(Threads threads, const Frame& f, std::size_t radius, int connectivity,
                      const unsigned char* above_low, const unsigned char* background,
                      unsigned char* set, std::vector<unsigned char>& near_set,
                      std::vector<unsigned char>& spare) {
  const std::size_t n = f.size();
  near_set.resize(n);
  spare.resize(n);
  dilate(threads, f, radius, set, near_set.data());
  fill_parallel(threads, spare.data(), n, static_cast<unsigned char>(0));
  groups_by_face(threads, f, background, true, spare.data());
  std::vector<unsigned char> near_background(n);
  dilate(threads, f, radius, spare.data(), near_background.data());
  parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      set[i] = set[i] || (above_low[i] && near_set[i] && near_background[i]);
  });
  keep_largest(threads, f, connectivity, set);
}

// The holes of `set` filled: its complement's 6-connected groups that reach
// no face of the grid (fill_holes).
inline void fill_holes(Threads threads, const Frame& f, unsigned char* set,
                       std::vector<unsigned char>& spare) {
  const std::size_t n = f.size();
  spare.resize(n);
  parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) spare[i] = !set[i];
  });
  groups_by_face(threads, f, spare.data(), false, set);
}

// The mask of the values read by value(i) (is_missing(i) for the missing
// ones) into `set`: false when no voxel lies above the threshold, the set
// then empty.
template <typename Missing, typename Value>
bool make_mask(Threads threads, const Frame& f, const Settings& s, Missing&& is_missing,
               Value&& value, unsigned char* set) {
  const std::size_t n = f.size();
  unsigned char any = 0;
  parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
    unsigned char seen = 0;
    for (std::size_t i = from; i < to; ++i) {
      set[i] = !is_missing(i) && value(i) > s.threshold;
      seen |= set[i];
    }
    if (seen) raise_shared(any, static_cast<unsigned char>(1));
  });
  if (!any) return false;
  std::vector<int> dist;
  std::vector<unsigned char> a, b;
  open_largest(threads, f, s.opening, s.connectivity, set, dist, a);
  if (s.closing >= 1) {
    const std::size_t radius = static_cast<std::size_t>(std::min(s.closing, 9007199254740992.0));
    a.resize(n);
    parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) a[i] = !is_missing(i);
    });
    close_within(threads, f, radius, s.connectivity, a.data(), set, dist, b);
    std::vector<int>().swap(dist);
    // a: above the edge's cut; b: the background.
    b.resize(n);
    parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) {
        const bool missing = is_missing(i);
        a[i] = !missing && value(i) > s.low;
        b[i] = missing || value(i) <= s.background;
      }
    });
    std::vector<unsigned char> c, d;
    take_edge(threads, f, radius, s.connectivity, a.data(), b.data(), set, c, d);
  }
  if (s.fill) fill_holes(threads, f, set, a);
  return true;
}

}  // namespace brain_mask
}  // namespace sorvane

#endif
