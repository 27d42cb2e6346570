// Grid morphology: the checked path from R's logical arrays to the kernels
// of core/morphology.h. The R functions check their arguments first; these
// checks keep direct .Call use safe.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/brain_mask.h"
#include "core/morphology.h"
#include "core/parallel.h"
#include "core/value_histogram.h"
#include "r/morphology.h"
#include "r/r_memory.h"

namespace sorvane {
namespace {

using morphology::Grid;

// The grid of `dims`, whose cell count must be that of `cells`.
Grid checked_grid(const Rcpp::IntegerVector& dims, R_xlen_t cells, const char* fn) {
  // At least one axis is guaranteed from here on; grid_shift_cpp relies on it when it prints
  // g.axes() - 1, an unsigned difference that would wrap at 0.
  if (dims.size() < 1)
    throw std::invalid_argument(std::string(fn) + ": dims must have at least 1 element");
  std::vector<std::int64_t> counts(static_cast<std::size_t>(dims.size()));
  for (R_xlen_t a = 0; a < dims.size(); ++a) {
    // An extent of 0 is accepted and gives an empty grid; brain_mask_cpp, which needs voxels,
    // refuses that case itself.
    if (dims[a] == NA_INTEGER || dims[a] < 0)
      throw std::invalid_argument(std::string(fn) + ": dims must be whole numbers, 0 or more");
    counts[static_cast<std::size_t>(a)] = dims[a];
  }
  // Ties the grid to the R vector: once both counts agree, a cell index below g.size is also a
  // valid index into that vector. Extents (4, 5) need exactly 20 cells.
  const R_xlen_t total =
      checked_element_count(counts.data(), static_cast<int>(counts.size()), "the grid");
  if (total != cells)
    throw std::invalid_argument(std::string(fn) + ": cells must have one value per cell of the grid (" +
                                std::to_string(total) + ", not " + std::to_string(cells) + ")");
  // The conversion to unsigned extents relies on the loop above; a negative count would turn into
  // a huge one.
  return Grid(std::vector<std::size_t>(counts.begin(), counts.end()));
}

// One step count per axis of g: whole counts of 0 or more; a count beyond
// every grid is held at a bound the kernels reduce further (no grid has
// 2^53 cells).
std::vector<std::size_t> checked_steps(const Rcpp::NumericVector& steps, const Grid& g,
                                       const char* fn) {
  if (static_cast<std::size_t>(steps.size()) != g.axes())
    throw std::invalid_argument(std::string(fn) + ": steps must have one count per axis (" +
                                std::to_string(g.axes()) + ")");
  std::vector<std::size_t> step(g.axes());
  for (std::size_t a = 0; a < g.axes(); ++a) {
    const double s = steps[static_cast<R_xlen_t>(a)];
    // Infinity equals its own floor, so it needs the isfinite test; 2.5 fails the floor
    // comparison.
    if (!std::isfinite(s) || s < 0 || s != std::floor(s))
      throw std::invalid_argument(std::string(fn) + ": steps must be whole numbers, 0 or more (axis " +
                                  std::to_string(a + 1) + ")");
    // The minimum is taken before the cast, because converting a double beyond the range of size_t
    // is undefined. A step of 1e300 becomes 2^53.
    step[a] = static_cast<std::size_t>(std::min(s, 9007199254740992.0));
  }
  return step;
}

// Sets the dim attribute only; the values are for the caller to write. The extents are copied into
// a new vector, so the result does not share the caller's dims object.
Rcpp::LogicalVector logical_grid(const Grid& g, const Rcpp::IntegerVector& dims) {
  Rcpp::LogicalVector out(protected_alloc(LGLSXP, static_cast<R_xlen_t>(g.size)));
  out.attr("dim") = Rcpp::IntegerVector(dims.begin(), dims.end());
  return out;
}

}  // namespace

// Works in three passes: R's ints are packed into bytes, the kernel reads one byte buffer and
// writes another, and the bytes are widened into a new R logical array.
Rcpp::LogicalVector grid_morphology_cpp(Threads threads, const Rcpp::LogicalVector& cells,
                                        const Rcpp::IntegerVector& dims,
                                        const Rcpp::NumericVector& steps, bool erode) {
  const char* fn = "grid_morphology";
  const Grid g = checked_grid(dims, cells.size(), fn);
  const std::vector<std::size_t> step = checked_steps(steps, g, fn);
  const int* in = cells.begin();
  ParallelBuffer<unsigned char> set, result;
  set.resize(g.size);
  result.resize(g.size);
  unsigned char* s = set.data();
  // The cells become bytes while NA is looked for; the first NA is found
  // afterwards, on this thread, only when there is one.
  unsigned char missing = 0;
  // Threads write different elements of s, so only the common flag needs raise_shared. NA_LOGICAL
  // is not 0 and would be stored as a set cell, so the bytes must not be used until the flag has
  // been tested.
  parallel_for(threads, g.size, std::size_t{1} << 16, [&](std::size_t i) {
    if (in[i] == NA_LOGICAL) raise_shared(missing, static_cast<unsigned char>(1));
    s[i] = in[i] != 0;
  });
  // The error is thrown after the parallel loop rather than inside it. The search is sure to
  // succeed, since the flag is raised only by an NA; an NA at in[6] is reported as cell 7.
  if (missing) {
    const std::size_t at = static_cast<std::size_t>(std::find(in, in + g.size, NA_LOGICAL) - in);
    throw std::invalid_argument(std::string(fn) + ": cells must not be NA (cell " +
                                std::to_string(at + 1) + ")");
  }
  morphology::erode_or_dilate(threads, g, step, erode, s, result.data());
  Rcpp::LogicalVector out = logical_grid(g, dims);
  int* o = out.begin();
  const unsigned char* r = result.data();
  // Widens the result to the int that R uses for a logical; 0 and 1 are FALSE and TRUE.
  parallel_for(threads, g.size, std::size_t{1} << 16, [&](std::size_t i) { o[i] = r[i]; });
  return out;
}

// Here axis counts from 0, unlike the 1-based axes of the lesion functions. The cells go to the
// kernel as R's own ints, without the byte buffers of grid_morphology_cpp.
Rcpp::LogicalVector grid_shift_cpp(Threads threads, const Rcpp::LogicalVector& cells,
                                   const Rcpp::IntegerVector& dims, int axis, bool forward) {
  const char* fn = "grid_shift";
  const Grid g = checked_grid(dims, cells.size(), fn);
  // The sign is tested before the cast to unsigned. A grid of three axes accepts 0, 1 and 2.
  if (axis < 0 || static_cast<std::size_t>(axis) >= g.axes())
    throw std::invalid_argument(std::string(fn) + ": axis must be 0 to " +
                                std::to_string(g.axes() - 1));
  Rcpp::LogicalVector out = logical_grid(g, dims);
  // The braces give FALSE the type int, the element type of the arrays on both sides of the call.
  morphology::shift(threads, g, static_cast<std::size_t>(axis), forward, cells.begin(), int{FALSE},
                    out.begin());
  return out;
}

// Steps are given per axis, as in grid_morphology_cpp, but the values stay doubles throughout. NaN
// is not refused here and reaches the kernel as it is.
Rcpp::NumericVector grid_box_extreme_cpp(Threads threads, const Rcpp::NumericVector& values,
                                         const Rcpp::IntegerVector& dims,
                                         const Rcpp::NumericVector& steps, bool maximum) {
  const char* fn = "grid_box_extreme";
  const Grid g = checked_grid(dims, values.size(), fn);
  const std::vector<std::size_t> step = checked_steps(steps, g, fn);
  // The kernel is given a copy of the values, so the vector that belongs to R is not handed to it.
  // This costs a second array of g.size doubles for the length of the call.
  ParallelBuffer<double> scratch;
  scratch.resize(g.size);
  std::copy(values.begin(), values.end(), scratch.data());
  Rcpp::NumericVector out(protected_alloc(REALSXP, static_cast<R_xlen_t>(g.size)));
  morphology::box_extreme(threads, g, step, maximum, scratch.data(), out.begin());
  out.attr("dim") = Rcpp::IntegerVector(dims.begin(), dims.end());
  return out;
}

// A radius in voxels as R rounded it: a whole number of 0 or more.
double checked_radius(double r, const char* fn, const char* name) {
  // Nothing is rounded here: 2.5 is an error, not 2 or 3.
  if (!std::isfinite(r) || r < 0 || r != std::floor(r))
    throw std::invalid_argument(std::string(fn) + ": " + name +
                                " must be a whole number of voxels, 0 or more");
  return r;
}

// A level compared with the image's values: a number (NaN would compare
// false with every value and make an empty mask without a word).
double checked_level(double v, const char* fn, const char* name) {
  // Only NaN is refused; an infinite level passes, as it still compares with the values in a
  // defined way.
  if (std::isnan(v)) throw std::invalid_argument(std::string(fn) + ": " + name + " must not be NaN");
  return v;
}

// Returns a logical array with the grid's dim, or a logical vector of length 0 when make_mask
// reports that it found no mask. The values come as a bare SEXP so that integer and logical grids
// can be read in place, without a coerced copy.
Rcpp::LogicalVector brain_mask_cpp(Threads threads, SEXP values, const Rcpp::IntegerVector& dims,
                                   double threshold, double opening, double closing,
                                   int connectivity, bool fill, double low, double background) {
  const char* fn = "brain_mask";
  // The type has to be settled first, because the REAL, INTEGER and LOGICAL accessors below are
  // each valid for one type only.
  if (TYPEOF(values) != INTSXP && TYPEOF(values) != LGLSXP && TYPEOF(values) != REALSXP)
    throw std::invalid_argument(std::string(fn) + ": values must be numeric or logical");
  if (dims.size() != 3)
    throw std::invalid_argument(std::string(fn) + ": dims must have 3 elements");
  const Grid g = checked_grid(dims, Rf_xlength(values), fn);
  // checked_grid lets extents of 0 through. Refusing them here also keeps the length-0 result
  // unambiguous, since no accepted grid has 0 voxels.
  if (g.size == 0)
    throw std::invalid_argument(std::string(fn) + ": dims must be whole numbers, 1 or more");
  // The usual neighbourhoods of a voxel in three dimensions: 6 across faces, 18 with edges added,
  // 26 with corners added.
  if (connectivity != 6 && connectivity != 18 && connectivity != 26)
    throw std::invalid_argument(std::string(fn) + ": connectivity must be 6, 18 or 26");
  brain_mask::Settings settings;
  settings.threshold = checked_level(threshold, fn, "threshold");
  settings.low = checked_level(low, fn, "low");
  settings.background = checked_level(background, fn, "background");
  settings.opening = checked_radius(opening, fn, "opening");
  settings.closing = checked_radius(closing, fn, "closing");
  settings.connectivity = connectivity;
  settings.fill = fill;
  // Receives a pointer to the extents held by g; the test on dims.size() above ensures that there
  // are three.
  const brain_mask::Frame frame(g.d.data());
  ParallelBuffer<unsigned char> set;
  set.resize(g.size);
  bool found = false;
  if (TYPEOF(values) == REALSXP) {
    const double* v = REAL(values);
    // make_mask sees the image only through two functions of the voxel index: the first tells
    // whether a voxel is missing, the second gives its value as a double. Both branches therefore
    // share one algorithm, and isnan covers NA as well as NaN.
    found = brain_mask::make_mask(threads, frame, settings,
                                  [v](std::size_t i) { return std::isnan(v[i]); },
                                  [v](std::size_t i) { return v[i]; }, set.data());
  } else {
    // An integer or logical grid is compared as R compares it, made double.
    const int* v = TYPEOF(values) == INTSXP ? INTEGER(values) : LOGICAL(values);
    // NA_LOGICAL and NA_INTEGER are the same int, so one missing test serves both types. It must
    // be a separate test, because the cast to double would turn NA into an ordinary large negative
    // number.
    found = brain_mask::make_mask(threads, frame, settings,
                                  [v](std::size_t i) { return v[i] == NA_INTEGER; },
                                  [v](std::size_t i) { return static_cast<double>(v[i]); },
                                  set.data());
  }
  // Leaves before set is read. The empty vector differs from a full-size array of FALSE, so the
  // caller can tell the two apart by length.
  if (!found) return Rcpp::LogicalVector(protected_alloc(LGLSXP, 0));
  Rcpp::LogicalVector out = logical_grid(g, dims);
  int* o = out.begin();
  const unsigned char* s = set.data();
  parallel_blocks(threads, g.size, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) o[i] = s[i];
  });
  return out;
}

