// The checks of index vectors that computations trust afterwards: a
// permutation of 0 … n - 1 (visiting orders, block orders) and an ascending
// subset of [0, n). Each finds the first fault; the caller words the error,
// since the messages name the caller's argument and rule.
#ifndef SORVANE_CORE_INDEX_CHECKS_H
#define SORVANE_CORE_INDEX_CHECKS_H

#include <cstddef>
#include <vector>

namespace sorvane {

struct IndexFault {
  enum Kind { kNone, kOutside, kRepeated, kNotAscending };
  Kind kind = kNone;
  std::size_t position = 0;  // 0-based element of the first fault
  int value = 0;

  explicit operator bool() const { return kind != kNone; }
};

// The first of s[0 .. n) that lies outside [0, n) or repeats an earlier one.
inline IndexFault permutation_fault(const int* s, std::size_t n) {
  std::vector<bool> seen(n, false);
  for (std::size_t k = 0; k < n; ++k) {
    const int v = s[k];
    if (v < 0 || static_cast<std::size_t>(v) >= n)  // NA_integer_ is negative
      return IndexFault{IndexFault::kOutside, k, v};
    if (seen[v]) return IndexFault{IndexFault::kRepeated, k, v};
    seen[v] = true;
  }
  return IndexFault{};
}

// The first of subset[0 .. m) that lies outside [0, n) or is not above the
// one before it.
inline IndexFault ascending_fault(const int* subset, std::size_t m, std::size_t n) {
  for (std::size_t k = 0; k < m; ++k) {
    const int v = subset[k];
    if (v < 0 || static_cast<std::size_t>(v) >= n)
      return IndexFault{IndexFault::kOutside, k, v};
    if (k > 0 && v <= subset[k - 1]) return IndexFault{IndexFault::kNotAscending, k, v};
  }
  return IndexFault{};
}

}  // namespace sorvane

#endif
