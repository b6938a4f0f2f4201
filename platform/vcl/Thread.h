// TThread: a class whose `Execute` runs on an operating-system thread of its
// own.
//
// Start: the thread exists from construction on, but `Execute` begins only
// once the most-derived constructor has finished. C++ has no hook for that
// moment, so every concrete (final) subclass calls `AfterConstruction()` as
// the last statement of its constructor; until then the thread waits.
//
// Stop: `Terminate` sets a flag that `Execute` polls through `Terminated`; it
// does not interrupt a wait, so the owner must also unblock whatever the body
// waits on. `WaitFor` joins. A subclass whose `Execute` uses members of its
// own must call `Terminate`, unblock and `WaitFor` in its own destructor,
// before those members go; the base destructor does the same as a last
// resort (and, if `AfterConstruction` never ran, skips `Execute` entirely).
//
// Failure: anything `Execute` throws is kept as `FatalException()` and ends
// the thread quietly; the process goes on.
//
// Thread rules: `Terminate`, `Terminated` and `Priority` may be called from
// any thread; `WaitFor` and destruction from any thread but this one.
// The body runs on a stack of 512 KiB (8 MiB under the sanitizers).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <pthread.h>

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class TThread {
 public:
  // `CreateSuspended` is accepted for the system's call sites; only false
  // (start as soon as construction is complete) is supported.
  explicit TThread(bool CreateSuspended = false);
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  void Terminate() { terminated_.store(true, std::memory_order_release); }
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }

  // Maps to a nice value of the thread (tpTimeCritical: -20, the strongest
  // non-real-time priority). Set before the body starts, it holds from the
  // body's first instruction. Refused (no privilege): silently unchanged.
  void SetPriority(TThreadPriority priority);
  TThreadPriority Priority() const { return priority_.load(); }

  // Blocks until `Execute` has returned (or was skipped).
  void WaitFor();

  // What escaped `Execute`, if anything; valid once the body has returned.
  std::exception_ptr FatalException() const { return fatal_; }

 protected:
  virtual void Execute() = 0;
  void AfterConstruction();

 private:
  void Run();
  void ApplyPriority();

  std::atomic<bool> terminated_{false};
  std::atomic<TThreadPriority> priority_{tpNormal};
  std::atomic<pid_t> tid_{0};  // kernel id of the thread once it runs

  std::mutex startMutex_;
  std::condition_variable startSignal_;
  bool started_ = false;  // guarded by startMutex_
  bool runBody_ = false;  // guarded by startMutex_

  std::exception_ptr fatal_;  // written by the thread before it ends
  pthread_t thread_{};        // started last in the constructor, once every member exists
  bool joinable_ = false;     // the owner's: not yet joined
};
