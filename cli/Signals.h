// SIGINT and SIGTERM for a run or a search, taken by a watcher thread of
// its own instead of interrupting anything. The first asks the work to
// stop: `onFirst` runs on the watcher thread (say, to make connects in
// progress give up) and the stop descriptor turns readable. A second one
// ends the process at once (exit 4, no report). Signals that come within
// half a second of the first are taken for the same one: one Ctrl+C
// reaches a process twice when a parent forwards it as well (timeout
// --foreground in a terminal).
//
// Threads: construct before any other thread exists (the signals are
// blocked in the constructing thread, and every later thread inherits the
// block). Ownership: owns the watcher and its descriptors; the destructor
// stops and joins the watcher.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "UniqueFd.h"

class SignalWatcher {
 public:
  // Within this much of the first signal, another is the same one.
  static constexpr int kSameSignalMs = 500;

  explicit SignalWatcher(std::function<void()> onFirst = {});
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Readable once the first signal came (never emptied). Any thread.
  int StopDescriptor() const { return stopped_.Get(); }
  bool Stopped() const { return first_.load(); }

 private:
  void Watch();

  std::function<void()> onFirst_;
  UniqueFd signals_, stopped_, end_;
  std::atomic<bool> first_{false};
  std::thread thread_;
};
