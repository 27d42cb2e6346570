// The two hemispheres at the edge: the arguments of calcHemi, hemi_lines
// and calcContro checked and converted, the kernels of core/hemispheres.h
// run, and their results handed back as R objects.
#include <RcppArmadillo.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/checked_index.h"
#include "core/hemispheres.h"
#include "core/parallel.h"
#include "r/hemispheres.h"
#include "r/r_memory.h"

namespace sorvane {
namespace {

using namespace hemi;

// Element k of the slice list as integers: integer vectors as they are,
// logical, double, complex and raw vectors coerced (doubles truncated),
// anything else refused as the frame refuses it.
Rcpp::IntegerVector slice_positions(const Rcpp::List& slice_voxels, R_xlen_t k) {
  SEXP element = VECTOR_ELT(slice_voxels, k);
  switch (TYPEOF(element)) {
    case INTSXP:
      // An integer element is wrapped in place without a copy, so the pointers later taken from it
      // address the caller's own vector.
      return Rcpp::IntegerVector(element);
    case LGLSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      // The coercion can raise an R error, for instance when it cannot allocate. unwindProtect
      // turns that jump into a C++ exception, so destructors still run. A double that is NaN or
      // beyond the integer range comes back as NA_INTEGER, which the position check then reports
      // as NA.
      return Rcpp::IntegerVector(
          Rcpp::unwindProtect([&] { return Rf_coerceVector(element, INTSXP); }));
    default:
      throw Rcpp::not_compatible("not compatible with requested type");
  }
}

// `slice` names the list element, as the caller knows it.
[[noreturn]] void bad_position(int position, const std::string& slice,
                               R_xlen_t entry, R_xlen_t n_all) {
  // entry counts from 0 here but the message counts from 1 as R does, so entry 0 of the third
  // slice reads "slice_voxels[[3]] entry 1".
  const std::string where = slice + " entry " + std::to_string(entry + 1);
  // NA_INTEGER is the smallest int and arrives here through the caller's test for negatives. It is
  // told apart so that the message does not show -2147483648.
  if (position == NA_INTEGER) throw std::invalid_argument(where + " is NA");
  throw bounds_error(where + " is " + std::to_string(position) +
                          ", outside the " + std::to_string(n_all) +
                          " voxels held by coord_x, coord_y and voxel_values");
}

// The positions of every slice, read and checked on the calling thread
// before any slice is scored: the coercion of an element is R's, and the
// first bad element in list order is the one reported.
struct SlicePositions {
  // These handles keep the coerced vectors from R's garbage collector. When this vector grows and
  // moves its handles, the integers stay where they are in R's memory, so pointers taken earlier
  // still hold.
  std::vector<Rcpp::IntegerVector> kept;  // coerced elements, kept protected
  SliceList list;                         // into kept

  // hemi_lines_cpp starts from empty objects, one per group, and fills them through add.
  SlicePositions() = default;

  // Needs n_slices to be at most the length of slice_voxels, which calcHemi_cpp tests first. A
  // count of 0 or less reads nothing and leaves the list empty.
  SlicePositions(const Rcpp::List& slice_voxels, int n_slices, R_xlen_t n_all) {
    for (R_xlen_t k = 0; k < n_slices; ++k)
      add(slice_positions(slice_voxels, k), n_all, [k] {
        // The name is put together when the lambda is called, so slices without a bad position
        // cost no string.
        return "slice_voxels[[" + std::to_string(k + 1) + "]]";
      });
  }

