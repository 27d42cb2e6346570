// The graph builders: neighbourhood and regional matrices of a voxel table,
// its slice lists and the connected groups of a grid mask. Arguments are
// checked here (the R functions check them first; these checks keep direct
// .Call use safe), the kernels of grid_graph.h do the work, and the results
// are written straight into R's vectors, sized by a counting pass, so that
// the largest allocation is the result itself.
#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/grid_graph.h"
#include "core/parallel.h"
#include "r/builders.h"
#include "r/r_memory.h"

namespace sorvane {
namespace {

using grid::Offset;
using grid::Shape;

std::string position_text(std::size_t k) {
  return " (position " + std::to_string(k + 1) + ")";
}

// The voxel count of a grid too large to hold: exact while it fits 64 bits.
std::string voxel_count_text(const Rcpp::IntegerVector& dims) {
  const double count = static_cast<double>(dims[0]) * dims[1] * dims[2];
  if (count < 9e18) return std::to_string(static_cast<std::int64_t>(dims[0]) * dims[1] * dims[2]);
  std::ostringstream text;
  text << std::setprecision(3) << count;
  return text.str();
}

Shape checked_shape(const Rcpp::IntegerVector& dims, const char* fn) {
  if (dims.size() != 3)
    throw std::invalid_argument(std::string(fn) + ": dims must have 3 elements");
  Shape s{};
  // Each axis fits an int, so two of them fit an int64 but three may not:
  // the product is held against the limit one axis at a time.
  std::int64_t voxels = 1;
  for (int a = 0; a < 3; ++a) {
    if (dims[a] == NA_INTEGER || dims[a] < 1)
      throw std::invalid_argument(std::string(fn) + ": dims must be positive whole numbers");
    s.d[a] = dims[a];
    voxels *= s.d[a];
    if (voxels > INT_MAX)
      throw std::invalid_argument(
          std::string(fn) + ": the grid must have at most 2147483647 voxels (it has " +
          voxel_count_text(dims) + ")");
  }
  return s;
}

// Linear positions must be ascending, without repeats, inside the grid: the
// walk of visit_neighbours relies on all three.
void check_index(const Rcpp::IntegerVector& index, const Shape& shape, const char* fn) {
  const std::size_t n = index.size();
  if (n == 0)
    throw std::invalid_argument(std::string(fn) + ": index must hold at least one voxel");
  for (std::size_t k = 0; k < n; ++k) {
    if (index[k] < 0 || index[k] >= shape.size())  // NA_integer_ is negative
      throw std::invalid_argument(std::string(fn) + ": index must lie in [0, " +
                                  std::to_string(shape.size()) + ")" + position_text(k));
    if (k > 0 && index[k] <= index[k - 1])
      throw std::invalid_argument(std::string(fn) +
                                  ": index must be ascending without repeats" +
                                  position_text(k));
  }
}

std::vector<double> checked_voxel_size(const Rcpp::NumericVector& voxel_size,
                                       const char* fn) {
  if (voxel_size.size() != 3)
    throw std::invalid_argument(std::string(fn) + ": voxel_size must have 3 elements");
  std::vector<double> out(voxel_size.begin(), voxel_size.end());
  for (double v : out)
    if (!std::isfinite(v) || v <= 0)
      throw std::invalid_argument(std::string(fn) +
                                  ": voxel_size must be finite and positive");
  return out;
}

// A list of named elements, built under unwind protection so that a failed
// allocation unwinds C++ before R reports it.
Rcpp::List named_list(std::initializer_list<std::pair<const char*, SEXP>> items) {
  return Rcpp::unwindProtect([&] {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(items.size())));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(items.size())));
    R_xlen_t k = 0;
    for (const auto& item : items) {
      SET_VECTOR_ELT(out, k, item.second);
      SET_STRING_ELT(names, k, Rf_mkChar(item.first));
      ++k;
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
  });
}

// Gives a result of one value per grid voxel the grid's dim attribute, so
// that R need not copy it into an array.
void set_grid_dims(SEXP x, const Shape& shape) {
  Rcpp::unwindProtect([&] {
    SEXP d = PROTECT(Rf_allocVector(INTSXP, 3));
    for (int a = 0; a < 3; ++a) INTEGER(d)[a] = static_cast<int>(shape.d[a]);
    Rf_setAttrib(x, R_DimSymbol, d);
    UNPROTECT(1);
    return R_NilValue;
  });
}

