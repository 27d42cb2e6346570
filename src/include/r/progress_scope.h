// The progress monitor of RcppProgress is a process-wide singleton, and
// constructing a second Progress silently deletes the open one. Every
// computation that shows progress or polls for interrupts goes through this
// scope: the outermost scope owns the monitor, nested scopes (a group search
// run while a simulation's bar is open) borrow it and leave it untouched.
#ifndef SORVANE_PROGRESS_SCOPE_H
#define SORVANE_PROGRESS_SCOPE_H

#include <memory>
#include <progress.hpp>

namespace sorvane {

class ProgressScope {
 public:
  ProgressScope(unsigned long steps, bool display) {
    if (!monitor_open()) {
      owned_.reset(new Progress(steps, display));
      monitor_open() = true;
    }
  }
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
  bool aborted() const { return Progress::check_abort(); }

  static bool is_monitor_open() { return monitor_open(); }

 private:
  static bool& monitor_open() {
    static bool open = false;
    return open;
  }
  std::unique_ptr<Progress> owned_;
};

}  // namespace sorvane

#endif
