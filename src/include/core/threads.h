// The thread setting of the process: the entry points read the count
// (threads_setting) and hand it to the computations as a Threads value; the
// registered routine of src/entry_points.cpp reads and changes it.
#ifndef SORVANE_THREADS_H
#define SORVANE_THREADS_H

namespace sorvane {

// The number of threads a computation may use; at least 1. Read on the
// calling thread only, at the entry point, before any parallel loop.
int thread_count();

struct ThreadCapacity {
  int cores;    // processors this process may run on
  int limit;    // most threads a computation may use (OMP_THREAD_LIMIT)
  bool forked;  // a forked child, held to one thread
};

ThreadCapacity thread_capacity();

// Sets the count, kept within 1 … limit; returns the count now in effect.
int set_thread_count(int n);

// Called once when R loads the library.
void init_threads();

// Stops the worker threads; called before R unloads the library.
void stop_threads();

}  // namespace sorvane

#endif
