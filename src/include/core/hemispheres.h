// The kernels of the two hemispheres: how symmetric the image is about a
// candidate mid-sagittal line (calcHemi, hemi_lines), and voxel values
// normalised by the voxels near their mirror images in the other hemisphere
// (calcContro).
//
// Both compare each voxel with the voxels of the other side whose mirror
// images fall in a small square window around it. A scan of every pair costs
// 10^9 - 10^10 window tests on a whole brain, so the other side's mirror
// images are placed in a grid of window-sized cells and only the few cells
// around each voxel are tested. The grid hands its candidates back in the
// order of the scan, so every sum keeps its order and the results are
// bit-identical to those of the scan. Nothing here calls R: the entry points
// (src/hemispheres.cpp) check and convert the arguments.
#ifndef SORVANE_CORE_HEMISPHERES_H
#define SORVANE_CORE_HEMISPHERES_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/checked_index.h"
#include "core/errors.h"
#include "core/median.h"
#include "core/mirror_grid.h"
#include "core/parallel.h"

namespace sorvane {
namespace hemi {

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
inline void score_slice(const Side& a, const Side& b, const ScoreRule& rule,
                 SliceWork& work, SliceScores& scores) {
  // Called on one of the threads of the slices, the build stays on it.
  work.grid.build(Threads(1), b.mirrored.data(), b.t.data(), b.size(), 1.0);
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

// The voxels of each slice as positions into the voxel arrays, checked to be
// inside them, and where each slice's scores start in a table of all.
struct SliceList {
  std::vector<const int*> at;
  std::vector<std::size_t> n;
  std::vector<std::size_t> first_score;  // offset of each slice's scores
  std::size_t total = 0;
  std::size_t largest = 0;

  void add(const int* positions, std::size_t size) {
    at.push_back(positions);
    n.push_back(size);
    first_score.push_back(total);
    total += size;
    largest = std::max(largest, size);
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
inline std::size_t score_line_slice(const SliceList& slices, std::size_t k,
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
inline std::vector<std::size_t> largest_first(const std::vector<std::size_t>& sizes) {
  std::vector<std::size_t> order(sizes.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    return sizes[x] > sizes[y];
  });
  return order;
}

// The sums of one line, or of one (line, group) task of a batch.
struct LineSums {
  double crit = 0.0;
  std::int64_t num = 0;
};

// The scores of every slice about one line, summed. Slices are scored apart,
// each into its own stretch of a table; the sum is then formed in slice
// order, so that it is the same sum whatever the number of threads.
inline LineSums score_line(Threads threads, const SliceList& slices,
                           const HemiVoxels& voxels, const HemiLine& line,
                           const ScoreRule& rule) {
  std::vector<double> scores(slices.total);
  std::vector<std::size_t> associated(slices.n.size(), 0);
  const std::vector<std::size_t> order = largest_first(slices.n);
  parallel_for(threads, order.size(), 1, [] { return HemiWork(); },
               [&](HemiWork& w, std::size_t r) {
    const std::size_t k = order[r];
    associated[k] = score_line_slice(slices, k, voxels, line, rule, w,
                                     scores.data() + slices.first_score[k]);
  });
  LineSums sums;
  for (std::size_t k = 0; k < associated.size(); ++k) {
    const double* s = scores.data() + slices.first_score[k];
    for (std::size_t e = 0; e < associated[k]; ++e) sums.crit = sums.crit + s[e];
    sums.num += static_cast<std::int64_t>(associated[k]);
  }
  return sums;
}

// Scratch space of one thread of score_line_groups: score_line's, and room
// for the scores of the largest slice.
struct LinesWork {
  HemiWork hemi;
  std::vector<double> scores;
};

// A batch of lines over groups of slices: line l (its angle given by its
// cosine and sine) with group g, the line's centre moved by shift[g]. A
// score_line on one line and one group is too small to keep the threads
// busy (tens of thousands of voxels in a few slices), so the threads take
// whole (line, group) tasks, task l * groups + g, and each scores its slices
// one after the other. A task adds its scores in slice order, as score_line
// does after its threads have scored the slices apart, so its sums are those
// of score_line. The tasks of a rejected line stay at zero.
inline std::vector<LineSums> score_line_groups(
    Threads threads, const std::vector<SliceList>& groups, const HemiVoxels& voxels,
    const double* center_x, double center_y, const std::vector<double>& cos_a,
    const std::vector<double>& sin_a, const std::vector<char>& rejected,
    const double* shift, const ScoreRule& rule) {
  const std::size_t n_g = groups.size();
  std::size_t largest = 0;
  for (const SliceList& g : groups) largest = std::max(largest, g.largest);
  std::vector<LineSums> sums(rejected.size() * n_g);
  parallel_for(threads, sums.size(), 1,
               [&] {
                 LinesWork w;
                 w.scores.resize(largest);
                 return w;
               },
               [&](LinesWork& w, std::size_t task) {
    const std::size_t l = task / n_g, g = task % n_g;
    if (rejected[l]) return;
    const HemiLine line{center_x[l] + shift[g], center_y, cos_a[l], sin_a[l]};
    const SliceList& group = groups[g];
    LineSums& s = sums[task];
    for (std::size_t k = 0; k < group.n.size(); ++k) {
      const std::size_t n =
          score_line_slice(group, k, voxels, line, rule, w.hemi, w.scores.data());
      for (std::size_t e = 0; e < n; ++e) s.crit = s.crit + w.scores[e];
      s.num += static_cast<std::int64_t>(n);
    }
  });
  return sums;
}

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
  ControKernel(Threads threads, const Columns& params, std::size_t n_params,
               const Columns& coords, const int* index_k, std::size_t n_k,
               const int* index_k_contro, std::size_t n_c, const ControSettings& settings)
      : threads_(threads), params_(params), q_(n_params), coords_(coords),
        index_k_(index_k), n_k_(n_k), contro_(index_k_contro), n_c_(n_c), s_(settings) {
    // No more can ever be candidates than the contralateral list holds, and
    // (2a)^2 is unbounded as the window grows.
    const double expected = std::floor((2 * s_.window) * (2 * s_.window));
    reserve_ = expected < static_cast<double>(n_c_) ? static_cast<std::size_t>(expected)
                                                    : n_c_;
    mirrored_.resize(n_c_);
    along_.resize(n_c_);
    parallel_for(threads_, n_c_, kCopiesPerRun, [&](std::size_t g) {
      mirrored_[g] = -coords_(contro_[g], 0);
      along_[g] = coords_(contro_[g], 1);
    });
    grid_.build(threads_, mirrored_.data(), along_.data(), n_c_, s_.window);
  }

  // Each voxel of index_k writes its own row and flag; a contralateral flag
  // may be raised by several voxels at once, with the same value.
  void run(double* result, int* plot_k, int* plot_contro) const {
    const bool reads_values =
        ((s_.use_mean || s_.use_median) && q_ > 0) || s_.use_closest;
    parallel_for(threads_, n_k_, kControVoxelsPerRun,
                 [&] {
                   ControWork w;
                   w.cand.reserve(reserve_);
                   return w;
                 },
                 [&](ControWork& w, std::size_t i) {
      const std::size_t m = static_cast<std::size_t>(index_k_[i]);
      if (!find_candidates(m, w.cand)) return;
      if (s_.record_matches) {
        plot_k[i] = 1;
        for (const Candidate& c : w.cand)
          raise_shared(plot_contro[c.position], 1);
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

  const Threads threads_;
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

// Refuses a list of rows of which one lies outside [0, n_rows).
inline void check_rows(Threads threads, const int* r, std::size_t n, std::size_t n_rows) {
  parallel_for(threads, n, kCopiesPerRun,
               [&](std::size_t k) {
    if (r[k] < 0 || static_cast<std::size_t>(r[k]) >= n_rows)
      throw bounds_error(kMatBounds);
  });
}

}  // namespace hemi
}  // namespace sorvane

#endif
