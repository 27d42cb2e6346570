// The package's worker threads: a pool of std::threads that share out the
// runs of one job at a time with the calling thread.
//
// The calling thread takes runs itself from the start and, once every run
// has been taken, waits only for the workers that took some. A worker that
// is slow to wake, or held off its core by other work on the machine, finds
// nothing left and goes back to sleep: no job ever waits for a thread that
// has not started. (A team of OpenMP threads ends in a barrier that waits
// for every member, so there one descheduled thread stalls every loop; on a
// machine busy with other work, 3,000 calls of the slice filter took 9 to
// 18 s at 8 threads against 1.2 s on one.)
//
// Workers spin for a short while after a job before they sleep, so that the
// next of a series of short calls finds them awake. A spin takes a core that
// other work may want: a worker that finds itself held off its core while
// spinning (the system ran something else in its place) sleeps at once, and
// a worker whose spins go unrewarded spins less, so that on a loaded machine
// the workers wait on their condition variable instead. Nothing here calls R.
//
// The two hand-offs between the calling thread and a worker (a job posted
// against a worker joining it, a worker going to sleep against being woken)
// are each a pair of a store and a load on either side, whose order must
// hold across threads; acquire and release do not give that, so those
// operations are sequentially consistent and say so.
#ifndef SORVANE_THREAD_POOL_H
#define SORVANE_THREAD_POOL_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvane {
namespace detail {

// A job of `runs` runs; run(ctx, slot, r) does run r on the participant
// numbered `slot` (0 for the calling thread, 1 … slots - 1 for the workers
// that join). run must not throw: an exception would leave a worker's
// thread, so it must be noexcept (parallel_for catches each iteration's).
struct PoolJob {
  void (*run)(void* ctx, std::size_t slot, std::size_t r) noexcept;
  void* ctx;
  std::size_t runs;
  std::size_t slots;
};

// Whether this thread is executing runs of a job: a loop started there runs
// on that thread alone.
inline bool& in_pool_run_flag() {
  thread_local bool flag = false;
  return flag;
}

class ThreadPool {
 public:
  // Does every run of `job` on the calling thread and on up to slots - 1
  // workers; returns once all are done.
  void run(const PoolJob& job) {
    grow(job.slots - 1);
    const std::size_t wanted = std::min(job.slots - 1, workers_.size());
    ActiveJob active{&job};
    // The job is posted before the generation moves, so that a worker that
    // sees the new generation finds the job.
    wanted_.store(wanted, std::memory_order_seq_cst);
    current_.store(&active, std::memory_order_seq_cst);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    // Only the workers this job can use are woken. seq_cst: the generation
    // stored above and the mark read here pair with the worker's mark
    // stored and generation read (work()), so that one side sees the other.
    for (std::size_t w = 0; w < wanted; ++w)
      if (workers_[w]->asleep.load(std::memory_order_seq_cst)) workers_[w]->wake();
    participate(active, 0);
    // Every run is taken: no worker joins from now on, and those that did
    // are finishing theirs. seq_cst: the job cleared and the count read
    // pair with join()'s count raised and job read.
    current_.store(nullptr, std::memory_order_seq_cst);
    while (inside_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }

  // Stops and joins every worker (before the library is unloaded).
  void stop() {
    // Read by the workers under their mutex or in their spin; seq_cst as
    // every other flag they wait on.
    stop_.store(true, std::memory_order_seq_cst);
    for (auto& w : workers_) w->wake();
    for (auto& w : workers_) w->thread.join();
    workers_.clear();
    stop_.store(false, std::memory_order_relaxed);  // no worker is left to read it
  }

 private:
  // The job being run, on the calling thread's stack while it runs.
  struct ActiveJob {
    const PoolJob* job;
    alignas(64) std::atomic<std::size_t> next{0};  // the next run to take
  };

  // A worker's thread and the place where it sleeps.
  struct Worker {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> asleep{false};

    void wake() {
      std::lock_guard<std::mutex> lock(mutex);
      cv.notify_one();
    }
  };

  // How long a worker stays awake after a job, waiting for the next one: at
  // most kSpin, at least kFirstSpin. A job that finds the worker spinning
  // doubles the next spin; a spin that ends without one halves it. A pause
  // longer than kHeldOff between two looks at the jobs means the system ran
  // something else on this worker's core: the worker then sleeps at once,
  // and spins the least after its next job.
  static constexpr std::chrono::microseconds kSpin{200};
  static constexpr std::chrono::microseconds kFirstSpin{25};
  static constexpr std::chrono::microseconds kHeldOff{50};

  void grow(std::size_t count) {
    // Only this thread moves the generation; the new thread starts after.
    const std::uint64_t now = generation_.load(std::memory_order_relaxed);
    // A thread the system refuses leaves more runs to the others.
    try {
      while (workers_.size() < count) {
        std::unique_ptr<Worker> w(new Worker());
        Worker* self = w.get();
        const std::size_t index = workers_.size();
        w->thread = std::thread([this, self, now, index] { work(*self, now, index); });
        workers_.push_back(std::move(w));
      }
    } catch (...) {
    }
  }

  static void participate(ActiveJob& active, std::size_t slot) {
    bool& flag = in_pool_run_flag();
    flag = true;
    const PoolJob& job = *active.job;
    for (;;) {
      // relaxed: only a counter; the job reached this thread through
      // current_, and the runs' writes reach the caller through inside_.
      const std::size_t r = active.next.fetch_add(1, std::memory_order_relaxed);
      if (r >= job.runs) break;
      job.run(job.ctx, slot, r);
    }
    flag = false;
  }

  // Joins the job being run, if it is still running, as participant
  // index + 1. The count of workers inside is raised before the job is
  // read: the calling thread clears the job before it reads the count, so
  // either it waits for this worker or this worker sees no job.
  void join(std::size_t index) {
    inside_.fetch_add(1, std::memory_order_seq_cst);
    ActiveJob* active = current_.load(std::memory_order_seq_cst);
    if (active && index + 1 < active->job->slots) participate(*active, index + 1);
    // seq_cst (release at least): this worker's runs happen before the
    // calling thread, seeing the count fall, returns.
    inside_.fetch_sub(1, std::memory_order_seq_cst);
  }

  // Whether worker `index` has something to do: a job it has not seen that
  // can use it, or the pool stopping.
  bool called(std::uint64_t seen, std::size_t index) const {
    // seq_cst: the generation read here is the worker's half of the
    // sleeping hand-off (see run()).
    return stop_.load(std::memory_order_seq_cst) ||
           (generation_.load(std::memory_order_seq_cst) != seen &&
            index < wanted_.load(std::memory_order_seq_cst));
  }

  // Worker number `index` joins the jobs that can use more than index
  // workers; it spins for a while after each, then sleeps until a job that
  // can use it wakes it. It marks itself asleep before it looks at the jobs
  // for the last time, and the calling thread posts a job before it looks
  // at the marks, so a job is never missed.
  void work(Worker& self, std::uint64_t seen, std::size_t index) {
    using Clock = std::chrono::steady_clock;
    Clock::duration spin = kSpin;
    for (;;) {
      Clock::time_point last = Clock::now();
      const Clock::time_point until = last + spin;
      bool held_off = false;
      while (!called(seen, index) && last < until) {
        std::this_thread::yield();
        const Clock::time_point t = Clock::now();
        held_off = t - last > kHeldOff;
        if (held_off) break;
        last = t;
      }
      const bool job = called(seen, index);
      if (held_off) spin = kFirstSpin;
      else if (job) spin = std::min<Clock::duration>(kSpin, 2 * spin);
      else spin = std::max<Clock::duration>(kFirstSpin, spin / 2);
      if (!job) {
        std::unique_lock<std::mutex> lock(self.mutex);
        // seq_cst: stored before the generation is read in called(), so
        // that a job posted meanwhile sees the mark and wakes this worker.
        self.asleep.store(true, std::memory_order_seq_cst);
        self.cv.wait(lock, [&] { return called(seen, index); });
        self.asleep.store(false, std::memory_order_seq_cst);
      }
      if (stop_.load(std::memory_order_seq_cst)) return;
      seen = generation_.load(std::memory_order_seq_cst);
      join(index);
    }
  }

  std::vector<std::unique_ptr<Worker>> workers_;  // touched by the calling thread only
  std::atomic<ActiveJob*> current_{nullptr};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<int> inside_{0};          // workers between raising and lowering it
  std::atomic<std::size_t> wanted_{0};  // workers the latest job can use
  std::atomic<bool> stop_{false};
};

// The pool of this library, made at its first job. It is never destroyed
// at exit (its sleeping workers end with the process); it is stopped before
// the library is unloaded, and forgotten in a forked child, where its
// threads do not exist.
inline ThreadPool*& pool_slot() {
  static ThreadPool* pool = nullptr;
  return pool;
}

// Runs `job` on the pool, made at the first job. Internal: parallel_for
// (core/parallel.h) is the interface, and makes its runs catch what an
// iteration throws.
inline void run_on_threads(const PoolJob& job) {
  ThreadPool*& pool = pool_slot();
  if (!pool) pool = new ThreadPool();
  pool->run(job);
}

}  // namespace detail

inline bool in_pool_run() { return detail::in_pool_run_flag(); }

inline void stop_thread_pool() {
  detail::ThreadPool*& pool = detail::pool_slot();
  if (!pool) return;
  pool->stop();
  delete pool;
  pool = nullptr;
}

inline void forget_thread_pool() { detail::pool_slot() = nullptr; }

}  // namespace sorvane

#endif
