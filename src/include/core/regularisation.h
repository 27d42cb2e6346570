// Potts regularisation of class probabilities over plain arrays: sequential
// updates from the local and optional regional potentials until the largest
// change of a sweep falls to the tolerance. The R side (src/regularisation.cpp)
// checks the arguments, supplies the visiting orders and the interrupt poll,
// and builds the result.
#ifndef SORVANE_CORE_REGULARISATION_H
#define SORVANE_CORE_REGULARISATION_H

#include <cmath>
#include <cstddef>
#include <vector>

#include "core/parallel.h"
#include "core/potts_tables.h"
#include "core/regional_potential.h"
#include "core/sparse_view.h"

namespace sorvane {

struct RegularisationField {
  const SparseView* w;  // with values
  std::size_t n;
  int G;
  double* predicted;          // row-major n x G
  const double* prior;        // Y, column-major n x G
  const double* regional;     // row-major n x G, or null without the regional term
  double* local_potential;    // row-major n x G
  PottsWeights rho;
  bool excess_form;
};

// One sequential sweep. The row of voxel v is read before its update: every
// voxel is visited once per sweep, so that row is its value at the start of
// the sweep and stands in for a copy of the whole table.
template <int K>
void regularisation_sweep(const RegularisationField& f, const int* order,
                          double& maxdiff, double& totaldiff) {
  const int G = K > 0 ? K : f.G;
  const SparseView& w = *f.w;
  double* predicted = f.predicted;
  const std::size_t n = f.n;
  const double* prior = f.prior;
  std::vector<double> dynamic(K > 0 ? 0 : 3 * static_cast<std::size_t>(G));
  double acc_fixed[K > 0 ? K : 1], y_fixed[K > 0 ? K : 1], old_fixed[K > 0 ? K : 1];
  double* acc = K > 0 ? acc_fixed : dynamic.data();
  double* y = K > 0 ? y_fixed : dynamic.data() + G;
  double* old = K > 0 ? old_fixed : dynamic.data() + 2 * G;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t v = static_cast<std::size_t>(order[k]);
    double* row = predicted + v * G;
    SORVANE_UNROLL
    for (int g = 0; g < G; ++g) {
      acc[g] = 0.0;
      y[g] = prior[v + n * g];
      old[g] = row[g];
    }
    const std::size_t end = w.end(v);
    if (f.excess_form) {
      for (std::size_t j = w.begin(v); j < end; ++j) {
        const double c = w.x[j];
        const double* nb = predicted + static_cast<std::size_t>(w.i[j]) * G;
        SORVANE_UNROLL
        for (int g = 0; g < G; ++g) {
          const double diff = nb[g] - y[g];
          acc[g] += nb[g] * c * (diff > 0.0 ? diff : 0.0);  // NaN counts as 0
        }
      }
    } else {
      for (std::size_t j = w.begin(v); j < end; ++j) {
        const double c = w.x[j];
        const double* nb = predicted + static_cast<std::size_t>(w.i[j]) * G;
        SORVANE_UNROLL
        for (int g = 0; g < G; ++g) acc[g] += c * nb[g];
      }
    }
    double* local = f.local_potential + v * G;
    double s = 0.0;
    for (int g = 0; g < G; ++g) {
      local[g] = acc[g];
      const double q = f.regional ? f.rho(acc[g], f.regional[v * G + g]) : f.rho(acc[g]);
      row[g] = std::exp(q) * y[g];
      s += row[g];
    }
    for (int g = 0; g < G; ++g) {
      row[g] = row[g] / s;
      const double d = std::fabs(old[g] - row[g]);
      totaldiff += d;
      if (d > maxdiff) maxdiff = d;  // a NaN change leaves maxdiff as it is
    }
  }
}

// The settings of the loop of sweeps.
struct RegularisationLoop {
  int max_iterations;
  double cv_criterion;
  bool last_vs_others;
  bool excess_form;
};

// How a run ended: the sweeps done and the largest change of the last one,
// or an interrupt.
struct RegularisationOutcome {
  int iterations;
  double maxdiff;
  bool interrupted;
};

// Runs the sweeps on `field` (whose `regional`, when not null, is the table
// that `potentials` fills). next_order() gives each sweep's visiting order,
// aborted() polls for an interrupt before each sweep, and
// trace(iteration, totaldiff, maxdiff) reports each finished sweep.
//
// The regional potential is recomputed at the first sweep, after a sweep
// that met the tolerance, and whenever the total change exceeds a threshold
// that shrinks by a tenth at each sweep that keeps the old one; the loop
// ends only once the last sweep ran on a fresh regional potential.
template <class NextOrder, class Aborted, class Trace>
RegularisationOutcome run_regularisation(const RegularisationField& field,
                                         ClassPotentials* potentials, double* regional,
                                         const RegularisationLoop& loop,
                                         NextOrder&& next_order, Aborted&& aborted,
                                         Trace&& trace) {
  const std::size_t n = field.n;
  const int G = field.G;
  const bool use_regional = potentials != nullptr;
  const double cv_criterion = loop.cv_criterion;

  // False when the group search was interrupted. Every voxel's entries are
  // its own, so the copies run over the voxels in parallel.
  auto recompute_regional = [&]() {
    for (int g = G - 1; g >= 0; --g) {
      if (loop.last_vs_others && g < G - 1) {
        parallel_blocks(potentials->threads(), n, [&](std::size_t from, std::size_t to) {
          for (std::size_t v = from; v < to; ++v)
            regional[v * G + g] = 1 - regional[v * G + (G - 1)];
        });
        continue;
      }
      if (!potentials->compute(field.predicted, G, g)) return false;
      const std::vector<double>& V = potentials->V();
      const std::vector<double>& membership = potentials->membership();
      parallel_blocks(potentials->threads(), n, [&](std::size_t from, std::size_t to) {
        for (std::size_t v = from; v < to; ++v)
          regional[v * G + g] = loop.excess_form ? (V[v] - membership[v]) * V[v] : V[v];
      });
    }
    return true;
  };

  int j = 0;
  double maxdiff = cv_criterion + 1;
  double totaldiff = 0;
  double recompute_threshold = static_cast<double>(n) * cv_criterion;
  int last_regional = 0;
  while (j < loop.max_iterations &&
         (maxdiff > cv_criterion || (use_regional && last_regional != j))) {
    ++j;
    if (aborted()) return {j, maxdiff, true};
    const int* visit = next_order();
    if (use_regional) {
      if (j == 1 || cv_criterion >= maxdiff || totaldiff > recompute_threshold) {
        if (!recompute_regional()) return {j, maxdiff, true};
        last_regional = j;
      } else {
        recompute_threshold /= 1.1;
      }
    }
    maxdiff = 0;
    totaldiff = 0;
    dispatch_classes(G, [&](auto k) {
      regularisation_sweep<decltype(k)::value>(field, visit, maxdiff, totaldiff);
    });
    trace(j, totaldiff, maxdiff);
  }
  return {j, maxdiff, false};
}

// The spatial prior of the last sweep, column-major n x G: the exponential
// of each voxel's combined potential, written in the sweep's visiting order.
inline void spatial_prior(const RegularisationField& field, const int* visit, double* out) {
  const std::size_t n = field.n;
  const int G = field.G;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t v = static_cast<std::size_t>(visit[k]);
    for (int g = 0; g < G; ++g) {
      const double local = field.local_potential[v * G + g];
      const double q = field.regional ? field.rho(local, field.regional[v * G + g])
                                      : field.rho(local);
      out[v + n * g] = std::exp(q);
    }
  }
}

}  // namespace sorvane

#endif
