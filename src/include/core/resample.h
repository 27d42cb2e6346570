// Resampling of a volume through an affine map of voxel positions: every
// output voxel (i, j, k) takes the input at the position map * (i, j, k, 1),
// by trilinear interpolation (intensities) or from the nearest voxel (labels
// and masks). Each output voxel is computed alone, in a fixed order of
// operations, so the result is the same at any number of threads.
#ifndef SORVANE_RESAMPLE_H
#define SORVANE_RESAMPLE_H

#include <cmath>
#include <cstddef>
#include <limits>

#include "core/parallel.h"

namespace sorvane {

struct VolumeDims {
  std::size_t nx, ny, nz;
  std::size_t size() const { return nx * ny * nz; }
};

namespace resample_detail {

// Positions this close outside the grid count as on its border, so that a
// map that should land on the last voxel does not lose it to rounding.
constexpr double kBorder = 1e-9;

// The lower corner and weight along one axis of a position p on an axis of
// n voxels; false when p lies outside [0, n - 1].
inline bool axis_cell(double p, std::size_t n, std::size_t& lo, double& w) {
  const double last = static_cast<double>(n - 1);
  if (!(p >= -kBorder && p <= last + kBorder)) return false;  // NaN fails too
  if (p <= 0) {
    lo = 0;
    w = 0;
    return true;
  }
  if (p >= last) {
    lo = n >= 2 ? n - 2 : 0;
    w = n >= 2 ? 1 : 0;
    return true;
  }
  const double f = std::floor(p);
  lo = static_cast<std::size_t>(f);
  w = p - f;
  return true;
}

inline bool axis_nearest(double p, std::size_t n, std::size_t& at) {
  const double last = static_cast<double>(n - 1);
  if (!(p >= -0.5 && p < last + 0.5)) return false;
  const double r = std::floor(p + 0.5);
  at = static_cast<std::size_t>(r < 0 ? 0 : (r > last ? last : r));
  return true;
}

}  // namespace resample_detail

// `map` holds the 3 x 4 matrix row by row. Outside the input the result is
// `outside`. A missing input value (NaN) reaches every output that uses it
// with a non-zero weight, and under trilinear interpolation also those that
// give it weight 0: a blend with a missing value is not trusted.
inline void resample_volume(Threads threads, const double* in, const VolumeDims& in_dims,
                            double* out, const VolumeDims& out_dims, const double (&map)[12],
                            bool nearest, double outside) {
  using namespace resample_detail;
  const std::size_t sx = 1, sy = in_dims.nx, sz = in_dims.nx * in_dims.ny;
  const std::size_t plane = out_dims.nx * out_dims.ny;
  parallel_for(threads, out_dims.nz, 1, [&](std::size_t k) {
    for (std::size_t j = 0; j < out_dims.ny; ++j) {
      for (std::size_t i = 0; i < out_dims.nx; ++i) {
        const double x = static_cast<double>(i), y = static_cast<double>(j),
                     z = static_cast<double>(k);
        const double px = map[0] * x + map[1] * y + map[2] * z + map[3];
        const double py = map[4] * x + map[5] * y + map[6] * z + map[7];
        const double pz = map[8] * x + map[9] * y + map[10] * z + map[11];
        double& o = out[i + out_dims.nx * j + plane * k];
        if (nearest) {
          std::size_t a, b, c;
          o = axis_nearest(px, in_dims.nx, a) && axis_nearest(py, in_dims.ny, b) &&
                      axis_nearest(pz, in_dims.nz, c)
                  ? in[a * sx + b * sy + c * sz]
                  : outside;
          continue;
        }
        std::size_t a, b, c;
        double wx, wy, wz;
        if (!axis_cell(px, in_dims.nx, a, wx) || !axis_cell(py, in_dims.ny, b, wy) ||
            !axis_cell(pz, in_dims.nz, c, wz)) {
          o = outside;
          continue;
        }
        // A one-voxel axis has no upper neighbour: its step is 0.
        const std::size_t dx = in_dims.nx > 1 ? sx : 0, dy = in_dims.ny > 1 ? sy : 0,
                          dz = in_dims.nz > 1 ? sz : 0;
        const double* v = in + a * sx + b * sy + c * sz;
        const double x00 = v[0] * (1 - wx) + v[dx] * wx;
        const double x10 = v[dy] * (1 - wx) + v[dy + dx] * wx;
        const double x01 = v[dz] * (1 - wx) + v[dz + dx] * wx;
        const double x11 = v[dz + dy] * (1 - wx) + v[dz + dy + dx] * wx;
        const double y0 = x00 * (1 - wy) + x10 * wy;
        const double y1 = x01 * (1 - wy) + x11 * wy;
        o = y0 * (1 - wz) + y1 * wz;
      }
    }
  });
}

}  // namespace sorvane

#endif
