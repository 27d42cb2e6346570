// Floors of the benchmark report: for the jobs that no package does, the
// minimal loop over the same data, compiled in the same run (Rcpp::sourceCpp,
// from bench/harness.R and bench/bench-potts.R). Each streams its inputs once (once per sweep for the
// iterative jobs) and writes a result of the same size as ours, without
// checks, progress or interrupt polling. Not part of the package.
#include <Rcpp.h>
#include <Rmath.h>

#include <cmath>
#include <vector>

// Weighted centre of the voxels whose weight exceeds the threshold and whose
// flag is set, then their distances to it and the weighted mean distance:
// the two passes over the region that the radius needs (the distances need
// the centre), with the distance vector of all voxels as the result.
// [[Rcpp::export]]
Rcpp::List floor_radius(const Rcpp::NumericMatrix& coords,
                        const Rcpp::NumericVector& weights, double threshold,
                        const Rcpp::LogicalVector& mask) {
  const R_xlen_t n = weights.size();
  const int p = coords.ncol();
  const double* wt = weights.begin();
  const int* flag = mask.begin();
  std::vector<double> centre(p, 0.0);
  double total = 0.0;
  const double* c = coords.begin();
  const R_xlen_t rows = coords.nrow();
  for (R_xlen_t k = 0; k < n; ++k) {
    const double w = wt[k];
    if (!(w > threshold) || !flag[k]) continue;
    for (int d = 0; d < p; ++d) centre[d] += c[k + rows * d] * w;
    total += w;
  }
  for (int d = 0; d < p; ++d) centre[d] /= total;
  Rcpp::NumericVector distance(n);
  double* dist = distance.begin();
  double num = 0.0;
  for (R_xlen_t k = 0; k < n; ++k) {
    const double w = wt[k];
    if (!(w > threshold) || !flag[k]) continue;
    double s = 0.0;
    for (int d = 0; d < p; ++d) {
      const double e = centre[d] - c[k + rows * d];
      s += e * e;
    }
    dist[k] = std::sqrt(s);
    num += dist[k] * w;
  }
  return Rcpp::List::create(num / total, distance, Rcpp::wrap(centre));
}

// One pass over both neighbourhood matrices: per voxel, the count of its
// local neighbours at or above the threshold and the mean over rings of the
// mean membership of its regional neighbours.
// [[Rcpp::export]]
Rcpp::NumericVector floor_regional(const Rcpp::IntegerVector& local_i,
                                   const Rcpp::IntegerVector& local_p,
                                   const Rcpp::IntegerVector& reg_i,
                                   const Rcpp::IntegerVector& reg_p,
                                   const Rcpp::NumericVector& reg_x,
                                   const Rcpp::NumericVector& membership,
                                   double threshold, int n_rings) {
  const R_xlen_t n = membership.size();
  Rcpp::NumericVector out(n);
  std::vector<double> sum(n_rings), count(n_rings);
  const double* m = membership.begin();
  const int* li = local_i.begin();
  const int* lp = local_p.begin();
  const int* ri = reg_i.begin();
  const int* rp = reg_p.begin();
  const double* rx = reg_x.begin();
  for (R_xlen_t v = 0; v < n; ++v) {
    int eligible = 0;
    for (int k = lp[v]; k < lp[v + 1]; ++k) eligible += m[li[k]] >= threshold;
    std::fill(sum.begin(), sum.end(), 0.0);
    std::fill(count.begin(), count.end(), 0.0);
    for (int k = rp[v]; k < rp[v + 1]; ++k) {
      const int r = static_cast<int>(rx[k]);
      sum[r] += m[ri[k]];
      count[r] += 1;
    }
    double acc = 0.0;
    int rings = 0;
    for (int r = 0; r < n_rings; ++r)
      if (count[r] > 0) {
        acc += sum[r] / count[r];
        ++rings;
      }
    out[v] = (rings > 0 ? acc / rings : 0.0) + 0.0 * eligible;
  }
  return out;
}

// Sequential sweeps of the local Potts update over a probability matrix
// (n x G, updated in place on a copy): for each voxel in index order and each
// class, the weighted sum of the neighbours' probabilities, its exponential
// times the prior, then normalisation over the classes.
// [[Rcpp::export]]
Rcpp::NumericMatrix floor_potts(const Rcpp::IntegerVector& w_i,
                                const Rcpp::IntegerVector& w_p,
                                const Rcpp::NumericVector& w_x,
                                const Rcpp::NumericMatrix& prob, double rho,
                                int sweeps) {
  const R_xlen_t n = prob.nrow();
  const int G = prob.ncol();
  Rcpp::NumericMatrix p = Rcpp::clone(prob);
  double* P = p.begin();
  const double* Y = prob.begin();
  const int* wi = w_i.begin();
  const int* wp = w_p.begin();
  const double* wx = w_x.begin();
  double maxdiff = 0.0;
  for (int t = 0; t < sweeps; ++t) {
    maxdiff = 0.0;
    for (R_xlen_t w = 0; w < n; ++w) {
      double s = 0.0;
      double before[16];
      for (int g = 0; g < G; ++g) {
        double* col = P + n * g;
        before[g] = col[w];
        double a = 0.0;
        for (int k = wp[w]; k < wp[w + 1]; ++k) a += wx[k] * col[wi[k]];
        col[w] = std::exp(rho * a) * Y[w + n * g];
        s += col[w];
      }
      for (int g = 0; g < G; ++g) {
        double* col = P + n * g;
        col[w] = col[w] / s;
        const double d = std::fabs(before[g] - col[w]);
        if (d > maxdiff) maxdiff = d;
      }
    }
  }
  return p;
}

