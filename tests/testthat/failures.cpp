// parallel_for with several failing iterations, to check that the error of
// the lowest one comes back whatever the threads do; compiled by
// failure_functions() in helper-threads.R. The library's thread count is
// replaced by one that the calls set.
// [[Rcpp::plugins(cpp17)]]
#include <Rcpp.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel.h"

namespace sorvane {
int threads_now = 1;
int thread_count() { return threads_now; }
}  // namespace sorvane

namespace {

// The message of what the loop threw: the failing iteration's number.
template <typename Body>
std::string error_of(std::size_t n, std::size_t grain, Body&& body) {
  try {
    sorvane::parallel_for(sorvane::Threads(sorvane::thread_count()), n, grain, body);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "none";
}

}  // namespace

// `repeats` loops of n iterations on `threads` threads, in which the
// iterations listed in `failing` (numbered from 0) throw; the error of each.
// [[Rcpp::export]]
Rcpp::CharacterVector failing_loops_(int threads, int n, int grain, Rcpp::IntegerVector failing,
                                     int repeats) {
  std::vector<unsigned char> bad(n, 0);
  for (int f : failing) bad.at(f) = 1;
  sorvane::threads_now = threads;
  Rcpp::CharacterVector out(repeats);
  for (int k = 0; k < repeats; ++k)
    out[k] = error_of(n, grain, [&](std::size_t i) {
      if (bad[i]) throw std::runtime_error(std::to_string(i));
    });
  return out;
}

// The same with two failing iterations, `low` < `high`, where `low` throws
// only after `high` has thrown (on another thread) and had time to be
// recorded, so that the later failure is always met first. `ordered` says
// whether that order held, rather than `low` giving up waiting after 2 s
// (no other thread came).
// [[Rcpp::export]]
Rcpp::List later_failure_first_(int threads, int n, int grain, int low, int high, int repeats) {
  sorvane::threads_now = threads;
  Rcpp::CharacterVector errors(repeats);
  Rcpp::LogicalVector ordered(repeats);
  for (int k = 0; k < repeats; ++k) {
    std::atomic<bool> high_thrown{false};
    bool waited = false;
    errors[k] = error_of(n, grain, [&](std::size_t i) {
      if (static_cast<int>(i) == high) {
        high_thrown.store(true);
        throw std::runtime_error(std::to_string(i));
      }
      if (static_cast<int>(i) != low) return;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (!high_thrown.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      waited = high_thrown.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      throw std::runtime_error(std::to_string(i));
    });
    ordered[k] = waited;
  }
  return Rcpp::List::create(Rcpp::Named("errors") = errors, Rcpp::Named("ordered") = ordered);
}
