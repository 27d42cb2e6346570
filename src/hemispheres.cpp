// The two hemispheres: how symmetric the image is about one candidate
// mid-sagittal line, and voxel values normalised by the voxels near their
// mirror images in the other hemisphere.
//
// Both compare each voxel with the voxels of the other side whose mirror
// images fall in a small square window around it. A scan of every pair costs
// 10^9 - 10^10 window tests on a whole brain, so the other side's mirror
// images are placed in a grid of window-sized cells and only the few cells
// around each voxel are tested. The grid hands its candidates back in the
// order of the scan, so every sum keeps its order and the results are
// bit-identical to those of the scan.
#include <RcppArmadillo.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/checked_index.h"
#include "core/median.h"
#include "core/mirror_grid.h"
#include "core/parallel.h"
#include "r/hemispheres.h"
#include "r/r_memory.h"

namespace sorvane {
namespace {

// pi / 2 as the double the accepted range of the angle is compared with.
constexpr double kHalfPi = 1.5707963267948966;

// The voxels of one side of the line within one slice, in list order: signed
// distance d to the line, position t along it, value, and the mirrored
// distance -d under which the other side looks them up.
struct Side {
  std::vector<double> d, t, value, mirrored;

  void clear() {
    d.clear();
    t.clear();
    value.clear();
    mirrored.clear();
  }
  void add(double dv, double tv, double v) {
    d.push_back(dv);
    t.push_back(tv);
    value.push_back(v);
    mirrored.push_back(-dv);
  }
  std::size_t size() const { return d.size(); }
};

struct ScoreRule {
  double power;
  double scale_p;  // scale^power, computed once
  bool similarity;
};

// The scores of the associated voxels of one slice, in the order in which
// they are summed: side A in list order, then side B.
struct SliceScores {
  double* out;
  std::size_t n = 0;