// Sequential Gibbs sweeps of the local Potts model over a 0/1 label matrix
// (n x G, on a copy): per voxel, the weighted count of neighbours of each
// class, G exponentials, one draw from R's uniform generator.
// [[Rcpp::export]]
Rcpp::NumericMatrix floor_gibbs(const Rcpp::IntegerVector& w_i,
                                const Rcpp::IntegerVector& w_p,
                                const Rcpp::NumericVector& w_x,
                                const Rcpp::NumericMatrix& labels, double rho,
                                int sweeps) {
  const R_xlen_t n = labels.nrow();
  const int G = labels.ncol();
  Rcpp::NumericMatrix l = Rcpp::clone(labels);
  double* L = l.begin();
  const int* wi = w_i.begin();
  const int* wp = w_p.begin();
  const double* wx = w_x.begin();
  double e[16];
  for (int t = 0; t < sweeps; ++t) {
    for (R_xlen_t w = 0; w < n; ++w) {
      double s = 0.0;
      for (int g = 0; g < G; ++g) {
        const double* col = L + n * g;
        double a = 0.0;
        for (int k = wp[w]; k < wp[w + 1]; ++k) a += wx[k] * col[wi[k]];
        e[g] = std::exp(rho * a);
        s += e[g];
      }
      double u = unif_rand() * s;
      int pick = G - 1;
      for (int g = 0; g < G; ++g) {
        if (u < e[g]) {
          pick = g;
          break;
        }
        u -= e[g];
      }
      for (int g = 0; g < G; ++g) L[w + n * g] = g == pick ? 1.0 : 0.0;
    }
  }
  return l;
}

// The closer looks of bench/bench-potts.R: the same sums, exponentials and
// (for the sampler) one multinomial draw per voxel, with W read once per
// class, voxels in index order, class tables column by column; each returns
// one number instead of a result table.
// [[Rcpp::export]]
double floor_regularisation(Rcpp::IntegerVector W_i, Rcpp::IntegerVector W_p,
                            Rcpp::NumericVector W_x, Rcpp::NumericMatrix prob,
                            double rho, int sweeps) {
  const int n = prob.nrow();
  const int G = prob.ncol();
  std::vector<double> predicted(prob.begin(), prob.end());
  std::vector<double> prior(prob.begin(), prob.end());
  std::vector<double> e(G);
  const int* wi = W_i.begin();
  const int* wp = W_p.begin();
  const double* wx = W_x.begin();
  double maxdiff = 0;
  for (int t = 0; t < sweeps; ++t) {
    maxdiff = 0;
    for (int w = 0; w < n; ++w) {
      double s = 0;
      for (int g = 0; g < G; ++g) {
        const double* col = predicted.data() + static_cast<std::size_t>(g) * n;
        double a = 0;
        for (int j = wp[w]; j < wp[w + 1]; ++j) a += wx[j] * col[wi[j]];
        e[g] = std::exp(rho * a) * prior[static_cast<std::size_t>(g) * n + w];
        s += e[g];
      }
      for (int g = 0; g < G; ++g) {
        double& cell = predicted[static_cast<std::size_t>(g) * n + w];
        const double value = e[g] / s;
        const double d = std::fabs(cell - value);
        if (d > maxdiff) maxdiff = d;
        cell = value;
      }
    }
  }
  return maxdiff;
}

// [[Rcpp::export]]
double floor_gibbs_multinomial(Rcpp::IntegerVector W_i, Rcpp::IntegerVector W_p,
                   Rcpp::NumericVector W_x, Rcpp::NumericMatrix labels, double rho,
                   int sweeps) {
  const int n = labels.nrow();
  const int G = labels.ncol();
  std::vector<double> L(labels.begin(), labels.end());
  std::vector<double> p(G);
  std::vector<int> counts(G);
  const int* wi = W_i.begin();
  const int* wp = W_p.begin();
  const double* wx = W_x.begin();
  for (int t = 0; t < sweeps; ++t) {
    for (int w = 0; w < n; ++w) {
      double s = 0;
      for (int g = 0; g < G; ++g) {
        const double* col = L.data() + static_cast<std::size_t>(g) * n;
        double a = 0;
        for (int j = wp[w]; j < wp[w + 1]; ++j) a += wx[j] * col[wi[j]];
        p[g] = std::exp(rho * a);
        s += p[g];
      }
      for (int g = 0; g < G; ++g) p[g] /= s;
      R::rmultinom(1, p.data(), G, counts.data());
      for (int g = 0; g < G; ++g) L[static_cast<std::size_t>(g) * n + w] = counts[g];
    }
  }
  double first = 0;
  for (int w = 0; w < n; ++w) first += L[w];
  return first;
}