// One byte per grid voxel, set where the logical mask is TRUE (not where it
// is NA), converted in parallel blocks.
std::vector<unsigned char> mask_bytes(Threads threads,
                                      const Rcpp::LogicalVector& mask) {
  const std::size_t total = static_cast<std::size_t>(mask.size());
  const int* m = mask.begin();
  const int yes = TRUE;
  std::vector<unsigned char> set(total);
  parallel_blocks(threads, total, [&](std::size_t from, std::size_t to) {
    for (std::size_t x = from; x < to; ++x) set[x] = m[x] == yes;
  });
  return set;
}

// Columns per run of a thread: each run starts its cursors with a binary
// search per offset, which this many columns make negligible.
constexpr std::size_t kColumnsPerRun = 2048;

// The compressed columns of the pairs that `offsets` link among the voxels
// at `index`: one pass counts the entries of every column, a second writes
// rows and values in place, in column order (rows ascend by construction).
// Both passes run over ranges of columns in parallel; a column's entries go
// to its own slice of the slots, so the slots do not depend on the split.
Rcpp::List sparse_from_offsets(Threads threads, const Rcpp::IntegerVector& index,
                               const Shape& shape, const std::vector<Offset>& offsets,
                               const char* fn) {
  const std::size_t n = index.size();
  const int* lin = index.begin();
  Rcpp::IntegerVector p(protected_alloc(INTSXP, static_cast<R_xlen_t>(n) + 1));
  int* col = p.begin();
  const std::size_t runs = n / kColumnsPerRun + (n % kColumnsPerRun != 0);
  const auto cursors = [&] { return std::vector<std::size_t>(offsets.size()); };
  const auto columns_of = [n](std::size_t r, std::size_t& from, std::size_t& to) {
    from = r * kColumnsPerRun;
    to = std::min(n, from + kColumnsPerRun);
  };
  col[0] = 0;
  parallel_for(threads, runs, 1, cursors,
               [&](std::vector<std::size_t>& cursor, std::size_t r) {
    std::size_t from, to;
    columns_of(r, from, to);
    for (std::size_t v = from; v < to; ++v) col[v + 1] = 0;
    grid::visit_neighbours(lin, n, from, to, shape, offsets, cursor.data(),
                           [col](std::size_t v, std::size_t, std::size_t) { ++col[v + 1]; });
  });
  std::int64_t nnz = 0;
  for (std::size_t v = 0; v < n; ++v) {
    nnz += col[v + 1];
    if (nnz > INT_MAX)
      throw size_error(std::string(fn) +
                       ": the matrix would hold more than 2147483647 stored "
                       "entries, the most a dgCMatrix can hold");
    col[v + 1] = static_cast<int>(nnz);
  }
  Rcpp::IntegerVector i(protected_alloc(INTSXP, static_cast<R_xlen_t>(nnz)));
  Rcpp::NumericVector x(protected_alloc(REALSXP, static_cast<R_xlen_t>(nnz)));
  int* row = i.begin();
  double* value = x.begin();
  parallel_for(threads, runs, 1, cursors,
               [&](std::vector<std::size_t>& cursor, std::size_t r) {
    std::size_t from, to;
    columns_of(r, from, to);
    int* row_at = row + col[from];
    double* value_at = value + col[from];
    const Offset* off = offsets.data();
    grid::visit_neighbours(lin, n, from, to, shape, offsets, cursor.data(),
                           [&row_at, &value_at, off](std::size_t, std::size_t c,
                                                     std::size_t o) {
                             *row_at++ = static_cast<int>(c);
                             *value_at++ = off[o].value;
                           });
  });
  return named_list({{"i", i}, {"p", p}, {"x", x}});
}

}  // namespace