  // One voxel's score from the weighted sums over its mirror neighbours.
  void add(double own_value, double w_sum, double v_sum, const ScoreRule& rule) {
    if (!(w_sum > 0)) return;
    const double delta = std::fabs(own_value - v_sum / w_sum);
    const double scaled = std::pow(delta, rule.power) / rule.scale_p;
    out[n++] = rule.similarity ? 1.0 / (scaled + 1.0) : scaled;
  }
};

// A mirror neighbour: its position in its side and its weight 2 - dist.
struct Neighbour {
  std::size_t position;
  double w;
};

// Fields are stored one by one: a braced temporary is built on the stack and
// copied as a whole, which stalls on the store it has just made.
inline void set(Neighbour& n, std::size_t position, double w) {
  n.position = position;
  n.w = w;
}

// Work arrays of the slice scoring, reused from slice to slice; each grows to
// the largest slice met.
struct SliceWork {
  MirrorGrid grid;
  std::vector<Neighbour> found;       // the neighbours of one voxel (front)
  std::vector<std::size_t> pair_b;    // side-B voxel of each pair, by side A
  std::vector<Neighbour> pair_a;      // side-A voxel and weight of each pair
  std::vector<std::size_t> first, fill;
  std::vector<Neighbour> by_b;        // the pairs grouped by side-B voxel
};

// Scores one slice: each voxel of side A against the voxels of side B whose
// mirror images lie in the open unit square around it, then each voxel of
// side B against side A. The relation is symmetric (|d_j + d_l|, |t_j - t_l|
// and so the weight are the same numbers either way round), so the pairs
// found for side A are turned around for side B instead of being searched
// again; turned around they are in ascending side-A order, the order in which
// a scan of side A would meet them.
void score_slice(const Side& a, const Side& b, const ScoreRule& rule,
                 SliceWork& work, SliceScores& scores) {
  work.grid.build(b.mirrored.data(), b.t.data(), b.size(), 1.0);
  work.pair_b.clear();
  work.pair_a.clear();
  // Room for every voxel of side B, so that each visited voxel is written
  // and kept or overwritten without a branch: whether a voxel passes the
  // window test is as good as random, and a branch on it mispredicts often.
  if (work.found.size() < b.size()) work.found.resize(b.size());
  Neighbour* found = work.found.data();
  for (std::size_t j = 0; j < a.size(); ++j) {
    const double dj = a.d[j], tj = a.t[j];
    std::size_t n_found = 0;
    // x0 is -d_l, and dj - (-d_l) is exactly dj + d_l.
    work.grid.visit(dj, tj, [&](std::size_t l, double x0, double x1) {
      const double dd = std::fabs(dj - x0);
      const double dt = std::fabs(tj - x1);
      set(found[n_found], l, 2.0 - std::sqrt(dd * dd + dt * dt));
      n_found += (dd < 1.0) & (dt < 1.0);
    });
    sort_by_position(found, n_found);
    double w_sum = 0.0, v_sum = 0.0;
    for (std::size_t k = 0; k < n_found; ++k) {
      const Neighbour& n = found[k];
      w_sum = w_sum + n.w;
      v_sum = v_sum + n.w * b.value[n.position];
      work.pair_b.push_back(n.position);
      set(work.pair_a.emplace_back(), j, n.w);
    }
    scores.add(a.value[j], w_sum, v_sum, rule);
  }

  const std::size_t n_b = b.size(), n_pairs = work.pair_b.size();
  work.first.assign(n_b + 1, 0);
  for (const std::size_t l : work.pair_b) ++work.first[l + 1];
  for (std::size_t l = 0; l < n_b; ++l) work.first[l + 1] += work.first[l];
  work.fill.assign(work.first.begin(), work.first.end() - 1);
  work.by_b.resize(n_pairs);
  for (std::size_t k = 0; k < n_pairs; ++k)
    work.by_b[work.fill[work.pair_b[k]]++] = work.pair_a[k];
  for (std::size_t l = 0; l < n_b; ++l) {
    double w_sum = 0.0, v_sum = 0.0;
    for (std::size_t k = work.first[l]; k < work.first[l + 1]; ++k) {
      const Neighbour& n = work.by_b[k];
      w_sum = w_sum + n.w;
      v_sum = v_sum + n.w * a.value[n.position];
    }
    scores.add(b.value[l], w_sum, v_sum, rule);
  }
}

// Element k of the slice list as integers: integer vectors as they are,
// logical, double, complex and raw vectors coerced (doubles truncated),
// anything else refused as the frame refuses it.
Rcpp::IntegerVector slice_positions(const Rcpp::List& slice_voxels, R_xlen_t k) {
  SEXP element = VECTOR_ELT(slice_voxels, k);
  switch (TYPEOF(element)) {
    case INTSXP:
      return Rcpp::IntegerVector(element);
    case LGLSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return Rcpp::IntegerVector(
          Rcpp::unwindProtect([&] { return Rf_coerceVector(element, INTSXP); }));
    default:
      throw Rcpp::not_compatible("not compatible with requested type");
  }
}

// `slice` names the list element, as the caller knows it.
[[noreturn]] void bad_position(int position, const std::string& slice,
                               R_xlen_t entry, R_xlen_t n_all) {
  const std::string where = slice + " entry " + std::to_string(entry + 1);
  if (position == NA_INTEGER) throw std::invalid_argument(where + " is NA");
  throw bounds_error(where + " is " + std::to_string(position) +
                          ", outside the " + std::to_string(n_all) +
                          " voxels held by coord_x, coord_y and voxel_values");
}

// The positions of every slice, read and checked on the calling thread
// before any slice is scored: the coercion of an element is R's, and the
// first bad element in list order is the one reported.
struct SlicePositions {
  std::vector<Rcpp::IntegerVector> kept;  // coerced elements, kept protected
  std::vector<const int*> at;
  std::vector<std::size_t> n;
  std::vector<std::size_t> first_score;   // offset of each slice's scores
  std::size_t total = 0;
  std::size_t largest = 0;

  SlicePositions() = default;

