// Loops whose iterations are independent, spread over the package's threads
// (the pool of core/thread_pool.h).
//
// The number of threads is a value handed down (Threads): the entry point
// reads the process's setting once, on the calling thread, and every loop of
// the computation takes it as its first argument, so that a kernel can be
// run and tested with any count without touching a global.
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
#include <atomic>
#include <cstddef>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/thread_pool.h"
#include "core/threads.h"

namespace sorvane {

// The threads one computation may use: at least 1.
class Threads {
 public:
  explicit Threads(int count) : count_(count < 1 ? 1 : count) {}
  int count() const { return count_; }

 private:
  int count_;
};

// The length of the blocks of parallel_blocks, in iterations. A block is
// handed out with one atomic increment (some 100 ns when the threads
// contend for it), so it must hold a few microseconds of work even when an
// iteration is a single copy: 4096 copies of a double take about 2 us and
// fill 32 KB, an L1 cache. And it must be short enough that a loop over a
// brain's voxels (10^5 - 10^6) gives each of 8 to 16 threads a dozen blocks
// or more, so that the threads finish together when blocks cost unequal
// time (a walk over a sparse graph's rows).
constexpr std::size_t kBlockLength = 4096;

// A store into an output that several iterations may write with the same
// value (a flag raised by every voxel that uses a candidate, a voxel listed
// twice): atomic, so that the writes do not race.
template <typename T>
inline void store_shared(T& place, T value) {
  __atomic_store(&place, &value, __ATOMIC_RELAXED);
}

// store_shared of a flag that many iterations raise: the place is read first
// and written only when it differs, so that threads raising flags in the
// same cache line keep sharing it instead of taking it from one another on
// every write.
template <typename T>
inline void raise_shared(T& place, T value) {
  T now;
  __atomic_load(&place, &now, __ATOMIC_RELAXED);
  if (now != value) store_shared(place, value);
}

namespace detail {

// The lowest iteration that failed and its exception.
class FirstFailure {
 public:
  // True when an iteration before `i` has failed, so that `i` need not run.
  // relaxed: a stale value only lets an iteration run that need not; the
  // failure itself is kept under the mutex and read after the pool joined.
  bool before(std::size_t i) const { return at_.load(std::memory_order_relaxed) < i; }

  void record(std::size_t i, std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (i < at_.load(std::memory_order_relaxed)) {
      at_.store(i, std::memory_order_relaxed);
      error_ = error;
    }
  }

