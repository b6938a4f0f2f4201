// When each traffic tick was due, kept the way the ticking timer keeps its
// own schedule: every tick is due one interval after the previous one was
// due; a tick that comes later than the next one's due time makes the ticks
// in between missed (they are not made up) and the schedule starts again
// from that tick. A record's latency counted from its tick's due time, not
// from when the late tick finally sent it, shows a stall of the sending
// thread (a blocked send, a busy window) instead of hiding it.
//
// Pure arithmetic on nanoseconds of one clock (StampClock); the thread that
// ticks owns it.
#pragma once

#include <cstdint>

class TickSchedule {
 public:
  struct Tick {
    uint64_t due;      // when this tick was due
    uint64_t late;     // how long after that it came (0 if early)
    uint64_t missed;   // ticks skipped before it
  };

  explicit TickSchedule(uint64_t interval) : interval_(interval) {}
  // The first tick is due one interval after `now`.
  void Start(uint64_t now) { due_ = now + interval_; }
  // A tick that fires at `now`.
  Tick OnTick(uint64_t now);
  uint64_t NextDue() const { return due_; }
  uint64_t Interval() const { return interval_; }

 private:
  uint64_t interval_;
  uint64_t due_ = 0;
};
