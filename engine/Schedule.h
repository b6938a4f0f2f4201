// When one I/O thread's clients send, and when each joins and leaves the
// run: one schedule for every load. A run of a constant count is a
// profile of one stage (LoadProfile::Constant); stages move the count and
// the interval. The rounds of the interval, T(0) = the start and
// T(j+1) = T(j) + interval(T(j)), carry the sends:
//
//   tick     every client at each round
//   spread   client k at a fixed share of each round: k/N of it when the
//            count never changes (exactly even), else the fractional part
//            of k times the golden ratio (even for any first n clients)
//   poisson  each client at exponentially distributed gaps averaging the
//            interval of the moment: the arrivals of independent users
//
// Every due time is absolute (StampClock ns), reckoned from the traffic's
// start and never from when the previous record actually left, so a
// sender that falls behind keeps the schedule it owes (the wait shows in
// the latency from due time) instead of shifting it.
//
// Membership: client k is wanted while the profile's count, rounded, is
// above k (LoadProfile::Windows). The schedule says when each client joins
// and leaves; its owner connects, starts and stops the client's sends
// (Begin, Halt) and closes.
//
// Pure arithmetic and a random source; no socket, no clock of its own.
// Owned by one I/O thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "LoadProfile.h"

enum class Pattern { Tick, Spread, Poisson };

std::optional<Pattern> ParsePattern(const std::string& text);
const char* PatternName(Pattern pattern);

// An exponentially distributed gap with mean `interval` ns: never 0, never
// more than 50 means.
uint64_t PoissonGap(std::mt19937_64& random, uint64_t interval);

class Schedule {
 public:
  struct Send {
    uint64_t due;
    uint32_t slot;
  };
  struct Change {
    uint64_t at;
    uint32_t slot;
    bool join;  // false: it leaves
  };

  // `evenShares`: the count never changes (spread at k/N of each round).
  // The profile must outlive the schedule.
  Schedule(const LoadProfile& profile, Pattern pattern, bool evenShares, uint64_t seed);

  // Client `number` of the run takes the next slot (0, 1, ...).
  uint32_t Add(uint32_t number);
  size_t Size() const { return clients_.size(); }

  // The traffic starts at `start`: the clients' windows and the rounds
  // count from there.
  void Start(uint64_t start);
  // Nothing is due or changes any more.
  void Stop();
  bool Started() const { return started_; }
  uint64_t StartTime() const { return start_; }

  // --- membership ---
  uint64_t NextChange() const { return changes_.empty() ? UINT64_MAX : changes_.top().at; }
  // The next change due by `now`, if any.
  std::optional<Change> TakeChange(uint64_t now);
  bool Wanted(uint32_t slot) const { return clients_[slot].wanted; }

  // --- sends ---
  // `slot` sends from its first due time after `now` on, until Halt.
  void Begin(uint32_t slot, uint64_t now);
  void Halt(uint32_t slot);
  bool Sending(uint32_t slot) const { return clients_[slot].sending; }
  uint64_t NextSend() const;
  // The earliest send due by `now`, if any; the one after it is queued.
  std::optional<Send> TakeSend(uint64_t now);
  // Every send due by `now` and not taken, `owed(slot, n)` once for each
  // client that owes some, all taken: a sender that fell behind owes them
  // when the traffic stops.
  void TakeOwed(uint64_t now, const std::function<void(uint32_t slot, uint64_t n)>& owed);

  // --- rounds ---
  uint64_t NextRound() const { return started_ ? nextRound_ : UINT64_MAX; }
  // The rounds that began by `now` since the last call.
  uint64_t TakeRounds(uint64_t now);

 private:
  struct Client {
    uint32_t number = 0;
    double share = 0;  // spread: where in each round it sends
    std::vector<std::pair<uint64_t, uint64_t>> windows;  // [join, leave) from the start
    size_t window = 0;
    bool wanted = false, sending = false;
    uint32_t epoch = 0;  // bumped on Begin and Halt: a send queued before is dropped
    size_t round = 0;
  };
  struct Queued {
    uint64_t due;
    uint32_t slot, epoch;
    bool operator>(const Queued& o) const { return due > o.due; }
  };
  struct QueuedChange {
    uint64_t at;
    uint32_t slot;
    bool operator>(const QueuedChange& o) const { return at > o.at; }
  };

  uint64_t First(Client& c, uint64_t now);
  uint64_t After(Client& c, uint64_t due);

  const LoadProfile& profile_;
  const Pattern pattern_;
  const bool evenShares_;
  std::mt19937_64 random_;
  std::vector<Client> clients_;
  bool started_ = false;
  uint64_t start_ = 0;
  std::optional<TickTimes> rounds_;
  size_t round_ = 0;  // the last round counted by TakeRounds
  uint64_t nextRound_ = UINT64_MAX;
  std::priority_queue<Queued, std::vector<Queued>, std::greater<>> sends_;
  std::priority_queue<QueuedChange, std::vector<QueuedChange>, std::greater<>> changes_;
};
