// Connected components of the set voxels of a 3-D grid (6, 18 or 26
// neighbours), by a union-find over runs: the maximal runs of set voxels
// along axis 0. A grid of brain size holds some 10^5 runs for 10^6 voxels,
// so the joins are few and each visits a run, not a voxel. Plain C++ over a
// byte mask of a column-major grid; no R.
//
// Components are numbered 1, 2, ... in the order of their first voxel in
// linear order (the order in which a search seeded voxel by voxel meets
// them), 0 outside the set. The numbering depends on the partition alone,
// never on the order of the joins, so no thread count changes a label.
#ifndef SORVANE_COMPONENTS_H
#define SORVANE_COMPONENTS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/parallel.h"

namespace sorvane {
namespace components {

struct Shape {
  std::size_t d[3];
  std::size_t size() const { return d[0] * d[1] * d[2]; }
  std::size_t rows() const { return d[1] * d[2]; }
};

// The runs of every row (j, k) of axis 0, rows in linear order: the runs of
// row r are first[r] ... first[r + 1] - 1, each [start, end) along axis 0.
// Run numbers thus follow the linear order of the runs' first voxels.
struct Runs {
  std::vector<std::size_t> first;
  std::vector<std::int32_t> start, end;
  std::size_t count() const { return start.size(); }
};

// `set` holds one value per voxel, `yes` for the voxels of the set (R's
// logical TRUE, so that the mask is read where R keeps it).
template <typename T>
Runs find_runs(Threads threads, const T* set, T yes, const Shape& shape) {
  const std::size_t d0 = shape.d[0], rows = shape.rows();
  Runs runs;
  runs.first.assign(rows + 1, 0);
  // Counted per row first, so that every row writes its runs in place.
  parallel_for(threads, rows, 256, [&](std::size_t r) {
    const T* line = set + r * d0;
    std::size_t c = line[0] == yes;
    for (std::size_t i = 1; i < d0; ++i) c += (line[i] == yes) & (line[i - 1] != yes);
    runs.first[r + 1] = c;
  });
  for (std::size_t r = 0; r < rows; ++r) runs.first[r + 1] += runs.first[r];
  runs.start.resize(runs.first[rows]);
  runs.end.resize(runs.first[rows]);
  parallel_for(threads, rows, 256, [&](std::size_t r) {
    const T* line = set + r * d0;
    std::size_t at = runs.first[r];
    // Rows without a run are most rows of a head's box: they were counted.
    if (at == runs.first[r + 1]) return;
    for (std::size_t i = 0; i < d0; ++i) {
      if (line[i] != yes) continue;
      std::size_t e = i + 1;
      while (e < d0 && line[e] == yes) ++e;
      runs.start[at] = static_cast<std::int32_t>(i);
      runs.end[at] = static_cast<std::int32_t>(e);
      ++at;
      i = e;
    }
  });
  return runs;
}

// Union-find whose root is always the smallest run of its component: a join
// hangs the larger root under the smaller. Joins touch only the runs of the
// two components joined, so joins within disjoint ranges of runs may run on
// different threads.
class Forest {
 public:
  explicit Forest(std::size_t n) : parent_(n) {
    for (std::size_t r = 0; r < n; ++r) parent_[r] = static_cast<std::int32_t>(r);
  }

  std::int32_t find(std::int32_t r) {
    while (parent_[r] != r) {
      parent_[r] = parent_[parent_[r]];  // halving keeps paths short
      r = parent_[r];
    }
    return r;
  }

  void join(std::int32_t a, std::int32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (a < b)
      parent_[b] = a;
    else
      parent_[a] = b;
  }

  // Every run's root, once all joins are done: parents precede their runs,
  // so one pass in run order finds each root already resolved.
  void flatten() {
    for (std::size_t r = 0; r < parent_.size(); ++r) parent_[r] = parent_[parent_[r]];
  }
  std::int32_t root(std::size_t r) const { return parent_[r]; }

