// The lesion search's voxel loops: the checked path from R's vectors to the
// kernels of core/lesion_scores.h. The R functions check their arguments
// first; these checks keep direct .Call use safe.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/lesion_scores.h"
#include "r/lesions.h"
#include "r/r_memory.h"

namespace sorvane {
namespace {

// Takes 1-based R vectors to 0-based grids, voxels and reflections, hands them to the kernels and
// converts what comes back into R vectors. An entry point builds the grid first, because
// checked_cells measures the voxels against its size, and has checked its arguments by the time a
// kernel runs, since kernels receive bare pointers and lengths. Results keep the order of the
// cells argument, so element i of a result belongs to element i of cells. The functions share no
// state between calls; the name in fn only prefixes the error messages.
lesions::Grid3 checked_grid3(const Rcpp::IntegerVector& dims, const char* fn) {
  if (dims.size() != 3)
    throw std::invalid_argument(std::string(fn) + ": dims must have 3 elements");
  // Widened to 64 bits because the product of three int extents can pass the int range: 2000 x
  // 2000 x 2000 is 8e9.
  std::int64_t d[3];
  for (int a = 0; a < 3; ++a) {
    if (dims[a] == NA_INTEGER || dims[a] < 1)
      throw std::invalid_argument(std::string(fn) + ": dims must be whole numbers, 1 or more");
    d[a] = dims[a];
  }
  // Called for its check alone; the count it returns is not needed here.
  checked_element_count(d, 3, "the grid");
  return lesions::Grid3(d[0], d[1], d[2]);
}

// 1-based voxels as 0-based ones, each checked against the grid.
std::vector<std::int64_t> checked_cells(const Rcpp::IntegerVector& cells,
                                        const lesions::Grid3& g, const char* fn) {
  // Order and duplicates are kept, so out[i] stays paired with cells[i]; an empty cells gives an
  // empty vector.
  std::vector<std::int64_t> out(static_cast<std::size_t>(cells.size()));
  const std::int64_t n = g.size();
  for (R_xlen_t i = 0; i < cells.size(); ++i) {
    const int c = cells[i];
    // NA_INTEGER is the smallest int, so it can never pass as a voxel. The comparison with n is
    // made in 64 bits, which keeps it correct for a grid of more voxels than an int can count.
    if (c == NA_INTEGER || c < 1 || c > n)
      throw std::invalid_argument(std::string(fn) + ": cells must be voxels of the grid, 1 to " +
                                  std::to_string(n) + " (element " + std::to_string(i + 1) +
                                  ")");
    out[static_cast<std::size_t>(i)] = c - 1;
  }
  return out;
}

// Combines a permutation of the three axes with nine finite numbers. The braces at the end fill
// lesions::Reflection by position, so a change in the order of its members must be matched there.
lesions::Reflection checked_line(const Rcpp::IntegerVector& axes, const Rcpp::NumericVector& line,
                                 const char* fn) {
  if (axes.size() != 3)
    throw std::invalid_argument(std::string(fn) + ": axes must have 3 elements");
  bool seen[3] = {false, false, false};
  for (int a = 0; a < 3; ++a) {
    // The range tests must stand before seen[axes[a] - 1], which would otherwise be read outside
    // its three elements. Three values from 1 to 3 without a repeat are a permutation: (2, 3, 2)
    // fails at a = 2, because seen[1] is already set.
    if (axes[a] == NA_INTEGER || axes[a] < 1 || axes[a] > 3 || seen[axes[a] - 1])
      throw std::invalid_argument(std::string(fn) + ": axes must be 1, 2 and 3 in some order");
    seen[axes[a] - 1] = true;
  }
  if (line.size() != 9)
    throw std::invalid_argument(std::string(fn) + ": line must have 9 elements");
  // Rejects NA, NaN and both infinities, so the comparisons with 0 below deal with ordinary
  // numbers only.
  for (int k = 0; k < 9; ++k)
    if (!std::isfinite(line[k]))
      throw std::invalid_argument(std::string(fn) + ": line must be finite (element " +
                                  std::to_string(k + 1) + ")");
  // Only zero is refused; negative steps and a negative unit pass.
  if (line[4] == 0 || line[5] == 0 || line[6] == 0)
    throw std::invalid_argument(std::string(fn) + ": the line's steps and unit must not be 0");
  return lesions::Reflection{axes[0] - 1, axes[1] - 1, axes[2] - 1, line[0], line[1], line[2],
                             line[3], line[4], line[5], line[6], line[7], line[8]};
}

}  // namespace

// Returns one 1-based voxel per input cell, or NA where mirror_cells left a negative index.
Rcpp::IntegerVector lesion_mirrors_cpp(Threads threads, const Rcpp::IntegerVector& cells,
                                       const Rcpp::IntegerVector& dims,
                                       const Rcpp::IntegerVector& axes,
                                       const Rcpp::NumericVector& line) {
  const char* fn = "lesion_mirrors";
  const lesions::Grid3 g = checked_grid3(dims, fn);
  const lesions::Reflection r = checked_line(axes, line, fn);
  const std::vector<std::int64_t> from = checked_cells(cells, g, fn);
  std::vector<std::int64_t> to(from.size());
  lesions::mirror_cells(threads, g, r, from.data(), from.size(), to.data());
  Rcpp::IntegerVector out(protected_alloc(INTSXP, static_cast<R_xlen_t>(to.size())));
  // The sign is tested before 1 is added: -1 becomes NA rather than 0, while the 0-based voxel 41
  // becomes 42.
  for (std::size_t i = 0; i < to.size(); ++i)
    out[static_cast<R_xlen_t>(i)] = to[i] < 0 ? NA_INTEGER : static_cast<int>(to[i] + 1);
  return out;
}

// Returns a matrix with one row per cell and two columns, both written by a single kernel call.
Rcpp::NumericVector lesion_box_extremes_cpp(Threads threads, const Rcpp::NumericVector& values,
                                            const Rcpp::LogicalVector& usable,
                                            const Rcpp::IntegerVector& dims,
                                            const Rcpp::NumericVector& steps,
                                            const Rcpp::IntegerVector& cells) {
  const char* fn = "lesion_box_extremes";
  const lesions::Grid3 g = checked_grid3(dims, fn);
  // The kernel receives only pointers to these two vectors, so their lengths have to be settled
  // against the grid here.
  if (values.size() != g.size() || usable.size() != g.size())
    throw std::invalid_argument(std::string(fn) +
                                ": values and usable must have one element per voxel of the grid");
  if (steps.size() != 3)
    throw std::invalid_argument(std::string(fn) + ": steps must have 3 elements");
  std::int64_t step[3];
  for (int a = 0; a < 3; ++a) {
    // Stays a double until it has been compared with the axis length, so a huge step is never
    // cast: 1e12 on an axis of 180 voxels becomes 180.
    const double s = steps[a];
    // Infinity equals its own floor, so only the isfinite test stops it.
    if (!std::isfinite(s) || s < 0 || s != std::floor(s))
      throw std::invalid_argument(std::string(fn) +
                                  ": steps must be whole numbers, 0 or more (axis " +
                                  std::to_string(a + 1) + ")");
    // A box wider than the grid is the whole axis.
    step[a] = s >= static_cast<double>(g.d[a]) ? g.d[a] : static_cast<std::int64_t>(s);
  }
  const std::vector<std::int64_t> at = checked_cells(cells, g, fn);
  const std::size_t n = at.size();
  // One block of 2n doubles in column-major order: the first column fills elements 0 to n - 1, and
  // the second starts at out.begin() + n.
  Rcpp::NumericVector out(protected_alloc(REALSXP, static_cast<R_xlen_t>(2 * n)));
  lesions::box_extremes(threads, g, values.begin(), usable.begin(), step, at.data(), n,
                        out.begin(), out.begin() + n);
  set_dims(out, {static_cast<int>(n), 2});
  return out;
}

// Row t of powers belongs to coef[t]. Empty powers and coef are accepted and reach the kernel as
// zero terms.
Rcpp::NumericVector lesion_trend_cpp(Threads threads, const Rcpp::IntegerVector& cells,
                                     const Rcpp::IntegerVector& dims,
                                     const Rcpp::IntegerVector& axes,
                                     const Rcpp::NumericVector& line, double depth,
                                     const Rcpp::IntegerVector& powers,
                                     const Rcpp::NumericVector& coef) {
  const char* fn = "lesion_trend";
  const lesions::Grid3 g = checked_grid3(dims, fn);
  const lesions::Reflection r = checked_line(axes, line, fn);
  if (!std::isfinite(depth))
    throw std::invalid_argument(std::string(fn) + ": depth must be finite");
  const std::size_t terms = static_cast<std::size_t>(coef.size());
  if (static_cast<std::size_t>(powers.size()) != 3 * terms)
    throw std::invalid_argument(std::string(fn) +
                                ": powers must be a matrix of 3 columns, one row per coefficient");
  // The largest power over all three columns, passed to the kernel with the terms: rows (0, 1, 0)
  // and (2, 0, 3) give 3. It stays 0 when there are no terms.
  int top = 0;
  for (R_xlen_t k = 0; k < powers.size(); ++k) {
    if (powers[k] == NA_INTEGER || powers[k] < 0 || powers[k] > 7)
      throw std::invalid_argument(std::string(fn) + ": powers must be whole numbers from 0 to 7");
    top = std::max(top, powers[k]);
  }
  for (std::size_t p = 0; p < terms; ++p)
    if (!std::isfinite(coef[static_cast<R_xlen_t>(p)]))
      throw std::invalid_argument(std::string(fn) + ": coef must be finite");
  const std::vector<std::int64_t> at = checked_cells(cells, g, fn);
  Rcpp::NumericVector out(protected_alloc(REALSXP, static_cast<R_xlen_t>(at.size())));
  // R stores the matrix by columns, so the powers of the three columns start at p, p + terms and p
  // + 2 * terms. With 4 terms they occupy elements 0-3, 4-7 and 8-11.
  const int* p = powers.begin();
  lesions::trend_values(threads, g, r, depth, p, p + terms, p + 2 * terms, coef.begin(), terms,
                        top, at.data(), at.size(), out.begin());
  return out;
}

// Returns the block of every cell, including cells whose value is missing, and a separate, shorter
// pair of vectors with the blocks that have a median and those medians.
Rcpp::List lesion_block_medians_cpp(Threads threads, const Rcpp::IntegerVector& cells,
                                    const Rcpp::IntegerVector& dims,
                                    const Rcpp::NumericVector& size,
                                    const Rcpp::NumericVector& values) {
  const char* fn = "lesion_block_medians";
  const lesions::Grid3 g = checked_grid3(dims, fn);
  if (size.size() != 3)
    throw std::invalid_argument(std::string(fn) + ": size must have 3 elements");
  std::int64_t block_size[3], nb[3];
  for (int a = 0; a < 3; ++a) {
    const double s = size[a];
    if (!std::isfinite(s) || s < 1 || s != std::floor(s))
      throw std::invalid_argument(std::string(fn) + ": size must be whole numbers, 1 or more (axis " +
                                  std::to_string(a + 1) + ")");
    // A block longer than the grid holds the whole axis.
    block_size[a] = s >= static_cast<double>(g.d[a]) ? g.d[a] : static_cast<std::int64_t>(s);
    // Division rounded up, so a shorter last block still counts: 10 voxels in blocks of 4 give (10
    // + 3) / 4 = 3 blocks, the last holding 2 voxels.
    nb[a] = (g.d[a] + block_size[a] - 1) / block_size[a];
  }
  // Values run along cells, not along the grid: values[i] is the value at cells[i].
  if (values.size() != cells.size())
    throw std::invalid_argument(std::string(fn) + ": values must have one element per cell");
  const std::vector<std::int64_t> at = checked_cells(cells, g, fn);
  const std::size_t n = at.size();
  std::vector<std::int64_t> block(n);
  lesions::voxel_blocks(threads, g, block_size, nb, at.data(), n, block.data());
  // Missing values take no part.
  std::vector<double> kept;
  std::vector<std::int64_t> kept_block;
  kept.reserve(n);
  kept_block.reserve(n);
  // kept and kept_block grow together, so entry j of one always belongs to entry j of the other.
  // NA and NaN are skipped; infinities stay.
  for (std::size_t i = 0; i < n; ++i) {
    const double v = values[static_cast<R_xlen_t>(i)];
    if (std::isnan(v)) continue;
    kept.push_back(v);
    kept_block.push_back(block[i]);
  }
  // Counts all blocks of the grid, occupied or not; 3 x 3 x 2 blocks give 18.
  const std::int64_t blocks = nb[0] * nb[1] * nb[2];
  Rcpp::IntegerVector out_block(protected_alloc(INTSXP, static_cast<R_xlen_t>(n)));
  for (std::size_t i = 0; i < n; ++i)
    out_block[static_cast<R_xlen_t>(i)] = static_cast<int>(block[i] + 1);
  const lesions::GroupMedians medians = lesions::group_medians(
      threads, kept.data(), kept_block.data(), kept.size(), static_cast<std::size_t>(blocks));
  // The length of the result is the number of medians returned, not the number of blocks, so
  // occupied is needed to tell which block a median belongs to.
  const R_xlen_t k = static_cast<R_xlen_t>(medians.median.size());
  Rcpp::IntegerVector occupied(protected_alloc(INTSXP, k));
  Rcpp::NumericVector median(protected_alloc(REALSXP, k));
  for (R_xlen_t i = 0; i < k; ++i) {
    occupied[i] = static_cast<int>(medians.group[static_cast<std::size_t>(i)] + 1);
    median[i] = medians.median[static_cast<std::size_t>(i)];
  }
  return Rcpp::List::create(Rcpp::Named("block") = out_block, Rcpp::Named("occupied") = occupied,
                            Rcpp::Named("median") = median);
}

}  // namespace sorvane
