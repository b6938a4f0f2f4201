// The event loop on epoll: readiness of each descriptor, the wait in
// nanoseconds (epoll_pwait2; a timerfd where the kernel lacks it), and a
// gathering window slept with clock_nanosleep. Each send and read its
// owner makes is a system call of its own.
//
// Threads and ownership: as EventLoop's.
#pragma once

#include <array>

#include "EventLoop.h"

class EpollLoop final : public EventLoop {
 public:
  // Throws std::system_error when the system refuses a descriptor.
  EpollLoop();

  void Add(int fd, uint32_t events, uint64_t word) override;
  void Modify(int fd, uint32_t events, uint64_t word) override;
  // Closing a descriptor takes it out of the epoll set.
  void Remove(int) override {}
  std::span<const epoll_event> Wait(uint64_t until) override;

 private:
  int WaitFor(uint64_t until);
  void ArmTimer(uint64_t until);

  UniqueFd epoll_, timer_;
  std::array<epoll_event, kMostEvents> ready_{};
  bool pwait2_ = true;  // epoll_pwait2 is there
  uint64_t armed_ = 0;  // what the timerfd is set to
};
