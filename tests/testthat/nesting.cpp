// parallel_for called from an iteration of another parallel_for; compiled by
// nesting_levels() in helper-threads.R. The library's thread count is
// replaced by a fixed 3.
// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/parallel.h"

namespace sorvane {
int thread_count() { return 3; }
}  // namespace sorvane

namespace {

// A small number for each thread met, in the order first met.
int thread_number(std::map<std::thread::id, int>& seen, std::mutex& m) {
  std::lock_guard<std::mutex> lock(m);
  auto it = seen.emplace(std::this_thread::get_id(), static_cast<int>(seen.size()));
  return it.first->second;
}

}  // namespace

// The thread of each outer iteration, the thread of each inner iteration
// (four per outer one), and the number of threads met.
// [[Rcpp::export]]
Rcpp::List nesting_levels_() {
  std::map<std::thread::id, int> seen;
  std::mutex m;
  std::vector<int> outer(6, -1), inner(24, -1);
  sorvane::parallel_for(sorvane::Threads(sorvane::thread_count()), 6, 1, [&](std::size_t i) {
    outer[i] = thread_number(seen, m);
    // Long enough that the workers wake and take some of the outer runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sorvane::parallel_for(sorvane::Threads(sorvane::thread_count()), 4, 1, [&](std::size_t j) {
      inner[i * 4 + j] = thread_number(seen, m);
    });
  });
  return Rcpp::List::create(Rcpp::Named("outer") = outer, Rcpp::Named("inner") = inner,
                            Rcpp::Named("threads") = static_cast<int>(seen.size()));
}
