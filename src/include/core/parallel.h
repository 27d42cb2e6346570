// Loops whose iterations are independent, spread over the package's threads
// (OpenMP; without it every loop runs in order on the calling thread).
// OpenMP rather than RcppParallel: it comes with the compiler through R's
// own flags, so there is no library to depend on and a compiler without it
// still builds the package; each loop takes its thread count as it starts,
// where TBB's is a scheduler setting of the whole process, shared with any
// other package that uses it.
//
// No result may depend on the number of threads. Iterations therefore write
// only outputs of their own (or the very value another iteration writes to
// the same place, through store_shared), sums across iterations are formed
// afterwards on the calling thread in iteration order, and a failure is
// reported as the one of the lowest failing iteration: the failure that a
// loop in order would have met first. Nothing here calls R, and neither may
// an iteration: R is not thread-safe, so R objects are allocated before the
// loop and R errors raised after it.
#ifndef SORVANE_PARALLEL_H
#define SORVANE_PARALLEL_H

#include <algorithm>
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <type_traits>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "core/threads.h"

namespace sorvane {

// A store into an output that several iterations may write with the same
// value (a flag raised by every voxel that uses a candidate, a voxel listed
// twice): atomic, so that the writes do not race.
template <typename T>
inline void store_shared(T& place, T value) {
#ifdef _OPENMP
#pragma omp atomic write
#endif
  place = value;
}

// store_shared of a flag that many iterations raise: the place is read first
// and written only when it differs, so that threads raising flags in the
// same cache line keep sharing it instead of taking it from one another on
// every write.
template <typename T>
inline void raise_shared(T& place, T value) {
  T now;
#ifdef _OPENMP
#pragma omp atomic read
#endif
  now = place;
  if (now != value) store_shared(place, value);
}

namespace detail {

// True on a thread of a loop that already runs on several threads.
inline bool in_parallel_loop() {
#ifdef _OPENMP
  return omp_in_parallel() != 0;
#else
  return false;
#endif
}

// The lowest iteration that failed and its exception.
class FirstFailure {
 public:
  // True when an iteration before `i` has failed, so that `i` need not run.
  bool before(std::size_t i) const {
    std::size_t at;
#ifdef _OPENMP
#pragma omp atomic read
#endif
    at = at_;
    return at < i;
  }

  void record(std::size_t i, std::exception_ptr error) {
#ifdef _OPENMP
#pragma omp critical(sorvane_first_failure)
#endif
    {
      if (i < at_) {
#ifdef _OPENMP
#pragma omp atomic write
#endif
        at_ = i;
        error_ = error;
      }
    }
  }

  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::size_t at_ = std::numeric_limits<std::size_t>::max();
  std::exception_ptr error_;
};

}  // namespace detail

// Calls body(state, i) for i = 0 … n - 1, where `state` is scratch space of
// the calling thread made by make_state() (buffers reused from iteration to
// iteration; no result may carry over in it). Iterations are handed out in
// runs of `grain` consecutive ones, so that a loop of fewer than two runs
// stays on the calling thread. An exception of an iteration, or of
// make_state (which counts as iteration 0), is thrown again on the calling
// thread once every thread has stopped. Called from an iteration of a loop
// that runs on several threads, it stays on that thread: the outer loop
// already holds the threads the count allows, and a nested team (which the
// runtime opens when OMP_MAX_ACTIVE_LEVELS allows it) would multiply them.
template <typename MakeState, typename Body>
void parallel_for(std::size_t n, std::size_t grain, MakeState&& make_state,
                  Body&& body) {
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t runs = n / grain + (n % grain != 0);
  // Every parallel loop takes the whole team, even one of fewer runs than
  // threads: GNU OpenMP parks the threads a smaller team leaves out, and
  // waking them for the next larger team costs far more than a short loop
  // (a call of the slice filter went from 0.3 ms to 4 ms at 8 threads when
  // its loops alternated teams of 5 and 8).
  const int threads = detail::in_parallel_loop() ? 1 : thread_count();
  if (threads <= 1 || runs < 2) {
    auto state = make_state();
    for (std::size_t i = 0; i < n; ++i) body(state, i);
    return;
  }
#ifdef _OPENMP
  using State = std::decay_t<decltype(make_state())>;
  detail::FirstFailure failure;
  const std::ptrdiff_t n_runs = static_cast<std::ptrdiff_t>(runs);
#pragma omp parallel num_threads(threads)
  {
    // Made with the thread's first run: a thread that gets none makes none.
    std::unique_ptr<State> state;
    bool tried = false;
    // Dynamic hand-out: other processes may hold some of the cores, and a
    // thread that is slowed down then takes fewer runs.
#pragma omp for schedule(dynamic, 1)
    for (std::ptrdiff_t r = 0; r < n_runs; ++r) {
      const std::size_t from = static_cast<std::size_t>(r) * grain;
      const std::size_t to = std::min(n, from + grain);
      if (!tried) {
        tried = true;
        try {
          state.reset(new State(make_state()));
        } catch (...) {
          failure.record(0, std::current_exception());
        }
      }
      if (!state || failure.before(from)) continue;
      std::size_t i = from;
      try {
        for (; i < to; ++i) body(*state, i);
      } catch (...) {
        failure.record(i, std::current_exception());
      }
    }
  }
  failure.rethrow();
#endif
}

// The same loop without scratch space.
template <typename Body>
void parallel_for(std::size_t n, std::size_t grain, Body&& body) {
  struct None {};
  parallel_for(n, grain, [] { return None{}; },
               [&](None&, std::size_t i) { body(i); });
}

// Sets n places to `value`, in parallel blocks of 32 KB: the first writes
// into freshly allocated memory fault its pages in, which costs more than
// the writes themselves, and even a slice's result is worth sharing out.
template <typename T>
void fill_parallel(T* out, std::size_t n, T value) {
  constexpr std::size_t kBlock = (std::size_t{1} << 15) / sizeof(T);
  parallel_for(n / kBlock + (n % kBlock != 0), 1, [&](std::size_t b) {
    std::fill(out + b * kBlock, out + std::min(n, (b + 1) * kBlock), value);
  });
}

}  // namespace sorvane

#endif
