// Median helpers shared by the filters and the contralateral normalisation.
#ifndef SORVANE_MEDIAN_H
#define SORVANE_MEDIAN_H

#include <algorithm>
#include <cmath>
#include <vector>

namespace sorvane {

// Ascending order with every NaN after all numbers, as R's
// sort(na.last = TRUE) places them. A plain `<` is not a strict weak order
// once NaN is present, and std::sort may then read out of bounds.
inline bool nan_last_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// The comparison goes in as a lambda: passed as a function pointer it is
// called, not inlined, once per comparison.
inline void sort_nan_last(std::vector<double>& values) {
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return nan_last_less(a, b); });
}

// Median of an already sorted, non-empty buffer.
inline double sorted_median(const std::vector<double>& sorted) {
  const std::size_t m = sorted.size();
  if (m % 2 == 1) return sorted[m / 2];
  return (sorted[m / 2 - 1] + sorted[m / 2]) * 0.5;
}

// Median of `values` in the NaN-last order, reordering them: the middle
// place (or the mean of the two middle places) of the sorted buffer, found by
// selection, since only those places are needed. The value at each place of
// the sorted buffer is fixed by the order; only zeros of opposite sign, which
// compare equal, may come out either way. An empty buffer throws the bare
// text "Empty", which the entry points report as an unknown C++ exception.
inline double median_nan_last(std::vector<double>& values) {
  if (values.empty()) throw "Empty";
  const auto numbers_end = std::partition(
      values.begin(), values.end(), [](double x) { return !std::isnan(x); });
  const std::size_t numbers = numbers_end - values.begin();
  const std::size_t m = values.size();
  const std::size_t k = m / 2;
  // Every place from `numbers` on holds a NaN.
  if (k < numbers)
    std::nth_element(values.begin(), values.begin() + k, numbers_end);
  if (m % 2 == 1) return values[k];
  const double low =
      k - 1 < numbers ? *std::max_element(values.begin(), values.begin() + k)
                      : values[k - 1];
  return (low + values[k]) * 0.5;
}

// Median of a copy of `values`; "Empty" as above.
inline double vector_median(std::vector<double> values) {
  return median_nan_last(values);
}

// Integer input: the two middle integers are added as integers and the sum
// converted to double before halving.
inline double vector_median(std::vector<int> values) {
  if (values.empty()) throw "Empty";
  std::sort(values.begin(), values.end());
  const std::size_t m = values.size();
  if (m % 2 == 1) return values[m / 2];
  return static_cast<double>(values[m / 2 - 1] + values[m / 2]) * 0.5;
}

// Centre offset of an operator axis of `size` cells: the median of
// 0 … size - 1, which is (size - 1) / 2, the value vector_median gives for
// those integers (exact in doubles for any axis length). Built from the
// positions it would hold an array as long as the axis before an empty
// operator failed; an axis of no cell has no median and throws "Empty" at
// once, as the median of an empty vector does.
inline double centre_offset(std::size_t size) {
  if (size == 0) throw "Empty";
  return static_cast<double>(size - 1) * 0.5;
}

}  // namespace sorvane

#endif