  SlicePositions(const Rcpp::List& slice_voxels, int n_slices, R_xlen_t n_all) {
    for (R_xlen_t k = 0; k < n_slices; ++k)
      add(slice_positions(slice_voxels, k), n_all, [k] {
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
      if (i < 0 || i >= n_all) bad_position(i, name(), e, n_all);  // NA is negative
    }
    at.push_back(kept.back().begin());
    n.push_back(static_cast<std::size_t>(size));
    first_score.push_back(total);
    total += static_cast<std::size_t>(size);
    largest = std::max(largest, static_cast<std::size_t>(size));
  }
};

// Scratch space of one thread: both sides and the work arrays, reused from
// slice to slice.
struct HemiWork {
  Side a, b;
  SliceWork work;
};

// The voxels as the calling routine holds them.
struct HemiVoxels {
  const int* xs;
  const int* ys;
  const double* values;
};

// A candidate line: its centre and the cosine and sine of its angle.
struct HemiLine {
  double center_x, center_y, cos_a, sin_a;
};

// Splits slice k at the line and scores it into `out` (room for the whole
// slice); returns the number of associated voxels, whose scores are out[0 …).
std::size_t score_line_slice(const SlicePositions& slices, std::size_t k,
                             const HemiVoxels& voxels, const HemiLine& line,
                             const ScoreRule& rule, HemiWork& w, double* out) {
  w.a.clear();
  w.b.clear();
  for (std::size_t e = 0; e < slices.n[k]; ++e) {
    const int i = slices.at[k][e];
    // An integer NA coordinate is the number -2147483648 here.
    const double u = static_cast<double>(voxels.xs[i]) - line.center_x;
    const double v = static_cast<double>(voxels.ys[i]) - line.center_y;
    const double d = u * line.cos_a - v * line.sin_a;
    const double t = u * line.sin_a + v * line.cos_a;
    (d > 0 ? w.a : w.b).add(d, t, voxels.values[i]);
  }
  if (w.a.size() == 0 || w.b.size() == 0) return 0;
  SliceScores scores{out};
  score_slice(w.a, w.b, rule, w.work, scores);
  return scores.n;
}

// Slices in decreasing size, so that the threads take the largest first and
// finish together.
std::vector<std::size_t> largest_first(const std::vector<std::size_t>& sizes) {
  std::vector<std::size_t> order(sizes.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return sizes[x] > sizes[y];
  });
  return order;
}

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

Rcpp::List calcHemi_cpp(const Rcpp::IntegerVector& coord_x,
                        const Rcpp::IntegerVector& coord_y,
                        const Rcpp::List& slice_voxels, int n_slices,
                        const Rcpp::NumericVector& voxel_values,
                        int /* ignored_integer */, double center_x,
                        double center_y, double angle, double penalty_na,
                        double scale, double power, bool similarity) {
  if (n_slices > slice_voxels.size())
    throw std::invalid_argument("n_slices is " + std::to_string(n_slices) +
                                ", more than the " +
                                std::to_string(slice_voxels.size()) +
                                " elements of slice_voxels");
  if (std::fabs(angle) > kHalfPi)
    return hemi_list(Rcpp::wrap(NA_REAL), Rcpp::wrap(NA_REAL),
                     Rcpp::wrap(NA_REAL), Rcpp::wrap(sentinel(similarity)));

  const ScoreRule rule{power, std::pow(scale, power), similarity};
  const HemiLine line{center_x, center_y, std::cos(angle), std::sin(angle)};
  const R_xlen_t n_all = std::min(std::min(coord_x.size(), coord_y.size()),
                                  voxel_values.size());
  const HemiVoxels voxels{coord_x.begin(), coord_y.begin(), voxel_values.begin()};
  const SlicePositions slices(slice_voxels, n_slices, n_all);

  // Slices are scored apart, each into its own stretch of `scores`; the sum
  // is then formed here in slice order, so that it is the same sum whatever
  // the number of threads.
  std::vector<double> scores(slices.total);
  std::vector<std::size_t> associated(slices.n.size(), 0);
  const std::vector<std::size_t> order = largest_first(slices.n);
  parallel_for(order.size(), 1, [] { return HemiWork(); },
               [&](HemiWork& w, std::size_t r) {
    const std::size_t k = order[r];
    associated[k] = score_line_slice(slices, k, voxels, line, rule, w,
                                     scores.data() + slices.first_score[k]);
  });

  double crit = 0.0;
  std::int64_t num = 0;
  for (std::size_t k = 0; k < associated.size(); ++k) {
    const double* s = scores.data() + slices.first_score[k];
    for (std::size_t e = 0; e < associated[k]; ++e) crit = crit + s[e];
    num += static_cast<std::int64_t>(associated[k]);
  }
  const std::int64_t total = static_cast<std::int64_t>(slices.total);

  if (num == 0)
    return hemi_list(Rcpp::wrap(NA_REAL), Rcpp::wrap(0), Rcpp::wrap(1),
                     Rcpp::wrap(sentinel(similarity)));
  if (num > INT_MAX)
    throw std::overflow_error(
        "more voxels were associated than numberAssociated can count");
  const double pc_na = static_cast<double>(total - num) /
                       static_cast<double>(total);
  const double mean_score = crit / static_cast<double>(num);
  double compromise = mean_score;
  if (!(penalty_na <= 0)) {
    compromise = similarity ? mean_score - std::pow(pc_na, penalty_na)
                            : mean_score + pc_na * penalty_na;
  }
  return hemi_list(Rcpp::wrap(crit), Rcpp::wrap(static_cast<int>(num)),
                   Rcpp::wrap(pc_na), Rcpp::wrap(compromise));
}

namespace {

// The sums of one (line, group) task of hemi_lines: those of one calcHemi call.
struct LineGroupSums {
  double crit = 0.0;
  std::int64_t num = 0;
};

// Scratch space of one thread of hemi_lines: calcHemi's, and room for the
// scores of the largest slice.
struct LinesWork {
  HemiWork hemi;
  std::vector<double> scores;
};

std::string group_slice(std::size_t g, std::size_t k) {
  return "groups[[" + std::to_string(g + 1) + "]][[" + std::to_string(k + 1) + "]]";
}

}  // namespace

// A batch of candidate lines (center_x[l], angle[l]) scored over the slice
// groups of find_midline, group g with its centre moved by shift[g]. A call
// of calcHemi on one line and one group is too small to keep the threads
// busy (tens of thousands of voxels in a few slices), so here the threads
// take whole (line, group) tasks instead and each scores its slices one
// after the other. A task adds its scores in slice order, as calcHemi does
// after its threads have scored the slices apart, so its sums are those of
// the calcHemi call; the lines are then pooled on the calling thread.
Rcpp::List hemi_lines_cpp(const Rcpp::IntegerVector& coord_x,
                          const Rcpp::IntegerVector& coord_y,
                          const Rcpp::List& groups,
                          const Rcpp::NumericVector& voxel_values,
                          const Rcpp::NumericVector& center_x, double center_y,
                          const Rcpp::NumericVector& angle,
                          const Rcpp::NumericVector& shift, double scale,
                          double power) {
  const std::string fn = "hemi_lines: ";
  const auto refuse = [&](const std::string& what) {
    throw std::invalid_argument(fn + what);
  };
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
  if (!(scale > 0) || !std::isfinite(scale))
    refuse("scale must be a finite positive number");
  if (!std::isfinite(power)) refuse("power must be finite");

  std::vector<SlicePositions> slices(static_cast<std::size_t>(n_groups));
  std::size_t largest = 0;
  for (R_xlen_t g = 0; g < n_groups; ++g) {
    SEXP group = VECTOR_ELT(groups, g);
    if (TYPEOF(group) != VECSXP)
      refuse("groups[[" + std::to_string(g + 1) + "]] must be a list of slices");
    const R_xlen_t n_slices = Rf_xlength(group);
    for (R_xlen_t k = 0; k < n_slices; ++k) {
      SEXP slice = VECTOR_ELT(group, k);
      const std::string name = group_slice(g, k);
      if (TYPEOF(slice) != INTSXP)
        refuse(name + " must be an integer vector of 0-based voxel positions");
      slices[g].add(Rcpp::IntegerVector(slice), n_all, [&] { return fn + name; });
    }
    largest = std::max(largest, slices[g].largest);
  }

  const std::int64_t counts[2] = {static_cast<std::int64_t>(n_lines),
                                  static_cast<std::int64_t>(n_groups)};
  const R_xlen_t n_tasks = checked_element_count(counts, 2, "criteria");
  Rcpp::NumericVector score = numeric_filled(n_lines, -1.0);
  Rcpp::NumericVector criteria = numeric_filled(n_tasks, NA_REAL);
  Rcpp::IntegerVector number = integer_filled(n_tasks, NA_INTEGER);
  set_dims(criteria, {static_cast<int>(n_lines), static_cast<int>(n_groups)});
  set_dims(number, {static_cast<int>(n_lines), static_cast<int>(n_groups)});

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
  const double* cx = center_x.begin();
  const double* sh = shift.begin();

  // A task never starts threads of its own: the batch already holds every
  // thread the count allows.
  std::vector<LineGroupSums> sums(static_cast<std::size_t>(n_tasks));
  parallel_for(sums.size(), 1,
               [&] {
                 LinesWork w;
                 w.scores.resize(largest);
                 return w;
               },
               [&](LinesWork& w, std::size_t task) {
    const std::size_t l = task / n_g, g = task % n_g;
    if (rejected[l]) return;
    const HemiLine line{cx[l] + sh[g], center_y, cos_a[l], sin_a[l]};
    const SlicePositions& group = slices[g];
    LineGroupSums& s = sums[task];
    for (std::size_t k = 0; k < group.n.size(); ++k) {
      const std::size_t n =
          score_line_slice(group, k, voxels, line, rule, w.hemi, w.scores.data());
      for (std::size_t e = 0; e < n; ++e) s.crit = s.crit + w.scores[e];
      s.num += static_cast<std::int64_t>(n);
    }
  });

  // Pooled as find_midline pools the groups of one line: every voxel counts
  // in the total, and a group that associated none (or whose line calcHemi
  // rejects) adds nothing else.
  for (std::size_t l = 0; l < lines; ++l) {
    double crit = 0.0, num = 0.0, total = 0.0;
    for (std::size_t g = 0; g < n_g; ++g) {
      const std::size_t task = l * n_g + g;
      const std::size_t at = l + lines * g;
      total = total + static_cast<double>(slices[g].total);
      if (rejected[l]) continue;
      const LineGroupSums& s = sums[task];
      if (s.num > INT_MAX)
        throw std::overflow_error(
            fn + "more voxels were associated than numberAssociated can count");
      number[at] = static_cast<int>(s.num);
      if (s.num == 0) continue;
      criteria[at] = s.crit;
      crit = crit + s.crit;
      num = num + static_cast<double>(s.num);
    }
    if (num != 0) score[l] = crit / num - (total - num) / total;
  }
  return Rcpp::List::create(Rcpp::Named("score") = score,
                            Rcpp::Named("criteria") = criteria,
                            Rcpp::Named("numberAssociated") = number);
}

namespace {

// Column-major matrix borrowed from R, read by (row, column).
struct Columns {
  const double* data;
  std::size_t rows;
  double operator()(std::size_t r, std::size_t c) const { return data[r + rows * c]; }
};

struct ControSettings {
  double window;
  double dist_weight;
  int match_column;
  double value_scale;
  bool use_mean, use_median, use_closest, record_matches;
};

// A candidate of one voxel: its position in the contralateral list, its row
// and its distance to the voxel's mirror image.
struct Candidate {
  std::size_t position;
  std::size_t row;
  double dist;
};

// Scratch space of one thread: the candidates of the voxel at hand and the
// values of one median.
struct ControWork {
  std::vector<Candidate> cand;
  std::vector<double> values;
};

// Voxels of index_k handed to a thread at a time.
constexpr std::size_t kControVoxelsPerRun = 256;
// Rows copied or checked by a thread at a time: cheap enough per row that
// only a long list is worth the threads.
constexpr std::size_t kCopiesPerRun = std::size_t{1} << 14;

class ControKernel {
 public:
  ControKernel(const Columns& params, std::size_t n_params, const Columns& coords,
               const int* index_k, std::size_t n_k, const int* index_k_contro,
               std::size_t n_c, const ControSettings& settings)
      : params_(params), q_(n_params), coords_(coords), index_k_(index_k),
        n_k_(n_k), contro_(index_k_contro), n_c_(n_c), s_(settings) {
    // No more can ever be candidates than the contralateral list holds, and
    // (2a)^2 is unbounded as the window grows.
    const double expected = std::floor((2 * s_.window) * (2 * s_.window));
    reserve_ = expected < static_cast<double>(n_c_) ? static_cast<std::size_t>(expected)
                                                    : n_c_;
    mirrored_.resize(n_c_);
    along_.resize(n_c_);
    parallel_for(n_c_, kCopiesPerRun, [&](std::size_t g) {
      mirrored_[g] = -coords_(contro_[g], 0);
      along_[g] = coords_(contro_[g], 1);
    });
    grid_.build(mirrored_.data(), along_.data(), n_c_, s_.window);
  }

