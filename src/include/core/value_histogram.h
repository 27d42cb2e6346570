// The values of a grid that are not missing: how many, their range, and
// their counts between breaks, binned as R's findInterval(rightmost.closed =
// TRUE) and tabulate() bin them, so that a threshold read off the counts is
// the one R's own histogram gives. Plain C++ over a typed array; no R.
#ifndef SORVANE_VALUE_HISTOGRAM_H
#define SORVANE_VALUE_HISTOGRAM_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/parallel.h"
#include "core/r_na.h"

namespace sorvane {

struct ValueHistogram {
  double present = 0;
  // Of the values left out as missing, the NaNs that are not R's NA; of
  // those counted, the infinite ones.
  double nan = 0, infinite = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  // One count per interval between consecutive breaks (none without breaks).
  std::vector<double> counts;
};

// The bin (1 to n - 1) of v among the n non-decreasing breaks, or 0 below
// the first and n above the last: the number of breaks not above v, the last
// interval closed on the right. Evenly spaced breaks (a histogram's) put v
// near breaks[0] + i * step: that guess is taken when the breaks around it
// confirm it, else the breaks are searched.
class BreakIntervals {
 public:
  BreakIntervals(const double* breaks, std::size_t n) : b_(breaks), n_(n) {
    if (n > 1 && breaks[n - 1] > breaks[0]) {
      scale_ = static_cast<double>(n - 1) / (breaks[n - 1] - breaks[0]);
      even_ = std::isfinite(scale_);
    }
  }
  std::size_t operator()(double v) const {
    std::size_t i = n_ + 1;
    if (even_) {
      const double at = (v - b_[0]) * scale_;
      if (at >= 0 && at < static_cast<double>(n_)) {
        const std::size_t guess = static_cast<std::size_t>(at) + 1;
        if (b_[guess - 1] <= v && (guess == n_ || b_[guess] > v)) i = guess;
      }
    }
    if (i > n_) i = static_cast<std::size_t>(std::upper_bound(b_, b_ + n_, v) - b_);
    if (i == n_ && n_ > 0 && v == b_[n_ - 1]) i = n_ - 1;
    return i;
  }

 private:
  const double* b_;
  std::size_t n_;
  double scale_ = 0;
  bool even_ = false;
};

// One block's counts, and its range in the values' own type (nothing seen:
// min above max).
template <typename T>
struct HistogramPart {
  std::size_t present = 0, nan = 0, infinite = 0;
  T min = std::numeric_limits<T>::has_infinity ? std::numeric_limits<T>::infinity()
                                               : std::numeric_limits<T>::max();
  T max = std::numeric_limits<T>::has_infinity ? -std::numeric_limits<T>::infinity()
                                               : std::numeric_limits<T>::lowest();
  std::vector<std::size_t> counts;
};

// The histogram of x[0 .. n) leaving out the values for which missing(x[i])
// holds, and, when `mask` is given, those where mask[i] is not 1 (R's
// TRUE). Blocks are counted on their own, in whole numbers and in the
// values' own type, and summed in block order: exact whatever the threads.
template <typename T, typename Missing>
ValueHistogram value_histogram(Threads threads, const T* x, std::size_t n, Missing missing,
                               const int* mask, const double* breaks, std::size_t n_breaks) {
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  constexpr bool floating = std::is_floating_point<T>::value;
  const std::size_t blocks = n / kBlock + (n % kBlock != 0);
  const std::size_t bins = n_breaks > 1 ? n_breaks - 1 : 0;
  const BreakIntervals interval(breaks, n_breaks);
  using Part = HistogramPart<T>;
  std::vector<Part> part(blocks);
  parallel_for(threads, blocks, 1, [&](std::size_t b) {
    Part& h = part[b];
    h.counts.assign(bins, 0);
    for (std::size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) {
      if (mask && mask[i] != 1) continue;
      const T v = x[i];
      if (missing(v)) {
        if (floating && !is_r_na(static_cast<double>(v))) ++h.nan;
        continue;
      }
      ++h.present;
      if (floating && std::isinf(static_cast<double>(v))) ++h.infinite;
      h.min = std::min(h.min, v);
      h.max = std::max(h.max, v);
      if (bins) {
        const std::size_t at = interval(static_cast<double>(v));
        if (at >= 1 && at <= bins) ++h.counts[at - 1];
      }
    }
  });
  ValueHistogram all;
  all.counts.assign(bins, 0.0);
  for (const Part& h : part) {
    all.present += static_cast<double>(h.present);
    all.nan += static_cast<double>(h.nan);
    all.infinite += static_cast<double>(h.infinite);
    if (h.present) {
      all.min = std::min(all.min, static_cast<double>(h.min));
      all.max = std::max(all.max, static_cast<double>(h.max));
    }
    for (std::size_t k = 0; k < bins; ++k) all.counts[k] += static_cast<double>(h.counts[k]);
  }
  return all;
}

}  // namespace sorvane

#endif