  // Appends one slice; name() names it in the error of a bad position.
  template <typename Name>
  void add(const Rcpp::IntegerVector& positions, R_xlen_t n_all, Name name) {
    kept.push_back(positions);
    const R_xlen_t size = positions.size();
    for (R_xlen_t e = 0; e < size; ++e) {
      const int i = positions[e];
      // Positions are 0-based: with n_all = 10, 9 passes and 10 is refused.
      if (i < 0 || i >= n_all) bad_position(i, name(), e, n_all);  // NA is negative
    }
    // Reached once every entry has passed, so the list holds no unchecked slice. An empty slice is
    // added too, with size 0.
    list.add(kept.back().begin(), static_cast<std::size_t>(size));
  }
};

// The compromise given to a line without a score: low where the penalty for unassociated voxels is
// subtracted (similarity), high where it is added. It is an int, so R receives an integer here and
// a double from a scored line.
int sentinel(bool similarity) { return similarity ? -1 : 100000; }

// Each part arrives as an RObject, which protects it: Rcpp::wrap of a scalar
// is a bare SEXP, and the allocation of the next part could free it.
Rcpp::List hemi_list(const Rcpp::RObject& criteria, const Rcpp::RObject& number,
                     const Rcpp::RObject& pc_na, const Rcpp::RObject& compromise) {
  return Rcpp::List::create(Rcpp::Named("criteria") = criteria,
                            Rcpp::Named("numberAssociated") = number,
                            Rcpp::Named("pcNA") = pc_na,
                            Rcpp::Named("compromise") = compromise);
}

}  // namespace

// Scores one line over the first n_slices slices. The kernel returns a sum and a count, from which
// the mean score, the share of unassociated voxels and the penalised compromise are formed here. A
// rejected angle and a line that associates nothing return early with the sentinel.
Rcpp::List calcHemi_cpp(Threads threads, const Rcpp::IntegerVector& coord_x,
                        const Rcpp::IntegerVector& coord_y,
                        const Rcpp::List& slice_voxels, int n_slices,
                        const Rcpp::NumericVector& voxel_values,
                        int /* ignored_integer */, double center_x,
                        double center_y, double angle, double penalty_na,
                        double scale, double power, bool similarity) {
  // Must come before SlicePositions is built, since that reads the list by position up to
  // n_slices.
  if (n_slices > slice_voxels.size())
    throw std::invalid_argument("n_slices is " + std::to_string(n_slices) +
                                ", more than the " +
                                std::to_string(slice_voxels.size()) +
                                " elements of slice_voxels");
  // A rejected angle returns before the positions are read, so a bad position goes unreported in
  // that case. numberAssociated is NA here, while a line that was scored but associated nothing
  // gives 0.
  if (std::fabs(angle) > kHalfPi)
    return hemi_list(Rcpp::wrap(NA_REAL), Rcpp::wrap(NA_REAL),
                     Rcpp::wrap(NA_REAL), Rcpp::wrap(sentinel(similarity)));

  const ScoreRule rule{power, std::pow(scale, power), similarity};
  const HemiLine line{center_x, center_y, std::cos(angle), std::sin(angle)};
  // The shortest of the three vectors sets the bound, so an accepted position exists in all of
  // them. With lengths 100, 100 and 90, position 95 is refused.
  const R_xlen_t n_all = std::min(std::min(coord_x.size(), coord_y.size()),
                                  voxel_values.size());
  const HemiVoxels voxels{coord_x.begin(), coord_y.begin(), voxel_values.begin()};
  // Has to outlive score_line, which works on pointers into the vectors held here.
  const SlicePositions slices(slice_voxels, n_slices, n_all);
  const LineSums sums = score_line(threads, slices.list, voxels, line, rule);
  const double crit = sums.crit;
  const std::int64_t num = sums.num;
  const std::int64_t total = static_cast<std::int64_t>(slices.list.total);

  // Without this return the mean below would divide by zero. The share of unassociated voxels is
  // given as 1, also when there were no voxels at all.
  if (num == 0)
    return hemi_list(Rcpp::wrap(NA_REAL), Rcpp::wrap(0), Rcpp::wrap(1),
                     Rcpp::wrap(sentinel(similarity)));
  // R's integers end at INT_MAX, so a larger count is an error and never reaches the cast to int
  // below.
  if (num > INT_MAX)
    throw std::overflow_error(
        "more voxels were associated than numberAssociated can count");
  const double pc_na = static_cast<double>(total - num) /
                       static_cast<double>(total);
  const double mean_score = crit / static_cast<double>(num);
  double compromise = mean_score;
  // Written as a negation so that a NaN penalty enters the branch and makes the compromise NaN.
  // The penalty is an exponent under similarity and a factor otherwise. With a mean of 0.8, 150 of
  // 200 voxels associated (pc_na = 0.25) and a penalty of 2, the results are 0.8 - 0.0625 = 0.7375
  // and 0.8 + 0.5 = 1.3.
  if (!(penalty_na <= 0)) {
    compromise = similarity ? mean_score - std::pow(pc_na, penalty_na)
                            : mean_score + pc_na * penalty_na;
  }
  return hemi_list(Rcpp::wrap(crit), Rcpp::wrap(static_cast<int>(num)),
                   Rcpp::wrap(pc_na), Rcpp::wrap(compromise));
}

namespace {

// Both indices count from 0 and are shown from 1: g = 0 and k = 2 give "groups[[1]][[3]]".
std::string group_slice(std::size_t g, std::size_t k) {
  return "groups[[" + std::to_string(g + 1) + "]][[" + std::to_string(k + 1) + "]]";
}

}  // namespace

// A batch of candidate lines (center_x[l], angle[l]) scored over the slice
// groups of find_midline, group g with its centre moved by shift[g]
// (score_line_groups); the lines are then pooled on the calling thread.
Rcpp::List hemi_lines_cpp(Threads threads, const Rcpp::IntegerVector& coord_x,
                          const Rcpp::IntegerVector& coord_y,
                          const Rcpp::List& groups,
                          const Rcpp::NumericVector& voxel_values,
                          const Rcpp::NumericVector& center_x, double center_y,
                          const Rcpp::NumericVector& angle,
                          const Rcpp::NumericVector& shift, double scale,
                          double power) {
  const std::string fn = "hemi_lines: ";
  // Throws and so never returns; the code after each test relies on the condition having held.
  const auto refuse = [&](const std::string& what) {
    throw std::invalid_argument(fn + what);
  };
  // Unlike calcHemi_cpp, which takes the shortest length, this entry refuses vectors of different
  // lengths.
  const R_xlen_t n_all = coord_x.size();
  if (coord_y.size() != n_all || voxel_values.size() != n_all)
    refuse("coord_y and voxel_values must have as many elements as coord_x (" +
           std::to_string(n_all) + ")");
  const R_xlen_t n_lines = center_x.size();
  if (angle.size() != n_lines)
    refuse("angle must have as many elements as center_x (" +
           std::to_string(n_lines) + ")");
  const R_xlen_t n_groups = groups.size();
  if (shift.size() != n_groups)
    refuse("shift must have one element per group (" + std::to_string(n_groups) + ")");
  // Both counts become dimensions of an R matrix, which are ints, and are cast without a further
  // test below.
  if (n_lines > INT_MAX || n_groups > INT_MAX)
    refuse("center_x and groups must have at most 2147483647 elements");
  for (R_xlen_t l = 0; l < n_lines; ++l) {
    if (!std::isfinite(center_x[l]))
      refuse("center_x must be finite (element " + std::to_string(l + 1) + ")");
    if (!std::isfinite(angle[l]))
      refuse("angle must be finite (element " + std::to_string(l + 1) + ")");
  }
  for (R_xlen_t g = 0; g < n_groups; ++g)
    if (!std::isfinite(shift[g]))
      refuse("shift must be finite (element " + std::to_string(g + 1) + ")");
  if (!std::isfinite(center_y)) refuse("center_y must be finite");
  // The negated comparison also catches NaN, for which scale > 0 is false.
  if (!(scale > 0) || !std::isfinite(scale))
    refuse("scale must be a finite positive number");
  if (!std::isfinite(power)) refuse("power must be finite");

  std::vector<SlicePositions> slices(static_cast<std::size_t>(n_groups));
  for (R_xlen_t g = 0; g < n_groups; ++g) {
    SEXP group = VECTOR_ELT(groups, g);
    if (TYPEOF(group) != VECSXP)
      refuse("groups[[" + std::to_string(g + 1) + "]] must be a list of slices");
    const R_xlen_t n_slices = Rf_xlength(group);
    for (R_xlen_t k = 0; k < n_slices; ++k) {
      SEXP slice = VECTOR_ELT(group, k);
      const std::string name = group_slice(g, k);
      // Nothing is coerced here, so a slice of doubles that calcHemi_cpp would truncate is
      // refused.
      if (TYPEOF(slice) != INTSXP)
        refuse(name + " must be an integer vector of 0-based voxel positions");
      slices[g].add(Rcpp::IntegerVector(slice), n_all, [&] { return fn + name; });
    }
  }

  const std::int64_t counts[2] = {static_cast<std::int64_t>(n_lines),
                                  static_cast<std::int64_t>(n_groups)};
  // The number of lines times groups is checked before the result matrices of that size are
  // allocated.
  const R_xlen_t n_tasks = checked_element_count(counts, 2, "criteria");
  // The starting values are the answers for cells that the pooling leaves alone: a score of -1,
  // the same as the similarity sentinel, and NA for criteria and number.
  Rcpp::NumericVector score = numeric_filled(threads, n_lines, -1.0);
  Rcpp::NumericVector criteria = numeric_filled(threads, n_tasks, NA_REAL);
  Rcpp::IntegerVector number = integer_filled(threads, n_tasks, NA_INTEGER);
  set_dims(criteria, {static_cast<int>(n_lines), static_cast<int>(n_groups)});
  set_dims(number, {static_cast<int>(n_lines), static_cast<int>(n_groups)});

  // Similarity is fixed to true, which is why larger scores are better here and -1 marks a line
  // without one.
  const ScoreRule rule{power, std::pow(scale, power), true};
  const HemiVoxels voxels{coord_x.begin(), coord_y.begin(), voxel_values.begin()};
  const std::size_t lines = static_cast<std::size_t>(n_lines);
  const std::size_t n_g = static_cast<std::size_t>(n_groups);
  std::vector<char> rejected(lines);
  std::vector<double> cos_a(lines), sin_a(lines);
  for (std::size_t l = 0; l < lines; ++l) {
    rejected[l] = std::fabs(angle[l]) > kHalfPi;
    cos_a[l] = std::cos(angle[l]);
    sin_a[l] = std::sin(angle[l]);
  }

  // The copied lists still point into the vectors kept by slices, which must therefore live until
  // the scoring is done.
  std::vector<SliceList> lists;
  for (const SlicePositions& g : slices) lists.push_back(g.list);
  const std::vector<LineSums> sums =
      score_line_groups(threads, lists, voxels, center_x.begin(), center_y, cos_a, sin_a,
                        rejected, shift.begin(), rule);

  // Pooled as find_midline pools the groups of one line: every voxel counts
  // in the total, and a group that associated none (or whose line calcHemi
  // rejects) adds nothing else.
  for (std::size_t l = 0; l < lines; ++l) {
    // Counts are pooled as doubles, so adding up many groups cannot overflow an int.
    double crit = 0.0, num = 0.0, total = 0.0;
    for (std::size_t g = 0; g < n_g; ++g) {
      // In sums the groups of one line lie together, while the R matrices are stored by column
      // with lines running fastest. With 3 lines and 2 groups, l = 1 and g = 1 read task 3 and
      // write cell 4.
      const std::size_t task = l * n_g + g;
      const std::size_t at = l + lines * g;
      total = total + static_cast<double>(slices[g].list.total);
      if (rejected[l]) continue;
      const LineSums& s = sums[task];
      if (s.num > INT_MAX)
        throw std::overflow_error(
            fn + "more voxels were associated than numberAssociated can count");
      // Stored before the test for 0, so a group that associated nothing shows 0 while a rejected
      // line keeps NA.
      number[at] = static_cast<int>(s.num);
      if (s.num == 0) continue;
      criteria[at] = s.crit;
      crit = crit + s.crit;
      num = num + static_cast<double>(s.num);
    }
    // Mean score less the unassociated share, which is calcHemi_cpp's similarity compromise with a
    // penalty of 1. For crit = 120, num = 150 and total = 200 it is 0.8 - 0.25 = 0.55.
    if (num != 0) score[l] = crit / num - (total - num) / total;
  }
  return Rcpp::List::create(Rcpp::Named("score") = score,
                            Rcpp::Named("criteria") = criteria,
                            Rcpp::Named("numberAssociated") = number);
}

// Allocates the three results at their full size first, then lets the kernel write into them. If
// either index list is empty the kernel is not run, and the values stay NA and the flags false.
Rcpp::List calcContro_cpp(Threads threads, const arma::mat& param_values,
                          const arma::mat& hemi_coords,
                          const Rcpp::IntegerVector& index_k,
                          const Rcpp::IntegerVector& index_k_contro,
                          double window, double dist_weight, int match_column,
                          double value_scale, bool use_mean, bool use_median,
                          bool use_closest, bool record_matches) {
  // The negated test refuses NaN along with negative numbers; an infinite window passes.
  if (!(window >= 0))
    throw std::invalid_argument("window must be a non-negative number");
  const R_xlen_t n_k = index_k.size(), n_c = index_k_contro.size();
  // n_k becomes the row count of the result matrix and must fit an int. n_c is just the length of
  // a logical vector, so it has no such limit.
  if (n_k > INT_MAX)
    throw std::length_error("index_k has more entries than a matrix has rows");
  const std::size_t q = param_values.n_cols;
  const std::int64_t counts[2] = {static_cast<std::int64_t>(n_k),
                                  static_cast<std::int64_t>(q)};
  Rcpp::NumericVector result =
      numeric_filled(threads, checked_element_count(counts, 2, "valeur_NormContro"),
                     NA_REAL);
  set_dims(result, {static_cast<int>(n_k), static_cast<int>(q)});
  Rcpp::LogicalVector plot_k = logical_filled(threads, n_k, false);
  Rcpp::LogicalVector plot_contro = logical_filled(threads, n_c, false);

  // Every listed row is read as soon as both lists are non-empty.
  if (n_k > 0 && n_c > 0) {
    // The kernel gets the coordinates as a pointer and a row count, with nothing to tell it how
    // many columns there are, so the two columns are checked here.
    if (hemi_coords.n_cols < 2) throw bounds_error(kMatBounds);
    check_rows(threads, index_k.begin(), static_cast<std::size_t>(n_k), hemi_coords.n_rows);
    check_rows(threads, index_k_contro.begin(), static_cast<std::size_t>(n_c),
               hemi_coords.n_rows);
    const ControSettings settings{window,     dist_weight, match_column,
                                  value_scale, use_mean,   use_median,
                                  use_closest, record_matches};
    ControKernel kernel(threads, Columns{param_values.memptr(), param_values.n_rows}, q,
                        Columns{hemi_coords.memptr(), hemi_coords.n_rows},
                        index_k.begin(), static_cast<std::size_t>(n_k),
                        index_k_contro.begin(), static_cast<std::size_t>(n_c),
                        settings);
    // Writes straight into the memory of the R vectors allocated above, so nothing is copied back
    // afterwards.
    kernel.run(result.begin(), plot_k.begin(), plot_contro.begin());
  }
  return Rcpp::List::create(Rcpp::Named("valeur_NormContro") = result,
                            Rcpp::Named("index_plot_k") = plot_k,
                            Rcpp::Named("index_plot_k_contro") = plot_contro);
}

}  // namespace sorvane
