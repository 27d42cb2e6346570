// The density of the normal law, with the very operations of R's dnorm
// (Rf_dnorm4 with the log flag off, as in R 4.x), so that its results are
// R's to the bit. The filters' similarity weights call it from worker
// threads, where no function of R may be called.
#ifndef SORVANE_NORMAL_DENSITY_H
#define SORVANE_NORMAL_DENSITY_H

#include <cfloat>
#include <cmath>
#include <limits>

namespace sorvane {

inline double normal_density(double x, double mu, double sigma) {
  constexpr double kInvSqrt2Pi = 0.398942280401432677939946059934;
  constexpr double kLn2 = 0.693147180559945309417232121458;
  if (std::isnan(x) || std::isnan(mu) || std::isnan(sigma)) return x + mu + sigma;
  if (sigma < 0) return std::numeric_limits<double>::quiet_NaN();
  if (!std::isfinite(sigma)) return 0.0;
  if (!std::isfinite(x) && mu == x) return std::numeric_limits<double>::quiet_NaN();
  if (sigma == 0) return x == mu ? std::numeric_limits<double>::infinity() : 0.0;
  x = (x - mu) / sigma;
  if (!std::isfinite(x)) return 0.0;
  x = std::fabs(x);
  if (x >= 2 * std::sqrt(DBL_MAX)) return 0.0;
  if (x < 5) return kInvSqrt2Pi * std::exp(-0.5 * x * x) / sigma;
  // Beyond about 38.6 the density underflows to 0; below, x is split into a
  // part whose square is exact and a remainder of at most 2^-16, which keeps
  // the accuracy that x * x would lose.
  if (x > std::sqrt(-2 * kLn2 * (DBL_MIN_EXP + 1 - DBL_MANT_DIG))) return 0.0;
  const double x1 = std::ldexp(std::nearbyint(std::ldexp(x, 16)), -16);
  const double x2 = x - x1;
  return kInvSqrt2Pi / sigma *
         (std::exp(-0.5 * x1 * x1) * std::exp((-0.5 * x2 - x1) * x2));
}

}  // namespace sorvane

#endif