// Lists the voxels selected by mask, one row per voxel: 0-based coordinates, the 0-based index in
// the grid and the value as a double. Row r of the three results describes the same voxel.
Rcpp::List voxel_table_cpp(Threads threads, SEXP values, const Rcpp::LogicalVector& mask,
                           const Rcpp::IntegerVector& dims) {
  const char* fn = "voxel_table";
  std::size_t d[3];
  // Fills d with the three extents, which the coordinate arithmetic below divides by.
  checked_mask_grid(mask.size(), dims, fn, d);
  if (TYPEOF(values) != INTSXP && TYPEOF(values) != LGLSXP && TYPEOF(values) != REALSXP)
    throw std::invalid_argument(std::string(fn) + ": values must be numeric or logical");
  if (Rf_xlength(values) != mask.size())
    throw std::invalid_argument(std::string(fn) + ": values must have one value per voxel (" +
                                std::to_string(mask.size()) + ")");
  const int* m = mask.begin();
  const std::size_t cells = static_cast<std::size_t>(mask.size());
  unsigned char missing = 0;
  // Has to finish before the selection: NA_LOGICAL is not 0, so the test m[i] != 0 would select a
  // missing mask voxel.
  parallel_blocks(threads, cells, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (m[i] == NA_LOGICAL) raise_shared(missing, static_cast<unsigned char>(1));
  });
  if (missing) throw std::invalid_argument(std::string(fn) + ": mask must not be NA");
  std::vector<int> index;
  std::vector<std::size_t> counts;
  select_parallel(threads, cells, [m](std::size_t i) { return m[i] != 0; }, index, counts);
  const R_xlen_t n = static_cast<R_xlen_t>(index.size());
  Rcpp::IntegerVector at(protected_alloc(INTSXP, n));
  // A matrix of n rows stored by columns, so the three coordinates of row r lie at r, count + r
  // and 2 * count + r.
  Rcpp::IntegerVector coords(protected_alloc(INTSXP, 3 * n));
  Rcpp::NumericVector picked(protected_alloc(REALSXP, n));
  int* a = at.begin();
  int* c = coords.begin();
  double* v = picked.begin();
  const std::size_t count = index.size();
  const std::size_t plane = d[0] * d[1];
  const int type = TYPEOF(values);
  // The data pointers are fetched before the parallel part, because R's API must not be called
  // from worker threads. One of real and whole is set and the other is null, which is what selects
  // the conversion in the loop.
  const double* real = type == REALSXP ? REAL(values) : nullptr;
  const int* whole = type == INTSXP ? INTEGER(values) : type == LGLSXP ? LOGICAL(values) : nullptr;
  parallel_blocks(threads, count, [&](std::size_t from, std::size_t to) {
    for (std::size_t r = from; r < to; ++r) {
      const std::size_t i = static_cast<std::size_t>(index[r]);
      a[r] = index[r];
      // Undoes the column-major index i = c0 + d0 * (c1 + d1 * c2). With extents (4, 5, 6), voxel
      // 47 gives 47 % 4 = 3, (47 / 4) % 5 = 1 and 47 / 20 = 2; back again, 3 + 4 * (1 + 5 * 2) =
      // 47.
      c[r] = static_cast<int>(i % d[0]);
      c[count + r] = static_cast<int>((i / d[0]) % d[1]);
      c[2 * count + r] = static_cast<int>(i / plane);
      // As as.double() makes them: an integer NA becomes R's NA.
      v[r] = real != nullptr ? real[i] : whole[i] == NA_INTEGER ? NA_REAL
                                                               : static_cast<double>(whole[i]);
    }
  });
  // The dim attribute must be in place before the dimnames, which R accepts only on an array.
  set_dims(coords, {static_cast<int>(n), 3});
  // An allocation failure in R jumps out past C++ frames; unwindProtect turns that jump into an
  // exception, so the destructors of the vectors above still run.
  Rcpp::unwindProtect([&] {
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("i"));
    SET_STRING_ELT(names, 1, Rf_mkChar("j"));
    SET_STRING_ELT(names, 2, Rf_mkChar("k"));
    // Element 0 stays NULL, so the rows have no names. The vector names stays protected across
    // this allocation, which may trigger the garbage collector; UNPROTECT(2) matches the two
    // PROTECT calls.
    SEXP dimnames = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(dimnames, 1, names);
    Rf_setAttrib(coords, R_DimNamesSymbol, dimnames);
    UNPROTECT(2);
    return R_NilValue;
  });
  return Rcpp::List::create(Rcpp::Named("coords") = coords, Rcpp::Named("index") = at,
                            Rcpp::Named("values") = picked);
}