 private:
  std::vector<std::int32_t> parent_;
};

// Joins the runs of row a with those of row b that touch them: runs overlap
// on axis 0, or, when the neighbourhood links cells one step apart along
// axis 0 between these rows (`diagonal`), come within one step of it.
inline void join_rows(const Runs& runs, std::size_t a, std::size_t b, bool diagonal,
                      Forest& forest) {
  const std::int32_t reach = diagonal ? 1 : 0;
  std::size_t x = runs.first[a], y = runs.first[b];
  const std::size_t x_end = runs.first[a + 1], y_end = runs.first[b + 1];
  while (x < x_end && y < y_end) {
    if (runs.start[x] < runs.end[y] + reach && runs.start[y] < runs.end[x] + reach)
      forest.join(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
    // The run that ends first can touch no later run of the other row.
    if (runs.end[x] < runs.end[y])
      ++x;
    else
      ++y;
  }
}

// The rows (dj, dk) before a row that share a neighbour pair with it, and
// whether pairs one step apart along axis 0 count there: 6 neighbours join
// only faces, 18 also edges (two axes change), 26 also corners.
struct RowStep {
  int dj, dk;
  bool diagonal;
};

inline std::vector<RowStep> row_steps(int connectivity, bool same_plane) {
  std::vector<RowStep> steps;
  const bool edges = connectivity >= 18, corners = connectivity == 26;
  if (same_plane) {
    steps.push_back({-1, 0, edges});
    return steps;
  }
  steps.push_back({0, -1, edges});
  if (edges) {
    steps.push_back({-1, -1, corners});
    steps.push_back({1, -1, corners});
  }
  return steps;
}

// Joins every row of plane k with the rows before it that `steps` name.
inline void join_plane(const Runs& runs, const Shape& shape, std::size_t k,
                       const std::vector<RowStep>& steps, Forest& forest) {
  const std::int64_t d1 = static_cast<std::int64_t>(shape.d[1]);
  for (std::int64_t j = 0; j < d1; ++j) {
    const std::size_t row = static_cast<std::size_t>(j) + shape.d[1] * k;
    if (runs.first[row] == runs.first[row + 1]) continue;
    for (const RowStep& s : steps) {
      const std::int64_t nj = j + s.dj;
      if (nj < 0 || nj >= d1) continue;
      const std::size_t other = static_cast<std::size_t>(nj) + shape.d[1] * (k + s.dk);
      join_rows(runs, row, other, s.diagonal, forest);
    }
  }
}

// The runs with the component number of each (from 1, in run order) and the
// size of each component.
struct Components {
  Runs runs;
  std::vector<std::int32_t> number;
  std::vector<std::int64_t> sizes;

  // The component of set voxel i of row `row`: the run holding it is the
  // last one to start at or before i.
  std::int32_t of(std::size_t row, std::int32_t i) const {
    const auto begin = runs.start.begin() + static_cast<std::ptrdiff_t>(runs.first[row]);
    const auto end = runs.start.begin() + static_cast<std::ptrdiff_t>(runs.first[row + 1]);
    const auto at = std::upper_bound(begin, end, i) - runs.start.begin() - 1;
    return number[static_cast<std::size_t>(at)];
  }
};

// The planes are joined within themselves in parallel; then pairs of
// neighbouring blocks of planes are joined across their common face, the
// blocks doubling at each round, so that every join of a round touches runs
// of its own pair of blocks only.
template <typename T>
Components find_components(Threads threads, const T* set, T yes, const Shape& shape,
                           int connectivity) {
  Components c;
  c.runs = find_runs(threads, set, yes, shape);
  const Runs& runs = c.runs;
  Forest forest(runs.count());
  const std::size_t planes = shape.d[2];
  const std::vector<RowStep> within = row_steps(connectivity, true);
  const std::vector<RowStep> across = row_steps(connectivity, false);
  parallel_for(threads, planes, 1,
               [&](std::size_t k) { join_plane(runs, shape, k, within, forest); });
  for (std::size_t width = 1; width < planes; width *= 2) {
    const std::size_t pairs = (planes + 2 * width - 1) / (2 * width);
    parallel_for(threads, pairs, 1, [&](std::size_t p) {
      const std::size_t k = p * 2 * width + width;  // first plane of the upper block
      if (k < planes) join_plane(runs, shape, k, across, forest);
    });
  }
  forest.flatten();
  // Numbers in run order, which is the order of the components' first voxels.
  c.number.assign(runs.count(), 0);
  for (std::size_t r = 0; r < runs.count(); ++r) {
    const std::int32_t root = forest.root(r);
    if (static_cast<std::size_t>(root) == r) {
      c.sizes.push_back(0);
      c.number[r] = static_cast<std::int32_t>(c.sizes.size());
    } else {
      c.number[r] = c.number[root];
    }
    c.sizes[c.number[r] - 1] += runs.end[r] - runs.start[r];
  }
  return c;
}

// labels[x] for every voxel: its component's number, 0 outside the set.
inline void write_labels(Threads threads, const Components& c, const Shape& shape,
                         int* labels) {
  const std::size_t d0 = shape.d[0];
  parallel_for(threads, shape.rows(), 256, [&](std::size_t row) {
    int* line = labels + row * d0;
    std::fill(line, line + d0, 0);
    for (std::size_t r = c.runs.first[row]; r < c.runs.first[row + 1]; ++r)
      std::fill(line + c.runs.start[r], line + c.runs.end[r], c.number[r]);
  });
}

template <typename T>
std::vector<std::int64_t> label_components(Threads threads, const T* set, T yes,
                                           const Shape& shape, int connectivity, int* labels) {
  Components c = find_components(threads, set, yes, shape, connectivity);
  write_labels(threads, c, shape, labels);
  return std::move(c.sizes);
}

}  // namespace components
}  // namespace sorvane

#endif
