// The kinds of failure the R side tells apart. Each keeps the standard
// exception it refines (and so its message and the way Rcpp reports it);
// Rcpp makes the demangled class name the first class of the R condition,
// which is how the R layer learns the kind without reading the text.
#ifndef SORVANE_CORE_ERRORS_H
#define SORVANE_CORE_ERRORS_H

#include <stdexcept>
#include <string>

namespace sorvane {

// A listed position (a voxel's coordinate, a matrix row, an entry of a
// slice list or of a visiting order) outside what it indexes.
class bounds_error : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// A median or window over no value: an operator without cells, or a window
// whose every cell is outside, missing or of no weight.
class empty_error : public std::runtime_error {
 public:
  // The routines have always reported this failure in these words (what
  // Rcpp says of a bare thrown text), and scripts compare them.
  empty_error() : std::runtime_error("c++ exception (unknown reason)") {}
};

// A result larger than R or a dgCMatrix can hold.
class size_error : public std::length_error {
 public:
  using std::length_error::length_error;
};

}  // namespace sorvane

#endif
