#include "TickSchedule.h"

TickSchedule::Tick TickSchedule::OnTick(uint64_t now) {
  Tick tick{due_, now > due_ ? now - due_ : 0, 0};
  due_ += interval_;
  if (due_ < now) {  // later than the next tick: the ones between are skipped
    tick.missed = (now - tick.due) / interval_;
    due_ = now + interval_;
  }
  return tick;
}
