// Exhaustive reference for bench-hemispheres.R only (not part of the
// package): every voxel is tested against every voxel of the other side, as
// the computations did before the spatial index.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <vector>

// [[Rcpp::export]]
Rcpp::List hemi_exhaustive(Rcpp::IntegerVector coord_x, Rcpp::IntegerVector coord_y,
                           Rcpp::List slice_voxels, int n_slices,
                           Rcpp::NumericVector voxel_values, double center_x,
                           double center_y, double angle, double penalty_na,
                           double scale, double power, bool similarity) {
  // Value of compromise when nothing could be scored. With similarity, higher is better and r -
  // pc^penalty_na cannot drop below -1, since r is not negative and pc stays under 1. Otherwise
  // lower is better, hence the large number.
  const int sentinel = similarity ? -1 : 100000;
  if (std::fabs(angle) > 1.5707963267948966)
    return Rcpp::List::create(Rcpp::Named("criteria") = NA_REAL,
                              Rcpp::Named("numberAssociated") = NA_REAL,
                              Rcpp::Named("pcNA") = NA_REAL,
                              Rcpp::Named("compromise") = sentinel);
  // Dividing delta^power by this constant gives (delta / scale)^power with one pow call per voxel.
  const double s_p = std::pow(scale, power);
  const double ca = std::cos(angle), sa = std::sin(angle);
  std::vector<double> da, ta, va, db, tb, vb;
  double crit = 0;
  int num = 0, total = 0;
  // Scores the voxels of side 1 against side 2, adding to the captured crit and num. It runs once
  // in each direction, so voxels of both sides count towards num.
  auto score = [&](const std::vector<double>& d1, const std::vector<double>& t1,
                   const std::vector<double>& v1, const std::vector<double>& d2,
                   const std::vector<double>& t2, const std::vector<double>& v2) {
    for (std::size_t j = 0; j < d1.size(); ++j) {
      double W = 0, V = 0;
      for (std::size_t l = 0; l < d2.size(); ++l) {
        // d is signed and the sides have opposite signs, so the sum measures the mismatch after
        // mirroring: 3.2 against -2.9 gives 0.3.
        const double dd = std::fabs(d1[j] + d2[l]);
        const double dt = std::fabs(t1[j] - t2[l]);
        if (dd < 1 && dt < 1) {
          // Both offsets are below 1, so the weight stays above 2 - sqrt(2), about 0.59. Offsets
          // 0.3 and 0.4 give 1.5.
          const double w = 2 - std::sqrt(dd * dd + dt * dt);
          W += w;
          V += w * v2[l];
        }
      }
      // As every weight is positive, W > 0 means at least one match. Unmatched voxels are left out
      // of num but remain in total, which is what pcNA reports.
      if (W > 0) {
        const double delta = std::fabs(v1[j] - V / W);
        const double s = std::pow(delta, power) / s_p;
        // Similarity maps equal values to 1 and a difference of one scale to 0.5.
        crit += similarity ? 1 / (s + 1) : s;
        ++num;
      }
    }
  };
  for (int k = 0; k < n_slices; ++k) {
    Rcpp::IntegerVector pos = slice_voxels[k];
    da.clear(); ta.clear(); va.clear(); db.clear(); tb.clear(); vb.clear();
    for (int i : pos) {
      const double u = coord_x[i] - center_x, v = coord_y[i] - center_y;
      // Rotates about the centre: d is the signed distance to the dividing line, t the position
      // along it.
      const double d = u * ca - v * sa, t = u * sa + v * ca;
      // A voxel exactly on the line (d = 0) joins the second side.
      if (d > 0) { da.push_back(d); ta.push_back(t); va.push_back(voxel_values[i]); }
      else { db.push_back(d); tb.push_back(t); vb.push_back(voxel_values[i]); }
    }
    total += pos.size();
    if (!db.empty()) score(da, ta, va, db, tb, vb);
    if (!da.empty()) score(db, tb, vb, da, ta, va);
  }
  // Also covers input without voxels, where pc and r would both be 0 / 0.
  if (num == 0)
    return Rcpp::List::create(Rcpp::Named("criteria") = NA_REAL,
                              Rcpp::Named("numberAssociated") = 0,
                              Rcpp::Named("pcNA") = 1,
                              Rcpp::Named("compromise") = sentinel);
  // With 8 of 10 voxels matched pc is 0.2; a penalty_na of 2 then subtracts 0.04 from a similarity
  // or adds 0.4 to a difference.
  const double pc = static_cast<double>(total - num) / total;
  const double r = crit / num;
  const double comp = penalty_na <= 0 ? r
                      : similarity    ? r - std::pow(pc, penalty_na)
                                      : r + pc * penalty_na;
  // criteria is the sum of scores, whereas compromise starts from their mean.
  return Rcpp::List::create(Rcpp::Named("criteria") = crit,
                            Rcpp::Named("numberAssociated") = num,
                            Rcpp::Named("pcNA") = pc,
                            Rcpp::Named("compromise") = comp);
}

