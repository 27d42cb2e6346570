// Allocation of R results. Rf_allocVector reports failure by a long jump,
// which would skip the destructors of everything the computation holds; the
// allocation therefore runs under unwind protection, so C++ unwinds first and
// the R error is raised afterwards by the entry point.
#ifndef SORVANE_R_MEMORY_H
#define SORVANE_R_MEMORY_H

#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/errors.h"
#include "core/parallel.h"

namespace sorvane {

inline SEXP protected_alloc(SEXPTYPE type, R_xlen_t n) {
  return Rcpp::unwindProtect([&] { return Rf_allocVector(type, n); });
}

// A new R vector of n elements of type RTYPE, every one set to `fill`. The
// range is begin() + n: Rcpp's non-const end() truncates the length to int,
// which for a vector of 2^31 elements or more points before begin().
template <int RTYPE, typename T>
Rcpp::Vector<RTYPE> filled_vector(Threads threads, R_xlen_t n, T fill) {
  Rcpp::Vector<RTYPE> out(protected_alloc(RTYPE, n));
  fill_parallel(threads, out.begin(), static_cast<std::size_t>(n), fill);
  return out;
}

inline Rcpp::NumericVector numeric_filled(Threads threads, R_xlen_t n, double fill) {
  return filled_vector<REALSXP>(threads, n, fill);
}

inline Rcpp::IntegerVector integer_filled(Threads threads, R_xlen_t n, int fill) {
  return filled_vector<INTSXP>(threads, n, fill);
}

inline Rcpp::LogicalVector logical_filled(Threads threads, R_xlen_t n, bool fill) {
  return filled_vector<LGLSXP>(threads, n, static_cast<int>(fill ? TRUE : FALSE));
}

// Product of counts in 64 bits; throws when it cannot be an R vector length.
// A count of 0 makes the product 0, however large the others.
inline R_xlen_t checked_element_count(const std::int64_t* counts, int k,
                                      const char* what) {
  for (int d = 0; d < k; ++d)
    if (counts[d] == 0) return 0;
  std::int64_t total = 1;
  for (int d = 0; d < k; ++d) {
    if (counts[d] != 0 && total > R_XLEN_T_MAX / counts[d])
      throw size_error(std::string(what) + " has too many elements to allocate");
    total *= counts[d];
  }
  return static_cast<R_xlen_t>(total);
}

// Sets the dim attribute of `x`.
// The three extents of a grid given as R integers, checked: positive, at most
// 2^31 - 1 voxels in all (positions go back to R as integers), and one mask
// value per voxel.
inline void checked_mask_grid(R_xlen_t mask_size, const Rcpp::IntegerVector& dims,
                              const char* fn, std::size_t (&d)[3]) {
  if (dims.size() != 3)
    throw std::invalid_argument(std::string(fn) + ": dims must have 3 elements");
  std::int64_t voxels = 1;
  for (int a = 0; a < 3; ++a) {
    if (dims[a] == NA_INTEGER || dims[a] < 1)
      throw std::invalid_argument(std::string(fn) + ": dims must be positive whole numbers");
    d[a] = static_cast<std::size_t>(dims[a]);
    voxels *= dims[a];
    if (voxels > std::numeric_limits<int>::max())
      throw std::invalid_argument(std::string(fn) +
                                  ": the grid must have at most 2147483647 voxels");
  }
  if (static_cast<std::int64_t>(mask_size) != voxels)
    throw std::invalid_argument(std::string(fn) + ": mask must have one value per voxel (" +
                                std::to_string(voxels) + ")");
}

inline void set_dims(SEXP x, std::initializer_list<int> dims) {
  Rcpp::IntegerVector d(dims.begin(), dims.end());
  Rf_setAttrib(x, R_DimSymbol, d);
}

}  // namespace sorvane

#endif
