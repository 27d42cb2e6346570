// Conversion of stored doubles to indices. A cast of NaN, an infinity or a
// value beyond the integer range is undefined behaviour, so every index that
// arrives as a double is range-tested as a double before it is truncated.
#ifndef SORVANE_CHECKED_INDEX_H
#define SORVANE_CHECKED_INDEX_H

#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/errors.h"

namespace sorvane {

// True when trunc(x) lies in [0, size); false for NaN and infinities. For
// x in (-1, 0) trunc(x) is 0, which no index of an empty range reaches, so
// size 0 is tested on its own.
inline bool index_in_range(double x, std::size_t size) {
  return size > 0 && x > -1.0 && x < static_cast<double>(size);
}

// trunc(x) as an index into [0, size), or a bounds_error with `what` (a
// std::out_of_range in the matrix library's wording).
inline std::size_t checked_index(double x, std::size_t size, const char* what) {
  if (!index_in_range(x, size)) throw bounds_error(what);
  return static_cast<std::size_t>(x);
}

constexpr const char* kMatBounds = "Mat::operator(): index out of bounds";
constexpr const char* kCubeBounds = "Cube::operator(): index out of bounds";

}  // namespace sorvane

#endif
