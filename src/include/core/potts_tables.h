// What the Potts computations share over plain arrays: the dispatch on the
// number of classes, the row-major tables of the sweeps, the combined
// potential and the checks that every input describes the same voxels.
//
// The sweeps keep every per-voxel table row-major (voxel v's G classes side by
// side), so that one pass over a column of W_local yields the G sums of the
// voxel at once. Each sum still adds its terms in storage order, so the
// results are those of one pass per class.
#ifndef SORVANE_CORE_POTTS_TABLES_H
#define SORVANE_CORE_POTTS_TABLES_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace sorvane {

// Calls body(std::integral_constant<int, K>) with K = G for the common small
// class counts and K = 0 (count read at run time) otherwise, so that the
// per-class accumulators of the sweeps live in registers.
template <class Body>
void dispatch_classes(int G, Body&& body) {
  switch (G) {
    case 1: body(std::integral_constant<int, 1>()); break;
    case 2: body(std::integral_constant<int, 2>()); break;
    case 3: body(std::integral_constant<int, 3>()); break;
    case 4: body(std::integral_constant<int, 4>()); break;
    default: body(std::integral_constant<int, 0>()); break;
  }
}

// The per-class loops of the sweeps run over a handful of classes; unrolled,
// their accumulators stay in registers.
#if defined(__clang__)
#define SORVANE_UNROLL _Pragma("unroll 4")
#elif defined(__GNUC__)
#define SORVANE_UNROLL _Pragma("GCC unroll 4")
#else
#define SORVANE_UNROLL
#endif

// The weights of the two potentials. Without the regional term the potential
// is the weighted local one alone, not plus rho_regional x 0: a non-finite
// rho_regional would make that NaN.
struct PottsWeights {
  double rho_local;
  double rho_regional;

  double operator()(double local) const { return rho_local * local; }
  double operator()(double local, double regional) const {
    return rho_local * local + rho_regional * regional;
  }
};

// Column g of a row-major table of n rows and G columns.
inline void extract_column(const double* rows, std::size_t n, int G, int g,
                           double* out) {
  for (std::size_t v = 0; v < n; ++v) out[v] = rows[v * G + g];
}

inline void require_same_voxels(std::size_t count, const std::string& what,
                                std::size_t n, const std::string& reference) {
  if (count != n)
    throw std::invalid_argument(what + " must describe the " + std::to_string(n) +
                                " voxels of " + reference + " (it describes " +
                                std::to_string(count) + ")");
}

inline void require_classes(int G, const char* what) {
  if (G < 1)
    throw std::invalid_argument(std::string(what) +
                                " must have at least one column (one per class)");
}

}  // namespace sorvane

#endif
