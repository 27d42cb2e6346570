// Morphology of a set of cells on a grid of any number of axes: erosion and
// dilation by face neighbours, repeated per axis, and the set moved by one
// cell along an axis. Plain C++ over bytes (1 set, 0 not): no R.
//
// Erosion and dilation go in rounds. Round r looks along the axes whose
// step count is at least r, and a cell takes the value of the previous
// round's cell combined with its two neighbours along each of those axes
// (all set for an erosion, any set for a dilation). Cells beyond the grid
// count as not set. Rounds along every axis make the city-block ball of the
// steps; unequal steps make the sum of the rounds' crosses.
//
// A cell depends only on the previous round, so the lines along axis 0
// (the innermost) of a round are independent and spread over the threads;
// the result does not depend on their number. Every kernel takes the
// threads of its computation from its caller.
#ifndef SORVANE_MORPHOLOGY_H
#define SORVANE_MORPHOLOGY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/parallel.h"

namespace sorvane {
namespace morphology {

// A grid's extents and the linear stride of each axis (axis 0 varies
// fastest, as in R's arrays).
struct Grid {
  std::vector<std::size_t> d, stride;
  std::size_t size = 1;

  explicit Grid(const std::vector<std::size_t>& extents) : d(extents), stride(extents.size()) {
    for (std::size_t a = 0; a < d.size(); ++a) {
      stride[a] = size;
      size *= d[a];
    }
  }
  std::size_t axes() const { return d.size(); }
  std::size_t line_length() const { return d.empty() ? 1 : d[0]; }
  std::size_t lines() const { return size == 0 ? 0 : size / line_length(); }
};

// Lines of axis 0 handed to a thread at once: about 16 K cells.
inline std::size_t line_grain(const Grid& g) {
  return std::max<std::size_t>(1, (std::size_t{1} << 14) / std::max<std::size_t>(1, g.line_length()));
}

// One round over `active` (axes flagged 1): out from in, both of g.size.
inline void one_round(Threads threads, const Grid& g, const std::vector<unsigned char>& active, bool erode,
                      const unsigned char* in, unsigned char* out) {
  const std::size_t n0 = g.line_length();
  const bool along0 = !active.empty() && active[0];
  using Lines = std::vector<const unsigned char*>;
  auto make_state = [&] { return Lines(2 * g.axes()); };
  parallel_for(threads, g.lines(), line_grain(g), make_state, [&](Lines& nb, std::size_t line) {
    const std::size_t base = line * n0;
    const unsigned char* c = in + base;
    unsigned char* o = out + base;
    // The neighbouring lines along the active outer axes; an erosion of a
    // line at a face along one of them is empty.
    std::size_t k = 0;
    bool cut = false;
    std::size_t rest = line;
    for (std::size_t a = 1; a < g.axes(); ++a) {
      const std::size_t at = rest % g.d[a];
      rest /= g.d[a];
      if (!active[a]) continue;
      const std::size_t s = g.stride[a];
      if (at > 0) nb[k++] = c - s; else cut = true;
      if (at + 1 < g.d[a]) nb[k++] = c + s; else cut = true;
    }
    if (erode) {
      if (cut || (along0 && n0 < 2)) {
        std::fill(o, o + n0, static_cast<unsigned char>(0));
        return;
      }
      // One pass per neighbouring line, each a plain loop the compiler
      // vectorises.
      std::copy(c, c + n0, o);
      for (std::size_t m = 0; m < k; ++m) {
        const unsigned char* b = nb[m];
        for (std::size_t i = 0; i < n0; ++i) o[i] &= b[i];
      }
      if (along0) {
        for (std::size_t i = 1; i + 1 < n0; ++i) o[i] &= c[i - 1] & c[i + 1];
        o[0] = 0;
        o[n0 - 1] = 0;
      }
    } else {
      std::copy(c, c + n0, o);
      for (std::size_t m = 0; m < k; ++m) {
        const unsigned char* b = nb[m];
        for (std::size_t i = 0; i < n0; ++i) o[i] |= b[i];
      }
      if (along0 && n0 > 1) {
        o[0] |= c[1];
        for (std::size_t i = 1; i + 1 < n0; ++i) o[i] |= c[i - 1] | c[i + 1];
        o[n0 - 1] |= c[n0 - 2];
      }
    }
  });
}

// The number of rounds that can still change the result, with `steps`
// reduced to what matters (steps beyond the grid bring nothing new), and
// whether an erosion is empty outright.
struct Plan {
  std::vector<std::size_t> steps;
  std::size_t rounds = 0;
  bool empty = false;
};

// After k rounds of erosion along an axis, a cell left has k set cells on
// either side along it: once 2k + 1 exceeds the axis' extent nothing is
// left. A dilation moves at most sum(d - 1) cells in total between two
// cells of the grid, and rounds beyond that count can be moved to earlier
// unused rounds: steps are capped there.
inline Plan plan(const Grid& g, const std::vector<std::size_t>& steps, bool erode) {
  Plan p;
  p.steps = steps;
  std::size_t span = 0;
  for (std::size_t a = 0; a < g.axes(); ++a) span += g.d[a] > 0 ? g.d[a] - 1 : 0;
  for (std::size_t a = 0; a < g.axes(); ++a) {
    if (erode && steps[a] > 0 && steps[a] >= (g.d[a] + 1) / 2) p.empty = true;
    if (!erode) p.steps[a] = std::min(p.steps[a], span);
    p.rounds = std::max(p.rounds, p.steps[a]);
  }
  return p;
}

// The dilation by r rounds along every axis, through distances: a cell is
// reached when a set cell lies within r face steps of it (such a path stays
// in the box of its two ends, so inside the grid), and the city-block
// distance, capped at r + 1 (r is at most 254, so that it fits a byte), is
// exact after one pass each way along every axis in which a cell takes the
// least of its own and its predecessor's plus one. That is 2 passes per
// axis instead of r rounds of all of them. The distances are worked out in
// `out` itself; the minima do not depend on how the lines are shared out.
inline void city_block_dilation(Threads threads, const Grid& g, std::size_t r, const unsigned char* cells,
                                unsigned char* out) {
  const unsigned char cap = static_cast<unsigned char>(r + 1);
  constexpr std::size_t kBlock = std::size_t{1} << 15;
  const std::size_t blocks = g.size / kBlock + (g.size % kBlock != 0);
  parallel_for(threads, blocks, 1, [&](std::size_t b) {
    for (std::size_t i = b * kBlock; i < std::min(g.size, (b + 1) * kBlock); ++i)
      out[i] = cells[i] ? 0 : cap;
  });
  for (std::size_t a = 0; a < g.axes(); ++a) {
    const std::size_t inner = g.stride[a], length = g.d[a];
    if (length < 2) continue;
    const std::size_t outer = g.size / (inner * length);
    if (a == 0) {
      parallel_for(threads, outer, line_grain(g), [&](std::size_t line) {
        unsigned char* d = out + line * length;
        for (std::size_t i = 1; i < length; ++i)
          d[i] = static_cast<unsigned char>(std::min<int>(d[i], d[i - 1] + 1));
        for (std::size_t i = length - 1; i-- > 0;)
          d[i] = static_cast<unsigned char>(std::min<int>(d[i], d[i + 1] + 1));
      });
      continue;
    }
    constexpr std::size_t kInner = 1024;
    const std::size_t pieces = inner / kInner + (inner % kInner != 0);
    parallel_for(threads, outer * pieces, 1, [&](std::size_t piece) {
      const std::size_t from = (piece % pieces) * kInner;
      const std::size_t width = std::min(inner, from + kInner) - from;
      unsigned char* base = out + (piece / pieces) * length * inner + from;
      for (std::size_t t = 1; t < length; ++t) {
        unsigned char* row = base + t * inner;
        const unsigned char* before = row - inner;
        for (std::size_t c = 0; c < width; ++c)
          row[c] = static_cast<unsigned char>(std::min<int>(row[c], before[c] + 1));
      }
      for (std::size_t t = length - 1; t-- > 0;) {
        unsigned char* row = base + t * inner;
        const unsigned char* after = row + inner;
        for (std::size_t c = 0; c < width; ++c)
          row[c] = static_cast<unsigned char>(std::min<int>(row[c], after[c] + 1));
      }
    });
  }
  parallel_for(threads, blocks, 1, [&](std::size_t b) {
    for (std::size_t i = b * kBlock; i < std::min(g.size, (b + 1) * kBlock); ++i)
      out[i] = out[i] <= r;
  });
}

// Erosion (erode = true) or dilation of `cells` by `steps` (one per axis)
// into `out`; both hold g.size cells of 0 or 1.
inline void erode_or_dilate(Threads threads, const Grid& g, const std::vector<std::size_t>& steps, bool erode,
                            const unsigned char* cells, unsigned char* out) {
  const Plan p = plan(g, steps, erode);
  if (p.empty) {
    fill_parallel(threads, out, g.size, static_cast<unsigned char>(0));
    return;
  }
  if (p.rounds == 0) {
    std::copy(cells, cells + g.size, out);
    return;
  }
  const bool even = std::all_of(p.steps.begin(), p.steps.end(),
                                [&](std::size_t s) { return s == p.rounds; });
  if (!erode && even && p.rounds >= 2 && p.rounds <= 254 && g.size > 0) {
    city_block_dilation(threads, g, p.rounds, cells, out);
    return;
  }
  // Rounds alternate between `out` and one buffer, so that the last one
  // lands in `out`.
  ParallelBuffer<unsigned char> spare;
  spare.resize(g.size);
  unsigned char* buffers[2] = {out, spare.data()};
  std::size_t target = p.rounds % 2 == 1 ? 0 : 1;
  const unsigned char* from = cells;
  std::vector<unsigned char> active(g.axes());
  for (std::size_t r = 1; r <= p.rounds; ++r) {
    for (std::size_t a = 0; a < g.axes(); ++a) active[a] = p.steps[a] >= r;
    one_round(threads, g, active, erode, from, buffers[target]);
    from = buffers[target];
    target = 1 - target;
  }
}

// The cells moved by one along `axis`: towards higher positions when
// `forward`, else lower; cells moved in are `fill`. T is the cell's type
// (an R logical's int keeps NA as it is).
template <typename T>
void shift(Threads threads, const Grid& g, std::size_t axis, bool forward, const T* cells, T fill, T* out) {
  const std::size_t s = g.stride[axis], n = g.d[axis];
  const std::size_t block = s * n;
  const std::size_t blocks = block == 0 ? 0 : g.size / block;
  parallel_for(threads, blocks, std::max<std::size_t>(1, (std::size_t{1} << 14) / std::max<std::size_t>(1, block)),
               [&](std::size_t b) {
                 const T* c = cells + b * block;
                 T* o = out + b * block;
                 if (n < 2) {
                   std::fill(o, o + block, fill);
                 } else if (forward) {
                   std::fill(o, o + s, fill);
                   std::copy(c, c + block - s, o + s);
                 } else {
                   std::copy(c + s, c + block, o);
                   std::fill(o + block - s, o + block, fill);
                 }
               });
}

// The largest (maximum) or smallest value of `values` within steps[a] cells
// along each axis a, the cells beyond the grid left out: one axis after the
// other, each pass from the previous one's result into `out` (both of
// g.size; `values` is overwritten by the passes). A missing value (NaN) in
// a window makes the cell missing. Lines are independent within a pass, so
// they spread over the threads and the result does not depend on their
// number.
inline void box_extreme(Threads threads, const Grid& g, const std::vector<std::size_t>& steps, bool maximum,
                        double* values, double* out) {
  std::copy(values, values + g.size, out);
  for (std::size_t a = 0; a < g.axes(); ++a) {
    const std::size_t s = std::min(steps[a], g.d[a] == 0 ? 0 : g.d[a] - 1);
    if (s == 0) continue;
    std::copy(out, out + g.size, values);
    const std::size_t n = g.d[a], stride = g.stride[a];
    const std::size_t lines = g.size / n;
    parallel_for(threads, lines, std::max<std::size_t>(1, (std::size_t{1} << 14) / n), [&](std::size_t line) {
      // The first cell of the line: the cells before it along axis a are
      // whole blocks of stride cells.
      const std::size_t base = (line / stride) * stride * n + line % stride;
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t from = i > s ? i - s : 0, to = std::min(n - 1, i + s);
        double best = values[base + from * stride];
        for (std::size_t j = from + 1; j <= to && best == best; ++j) {
          const double v = values[base + j * stride];
          if (v != v || (maximum ? v > best : v < best)) best = v;
        }
        out[base + i * stride] = best;
      }
    });
  }
}

}  // namespace morphology
}  // namespace sorvane

#endif
