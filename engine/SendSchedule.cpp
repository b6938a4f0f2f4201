/*
 * Works out absolute due times for one client's sends. Tick and spread compute each time afresh
 * from the round number, so no error builds up, while poisson adds a random gap to the last due
 * time. The constructor draws nothing, so poisson needs First before its first Due.
 */
#include "SendSchedule.h"

#include <cmath>

std::optional<Pattern> ParsePattern(const std::string& text) {
  if (text == "tick") return Pattern::Tick;
  if (text == "spread") return Pattern::Spread;
  if (text == "poisson") return Pattern::Poisson;
  return std::nullopt;
}

const char* PatternName(Pattern pattern) {
  switch (pattern) {
    case Pattern::Tick: return "tick";
    case Pattern::Spread: return "spread";
    case Pattern::Poisson: return "poisson";
  }
  return "";
}

namespace {

// k/N of an interval, without overflow for any interval up to an hour.
uint64_t Offset(Pattern pattern, uint64_t interval, uint32_t client, uint32_t clients) {
  // Multiplying before dividing keeps the fraction: client 3 of 4 at interval 1000 gets 750.
  if (pattern != Pattern::Spread || clients == 0) return 0;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(interval) * client / clients);
}

uint64_t Gap(std::mt19937_64& random, uint64_t interval) { return PoissonGap(random, interval); }

}  // namespace

uint64_t PoissonGap(std::mt19937_64& random, uint64_t interval) {
  std::exponential_distribution<double> exponential(1.0);
  const double gap = std::min(exponential(random), 50.0) * static_cast<double>(interval);
  // The floor of 1 makes each poisson due time later than the last, even when a tiny draw rounds
  // to 0.
  return std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(gap)));
}

SendSchedule::SendSchedule(Pattern pattern, uint64_t start, uint64_t interval, uint32_t client, uint32_t clients)
    : pattern_(pattern), start_(start), interval_(interval), offset_(Offset(pattern, interval, client, clients)) {
  due_ = start_ + interval_ + offset_;
}

void SendSchedule::First(std::mt19937_64& random) {
  round_ = 1;
  due_ = pattern_ == Pattern::Poisson ? start_ + Gap(random, interval_) : start_ + interval_ + offset_;
}

void SendSchedule::Advance(std::mt19937_64& random) {
  if (pattern_ == Pattern::Poisson) {
    due_ += Gap(random, interval_);
    return;
  }
  // Round 1 is already set, so with start 0, interval 1000 and offset 250 the first call moves
  // due_ from 1250 to 2250.
  ++round_;
  due_ = start_ + round_ * interval_ + offset_;
}