  // Each voxel of index_k writes its own row and flag; a contralateral flag
  // may be raised by several voxels at once, with the same value.
  void run(double* result, int* plot_k, int* plot_contro) const {
    const bool reads_values =
        ((s_.use_mean || s_.use_median) && q_ > 0) || s_.use_closest;
    parallel_for(n_k_, kControVoxelsPerRun,
                 [&] {
                   ControWork w;
                   w.cand.reserve(reserve_);
                   return w;
                 },
                 [&](ControWork& w, std::size_t i) {
      const std::size_t m = static_cast<std::size_t>(index_k_[i]);
      if (!find_candidates(m, w.cand)) return;
      if (s_.record_matches) {
        plot_k[i] = TRUE;
        for (const Candidate& c : w.cand)
          raise_shared(plot_contro[c.position], static_cast<int>(TRUE));
      }
      if (reads_values) check_value_rows(m, w.cand);
      if (s_.use_mean && q_ > 0) weighted_mean_rule(m, i, w.cand, result);
      if (s_.use_median && q_ > 0) median_rule(m, i, w, result);
      if (s_.use_closest) closest_rule(m, i, w.cand, result);
    });
  }

 private:
  // Fills the candidate list of voxel m, in contralateral-list order; true
  // when one of them lies within distance 1 of its mirror image (the near
  // flag).
  bool find_candidates(std::size_t m, std::vector<Candidate>& cand) const {
    const double m0 = coords_(m, 0), m1 = coords_(m, 1);
    const double a = s_.window;
    cand.clear();
    // x0 is -coords(c, 0), and m0 - x0 is exactly coords(c, 0) + m0.
    grid_.visit(m0, m1, [&](std::size_t g, double x0, double x1) {
      const double d0 = std::fabs(m0 - x0);
      const double d1 = std::fabs(x1 - m1);
      if (d0 <= a && d1 <= a) {
        Candidate& c = cand.emplace_back();
        c.position = g;
        c.row = static_cast<std::size_t>(contro_[g]);
        c.dist = std::sqrt(d0 * d0 + d1 * d1);
      }
    });
    sort_by_position(cand.data(), cand.size());
    bool near = false;
    for (const Candidate& c : cand)
      if (c.dist <= 1) near = true;
    return near;
  }

