/*
 * Two min-heaps, one of sends and one of joins and leaves, are drained up to the time the caller
 * passes in. A sending client keeps one live entry in the send heap: Begin queues its first, and
 * TakeSend and TakeOwed replace each entry they take with its successor. Halting leaves the entry
 * where it is and bumps the client's epoch, so that the entry is dropped when it surfaces. Clients
 * are added before Start, which queues their first joins, and Start comes before Begin, which
 * needs the rounds.
 */
#include "Schedule.h"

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

uint64_t PoissonGap(std::mt19937_64& random, uint64_t interval) {
  std::exponential_distribution<double> exponential(1.0);
  const double gap = std::min(exponential(random), 50.0) * static_cast<double>(interval);
  // The floor of 1 ns keeps due times moving forward, without which the catch-up loop in TakeOwed
  // could fail to end.
  return std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(gap)));
}

Schedule::Schedule(const LoadProfile& profile, Pattern pattern, bool evenShares, uint64_t seed)
    : profile_(profile), pattern_(pattern), evenShares_(evenShares), random_(seed) {}

uint32_t Schedule::Add(uint32_t number) {
  Client c;
  c.number = number;
  if (pattern_ == Pattern::Spread) {
    const int clients = profile_.MaxClients();
    // The share follows the run's number, not the slot: of 4 clients, number 1 sends a quarter
    // into each round, whichever thread has it.
    c.share = evenShares_ && clients > 0 ? static_cast<double>(number) / clients : SpreadShare(number);
  }
  c.windows = profile_.Windows(static_cast<int>(number));
  clients_.push_back(std::move(c));
  return static_cast<uint32_t>(clients_.size() - 1);
}

void Schedule::Start(uint64_t start) {
  Stop();
  started_ = true;
  start_ = start;
  rounds_.emplace(profile_, start);
  round_ = 0;
  // Round 0 is the start itself and is not counted by TakeRounds.
  nextRound_ = rounds_->At(1);
  for (uint32_t slot = 0; slot < clients_.size(); ++slot) {
    Client& c = clients_[slot];
    c.window = 0;
    if (!c.windows.empty()) changes_.push({start + c.windows.front().first, slot});
  }
}

void Schedule::Stop() {
  started_ = false;
  sends_ = {};
  changes_ = {};
  nextRound_ = UINT64_MAX;
  for (Client& c : clients_) {
    c.wanted = c.sending = false;
    ++c.epoch;
  }
}

std::optional<Schedule::Change> Schedule::TakeChange(uint64_t now) {
  if (changes_.empty() || changes_.top().at > now) return std::nullopt;
  const QueuedChange q = changes_.top();
  changes_.pop();
  Client& c = clients_[q.slot];
  // A client has at most one change queued, so its present state tells a join from a leave. With
  // windows [0, 30) and [50, UINT64_MAX), the join at 0 queues 30, the leave queues 50, and the
  // last join queues nothing.
  if (!c.wanted) {
    c.wanted = true;
    const uint64_t leave = c.windows[c.window].second;
    if (leave != UINT64_MAX) changes_.push({start_ + leave, q.slot});
    return Change{q.at, q.slot, true};
  }
  c.wanted = false;
  if (++c.window < c.windows.size()) changes_.push({start_ + c.windows[c.window].first, q.slot});
  return Change{q.at, q.slot, false};
}

void Schedule::Begin(uint32_t slot, uint64_t now) {
  Client& c = clients_[slot];
  ++c.epoch;
  c.sending = true;
  sends_.push({First(c, now), slot, c.epoch});
}

void Schedule::Halt(uint32_t slot) {
  Client& c = clients_[slot];
  ++c.epoch;
  c.sending = false;
}

// The top may be a halted client's entry, so a caller can wake for it and find nothing to take.
uint64_t Schedule::NextSend() const { return sends_.empty() ? UINT64_MAX : sends_.top().due; }

std::optional<Schedule::Send> Schedule::TakeSend(uint64_t now) {
  while (!sends_.empty() && sends_.top().due <= now) {
    const Queued q = sends_.top();
    sends_.pop();
    Client& c = clients_[q.slot];
    if (q.epoch != c.epoch) continue;  // halted, or begun again since
    // Reached only past the epoch check, because After advances the client's round and a stale
    // entry would make it skip one.
    sends_.push({After(c, q.due), q.slot, q.epoch});
    return Send{q.due, q.slot};
  }
  return std::nullopt;
}

void Schedule::TakeOwed(uint64_t now, const std::function<void(uint32_t slot, uint64_t n)>& owed) {
  while (!sends_.empty() && sends_.top().due <= now) {
    Queued q = sends_.top();
    sends_.pop();
    Client& c = clients_[q.slot];
    if (q.epoch != c.epoch) continue;
    uint64_t n = 0;
    // With sends 10 apart, one due at 10 and `now` at 35, this counts 10, 20 and 30 and requeues
    // 40.
    for (; q.due <= now; q.due = After(c, q.due)) ++n;
    sends_.push(q);
    owed(q.slot, n);
  }
}

uint64_t Schedule::TakeRounds(uint64_t now) {
  uint64_t n = 0;
  while (started_ && nextRound_ <= now) {
    ++n;
    nextRound_ = rounds_->At(++round_ + 1);
  }
  return n;
}

// The client's first send after `now`: on the rounds (tick, spread) or a
// random gap at the interval of the moment (poisson).
uint64_t Schedule::First(Client& c, uint64_t now) {
  if (pattern_ == Pattern::Poisson) return now + PoissonGap(random_, profile_.Interval(now - start_));
  c.round = rounds_->FirstAfter(now, c.share);
  return rounds_->Send(c.round, c.share);
}

uint64_t Schedule::After(Client& c, uint64_t due) {
  if (pattern_ == Pattern::Poisson) return due + PoissonGap(random_, profile_.Interval(due - start_));
  return rounds_->Send(++c.round, c.share);
}
