/*
 * Waits on an epoll set that holds the owner's descriptors next to two of its own, the wake's
 * eventfd and a timerfd. A wait first sleeps out any gathering window, then blocks until an event
 * or the deadline, and hands back only the owner's events after draining its own descriptors. The
 * deadline goes to epoll_pwait2 until the kernel turns out to lack it, and from then on to the
 * timerfd.
 */
#include "EpollLoop.h"

#include <sys/timerfd.h>

#include <time.h>

#include <cerrno>
#include <system_error>

#include "Stamp.h"

namespace {

// The two topmost words mark the loop's own descriptors. Owners' words stay below kOwnWords, which
// equals kTimerWord, so the two kinds cannot be confused.
constexpr uint64_t kWakeWord = UINT64_MAX;
constexpr uint64_t kTimerWord = UINT64_MAX - 1;

int Checked(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return fd;
}

}  // namespace

EpollLoop::EpollLoop()
    : EventLoop(IoKind::Epoll),
      epoll_(Checked(epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
      timer_(Checked(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd_create")) {
  for (auto [fd, word] : {std::pair{wake_.Get(), kWakeWord}, std::pair{timer_.Get(), kTimerWord}}) {
    epoll_event e{EPOLLIN, {.u64 = word}};
    if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &e) != 0) {
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
  }
}

void EpollLoop::Add(int fd, uint32_t events, uint64_t word) {
  AssertInLoopThread();
  epoll_event e{events, {.u64 = word}};
  epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &e);
  ++syscalls_;
}

void EpollLoop::Modify(int fd, uint32_t events, uint64_t word) {
  AssertInLoopThread();
  epoll_event e{events, {.u64 = word}};
  epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, fd, &e);
  ++syscalls_;
}

std::span<const epoll_event> EpollLoop::Wait(uint64_t until) {
  AssertInLoopThread();
  const Window window = Gathered(until);
  if (window.hold != 0) {
    const timespec at = TimespecOf(window.hold);
    // The end is an absolute time, so sleeping again after a signal does not lengthen the window.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    ++syscalls_;
  }
  waitEnd_ = window.until;
  const int n = WaitFor(window.until);
  // Compared before the loop's own events are filtered out, since they take up room in the array
  // too. On failure n is -1: the loop below does not run and the owner gets no events.
  filled_ = n == static_cast<int>(ready_.size());
  Woke();
  ++syscalls_;
  mine_.clear();
  for (int i = 0; i < n; ++i) {
    const epoll_event& e = ready_[static_cast<size_t>(i)];
    uint64_t drained;
    if (e.data.u64 == kWakeWord || e.data.u64 == kTimerWord) {
      // The set is level-triggered, so an undrained descriptor would end every following wait at
      // once.
      if (read(e.data.u64 == kWakeWord ? wake_.Get() : timer_.Get(), &drained, sizeof drained) < 0) {
        // Nothing to drain: another wake already did.
      }
      ++syscalls_;
      // An expired timer has to be set again even for the same time, which ArmTimer would
      // otherwise skip.
      if (e.data.u64 == kTimerWord) armed_ = 0;
      continue;
    }
    mine_.push_back(e);
  }
  return mine_;
}

// epoll_pwait2 takes the wait in nanoseconds, with no timer to set and
// read; where the kernel lacks it, the timerfd does the same.
int EpollLoop::WaitFor(uint64_t until) {
  const int size = static_cast<int>(ready_.size());
  const uint64_t now = until == UINT64_MAX ? 0 : StampClock();
  // A deadline already reached only polls. Returning here also keeps `until - now` below from
  // wrapping around.
  if (until != UINT64_MAX && until <= now) return epoll_wait(epoll_.Get(), ready_.data(), size, 0);
  if (pwait2_) {
    const timespec wait = TimespecOf(until - now);
    const int n = epoll_pwait2(epoll_.Get(), ready_.data(), size, until == UINT64_MAX ? nullptr : &wait, nullptr);
    // Only ENOSYS leads to the fallback, and the flag then spares later waits the attempt. Other
    // errors, such as EINTR, go back to Wait as -1.
    if (n >= 0 || errno != ENOSYS) return n;
    pwait2_ = false;
  }
  if (until != UINT64_MAX) ArmTimer(until);
  return epoll_wait(epoll_.Get(), ready_.data(), size, -1);
}

void EpollLoop::ArmTimer(uint64_t until) {
  if (until == armed_) return;
  itimerspec t{};
  t.it_value = TimespecOf(until);
  timerfd_settime(timer_.Get(), TFD_TIMER_ABSTIME, &t, nullptr);
  armed_ = until;
}
