// The weighted centre and distances of a region, shared by the radius of a
// region and the radii of the regional potential's groups, so that both add
// their terms in the same order: axis by axis, members in ascending order.
// Coordinates are column-major, n rows (voxels) by `axes` columns.
#ifndef SORVANE_CORE_RADIUS_H
#define SORVANE_CORE_RADIUS_H

#include <cmath>
#include <cstddef>

namespace sorvane {

// The term that voxel v adds to axis a of a weighted centre.
inline double weighted_coordinate(const double* coords, std::size_t n, std::size_t v,
                                  std::size_t a, double w) {
  return coords[v + n * a] * w;
}

// centre += w x (row v of coords).
inline void add_weighted_position(double* centre, const double* coords, std::size_t n,
                                  std::size_t v, std::size_t axes, double w) {
  for (std::size_t a = 0; a < axes; ++a) centre[a] += weighted_coordinate(coords, n, v, a, w);
}

// The Euclidean distance from the centre to row v of coords.
inline double distance_to_centre(const double* centre, const double* coords,
                                 std::size_t n, std::size_t v, std::size_t axes) {
  double squares = 0.0;
  for (std::size_t a = 0; a < axes; ++a) {
    const double diff = centre[a] - coords[v + n * a];
    squares += diff * diff;
  }
  return std::sqrt(squares);
}

}  // namespace sorvane

#endif
