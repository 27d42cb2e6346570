// The operator window shared by the four filters: an operator of o0 x o1 x o2
// cells laid over a grid of d0 x d1 x d2 voxels with its centre on a voxel
// given by stored (possibly non-whole) coordinates. A slice is the case
// d2 = o2 = 1. Plain C++ over borrowed arrays, column-major like R.
#ifndef SORVANE_WINDOW_H
#define SORVANE_WINDOW_H

#include <cstddef>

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
  std::size_t o0, o1, o2;
  double centre0, centre1, centre2;  // median of 0 … o - 1 on each axis
};

// Visits the cells of `op` centred on (r, c, l): i outermost, then j, then k.
// visit(weight_index, inside, grid_index) returns false to end the walk at
// once; grid_index is meaningful only when inside is true. The position of a
// cell is i + r - centre in double arithmetic and the inside test compares
// doubles, so a cell outside the grid is recognised before any access.
template <class Visit>
inline void walk_window(const Grid& grid, const Window& op, double r, double c,
                        double l, Visit&& visit) {
  for (std::size_t i = 0; i < op.o0; ++i) {
    const double pr = static_cast<double>(i) + r - op.centre0;
    const bool in_r = pr >= 0 && pr < static_cast<double>(grid.d0);
    for (std::size_t j = 0; j < op.o1; ++j) {
      const double pc = static_cast<double>(j) + c - op.centre1;
      const bool in_rc = in_r && pc >= 0 && pc < static_cast<double>(grid.d1);
      for (std::size_t k = 0; k < op.o2; ++k) {
        const double pl = static_cast<double>(k) + l - op.centre2;
        const bool inside = in_rc && pl >= 0 && pl < static_cast<double>(grid.d2);
        const std::size_t weight_index = i + op.o0 * (j + op.o1 * k);
        const std::size_t grid_index =
            inside ? grid.at(static_cast<std::size_t>(pr),
                             static_cast<std::size_t>(pc),
                             static_cast<std::size_t>(pl))
                   : 0;
        if (!visit(weight_index, inside, grid_index)) return;
      }
    }
  }
}

}  // namespace sorvane

#endif