  void check_value_rows(std::size_t m, const std::vector<Candidate>& cand) const {
    if (m >= params_.rows) throw bounds_error(kMatBounds);
    for (const Candidate& c : cand)
      if (c.row >= params_.rows) throw bounds_error(kMatBounds);
  }

  void weighted_mean_rule(std::size_t m, std::size_t i,
                          const std::vector<Candidate>& cand, double* result) const {
    const double two_a = 2 * s_.window;
    double w_sum = 0.0;
    for (const Candidate& c : cand) w_sum = w_sum + (two_a - c.dist);
    for (std::size_t e = 0; e < q_; ++e) {
      double v_sum = 0.0;
      for (const Candidate& c : cand)
        v_sum = v_sum + (two_a - c.dist) * params_(c.row, e);
      result[i + n_k_ * e] = params_(m, e) - v_sum / w_sum;
    }
  }

  void median_rule(std::size_t m, std::size_t i, ControWork& w, double* result) const {
    for (std::size_t e = 0; e < q_; ++e) {
      w.values.clear();
      for (const Candidate& c : w.cand) w.values.push_back(params_(c.row, e));
      sort_nan_last(w.values);
      result[i + n_k_ * e] = params_(m, e) - sorted_median(w.values);
    }
  }

  // The candidate with the lowest score (distance times dist_weight plus the
  // scaled value difference in match_column); a later candidate wins only by
  // more than 1e-13, and a score that is not a number never wins.
  void closest_rule(std::size_t m, std::size_t i, const std::vector<Candidate>& cand,
                    double* result) const {
    if (s_.match_column < 0 || static_cast<std::size_t>(s_.match_column) >= q_)
      throw bounds_error(kMatBounds);
    const std::size_t col = static_cast<std::size_t>(s_.match_column);
    std::size_t best = 0;
    if (cand.size() > 1) {
      const double target = params_(m, col);
      double best_score =
          cand[0].dist * s_.dist_weight +
          std::fabs(target - params_(cand[0].row, col)) / s_.value_scale;
      for (std::size_t k = 1; k < cand.size(); ++k) {
        const double score =
            std::fabs(target - params_(cand[k].row, col)) / s_.value_scale +
            cand[k].dist * s_.dist_weight;
        if (score - best_score < -1e-13) {
          best = k;
          best_score = score;
        }
      }
    }
    const std::size_t c = cand[best].row;
    for (std::size_t e = 0; e < q_; ++e)
      result[i + n_k_ * e] = params_(m, e) - params_(c, e);
  }

