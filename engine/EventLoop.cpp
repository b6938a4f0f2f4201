/*
 * Holds what the epoll and ring loops have in common: choosing between them, taking commands from
 * other threads, and working out the gathering window. A posted command is queued under the mutex
 * and the eventfd ends the wait, after which the loop's thread runs it in RunPosted. Each wait
 * asks Gathered for its limits and reports its return to Woke, whose time starts the next window.
 */
#include "EventLoop.h"

#include <sys/eventfd.h>
#include <sys/prctl.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "EpollLoop.h"
#include "Stamp.h"
#include "UringLoop.h"

const char* IoName(IoKind kind) { return kind == IoKind::Uring ? "uring" : "epoll"; }

std::optional<IoKind> IoByName(std::string_view name) {
  if (name == "uring") return IoKind::Uring;
  if (name == "epoll") return IoKind::Epoll;
  return std::nullopt;
}

bool UringAvailable(std::string* why) {
  // The static is initialised once, even with several callers at a time; an empty string means
  // nothing was refused.
  static const std::string refused = UringLoop::Refused();
  if (why != nullptr) *why = refused;
  return refused.empty();
}

IoKind DefaultIo() {
  // FRAMELOAD_IO=epoll picks epoll where --io does not say.
  const char* named = std::getenv("FRAMELOAD_IO");
  if (named != nullptr && IoByName(named) == IoKind::Epoll) return IoKind::Epoll;
  return UringAvailable() ? IoKind::Uring : IoKind::Epoll;
}

timespec TimespecOf(uint64_t ns) {
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

std::unique_ptr<EventLoop> EventLoop::Make(IoKind kind) {
  if (kind == IoKind::Uring) return std::make_unique<UringLoop>();
  return std::make_unique<EpollLoop>();
}

EventLoop::EventLoop(IoKind kind) : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), kind_(kind) {
  if (!wake_.Valid()) throw std::system_error(errno, std::generic_category(), "eventfd");
  mine_.reserve(kMostEvents);
}

void EventLoop::Post(std::function<void()> command) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(command));
  }
  // Woken only after the command is queued: the other way round, the loop could find the queue
  // empty and go back to sleep.
  Wake();
}

void EventLoop::Wake() {
  const uint64_t one = 1;
  if (write(wake_.Get(), &one, sizeof one) < 0) {
    // Only a counter at its maximum refuses: the loop is awake anyway.
  }
}

void EventLoop::BindToThisThread() {
  owner_ = std::this_thread::get_id();
  // Timer slack belongs to the calling thread, so this has to run on the loop's own thread.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  Bound();
}

void EventLoop::AssertInLoopThread() const {
#if !defined(NDEBUG) || defined(FRAMELOAD_CHECK_THREADS)
  if (owner_ != std::this_thread::get_id()) {
    std::fputs("frameload: an I/O thread's state touched from another thread\n", stderr);
    std::abort();
  }
#endif
}

EventLoop::Window EventLoop::Gathered(uint64_t until) const {
  if (gathering_ == 0) return {until, 0};
  const uint64_t earliest = lastWake_ + gathering_;
  // With a window of 200,000 ns and the last wake at 1,000,000, a deadline of 1,050,000 moves to
  // 1,200,000. A wait without end stays without end.
  if (until != UINT64_MAX) until = std::max(until, earliest);
  // Nothing wakes the loop before the window is over: what comes
  // meanwhile waits in the kernel and is taken at once when it is.
  return {until, gatherEvents_ && earliest > StampClock() ? earliest : 0};
}

void EventLoop::Woke() {
  lastWake_ = StampClock();
  ++wakes_;
}

void EventLoop::RunPosted() {
  AssertInLoopThread();
  {
    std::lock_guard lock(mutex_);
    // Swapped out so that commands run without the lock: one that posts again does not deadlock,
    // and its new command waits for the next RunPosted.
    running_.swap(posted_);
  }
  for (auto& command : running_) command();
  running_.clear();
}
