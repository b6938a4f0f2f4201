// TCP through an io_uring loop: the connection's reads take what the
// ring's receives left in the loop's buffers, its writes hand a copy to
// the ring to send, and neither is a system call of its own. A read's time
// is the kernel's, as on plain TCP.
//
// Threads: its connection's I/O thread, the loop's. Ownership: one per
// connection, owned by it; the loop outlives it.
#pragma once

#include "Transport.h"
#include "UringLoop.h"

class RingTransport final : public Transport {
 public:
  explicit RingTransport(UringLoop& loop) : loop_(loop) {}

  void Opened(int fd) override {
    fd_ = fd;
    loop_.Attach(fd);
  }
  Io ReadSome(int fd, std::span<uint8_t> into, int64_t* arrived) override {
    *arrived = 0;
    return loop_.Take(fd, into, arrived);
  }
  Io WriteSome(int fd, std::span<const uint8_t> bytes) override { return loop_.Give(fd, bytes); }
  bool Holding() const override { return fd_ >= 0 && loop_.Holding(fd_); }
  void Closed() override { fd_ = -1; }

 private:
  UringLoop& loop_;
  int fd_ = -1;  // the socket it was opened on, until it closes
};
