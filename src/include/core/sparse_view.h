// The neighbourhood matrix W in compressed sparse column form: the neighbours
// of voxel v are the rows stored in column v. Computations read W through a
// SparseView over borrowed memory, after check_sparse_structure has proved
// that every pointer and row index stays inside the arrays.
#ifndef SORVANE_CORE_SPARSE_VIEW_H
#define SORVANE_CORE_SPARSE_VIEW_H

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/parallel.h"

namespace sorvane {

struct SparseView {
  const int* i = nullptr;     // row indices, nnz of them
  const int* p = nullptr;     // column pointers, n + 1 of them
  const double* x = nullptr;  // values, nnz of them (null when not needed)
  std::size_t n = 0;          // number of columns (voxels)
  std::size_t nnz = 0;

  std::size_t begin(std::size_t v) const { return static_cast<std::size_t>(p[v]); }
  std::size_t end(std::size_t v) const { return static_cast<std::size_t>(p[v + 1]); }
};

// Throws std::invalid_argument naming `name_p` / `name_i` when p does not
// start at 0, decreases, or does not end at length(i), or when a row index
// lies outside [0, n). O(n + nnz), in blocks spread over the threads; the
// first fault in order is the one reported.
inline void check_sparse_structure(Threads threads, const int* i, std::size_t len_i,
                                   const int* p, std::size_t len_p,
                                   const std::string& name_i,
                                   const std::string& name_p) {
  if (len_p == 0)
    throw std::invalid_argument(name_p + " must have at least one element");
  if (p[0] != 0) throw std::invalid_argument(name_p + " must start at 0");
  parallel_blocks(threads, len_p, [&](std::size_t from, std::size_t to) {
    for (std::size_t v = std::max<std::size_t>(from, 1); v < to; ++v) {
      if (p[v] < p[v - 1])  // p[0] = 0, so NA_integer_ fails here
        throw std::invalid_argument(name_p + " must not decrease (position " +
                                    std::to_string(v + 1) + ")");
    }
  });
  if (static_cast<std::size_t>(p[len_p - 1]) != len_i)
    throw std::invalid_argument(name_p + " must end at length(" + name_i +
                                ") = " + std::to_string(len_i));
  const long long n = static_cast<long long>(len_p) - 1;
  parallel_blocks(threads, len_i, [&](std::size_t from, std::size_t to) {
    bool inside = true;
    for (std::size_t k = from; k < to; ++k)  // NA_integer_ is negative
      inside &= i[k] >= 0 && i[k] < n;
    if (inside) return;
    for (std::size_t k = from; k < to; ++k) {
      if (i[k] < 0 || i[k] >= n)
        throw std::invalid_argument(name_i + " must lie in [0, " +
                                    std::to_string(n) + ") (position " +
                                    std::to_string(k + 1) + ")");
    }
  });
}

}  // namespace sorvane

#endif
