// Minimal sweeps that the Potts computations are measured against: the same
// sums, exponentials and (for the samplers) one multinomial draw per voxel,
// with W read once per class, voxels in index order, class tables column by
// column, and no checks, no order, no result building. Compiled by the
// benchmark with Rcpp::sourceCpp in the same run as the library it measures.
#include <Rcpp.h>

#include <cmath>
#include <vector>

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
double floor_gibbs(Rcpp::IntegerVector W_i, Rcpp::IntegerVector W_p,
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
