// When each client's records are due, by arrival pattern. Every due time
// is absolute (ns of StampClock), reckoned from the traffic's start and
// never from when the previous record actually left, so a sender that
// falls behind keeps the schedule it owes (the wait shows in the latency
// from due time) instead of shifting it.
//
//   tick     every client at each tick: start + j x interval, j = 1, 2, ...
//   spread   client k of N at k/N of an interval after each tick: an even
//            rate
//   poisson  each client at exponentially distributed gaps averaging the
//            interval: the arrivals of independent users
//
// In all three the rate is N / interval. Pure arithmetic; the thread that
// sends owns each schedule (and the random source of poisson).
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>

enum class Pattern { Tick, Spread, Poisson };

std::optional<Pattern> ParsePattern(const std::string& text);
const char* PatternName(Pattern pattern);

// An exponentially distributed gap with mean `interval` ns: never 0, never
// more than 50 means.
uint64_t PoissonGap(std::mt19937_64& random, uint64_t interval);

class SendSchedule {
 public:
  // `interval` ns; `client` of `clients`.
  SendSchedule(Pattern pattern, uint64_t start, uint64_t interval, uint32_t client, uint32_t clients);

  uint64_t Due() const { return due_; }
  // Moves to the next record's due time.
  void Advance(std::mt19937_64& random);
  // The first due time (after `start`): for poisson, a random gap.
  void First(std::mt19937_64& random);

 private:
  const Pattern pattern_;
  const uint64_t start_, interval_, offset_;
  uint64_t round_ = 1;  // tick and spread: the tick this due time belongs to
  uint64_t due_ = 0;
};
