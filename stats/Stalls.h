// The generator's own stalls: times an I/O thread could not send when a
// record was due, because the machine paused it (it woke later than it
// asked to: a busy neighbour, swapping, a debugger, SIGSTOP) or because its
// own work held it (one pass of its loop took that long: a flood of input
// on one connection). A stall is at least an interval long (and at least
// kLeastStallNs): shorter hiccups of the machine are the noise any
// measurement on it carries. The sends due during one count as delayed by
// it, whatever their latency: their lateness is the generator's, not the
// server's.
//
// Plain data: written by the I/O thread that stalled, read through its
// readings; added over threads and machines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct Stall {
  uint64_t at = 0;     // when it began: the engine's clock (ns), or in a report s from the figures' start
  uint64_t ns = 0;     // how long
  bool busy = false;   // within a pass of the loop (its own work), not a pause between passes
};

constexpr uint64_t kLeastStallNs = 50'000'000;

struct Stalls {
  static constexpr size_t kKept = 8;  // the longest, kept with their times

  uint64_t count = 0;
  uint64_t totalNs = 0;
  uint64_t delayedSends = 0;  // sends due while the generator stalled
  uint64_t sendsDue = 0;      // every send due, stalled or not: the whole the delayed are a share of (a run's own, not in reports)
  std::vector<Stall> longest;  // at most kKept, the longest first

  void Note(const Stall& s);
  void Add(const Stalls& o);
  // What happened after `earlier` (a reading of the same stalls); the
  // longest kept are those that went on after `from`, cut to it. The
  // longest a thread kept before `from` are not there to be cut out:
  // whoever begins a span of figures at `from` clears `longest` then, so
  // that the ones kept are that span's.
  Stalls Since(const Stalls& earlier, uint64_t from) const;
  uint64_t LongestNs() const { return longest.empty() ? 0 : longest.front().ns; }
};