// Dispatches on the type of values and passes the kernel a matching missing test. A NULL mask is
// handed on as a null pointer instead of a vector of TRUE.
Rcpp::List value_histogram_cpp(Threads threads, SEXP values, const Rcpp::NumericVector& breaks,
                               SEXP mask) {
  const char* fn = "value_histogram";
  const std::size_t nb = static_cast<std::size_t>(breaks.size());
  for (std::size_t k = 0; k < nb; ++k) {
    // Testing k > 0 first keeps breaks[k - 1] inside the vector. Equal neighbours are allowed: (0,
    // 1, 1, 2) passes, while (0, 2, 1) fails at break 3. An empty breaks passes as well.
    if (!std::isfinite(breaks[k]) || (k > 0 && breaks[k] < breaks[k - 1]))
      throw std::invalid_argument(std::string(fn) +
                                  ": breaks must be finite and must not decrease (break " +
                                  std::to_string(k + 1) + ")");
  }
  const std::size_t n = static_cast<std::size_t>(Rf_xlength(values));
  const int* selected = nullptr;
  if (!Rf_isNull(mask)) {
    // The type is tested before LOGICAL() is applied, and the equal length lets the same index
    // address both mask and values.
    if (TYPEOF(mask) != LGLSXP || static_cast<std::size_t>(Rf_xlength(mask)) != n)
      throw std::invalid_argument(std::string(fn) +
                                  ": mask must be NULL or a logical vector, one value per value");
    selected = LOGICAL(mask);
  }
  ValueHistogram h;
  // The grid is read in its own type: an integer scan converted to doubles
  // first would be a second copy of it.
  switch (TYPEOF(values)) {
    case INTSXP:
      h = value_histogram(threads, INTEGER(values), n, [](int v) { return v == NA_INTEGER; }, selected,
                          breaks.begin(), nb);
      break;
    case LGLSXP:
      h = value_histogram(threads, LOGICAL(values), n, [](int v) { return v == NA_LOGICAL; }, selected,
                          breaks.begin(), nb);
      break;
    case REALSXP:
      h = value_histogram(threads, REAL(values), n, [](double v) { return std::isnan(v); }, selected,
                          breaks.begin(), nb);
      break;
    // Also reached by NULL, whose length of 0 gets through the earlier tests.
    default:
      throw std::invalid_argument(std::string(fn) + ": values must be numeric or logical");
  }
  // Counts go back as doubles, which hold whole numbers exactly up to 2^53, well beyond the range
  // of an R integer.
  Rcpp::NumericVector counts(protected_alloc(REALSXP, static_cast<R_xlen_t>(h.counts.size())));
  std::copy(h.counts.begin(), h.counts.end(), counts.begin());
  return Rcpp::List::create(Rcpp::Named("present") = h.present, Rcpp::Named("min") = h.min,
                            Rcpp::Named("max") = h.max, Rcpp::Named("nan") = h.nan,
                            Rcpp::Named("infinite") = h.infinite,
                            Rcpp::Named("counts") = counts);
}

}  // namespace sorvane