  void rethrow() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::atomic<std::size_t> at_{std::numeric_limits<std::size_t>::max()};
  std::mutex mutex_;
  std::exception_ptr error_;
};

}  // namespace detail

// Calls body(state, i) for i = 0 … n - 1, where `state` is scratch space of
// the thread at hand made by make_state() with its first run (buffers reused
// from iteration to iteration; no result may carry over in it). Iterations
// are handed out in runs of `grain` consecutive ones, so that a loop of
// fewer than two runs stays on the calling thread. An exception of an
// iteration, or of make_state (which counts as iteration 0), is thrown again
// on the calling thread once every thread has stopped. Called from an
// iteration of a loop that runs on several threads, it stays on that
// thread: the outer loop already holds the threads the count allows.
template <typename MakeState, typename Body>
void parallel_for(Threads threads_given, std::size_t n, std::size_t grain,
                  MakeState&& make_state, Body&& body) {
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t runs = n / grain + (n % grain != 0);
  const int threads = in_pool_run() ? 1 : threads_given.count();
  if (threads <= 1 || runs < 2) {
    auto state = make_state();
    for (std::size_t i = 0; i < n; ++i) body(state, i);
    return;
  }
  using State = std::decay_t<decltype(make_state())>;
  const std::size_t slots = std::min<std::size_t>(static_cast<std::size_t>(threads), runs);
  detail::FirstFailure failure;
  std::vector<std::unique_ptr<State>> states(slots);
  std::vector<unsigned char> tried(slots, 0);
  auto one_run = [&](std::size_t slot, std::size_t r) {
    const std::size_t from = r * grain;
    const std::size_t to = std::min(n, from + grain);
    if (!tried[slot]) {
      tried[slot] = 1;
      try {
        states[slot].reset(new State(make_state()));
      } catch (...) {
        failure.record(0, std::current_exception());
      }
    }
    if (!states[slot] || failure.before(from)) return;
    std::size_t i = from;
    try {
      for (; i < to; ++i) body(*states[slot], i);
    } catch (...) {
      failure.record(i, std::current_exception());
    }
  };
  using OneRun = decltype(one_run);
  // noexcept: what one_run cannot catch (a failure to record a failure)
  // ends the process rather than unwinding out of a worker's thread.
  const detail::PoolJob job{[](void* ctx, std::size_t slot, std::size_t r) noexcept {
                              (*static_cast<OneRun*>(ctx))(slot, r);
                            },
                            &one_run, runs, slots};
  detail::run_on_threads(job);
  failure.rethrow();
}

// The same loop without scratch space.
template <typename Body>
void parallel_for(Threads threads, std::size_t n, std::size_t grain, Body&& body) {
  struct None {};
  parallel_for(threads, n, grain, [] { return None{}; },
               [&](None&, std::size_t i) { body(i); });
}

// body(from, to) for consecutive blocks [from, to) of kBlockLength
// iterations covering [0, n), the blocks spread over the threads: the form
// of a loop whose iterations are too cheap to be handed out one by one.
template <typename Body>
void parallel_blocks(Threads threads, std::size_t n, Body&& body) {
  const std::size_t blocks = n / kBlockLength + (n % kBlockLength != 0);
  parallel_for(threads, blocks, 1, [&](std::size_t b) {
    body(b * kBlockLength, std::min(n, (b + 1) * kBlockLength));
  });
}

// The same with the scratch space of parallel_for: body(state, from, to).
template <typename MakeState, typename Body>
void parallel_blocks(Threads threads, std::size_t n, MakeState&& make_state,
                     Body&& body) {
  const std::size_t blocks = n / kBlockLength + (n % kBlockLength != 0);
  parallel_for(threads, blocks, 1, std::forward<MakeState>(make_state),
               [&](auto& state, std::size_t b) {
                 body(state, b * kBlockLength, std::min(n, (b + 1) * kBlockLength));
               });
}

// Sets n places to `value`, in parallel blocks of 32 KB: the first writes
// into freshly allocated memory fault its pages in, which costs more than
// the writes themselves, and even a slice's result is worth sharing out.
template <typename T>
void fill_parallel(Threads threads, T* out, std::size_t n, T value) {
  constexpr std::size_t kBlock = (std::size_t{1} << 15) / sizeof(T);
  parallel_for(threads, n / kBlock + (n % kBlock != 0), 1, [&](std::size_t b) {
    std::fill(out + b * kBlock, out + std::min(n, (b + 1) * kBlock), value);
  });
}

// Storage for a parallel loop to fill: growing it leaves the elements unset
// (and drops the old ones), where std::vector would set every new element on
// the calling thread first.
template <typename T>
class ParallelBuffer {
  static_assert(std::is_trivially_default_constructible<T>::value,
                "elements must need no construction");

 public:
  void resize(std::size_t n) {
    if (n > capacity_) {
      data_.reset(new T[n]);
      capacity_ = n;
    }
    size_ = n;
  }
  std::size_t size() const { return size_; }
  T* data() { return data_.get(); }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  std::unique_ptr<T[]> data_;
  std::size_t capacity_ = 0, size_ = 0;
};

// The i in [0, n) for which keep(i) holds, ascending, into `out` (as ints):
// each block of consecutive i counts its own, the counts are summed in block
// order, and each block then writes its i from its own offset. `counts` is
// working space.
template <typename Keep>
void select_parallel(Threads threads, std::size_t n, Keep&& keep, std::vector<int>& out,
                     std::vector<std::size_t>& counts) {
  const std::size_t blocks = n / kBlockLength + (n % kBlockLength != 0);
  counts.assign(blocks + 1, 0);
  parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
    std::size_t c = 0;
    for (std::size_t i = from; i < to; ++i) c += keep(i) ? 1 : 0;
    counts[from / kBlockLength + 1] = c;
  });
  for (std::size_t b = 0; b < blocks; ++b) counts[b + 1] += counts[b];
  out.resize(counts[blocks]);
  parallel_blocks(threads, n, [&](std::size_t from, std::size_t to) {
    std::size_t at = counts[from / kBlockLength];
    for (std::size_t i = from; i < to; ++i)
      if (keep(i)) out[at++] = static_cast<int>(i);
  });
}

}  // namespace sorvane

#endif
