// Resampling of a volume through an affine map: the arguments checked and
// the result allocated here, the voxels computed by core/resample.h.
#include <RcppArmadillo.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/resample.h"
#include "r/r_memory.h"
#include "r/resample.h"

namespace sorvane {
namespace {

// Takes the volume, the two grids and the map from R, refuses what does not fit, and only then
// allocates the output and hands raw pointers to resample_volume. volume_dims turns each R triple
// into a VolumeDims; resample_cpp uses the input one to check the voxel count, and the output one
// to size the result and set its dim attribute.
VolumeDims volume_dims(const Rcpp::IntegerVector& dims, const std::string& name) {
  if (dims.size() != 3)
    throw std::invalid_argument("resample: " + name + " must hold 3 dimensions");
  for (R_xlen_t a = 0; a < 3; ++a)
    if (dims[a] == NA_INTEGER || dims[a] < 1)
      throw std::invalid_argument("resample: " + name + " must be 3 positive counts");
  const std::uint64_t n = static_cast<std::uint64_t>(dims[0]) *
                          static_cast<std::uint64_t>(dims[1]) *
                          static_cast<std::uint64_t>(dims[2]);
  if (n > static_cast<std::uint64_t>(R_XLEN_T_MAX))
    throw std::invalid_argument("resample: " + name + " holds more voxels than R can");
  return VolumeDims{static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[1]),
                    static_cast<std::size_t>(dims[2])};
}

}  // namespace

Rcpp::NumericVector resample_cpp(Threads threads, const Rcpp::NumericVector& values,
                                 const Rcpp::IntegerVector& in_dims,
                                 const Rcpp::IntegerVector& out_dims,
                                 const Rcpp::NumericVector& map, bool nearest,
                                 double outside) {
  const VolumeDims in = volume_dims(in_dims, "in_dims");
  const VolumeDims out = volume_dims(out_dims, "out_dims");
  // The kernel gets a bare pointer plus the extents, so the count is settled here: in_dims of 2,
  // 3, 4 need exactly 24 values.
  if (static_cast<std::size_t>(values.size()) != in.size())
    throw std::invalid_argument("resample: values must hold " + std::to_string(in.size()) +
                                " voxels (in_dims), not " +
                                std::to_string(values.size()));
  if (map.size() != 12)
    throw std::invalid_argument("resample: map must be a 3 x 4 matrix (12 numbers)");
  double m[12];
  // R's 3 x 4 matrix is column-major; the kernel reads it row by row.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) {
      // For r = 1, c = 2 this sets m[6] from map[7]. NA and NaN fail the finite test below along
      // with the infinities.
      m[4 * r + c] = map[r + 3 * c];
      if (!std::isfinite(m[4 * r + c]))
        throw std::invalid_argument("resample: map must be finite");
    }
  Rcpp::NumericVector result(protected_alloc(REALSXP, static_cast<R_xlen_t>(out.size())));
  resample_volume(threads, values.begin(), in, result.begin(), out, m, nearest, outside);
  // Each extent came from an R integer, so the cast back to int loses nothing.
  set_dims(result, {static_cast<int>(out.nx), static_cast<int>(out.ny),
                    static_cast<int>(out.nz)});
  return result;
}

}  // namespace sorvane