// [[Rcpp::export]]
Rcpp::List contro_exhaustive(Rcpp::NumericMatrix param_values,
                             Rcpp::NumericMatrix hemi_coords,
                             Rcpp::IntegerVector index_k,
                             Rcpp::IntegerVector index_k_contro, double window,
                             double dist_weight, int match_column,
                             double value_scale, bool use_mean, bool use_median,
                             bool use_closest, bool record_matches) {
  const int n_k = index_k.size(), n_c = index_k_contro.size();
  const int q = param_values.ncol();
  const double a = window;
  Rcpp::NumericMatrix res(n_k, q);
  // Rows of voxels without a close enough counterpart keep this NA.
  std::fill(res.begin(), res.end(), NA_REAL);
  Rcpp::LogicalVector plot_k(n_k), plot_c(n_c);
  std::vector<int> cand, posn;
  std::vector<double> vals;
  for (int i = 0; i < n_k; ++i) {
    const int m = index_k[i];
    if (n_c == 0) continue;
    cand.clear(); posn.clear();
    cand.reserve(static_cast<std::size_t>(std::floor(4 * a * a)));
    bool near = false;
    for (int g = 0; g < n_c; ++g) {
      const int c = index_k_contro[g];
      const double d0 = std::fabs(hemi_coords(c, 0) + hemi_coords(m, 0));
      const double d1 = std::fabs(hemi_coords(c, 1) - hemi_coords(m, 1));
      if (d0 <= a && d1 <= a) {
        // One candidate within distance 1 qualifies the voxel, but all candidates in the window
        // box are then used.
        if (std::sqrt(d0 * d0 + d1 * d1) <= 1) near = true;
        cand.push_back(c);
        // Stores the position g, not the row c, because plot_c is parallel to index_k_contro.
        if (record_matches) posn.push_back(g);
      }
    }
    // Past this point cand holds at least one entry, which the median and cand[0] rely on.
    if (!near) continue;
    if (record_matches) {
      plot_k[i] = true;
      for (int g : posn) plot_c[g] = true;
    }
    auto dist = [&](int c) {
      const double d0 = std::fabs(hemi_coords(c, 0) + hemi_coords(m, 0));
      const double d1 = std::fabs(hemi_coords(c, 1) - hemi_coords(m, 1));
      return std::sqrt(d0 * d0 + d1 * d1);
    };
    if (use_mean && q > 0)
      for (int e = 0; e < q; ++e) {
        double W = 0, V = 0;
        for (int c : cand) {
          // Inside the box the distance is at most a * sqrt(2), so a positive window gives
          // positive weights. With a = 5 and offsets 3 and 4 the weight is 5.
          W += 2 * a - dist(c);
          V += (2 * a - dist(c)) * param_values(c, e);
        }
        res(i, e) = param_values(m, e) - V / W;
      }
    if (use_median && q > 0)
      for (int e = 0; e < q; ++e) {
        vals.clear();
        for (int c : cand) vals.push_back(param_values(c, e));
        // NaN sorts last; a plain < would not give std::sort the consistent ordering it requires.
        std::sort(vals.begin(), vals.end(), [](double x, double y) {
          if (std::isnan(x)) return false;
          if (std::isnan(y)) return true;
          return x < y;
        });
        const std::size_t h = vals.size() / 2;
        const double med = vals.size() % 2 ? vals[h] : (vals[h - 1] + vals[h]) * 0.5;
        res(i, e) = param_values(m, e) - med;
      }
    // Mean, median and closest write the same cells of res, so the last one enabled wins.
    if (use_closest) {
      const int col = match_column;
      int best = cand[0];
      if (cand.size() > 1) {
        double bs = dist(cand[0]) * dist_weight +
                    std::fabs(param_values(m, col) - param_values(cand[0], col)) / value_scale;
        for (std::size_t k = 1; k < cand.size(); ++k) {
          const double s = std::fabs(param_values(m, col) - param_values(cand[k], col)) /
                               value_scale + dist(cand[k]) * dist_weight;
          // The tolerance keeps the earlier candidate on near ties, so the order of index_k_contro
          // decides them.
          if (s - bs < -1e-13) { best = cand[k]; bs = s; }
        }
      }
      // match_column only selects the counterpart; every column is then differenced against that
      // one voxel.
      for (int e = 0; e < q; ++e) res(i, e) = param_values(m, e) - param_values(best, e);
    }
  }
  return Rcpp::List::create(Rcpp::Named("valeur_NormContro") = res,
                            Rcpp::Named("index_plot_k") = plot_k,
                            Rcpp::Named("index_plot_k_contro") = plot_c);
}

// The part of the criterion no search can save: the score of each associated
// voxel (a power, a division and a sum), over `deltas`.
// [[Rcpp::export]]
double score_floor(Rcpp::NumericVector deltas, double scale, double power) {
  const double s_p = std::pow(scale, power);
  double crit = 0;
  // Same formula as the similarity score in hemi_exhaustive, but deltas are taken as given,
  // without fabs: a negative one with a fractional power yields NaN.
  for (double d : deltas) crit += 1 / (std::pow(d, power) / s_p + 1);
  return crit;
}
