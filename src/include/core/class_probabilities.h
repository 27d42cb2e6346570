// The per-voxel step of the Gibbs samplers (src/simulation.cpp): a voxel's
// class potentials turned into the probabilities of its draw. Plain C++:
// the draw itself is R's (rmultinom), on the calling thread.
#ifndef SORVANE_CORE_CLASS_PROBABILITIES_H
#define SORVANE_CORE_CLASS_PROBABILITIES_H

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

namespace sorvane {

// The per-voxel step of both samplers: G potentials in, the G probabilities
// handed to R's rmultinom out. exp(q) / sum is used wherever its sum is a
// positive finite number, so those results are untouched. Where the sum is 0
// or infinite (a potential beyond the range of exp), the same probabilities
// are formed with the largest potential subtracted; classes at +Inf share the
// probability and classes at -Inf get none. A NaN potential, or potentials all
// at -Inf, have no distribution and are reported instead of being drawn from.
//
// The probabilities passed on are then finite, in [0, 1], and sum to 1 within
// a few G ulps, so rmultinom's own checks (which end in an R error) cannot
// fail.
inline void class_probabilities(const double* q, double* e, int G, std::size_t w,
                                double* p) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double s = 0.0;
  for (int g = 0; g < G; ++g) {
    e[g] = std::exp(q[g]);
    s += e[g];
  }
  if (!(s > 0.0 && s < kInf)) {
    double top = -kInf;
    for (int g = 0; g < G; ++g) {
      if (std::isnan(q[g]))
        throw std::runtime_error("the potential of voxel " + std::to_string(w) +
                                 " for class " + std::to_string(g + 1) +
                                 " is NaN (check W_local@x, rho and the labels)");
      if (q[g] > top) top = q[g];
    }
    if (top == -kInf)
      throw std::runtime_error("every class of voxel " + std::to_string(w) +
                               " has potential -Inf");
    s = 0.0;
    for (int g = 0; g < G; ++g) {
      e[g] = top == kInf ? (q[g] == kInf ? 1.0 : 0.0) : std::exp(q[g] - top);
      s += e[g];
    }
  }
  for (int g = 0; g < G; ++g) p[g] = e[g] / s;
}

}  // namespace sorvane

#endif