  const Columns params_;
  const std::size_t q_;
  const Columns coords_;
  const int* index_k_;
  const std::size_t n_k_;
  const int* contro_;
  const std::size_t n_c_;
  const ControSettings s_;
  std::size_t reserve_;
  MirrorGrid grid_;
  ParallelBuffer<double> mirrored_, along_;  // filled in parallel, unset before
};

void check_rows(const Rcpp::IntegerVector& rows, std::size_t n_rows) {
  const int* r = rows.begin();
  parallel_for(static_cast<std::size_t>(rows.size()), kCopiesPerRun,
               [&](std::size_t k) {
    if (r[k] < 0 || static_cast<std::size_t>(r[k]) >= n_rows)
      throw bounds_error(kMatBounds);
  });
}

}  // namespace

Rcpp::List calcContro_cpp(const arma::mat& param_values,
                          const arma::mat& hemi_coords,
                          const Rcpp::IntegerVector& index_k,
                          const Rcpp::IntegerVector& index_k_contro,
                          double window, double dist_weight, int match_column,
                          double value_scale, bool use_mean, bool use_median,
                          bool use_closest, bool record_matches) {
  if (!(window >= 0))
    throw std::invalid_argument("window must be a non-negative number");
  const R_xlen_t n_k = index_k.size(), n_c = index_k_contro.size();
  if (n_k > INT_MAX)
    throw std::length_error("index_k has more entries than a matrix has rows");
  const std::size_t q = param_values.n_cols;
  const std::int64_t counts[2] = {static_cast<std::int64_t>(n_k),
                                  static_cast<std::int64_t>(q)};
  Rcpp::NumericVector result =
      numeric_filled(checked_element_count(counts, 2, "valeur_NormContro"), NA_REAL);
  set_dims(result, {static_cast<int>(n_k), static_cast<int>(q)});
  Rcpp::LogicalVector plot_k = logical_filled(n_k, false);
  Rcpp::LogicalVector plot_contro = logical_filled(n_c, false);

  // Every listed row is read as soon as both lists are non-empty.
  if (n_k > 0 && n_c > 0) {
    if (hemi_coords.n_cols < 2) throw bounds_error(kMatBounds);
    check_rows(index_k, hemi_coords.n_rows);
    check_rows(index_k_contro, hemi_coords.n_rows);
    const ControSettings settings{window,     dist_weight, match_column,
                                  value_scale, use_mean,   use_median,
                                  use_closest, record_matches};
    ControKernel kernel(Columns{param_values.memptr(), param_values.n_rows}, q,
                        Columns{hemi_coords.memptr(), hemi_coords.n_rows},
                        index_k.begin(), static_cast<std::size_t>(n_k),
                        index_k_contro.begin(), static_cast<std::size_t>(n_c),
                        settings);
    kernel.run(result.begin(), plot_k.begin(), plot_contro.begin());
  }
  return Rcpp::List::create(Rcpp::Named("valeur_NormContro") = result,
                            Rcpp::Named("index_plot_k") = plot_k,
                            Rcpp::Named("index_plot_k_contro") = plot_contro);
}

}  // namespace sorvane