Rcpp::List neighbourhood_matrix_cpp(Threads threads, const Rcpp::IntegerVector& index,
                                    const Rcpp::IntegerVector& dims, int connectivity,
                                    bool inverse_distance,
                                    const Rcpp::NumericVector& voxel_size) {
  const char* fn = "neighbourhood_matrix";
  const Shape shape = checked_shape(dims, fn);
  check_index(index, shape, fn);
  if (connectivity != 6 && connectivity != 18 && connectivity != 26)
    throw std::invalid_argument(std::string(fn) + ": connectivity must be 6, 18 or 26");
  const std::vector<double> size = checked_voxel_size(voxel_size, fn);
  const std::vector<Offset> offsets =
      grid::neighbour_offsets(shape, connectivity, inverse_distance, size.data());
  return sparse_from_offsets(threads, index, shape, offsets, fn);
}

Rcpp::List regional_matrix_cpp(Threads threads, const Rcpp::IntegerVector& index,
                               const Rcpp::IntegerVector& dims, int rings,
                               double ring_width, const Rcpp::NumericVector& voxel_size) {
  const char* fn = "regional_matrix";
  const Shape shape = checked_shape(dims, fn);
  check_index(index, shape, fn);
  if (rings == NA_INTEGER || rings < 1 || rings > 1000)
    throw std::invalid_argument(std::string(fn) + ": rings must be from 1 to 1000");
  if (!std::isfinite(ring_width) || ring_width <= 0)
    throw std::invalid_argument(std::string(fn) + ": ring_width must be finite and positive");
  const std::vector<double> size = checked_voxel_size(voxel_size, fn);
  if (!std::isfinite(rings * ring_width))
    throw std::invalid_argument(std::string(fn) + ": rings * ring_width must be finite");
  // The box of candidate displacements is walked once per voxel; beyond this
  // many the matrix could not be stored anyway.
  const double box = grid::ring_box_size(shape, rings, ring_width, size.data());
  if (box > 1e6)
    throw std::invalid_argument(std::string(fn) +
                                ": rings * ring_width reaches too far (" +
                                std::to_string(static_cast<long long>(box)) +
                                " displacements per voxel)");
  const std::vector<Offset> offsets =
      grid::ring_offsets(shape, rings, ring_width, size.data());
  return sparse_from_offsets(threads, index, shape, offsets, fn);
}

Rcpp::List slice_lists_cpp(const Rcpp::IntegerVector& index,
                           const Rcpp::IntegerVector& dims, int axis) {
  const char* fn = "slice_lists";
  const Shape shape = checked_shape(dims, fn);
  check_index(index, shape, fn);
  if (axis < 0 || axis > 2)
    throw std::invalid_argument(std::string(fn) + ": axis must be 0, 1 or 2");
  const std::size_t n = index.size();
  const std::int64_t slices = shape.d[axis];
  std::vector<int> count(static_cast<std::size_t>(slices), 0);
  for (std::size_t v = 0; v < n; ++v) ++count[grid::coordinate(index[v], shape, axis)];
  Rcpp::List out(protected_alloc(VECSXP, static_cast<R_xlen_t>(slices)));
  std::vector<int*> fill(static_cast<std::size_t>(slices));
  for (std::int64_t s = 0; s < slices; ++s) {
    SEXP rows = protected_alloc(INTSXP, count[s]);
    SET_VECTOR_ELT(out, s, rows);
    fill[s] = INTEGER(rows);
  }
  for (std::size_t v = 0; v < n; ++v)
    *fill[grid::coordinate(index[v], shape, axis)]++ = static_cast<int>(v);
  return out;
}

Rcpp::IntegerVector grid_distance_cpp(Threads threads, const Rcpp::LogicalVector& mask,
                                      const Rcpp::IntegerVector& dims) {
  const Shape shape = checked_shape(dims, "grid_distance");
  const std::size_t total = static_cast<std::size_t>(shape.size());
  if (static_cast<std::size_t>(mask.size()) != total)
    throw std::invalid_argument("grid_distance: mask must have one value per voxel (" +
                                std::to_string(total) + ")");
  const std::vector<unsigned char> set = mask_bytes(threads, mask);
  Rcpp::IntegerVector dist(protected_alloc(INTSXP, static_cast<R_xlen_t>(total)));
  grid::city_block_distance(threads, set.data(), shape, dist.begin());
  set_grid_dims(dist, shape);
  return dist;
}

}  // namespace sorvane
