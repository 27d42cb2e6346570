// parallel_for called from an iteration of another parallel_for, with the
// runtime allowing nested teams; compiled by nesting_levels() in
// helper-threads.R. The library's thread count is replaced by a fixed 3.
// [[Rcpp::plugins(cpp17, openmp)]]
#include <Rcpp.h>
#include <omp.h>

#include <vector>

#include "core/parallel.h"

namespace sorvane {
int thread_count() { return 3; }
}  // namespace sorvane

// The OpenMP level (1 = one team) and the team size met by each inner
// iteration, and the team size of the outer loop.
// [[Rcpp::export]]
Rcpp::List nesting_levels_() {
  const int saved = omp_get_max_active_levels();
  omp_set_max_active_levels(4);
  std::vector<int> level(24, -1), team(24, -1), outer(6, -1);
  sorvane::parallel_for(6, 1, [&](std::size_t i) {
    outer[i] = omp_get_num_threads();
    sorvane::parallel_for(4, 1, [&](std::size_t j) {
      level[i * 4 + j] = omp_get_level();
      team[i * 4 + j] = omp_get_num_threads();
    });
  });
  omp_set_max_active_levels(saved);
  return Rcpp::List::create(Rcpp::Named("level") = level, Rcpp::Named("team") = team,
                            Rcpp::Named("outer") = outer);
}
