// The progress monitor of RcppProgress is a process-wide singleton, and
// constructing a second Progress silently deletes the open one. Every
// computation that shows progress or polls for interrupts goes through this
// scope: the outermost scope owns the monitor, nested scopes (a group search
// run while a simulation's bar is open) borrow it and leave it untouched.
//
// Interrupts follow one rule across the library. A computation that can run
// long polls for a user interrupt through its ProgressScope, never through R
// directly: after every layer of a group search (after the whole search when
// it runs on threads), after every site of the
// block decomposition, before every sweep of the regularisation and the
// simulations. Kernels (include/core/) never poll; they call the AbortPoll
// their computation hands them. An interrupt ends the computation with its
// interrupted form, the result of the usual shape filled with NA. The forms
// differ from one computation to the next, so a poll that sees an interrupt
// also notes it (take_interrupt): the R functions ask after each call that
// polls and raise an R interrupt.
#ifndef SORVANE_PROGRESS_SCOPE_H
#define SORVANE_PROGRESS_SCOPE_H

#include <algorithm>
#include <memory>
#include <progress.hpp>

namespace sorvane {

// Whether a poll has seen an interrupt since the last take_interrupt. Polls
// run on the calling thread only (they call R), so a plain flag serves.
inline bool& interrupt_seen() {
  static bool seen = false;
  return seen;
}

// The flag, cleared: the R side reads it before a call that polls (to start
// clean) and after it.
inline bool take_interrupt() {
  const bool seen = interrupt_seen();
  interrupt_seen() = false;
  return seen;
}

// The bars of the library have 51 steps.
constexpr unsigned long kProgressSteps = 51;

class ProgressScope {
 public:
  ProgressScope(unsigned long steps, bool display) {
    if (!monitor_open()) {
      owned_.reset(new Progress(steps, display));
      monitor_open() = true;
    }
  }
  // A bar of kProgressSteps when `display` is true; otherwise a monitor that
  // shows nothing and serves the interrupt polls.
  explicit ProgressScope(bool display) : ProgressScope(display ? kProgressSteps : 0, display) {}
  ~ProgressScope() {
    if (owned_) {
      owned_.reset();
      monitor_open() = false;
    }
  }
  ProgressScope(const ProgressScope&) = delete;
  ProgressScope& operator=(const ProgressScope&) = delete;

  bool owns_monitor() const { return owned_ != nullptr; }

  // Advances the display; a borrowed monitor is never advanced.
  void increment() {
    if (owned_) owned_->increment();
  }

  // Polls R for a user interrupt (without a long jump) through the monitor.
  bool aborted() const {
    const bool stop = Progress::check_abort();
    if (stop) interrupt_seen() = true;
    return stop;
  }

  static bool is_monitor_open() { return monitor_open(); }

 private:
  static bool& monitor_open() {
    static bool open = false;
    return open;
  }
  std::unique_ptr<Progress> owned_;
};

// Advances a bar by one step each time the work done passes the next
// 1 / kProgressSteps of the whole; the step comes with the first report at or
// past that mark, so few, large pieces of work make the bar lag, and closing
// the scope completes it.
class ProgressTicker {
 public:
  ProgressTicker(ProgressScope& progress, bool display, double total)
      : progress_(progress), display_(display), total_(total) {}

  void reached(double done) {
    if (!display_ || done < next_) return;
    next_ = std::min(next_ + total_ / static_cast<double>(kProgressSteps), total_);
    progress_.increment();
  }

 private:
  ProgressScope& progress_;
  bool display_;
  double total_;
  double next_ = 0.0;
};

}  // namespace sorvane

#endif
