// frameload's own traffic on one connection: each send that falls due is
// one stamped test record of a drawn body length; each frame that comes is
// walked by the client's ClientCore (its lines, its echo accounting), the
// same logic the window's TClient feeds from its blocking reads.
//
// Threads: its I/O thread only. Ownership: the client, the thread's shared
// pieces and the port belong to the I/O thread and outlive it.
#pragma once

#include <random>
#include <vector>

#include "ClientCore.h"
#include "ConnectionLogic.h"
#include "Histogram.h"
#include "RecordBodies.h"

class TestRecords final : public ConnectionLogic {
 public:
  static constexpr uint64_t kLateNs = 1'000'000;

  // What the I/O thread lends every client of its own.
  struct Shared {
    const RecordBodies* bodies;
    std::mt19937_64* random;
    std::vector<uint8_t>* frame;        // the frame being sent
    std::vector<uint8_t>* receiveArea;  // where the walk copies bodies
    LatencyHistogram* lateness;         // how late each send left (µs)
  };

  TestRecords(ClientCore& core, Shared shared, Port& port) : core_(core), shared_(shared), port_(port) {}

  void Opened(uint64_t connection, uint64_t) override { connection_ = connection; }
  void Closed() override;
  void Due(uint64_t due, uint64_t now) override;
  void Unsent(uint64_t n) override { core_.Unsent(n); }
  bool Received(std::span<const uint8_t> payload, uint64_t arrived, uint64_t now) override;
  uint64_t InFlight() const override { return core_.InFlight(connection_); }

 private:
  ClientCore& core_;
  const Shared shared_;
  Port& port_;
  uint64_t connection_ = 0;  // the open connection's number; 0: closed
  bool closing_ = false;     // a frame asked to close: it is counted once closed
};
