// The number of threads of the package's computations, one setting for the
// R process. R sets it through sorvane_threads() (R/threads.R), which works
// out the default, the option and the environment variable; this file keeps
// it within what the OpenMP runtime allows.
#include <algorithm>

#ifdef _OPENMP
#include <omp.h>
#endif
#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "core/parallel.h"
#include "core/threads.h"

namespace sorvane {
namespace {

// More threads than this only cost memory and start-up time, on any machine
// this package meets; a request beyond it is taken as this.
constexpr int kMostThreads = 256;

int count = 1;
bool forked = false;

// GNU OpenMP's thread pool does not survive fork(): a child of a process that
// has used it hangs in its first parallel region. A forked child
// (parallel::mclapply, future's multicore workers) therefore runs on one
// thread for the rest of its life.
void after_fork_in_child() {
  forked = true;
  count = 1;
}

}  // namespace

int thread_count() { return count; }

ThreadCapacity thread_capacity() {
  ThreadCapacity c{1, 1, forked, false};
#ifdef _OPENMP
  c.openmp = true;
  c.cores = omp_get_num_procs();
  c.limit = forked ? 1 : std::min(omp_get_thread_limit(), kMostThreads);
#endif
  return c;
}

int set_thread_count(int n) {
  const ThreadCapacity c = thread_capacity();
  count = n < 1 ? 1 : (n > c.limit ? c.limit : n);
  return count;
}

void init_threads() {
#if !defined(_WIN32)
  pthread_atfork(nullptr, nullptr, after_fork_in_child);
#endif
}

}  // namespace sorvane
