// The package's worker threads: a pool of std::threads that share out the
// runs of one job at a time with the calling thread.
//
// The calling thread takes runs itself from the start and, once every run
// has been taken, waits only for the workers that took some. A worker that
// is slow to wake, or held off its core by other work on the machine, finds
// nothing left and goes back to sleep: no job ever waits for a thread that
// has not started. (A team of OpenMP threads ends in a barrier that waits
// for every member, so there one descheduled thread stalls every loop; on a
// machine busy with other work, 3,000 calls of the slice filter took 18 s at
// 8 threads against 1.2 s on one.)
//
// Workers spin for a short while after a job before they sleep, so that the
// next of a series of short calls finds them awake. Nothing here calls R.
#ifndef SORVANE_THREAD_POOL_H
#define SORVANE_THREAD_POOL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvane {

// A job of `runs` runs; run(ctx, slot, r) does run r on the participant
// numbered `slot` (0 for the calling thread, 1 … slots - 1 for the workers
// that join). run must not throw.
struct PoolJob {
  void (*run)(void* ctx, std::size_t slot, std::size_t r);
  void* ctx;
  std::size_t runs;
  std::size_t slots;
};

namespace detail {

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
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      next_.store(0, std::memory_order_relaxed);
      joined_ = 0;
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    participate(job, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = nullptr;  // every run is taken: no worker joins from now on
    left_.wait(lock, [&] { return inside_ == 0; });
  }

  // Stops and joins every worker (before the library is unloaded).
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    stop_ = false;
  }

 private:
  // How long a worker stays awake after a job, waiting for the next one.
  static constexpr std::chrono::microseconds kSpin{200};

  void grow(std::size_t workers) {
    const std::uint64_t now = generation_.load(std::memory_order_relaxed);
    // A thread the system refuses leaves more runs to the others.
    try {
      while (threads_.size() < workers) threads_.emplace_back([this, now] { work(now); });
    } catch (...) {
    }
  }

  void participate(const PoolJob& job, std::size_t slot) {
    bool& flag = in_pool_run_flag();
    flag = true;
    for (;;) {
      const std::size_t r = next_.fetch_add(1, std::memory_order_relaxed);
      if (r >= job.runs) break;
      job.run(job.ctx, slot, r);
    }
    flag = false;
  }

  void work(std::uint64_t seen) {
    for (;;) {
      const auto until = std::chrono::steady_clock::now() + kSpin;
      while (generation_.load(std::memory_order_acquire) == seen &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] {
        return stop_ || generation_.load(std::memory_order_relaxed) != seen;
      });
      if (stop_) return;
      seen = generation_.load(std::memory_order_relaxed);
      // The job is over, or has as many threads as it asked for.
      if (!job_ || joined_ + 1 >= job_->slots) continue;
      const PoolJob& job = *job_;
      const std::size_t slot = ++joined_;
      ++inside_;
      lock.unlock();
      participate(job, slot);
      lock.lock();
      if (--inside_ == 0) left_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, left_;
  std::vector<std::thread> threads_;  // touched by the calling thread only
  const PoolJob* job_ = nullptr;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::size_t> next_{0};
  std::size_t joined_ = 0;  // workers that joined the current job
  int inside_ = 0;          // workers still doing runs of it
  bool stop_ = false;
};

// The pool of this library, made at its first job. It is never destroyed
// at exit (its sleeping workers end with the process); it is stopped before
// the library is unloaded, and forgotten in a forked child, where its
// threads do not exist.
inline ThreadPool*& pool_slot() {
  static ThreadPool* pool = nullptr;
  return pool;
}

}  // namespace detail

inline bool in_pool_run() { return detail::in_pool_run_flag(); }

inline void run_on_threads(const PoolJob& job) {
  detail::ThreadPool*& pool = detail::pool_slot();
  if (!pool) pool = new detail::ThreadPool();
  pool->run(job);
}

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
