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

// The bin (1 to n_breaks - 1) of v among the non-decreasing `breaks`, or 0
// below the first and n_breaks above the last: the number of breaks not
// above v, the last interval closed on the right.
// Evenly spaced breaks (a histogram's) put v near breaks[0] + i * step: that
// guess is taken when the breaks around it confirm it, else the breaks are
// searched.
inline std::size_t break_interval(double v, const double* breaks, std::size_t n_breaks) {
  std::size_t i = n_breaks + 1;
  if (n_breaks > 1 && breaks[n_breaks - 1] > breaks[0]) {
    const double at = (v - breaks[0]) / (breaks[n_breaks - 1] - breaks[0]) *
                      static_cast<double>(n_breaks - 1);
    if (at >= 0 && at < static_cast<double>(n_breaks)) {
      const std::size_t guess = static_cast<std::size_t>(at) + 1;
      if (breaks[guess - 1] <= v && (guess == n_breaks || breaks[guess] > v)) i = guess;
    }
  }
  if (i > n_breaks)
    i = static_cast<std::size_t>(std::upper_bound(breaks, breaks + n_breaks, v) - breaks);
  if (i == n_breaks && n_breaks > 0 && v == breaks[n_breaks - 1]) i = n_breaks - 1;
  return i;
}

// The histogram of x[0 .. n) leaving out the values for which missing(x[i])
// holds, and, when `mask` is given, those where mask[i] is not 1 (R's
// TRUE). Blocks are counted on their own and summed in block order; counts
// are whole numbers, so the sums are exact whatever the threads.
template <typename T, typename Missing>
ValueHistogram value_histogram(const T* x, std::size_t n, Missing missing, const int* mask,
                               const double* breaks, std::size_t n_breaks) {
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  const std::size_t blocks = n / kBlock + (n % kBlock != 0);
  const std::size_t bins = n_breaks > 1 ? n_breaks - 1 : 0;
  std::vector<ValueHistogram> part(blocks);
  parallel_for(blocks, 1, [&](std::size_t b) {
    ValueHistogram& h = part[b];
    h.counts.assign(bins, 0.0);
    for (std::size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) {
      if (mask && mask[i] != 1) continue;
      if (missing(x[i])) {
        if (std::is_floating_point<T>::value && !is_r_na(static_cast<double>(x[i]))) h.nan += 1;
        continue;
      }
      const double v = static_cast<double>(x[i]);
      h.present += 1;
      if (std::isinf(v)) h.infinite += 1;
      h.min = std::min(h.min, v);
      h.max = std::max(h.max, v);
      if (bins) {
        const std::size_t at = break_interval(v, breaks, n_breaks);
        if (at >= 1 && at <= bins) h.counts[at - 1] += 1;
      }
    }
  });
  ValueHistogram all;
  all.counts.assign(bins, 0.0);
  for (const ValueHistogram& h : part) {
    all.present += h.present;
    all.nan += h.nan;
    all.infinite += h.infinite;
    all.min = std::min(all.min, h.min);
    all.max = std::max(all.max, h.max);
    for (std::size_t k = 0; k < bins; ++k) all.counts[k] += h.counts[k];
  }
  return all;
}

}  // namespace sorvane

#endif
