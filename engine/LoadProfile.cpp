/*
 * Stage texts become Stage values here, and a list of stages becomes a chain of straight-line
 * segments, each starting at the count and interval where the one before it ended. Every question
 * about a moment finds its segment through At and interpolates within it, and Windows solves the
 * same lines the other way round, for the time a client's place is crossed. TickTimes adds up the
 * profile's intervals into round times, and FirstAfter and Send place a client's share within
 * them.
 */
#include "LoadProfile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "Settings.h"

std::optional<Stage> ParseStage(const std::string& text, std::string* error) {
  using namespace std::chrono_literals;
  const size_t colon = text.find(':');
  const size_t at = text.find('@');
  const auto bad = [&](const std::string& why) {
    *error = "--stage \"" + text + "\": " + why + " (DURATION:CLIENTS[@INTERVAL], e.g. 30s:1000 or 60s:1000@10ms)";
    return std::nullopt;
  };
  // An '@' before the colon is refused here, so the length at - colon - 1 below cannot wrap
  // around.
  if (colon == std::string::npos || (at != std::string::npos && at < colon)) return bad("expected");
  std::string ignored;
  const auto duration = ParseDuration(text.substr(0, colon), 1s, 0us, std::chrono::hours(24 * 7), "duration", &ignored);
  if (!duration) return bad("a duration such as 30s");
  const std::string count = text.substr(colon + 1, at == std::string::npos ? std::string::npos : at - colon - 1);
  const auto clients = ParseWhole(count, 0, 100000, "clients", &ignored);
  if (!clients) return bad("a client count from 0 to 100000");
  Stage s;
  // The parsed count is in microseconds, and a Stage holds nanoseconds.
  s.duration = static_cast<uint64_t>(duration->count()) * 1000;
  s.clients = static_cast<int>(*clients);
  // Without an '@' the interval stays 0, which LoadProfile's constructor reads as keeping the
  // previous one.
  if (at != std::string::npos) {
    const auto interval = ParseDuration(text.substr(at + 1), 1ms, 100us, 1h, "interval", &ignored);
    if (!interval) return bad("an interval from 100us to 1h");
    s.interval = static_cast<uint64_t>(interval->count()) * 1000;
  }
  return s;
}

std::string StageText(const Stage& stage) {
  char text[96];
  int n = std::snprintf(text, sizeof text, "%gs:%d", static_cast<double>(stage.duration) / 1e9, stage.clients);
  // The interval is appended at offset n, so this runs only if the first part fitted whole.
  if (stage.interval > 0 && n > 0 && static_cast<size_t>(n) < sizeof text) {
    std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "@%gms", static_cast<double>(stage.interval) / 1e6);
  }
  return text;
}

LoadProfile::LoadProfile(std::vector<Stage> stages, uint64_t interval) : stages_(std::move(stages)), interval_(interval) {
  uint64_t t = 0;
  double clients = 0, step = static_cast<double>(interval);
  for (const Stage& s : stages_) {
    const double next = s.interval > 0 ? static_cast<double>(s.interval) : step;
    // With a run interval of 20 ms, 30s:1000 then 60s:1000@10ms gives 0-30 s with 0 to 1000
    // clients at 20 ms, then 30-90 s with 1000 clients while the interval falls from 20 to 10 ms.
    segments_.push_back({t, t + s.duration, clients, static_cast<double>(s.clients), step, next});
    t += s.duration;
    ends_.push_back(t);
    clients = s.clients;
    step = next;
  }
}

bool LoadProfile::ConstantInterval() const {
  for (const Segment& s : segments_) {
    if (s.fromInterval != s.toInterval || static_cast<uint64_t>(s.toInterval) != interval_) return false;
  }
  return true;
}

int LoadProfile::MaxClients() const {
  int most = 0;
  for (const Stage& s : stages_) most = std::max(most, s.clients);
  return most;
}

const LoadProfile::Segment* LoadProfile::At(uint64_t t) const {
  if (segments_.empty()) return nullptr;
  // The last segment whose start is at or before t and that has not ended
  // (a jump ends where it starts: the one after it holds from then on).
  for (const Segment& s : segments_) {
    if (t < s.end) return &s;
  }
  return &segments_.back();
}

double LoadProfile::Clients(uint64_t t) const {
  const Segment* s = At(t);
  if (s == nullptr) return 0;
  // Besides times past the end, this catches a profile that ends in a jump, such as Constant's
  // single stage of no duration, and so keeps the division below from a zero length.
  if (t >= s->end) return s->toClients;
  const double f = static_cast<double>(t - s->start) / static_cast<double>(s->end - s->start);
  return s->fromClients + (s->toClients - s->fromClients) * f;
}

uint64_t LoadProfile::Interval(uint64_t t) const {
  const Segment* s = At(t);
  if (s == nullptr) return interval_;
  if (t >= s->end) return static_cast<uint64_t>(s->toInterval);
  const double f = static_cast<double>(t - s->start) / static_cast<double>(s->end - s->start);
  return static_cast<uint64_t>(std::llround(s->fromInterval + (s->toInterval - s->fromInterval) * f));
}

