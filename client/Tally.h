// The one way a client's traffic is counted: each event goes into the
// client's counters and, in a scenario, into the figures of the step it
// belongs to, in one call, so that the steps always add up to the totals.
// The built-in test records and a scenario's flow both count through here
// (an echo's verdict, a send, a time-out); the figures themselves are the
// rows of Figures.h.
//
// Threads: as the counters it writes (each figure by one thread; see
// Counters.h). Ownership: the counters and the timer belong to the caller
// and must outlive the tally.
#pragma once

#include <cstdint>

#include "Counters.h"
#include "Echo.h"
#include "Figures.h"
#include "StepFigures.h"

// Where a client's latencies go, in µs: from the request's write and from
// when it was due (the run's histograms and the client's own row).
class EchoTimer {
 public:
  virtual void Record(uint64_t fromWrite, uint64_t fromDue) = 0;

 protected:
  ~EchoTimer() = default;
};

class Tally {
 public:
  explicit Tally(ClientCounters& counters, EchoTimer* timer = nullptr) : counters_(counters), timer_(timer) {}

  ClientCounters& Counters() { return counters_; }

  // One figure, the client's alone (`step` null) or a step's as well.
  template <uint64_t ClientTotals::*Figure>
  void Add(StepFigures* step = nullptr, uint64_t n = 1) {
    constexpr Counter ClientCounters::*counter = CounterOf(Figure);
    static_assert(counter != nullptr, "a derived figure is not counted");
    (counters_.*counter).Add(n);
    if (step != nullptr) step->totals.*Figure += n;
  }
  // Taken back (a lost record that came after all): never below zero.
  template <uint64_t ClientTotals::*Figure>
  void Subtract(StepFigures* step = nullptr) {
    constexpr Counter ClientCounters::*counter = CounterOf(Figure);
    static_assert(counter != nullptr, "a derived figure is not counted");
    (counters_.*counter).Subtract();
    if (step != nullptr && step->totals.*Figure > 0) --(step->totals.*Figure);
  }

  // A frame of `bytes` (its count included) left; `awaits`: a reply is
  // awaited for it; `stamped`: it carries frameload's stamp.
  void Sent(uint64_t bytes, bool awaits, bool stamped, StepFigures* step = nullptr) {
    Add<&ClientTotals::framesSent>(step);
    Add<&ClientTotals::bytesSent>(step, bytes);
    if (awaits) Add<&ClientTotals::awaitedSent>(step);
    if (stamped) Add<&ClientTotals::stampedSent>(step);
  }

  // An echo's verdict: matched (with the records it skipped, lost), a late
  // one taken back from lost (reordered), or one of the wrong echoes. The
  // caller times the ones that say so (Timed).
  void Echo(const EchoResult& r, StepFigures* step = nullptr) {
    switch (r.verdict) {
      case EchoVerdict::Matched:
        Add<&ClientTotals::matched>(step);
        if (r.lost > 0) Add<&ClientTotals::lost>(step, r.lost);
        return;
      case EchoVerdict::Reordered:
        Add<&ClientTotals::reordered>(step);
        Subtract<&ClientTotals::lost>(step);
        return;
      case EchoVerdict::Duplicated:
        return Add<&ClientTotals::duplicated>(step);
      case EchoVerdict::Misrouted:
        return Add<&ClientTotals::misrouted>(step);
      case EchoVerdict::Stale:
        return Add<&ClientTotals::stale>(step);
      case EchoVerdict::Corrupt:
        return Add<&ClientTotals::corrupt>(step);
    }
  }

  // A reply's latencies (µs): the step's, the run's and the client's.
  void Timed(uint64_t fromWrite, uint64_t fromDue, StepFigures* step = nullptr) {
    if (step != nullptr) {
      step->latency.Record(fromWrite);
      step->latencyFromDue.Record(fromDue);
    }
    if (timer_ != nullptr) timer_->Record(fromWrite, fromDue);
  }

 private:
  ClientCounters& counters_;
  EchoTimer* timer_;
};
