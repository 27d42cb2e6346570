// The operator window shared by the four filters: an operator of o0 x o1 x o2
// cells laid over a grid of d0 x d1 x d2 voxels with its centre on a voxel
// given by stored (possibly non-whole) coordinates. A slice is the case
// d2 = o2 = 1. Plain C++ over borrowed arrays, column-major like R.
#ifndef SORVANE_WINDOW_H
#define SORVANE_WINDOW_H

#include <cstddef>
#include <limits>
#include <vector>

namespace sorvane {

struct Grid {
  const double* values;
  std::size_t d0, d1, d2;
  std::size_t at(std::size_t r, std::size_t c, std::size_t l) const {
    return r + d0 * (c + d1 * l);
  }
};

struct Window {
  const double* weights;
  std::size_t o0, o1, o2;  // each at least 1
  double centre0, centre1, centre2;  // median of 0 … o - 1 on each axis
};

// The cells of a window laid on one voxel, in visiting order: i outermost,
// then j, then k.
struct PlacedWindow {
  static constexpr std::size_t kOutside = std::numeric_limits<std::size_t>::max();

  const double* weight;             // operator weight of each cell
  const std::size_t* offset;        // from `first`; kOutside outside the grid
  std::size_t first;
  std::size_t n;
  bool all_inside;  // no offset is kOutside: callers may skip the test

  bool inside(std::size_t t) const { return offset[t] != kOutside; }
  std::size_t grid_index(std::size_t t) const { return first + offset[t]; }
};

// Lays an operator on voxels of a grid. The position of a cell is
// i + r - centre in double arithmetic and the inside test compares doubles,
// so a cell outside the grid is recognised before any access.
//
// Most voxels of an image sit at whole-number coordinates with their window
// wholly inside the grid. For a whole-number coordinate x every position
// i + x - centre is exact (whole or half-whole numbers far below 2^53), so
// the window is wholly inside along an axis exactly when
// centre <= x < d - (o - 1) + centre, and each cell then lies at a fixed
// offset from the first one: such a window is a table built once per call.
// Any other window is worked out cell by cell into a buffer, also allocated
// once per call. Coordinates must already be known to truncate into the grid
// (-1 < x < d), as the filters check before placing any window.
class WindowWalk {
 public:
  WindowWalk(const Grid& grid, const Window& op) : grid_(grid), op_(op) {
    const std::size_t n = op.o0 * op.o1 * op.o2;
    weight_.reserve(n);
    inside_offset_.reserve(n);
    for (std::size_t i = 0; i < op.o0; ++i)
      for (std::size_t j = 0; j < op.o1; ++j)
        for (std::size_t k = 0; k < op.o2; ++k) {
          weight_.push_back(op.weights[i + op.o0 * (j + op.o1 * k)]);
          inside_offset_.push_back(grid.at(i, j, k));
        }
    border_offset_.resize(n);
    const std::size_t o[3] = {op.o0, op.o1, op.o2};
    const std::size_t d[3] = {grid.d0, grid.d1, grid.d2};
    const double centre[3] = {op.centre0, op.centre1, op.centre2};
    for (int a = 0; a < 3; ++a) {
      low_[a] = centre[a];
      high_[a] = static_cast<double>(d[a]) - static_cast<double>(o[a] - 1) +
                 centre[a];
    }
  }

  // The cells around stored coordinates (r, c, l); valid until the next call.
  PlacedWindow place(double r, double c, double l) {
    const std::size_t n = weight_.size();
    if (wholly_inside(r, 0) && wholly_inside(c, 1) && wholly_inside(l, 2)) {
      const std::size_t first =
          grid_.at(static_cast<std::size_t>(r - op_.centre0),
                   static_cast<std::size_t>(c - op_.centre1),
                   static_cast<std::size_t>(l - op_.centre2));
      return PlacedWindow{weight_.data(), inside_offset_.data(), first, n, true};
    }
    return place_cell_by_cell(r, c, l);
  }

 private:
  // Kept out of line so that `place` stays small enough to be inlined into
  // the filters' loops.
  [[gnu::noinline]] PlacedWindow place_cell_by_cell(double r, double c,
                                                    double l) {
    std::size_t t = 0;
    for (std::size_t i = 0; i < op_.o0; ++i) {
      const double pr = static_cast<double>(i) + r - op_.centre0;
      const bool in_r = pr >= 0 && pr < static_cast<double>(grid_.d0);
      for (std::size_t j = 0; j < op_.o1; ++j) {
        const double pc = static_cast<double>(j) + c - op_.centre1;
        const bool in_rc = in_r && pc >= 0 && pc < static_cast<double>(grid_.d1);
        for (std::size_t k = 0; k < op_.o2; ++k, ++t) {
          const double pl = static_cast<double>(k) + l - op_.centre2;
          const bool inside =
              in_rc && pl >= 0 && pl < static_cast<double>(grid_.d2);
          border_offset_[t] = inside ? grid_.at(static_cast<std::size_t>(pr),
                                                static_cast<std::size_t>(pc),
                                                static_cast<std::size_t>(pl))
                                     : PlacedWindow::kOutside;
        }
      }
    }
    return PlacedWindow{weight_.data(), border_offset_.data(), 0, t, false};
  }

  bool wholly_inside(double x, int axis) const {
    return x >= low_[axis] && x < high_[axis] &&
           x == static_cast<double>(static_cast<long long>(x));
  }

  const Grid& grid_;
  const Window& op_;
  std::vector<double> weight_;              // cells in visiting order
  std::vector<std::size_t> inside_offset_;  // from the first cell
  std::vector<std::size_t> border_offset_;  // grid index, or kOutside
  double low_[3], high_[3];  // whole coordinates with the window inside
};

}  // namespace sorvane

#endif
