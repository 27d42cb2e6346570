// The number of threads of the package's computations, one setting for the
// R process. R sets it through sorvane_threads() (R/threads.R), which works
// out the default, the option and the environment variable; this file keeps
// it within what the process may use and looks after the worker pool.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif
#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "core/thread_pool.h"
#include "core/threads.h"

namespace sorvane {
namespace {

// More threads than this only cost memory and start-up time, on any machine
// this package meets; a request beyond it is taken as this.
constexpr int kMostThreads = 256;

int count = 1;
bool forked = false;
int thread_limit = kMostThreads;

// The processors this process may run on: its affinity mask where the
// system has one (taskset, a batch scheduler's allocation), else the
// machine's.
int usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// OMP_THREAD_LIMIT, the usual cap on the threads of a process, when it
// holds a whole number of at least 1.
int limit_from_environment() {
  const char* text = std::getenv("OMP_THREAD_LIMIT");
  if (!text || !*text) return kMostThreads;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || n < 1) return kMostThreads;
  return static_cast<int>(std::min<long>(n, kMostThreads));
}

// The pool's threads do not exist in a forked child (parallel::mclapply,
// future's multicore workers): the child runs on one thread for the rest of
// its life and never touches the parent's pool.
void after_fork_in_child() {
  forked = true;
  count = 1;
  forget_thread_pool();
}

}  // namespace

int thread_count() { return count; }

ThreadCapacity thread_capacity() {
  return ThreadCapacity{usable_cores(), forked ? 1 : thread_limit, forked};
}

int set_thread_count(int n) {
  const ThreadCapacity c = thread_capacity();
  count = n < 1 ? 1 : (n > c.limit ? c.limit : n);
  return count;
}

void init_threads() {
  thread_limit = limit_from_environment();
#if !defined(_WIN32)
  pthread_atfork(nullptr, nullptr, after_fork_in_child);
#endif
}

void stop_threads() { stop_thread_pool(); }

}  // namespace sorvane
