#include "EventLoop.h"

#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/timerfd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "Stamp.h"

namespace {

constexpr uint64_t kWakeWord = UINT64_MAX;
constexpr uint64_t kTimerWord = UINT64_MAX - 1;

int Checked(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return fd;
}

timespec Timespec(uint64_t ns) {
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

EventLoop::EventLoop()
    : epoll_(Checked(epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
      wake_(Checked(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), "eventfd")),
      timer_(Checked(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd_create")) {
  for (auto [fd, word] : {std::pair{wake_.Get(), kWakeWord}, std::pair{timer_.Get(), kTimerWord}}) {
    epoll_event e{EPOLLIN, {.u64 = word}};
    if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &e) != 0) {
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
  }
  mine_.reserve(ready_.size());
}

void EventLoop::Post(std::function<void()> command) {
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(command));
  }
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
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void EventLoop::AssertInLoopThread() const {
#if !defined(NDEBUG) || defined(FRAMELOAD_CHECK_THREADS)
  if (owner_ != std::this_thread::get_id()) {
    std::fputs("frameload: an I/O thread's state touched from another thread\n", stderr);
    std::abort();
  }
#endif
}

void EventLoop::Add(int fd, uint32_t events, uint64_t word) {
  AssertInLoopThread();
  epoll_event e{events, {.u64 = word}};
  epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &e);
  ++syscalls_;
}

void EventLoop::Modify(int fd, uint32_t events, uint64_t word) {
  AssertInLoopThread();
  epoll_event e{events, {.u64 = word}};
  epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, fd, &e);
  ++syscalls_;
}

std::span<const epoll_event> EventLoop::Wait(uint64_t until) {
  AssertInLoopThread();
  if (gathering_ > 0) {
    const uint64_t earliest = lastWake_ + gathering_;
    if (until != UINT64_MAX) until = std::max(until, earliest);
    if (gatherEvents_ && earliest > StampClock()) {
      // Nothing wakes the loop before the window is over: what comes
      // meanwhile waits in the kernel and is taken at once when it is.
      const timespec at = Timespec(earliest);
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
      ++syscalls_;
    }
  }
  waitEnd_ = until;
  const int n = WaitFor(until);
  filled_ = n == static_cast<int>(ready_.size());
  lastWake_ = StampClock();
  ++wakes_;
  ++syscalls_;
  mine_.clear();
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = ready_[static_cast<size_t>(i)];
    uint64_t drained;
    if (e.data.u64 == kWakeWord || e.data.u64 == kTimerWord) {
      if (read(e.data.u64 == kWakeWord ? wake_.Get() : timer_.Get(), &drained, sizeof drained) < 0) {
        // Nothing to drain: another wake already did.
      }
      ++syscalls_;
      if (e.data.u64 == kTimerWord) armed_ = 0;
      continue;
    }
    mine_.push_back(e);
  }
  return mine_;
}

// epoll_pwait2 takes the wait in nanoseconds, with no timer to set and
// read; where the kernel lacks it, the timerfd does the same.
int EventLoop::WaitFor(uint64_t until) {
  const int size = static_cast<int>(ready_.size());
  const uint64_t now = until == UINT64_MAX ? 0 : StampClock();
  if (until != UINT64_MAX && until <= now) return epoll_wait(epoll_.Get(), ready_.data(), size, 0);
  if (pwait2_) {
    const timespec wait = Timespec(until - now);
    const int n = epoll_pwait2(epoll_.Get(), ready_.data(), size, until == UINT64_MAX ? nullptr : &wait, nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    pwait2_ = false;
  }
  if (until != UINT64_MAX) ArmTimer(until);
  return epoll_wait(epoll_.Get(), ready_.data(), size, -1);
}

void EventLoop::ArmTimer(uint64_t until) {
  if (until == armed_) return;
  itimerspec t{};
  t.it_value = Timespec(until);
  timerfd_settime(timer_.Get(), TFD_TIMER_ABSTIME, &t, nullptr);
  armed_ = until;
}

void EventLoop::RunPosted() {
  AssertInLoopThread();
  {
    std::lock_guard lock(mutex_);
    running_.swap(posted_);
  }
  for (auto& command : running_) command();
  running_.clear();
}
