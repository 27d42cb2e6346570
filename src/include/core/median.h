// Median helpers shared by the filters and the contralateral normalisation.
#ifndef SORVANE_MEDIAN_H
#define SORVANE_MEDIAN_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "core/errors.h"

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
// compare equal, may come out either way. An empty buffer throws
// empty_error.
inline double median_nan_last(std::vector<double>& values) {
  if (values.empty()) throw empty_error();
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

// Median of a copy of `values`; empty_error as above.
inline double vector_median(std::vector<double> values) {
  return median_nan_last(values);
}

// Integer input: the two middle integers are added as integers and the sum
// converted to double before halving.
inline double vector_median(std::vector<int> values) {
  if (values.empty()) throw empty_error();
  std::sort(values.begin(), values.end());
  const std::size_t m = values.size();
  if (m % 2 == 1) return values[m / 2];
  return static_cast<double>(values[m / 2 - 1] + values[m / 2]) * 0.5;
}

// Medians of whole windows of o0 x o1 x o2 cells of a grid whose every cell
// is selected (no weight 0 or NA), read as o0 sections: the o1 x o2 cells
// at one position along axis 0. Neighbouring voxels along axis 0 share all
// but one section, so each section is sorted once and kept for the next
// windows, and a window's median is picked from its o0 sorted sections by a
// merge that stops at the middle. The middle places hold the values that
// any correct sort puts there, so the result is that of median_nan_last on
// the window's values (zeros of opposite sign aside, as there); a window
// holding a NaN is left to the caller.
class SectionMedians {
 public:
  SectionMedians(const double* values, std::size_t d0, std::size_t d1, std::size_t o0,
                 std::size_t o1, std::size_t o2)
      : values_(values), o0_(o0), length_(o1 * o2), slots_(o0 + 1),
        stride_(length_ + o0 * length_ / 2 + 1), keys_(slots_, kNone),
        has_nan_(slots_, 0),
        sorted_(slots_ * stride_, std::numeric_limits<double>::infinity()),
        heads_(o0, 0) {
    offsets_.reserve(length_);
    for (std::size_t k = 0; k < o2; ++k)
      for (std::size_t j = 0; j < o1; ++j) offsets_.push_back(j * d0 + k * d0 * d1);
  }

  // The median of the window whose first cell is grid index `first`; false
  // when a cell of it is NaN.
  bool median(std::size_t first, double& out) {
    // o0 consecutive keys fall in distinct slots of o0 + 1.
    for (std::size_t t = 0; t < o0_; ++t) {
      const std::size_t key = first + t;
      const std::size_t slot = key % slots_;
      if (keys_[slot] != key) fill(slot, key);
      if (has_nan_[slot]) return false;
      lists_[t] = &sorted_[slot * stride_];
    }
    const std::size_t n = o0_ * length_;
    const std::size_t k = n / 2;
    double previous = 0, current = 0;
    if (o0_ == 3) {
      // Three sections, the windows of size 3: the smallest head is taken
      // without a branch. Each section ends in k + 1 infinities, more than
      // the merge can take, and an infinity is taken only when every value
      // left is one, so it is then the value the merge needs.
      const double *a = lists_[0], *b = lists_[1], *c = lists_[2];
      for (std::size_t step = 0; step <= k; ++step) {
        const double x = *a, y = *b, z = *c;
        const bool x_first = !(y < x);
        const double low = x_first ? x : y;
        const bool z_first = z < low;
        previous = current;
        current = z_first ? z : low;
        a += !z_first & x_first;
        b += !z_first & !x_first;
        c += z_first;
      }
    } else {
      std::fill(heads_.begin(), heads_.end(), 0);
      for (std::size_t step = 0; step <= k; ++step) {
        std::size_t best = o0_;
        double value = 0;
        for (std::size_t t = 0; t < o0_; ++t) {
          if (heads_[t] == length_) continue;
          const double v = lists_[t][heads_[t]];
          if (best == o0_ || v < value) {
            best = t;
            value = v;
          }
        }
        ++heads_[best];
        previous = current;
        current = value;
      }
    }
    out = n % 2 == 1 ? current : (previous + current) * 0.5;
    return true;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // A swap that keeps both values (std::min and std::max of two equal
  // values, such as -0 and 0, may return the same one twice).
  static void order(double& x, double& y) {
    const bool swap = y < x;
    const double low = swap ? y : x, high = swap ? x : y;
    x = low;
    y = high;
  }

  // Sorts the nine cells of a 3 x 3 section by a network of 25 exchanges
  // without branches; any other length by std::sort.
  void sort_section(double* v) const {
    if (length_ != 9) {
      std::sort(v, v + length_);
      return;
    }
    static constexpr int kPairs[25][2] = {
        {0, 3}, {1, 7}, {2, 5}, {4, 8}, {0, 7}, {2, 4}, {3, 8}, {5, 6}, {0, 2},
        {1, 3}, {4, 5}, {7, 8}, {1, 4}, {3, 6}, {5, 7}, {0, 1}, {2, 4}, {3, 5},
        {6, 8}, {2, 3}, {4, 5}, {6, 7}, {1, 2}, {3, 4}, {5, 6}};
    for (const auto& p : kPairs) order(v[p[0]], v[p[1]]);
  }

  void fill(std::size_t slot, std::size_t key) {
    double* section = &sorted_[slot * stride_];
    const double* base = values_ + key;
    unsigned char nan = 0;
    for (std::size_t c = 0; c < length_; ++c) {
      section[c] = base[offsets_[c]];
      nan |= std::isnan(section[c]);
    }
    if (!nan) sort_section(section);
    keys_[slot] = key;
    has_nan_[slot] = nan;
  }

  const double* values_;
  std::size_t o0_, length_, slots_;
  std::size_t stride_;  // a section and its closing infinities
  std::vector<std::size_t> offsets_;  // of the section's cells from its first
  std::vector<std::size_t> keys_;     // grid index of each slot's first cell
  std::vector<unsigned char> has_nan_;
  std::vector<double> sorted_;        // slots_ sections, stride_ apart
  std::vector<std::size_t> heads_;
  const double* lists_[64];           // the window's sections, o0 <= 64
};

// Centre offset of an operator axis of `size` cells: the median of
// 0 … size - 1, which is (size - 1) / 2, the value vector_median gives for
// those integers (exact in doubles for any axis length). Built from the
// positions it would hold an array as long as the axis before an empty
// operator failed; an axis of no cell has no median and throws empty_error
// at once, as the median of an empty vector does.
inline double centre_offset(std::size_t size) {
  if (size == 0) throw empty_error();
  return static_cast<double>(size - 1) * 0.5;
}

}  // namespace sorvane

#endif
