// Orderings over plain arrays: the order of R's sort and match, and the rank
// of uniform draws that makes a random visiting order.
#ifndef SORVANE_CORE_ORDERING_H
#define SORVANE_CORE_ORDERING_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "core/r_na.h"

namespace sorvane {

namespace ordering {

// Sort classes of a double: numbers first, then R's NA, then other NaNs
// (the order Rcpp's sort gives missing values).
inline int missing_class(double v) {
  if (!std::isnan(v)) return 0;
  return is_r_na(v) ? 1 : 2;
}

}  // namespace ordering

// order_hpp over plain arrays: out[k] is the 1-based position in x of the
// first element that R's match() pairs with the (k+1)-th smallest value.
// The stable sort keeps equal values in position order, so the first position
// of each run of equal values is the first occurrence; -0 and 0 are equal,
// every NA matches the first NA and every other NaN the first such NaN.
inline void order_positions(const double* x, std::size_t n, int* out) {
  std::vector<int> idx(n);
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [x](int a, int b) {
    const int ca = ordering::missing_class(x[a]);
    const int cb = ordering::missing_class(x[b]);
    if (ca != cb) return ca < cb;
    return ca == 0 && x[a] < x[b];
  });
  std::size_t k = 0;
  while (k < n) {
    const int first = idx[k];
    const int cls = ordering::missing_class(x[first]);
    std::size_t end = k + 1;
    while (end < n) {
      const double v = x[idx[end]];
      const bool same = cls == 0 ? v == x[first] : ordering::missing_class(v) == cls;
      if (!same) break;
      ++end;
    }
    for (; k < end; ++k) out[k] = first + 1;
  }
}

// The 0-based rank of each of n draws in (0, 1), ties ranked by position, in
// linear time. In (0, 1) the bit patterns of doubles order as the values do,
// so a stable radix sort of the patterns, started in position order, gives
// that ranking. The tables are kept from call to call.
class DrawRanking {
 public:
  explicit DrawRanking(std::size_t n)
      : n_(n), keys_(n), sorted_(n), scratch_(n), count_(kBuckets) {}

  void rank(const double* draws, int* rank_out) {
    for (std::size_t k = 0; k < n_; ++k) {
      std::uint64_t bits;
      std::memcpy(&bits, &draws[k], sizeof bits);
      keys_[k] = bits;
      sorted_[k] = static_cast<int>(k);
    }
    for (int shift = 0; shift < 64; shift += kDigitBits) {
      std::fill(count_.begin(), count_.end(), 0);
      for (std::size_t k = 0; k < n_; ++k) ++count_[(keys_[k] >> shift) & (kBuckets - 1)];
      if (n_ == 0 || count_[(keys_[0] >> shift) & (kBuckets - 1)] == n_) continue;
      std::size_t start = 0;
      for (std::size_t b = 0; b < kBuckets; ++b) {
        const std::size_t c = count_[b];
        count_[b] = start;
        start += c;
      }
      for (std::size_t k = 0; k < n_; ++k) {
        const int idx = sorted_[k];
        const std::size_t pos = count_[(keys_[idx] >> shift) & (kBuckets - 1)]++;
        scratch_[pos] = idx;
      }
      sorted_.swap(scratch_);
    }
    for (std::size_t r = 0; r < n_; ++r) rank_out[sorted_[r]] = static_cast<int>(r);
  }

 private:
  static constexpr int kDigitBits = 16;
  static constexpr std::size_t kBuckets = std::size_t(1) << kDigitBits;

  std::size_t n_;
  std::vector<std::uint64_t> keys_;
  std::vector<int> sorted_, scratch_;
  std::vector<std::size_t> count_;
};

}  // namespace sorvane

#endif