int LoadProfile::Wanted(uint64_t t) const { return static_cast<int>(std::floor(Clients(t) + 0.5)); }

double LoadProfile::Rate(uint64_t t) const { return Wanted(t) * 1e9 / static_cast<double>(Interval(t)); }

std::pair<double, double> LoadProfile::Mean(uint64_t from, uint64_t to) const {
  // An empty or reversed range gives the values at `from`, not a mean.
  if (to <= from) return {static_cast<double>(Wanted(from)), Rate(from)};
  constexpr int kSteps = 200;
  double clients = 0, rate = 0;
  for (int i = 0; i < kSteps; ++i) {
    // Samples sit in the middle of 200 equal slices: over 10 s a slice is 50 ms and the first
    // sample falls at 25 ms. A change shorter than a slice can be missed.
    const uint64_t t = from + static_cast<uint64_t>((static_cast<double>(to - from) * (i + 0.5)) / kSteps);
    clients += Wanted(t);
    rate += Rate(t);
  }
  return {clients / kSteps, rate / kSteps};
}

std::vector<std::pair<uint64_t, uint64_t>> LoadProfile::Windows(int k) const {
  std::vector<std::pair<uint64_t, uint64_t>> windows;
  bool in = false;
  uint64_t joined = 0;
  // Wanted rounds halves up, so for k = 249 the edge is 249.5, where the count becomes 250. On a
  // rise from 0 to 1000 over 10 s, f is 0.2495 and the client joins at 2.495 s.
  const double edge = k + 0.5;  // the count, rounded, is above k from here
  for (const Segment& s : segments_) {
    const double a = s.fromClients, b = s.toClients;
    const bool rises = a < edge && b >= edge, falls = a >= edge && b < edge;
    if (!rises && !falls) continue;
    const double f = s.end == s.start ? 0 : (edge - a) / (b - a);
    const uint64_t t = s.start + static_cast<uint64_t>(std::llround(f * static_cast<double>(s.end - s.start)));
    if (rises && !in) {
      joined = t;
      in = true;
    } else if (falls && in) {
      windows.emplace_back(joined, t);
      in = false;
    }
  }
  // Still wanted when the stages end, the client stays to the end of the run. One whose edge is
  // never reached gets an empty list.
  if (in) windows.emplace_back(joined, UINT64_MAX);
  return windows;
}

uint64_t TickTimes::At(size_t j) {
  if (constant_ != 0) return start_ + j * constant_;
  while (last_ < j) {
    lastTime_ = Next(lastTime_);
    ++last_;
    // Round 0 is already in the list, so the entry at index i is round i * kEvery.
    if (last_ % kEvery == 0) checkpoints_.push_back(lastTime_);
    recent_.push_back(lastTime_);
    if (recent_.size() > kRecent) {
      recent_.pop_front();
      ++recentBase_;
    }
  }
  if (j >= recentBase_) return recent_[j - recentBase_];
  uint64_t t = checkpoints_[j / kEvery];  // a round long past: made again from the one kept before it
  // If round 5000 has left recent_, checkpoint 4 gives round 4096 and 904 steps lead on from it.
  for (size_t i = j / kEvery * kEvery; i < j; ++i) t = Next(t);
  return t;
}

uint64_t TickTimes::Send(size_t j, double share) {
  const uint64_t from = At(j);
  return from + static_cast<uint64_t>(share * static_cast<double>(At(j + 1) - from));
}

size_t TickTimes::FirstAfter(uint64_t t, double share) {
  if (constant_ != 0) {
    size_t j = t > start_ ? (t - start_) / constant_ : 0;
    // Round 0 is never given out, even for a t before the start. With rounds every 10 ms from 0, t
    // = 25 ms and share 0.7, the search starts at round 1 (17 ms) and ends at round 2 (27 ms).
    j = j > 1 ? j - 1 : 1;
    while (Send(j, share) <= t) ++j;
    return j;
  }
  At(1);
  while (lastTime_ <= t) At(last_ + 1);
  // The last round made is after t: search the ones kept before it.
  size_t j = recentBase_ + static_cast<size_t>(std::upper_bound(recent_.begin(), recent_.end(), t) - recent_.begin());
  // The search gave the first round that begins after t, but the round before it may still have
  // its send ahead when the share is large, so the walk starts there.
  j = j > 1 ? j - 1 : 1;
  while (Send(j, share) <= t) ++j;
  return j;
}

// Clients 0, 1, 2 and 3 get about 0, 0.618, 0.236 and 0.854; the result stays below 1, so a send
// falls within its own round.
double SpreadShare(uint32_t client) {
  const double golden = 0.6180339887498949;
  const double x = static_cast<double>(client) * golden;
  return x - std::floor(x);
}
