// A load that changes over time, as stages run in order:
//
//   --stage DURATION:CLIENTS[@INTERVAL]   e.g. 30s:1000  60s:1000@10ms  0s:5000
//
// Within a stage the client count moves in a straight line from the
// previous stage's (0 before the first) to its own, and the interval
// likewise (from the previous stage's, the run's --interval before the
// first; a stage that names none keeps it), so the rate never jumps unless
// a stage of no duration makes it. Client k is wanted while the count,
// rounded to the nearest whole client, is above k: clients 0..n-1 are the
// ones running, the latest to join the first to leave.
//
// Ticks: the rounds of a changing interval, T0 = the start and
// T(j+1) = T(j) + Interval(T(j)); tick and spread send on them (spread at a
// fixed share of each round, the shares of clients 0..n-1 even for every n).
//
// Pure arithmetic on nanoseconds from the traffic's start; no thread of
// its own.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct Stage {
  uint64_t duration = 0;  // ns; 0: a jump
  int clients = 0;
  uint64_t interval = 0;  // ns; 0: the previous stage's
};

// "DURATION:CLIENTS[@INTERVAL]", or nullopt and why not.
std::optional<Stage> ParseStage(const std::string& text, std::string* error);
// A stage as such a text: "30s:1000", "60s:1000@10ms".
std::string StageText(const Stage& stage);

class LoadProfile {
 public:
  LoadProfile() = default;
  // `interval`: the one before the first stage (ns).
  LoadProfile(std::vector<Stage> stages, uint64_t interval);
  // A load that does not change: `clients` from the start, at `interval`.
  static LoadProfile Constant(int clients, uint64_t interval) { return LoadProfile({Stage{0, clients, 0}}, interval); }

  bool Empty() const { return stages_.empty(); }
  const std::vector<Stage>& Stages() const { return stages_; }
  // Whether the interval is the same throughout.
  bool ConstantInterval() const;
  uint64_t Duration() const { return ends_.empty() ? 0 : ends_.back(); }
  int MaxClients() const;
  // At `t` ns from the start (after the end: the last stage's values).
  double Clients(uint64_t t) const;
  // The whole clients wanted at `t` (the count rounded).
  int Wanted(uint64_t t) const;
  uint64_t Interval(uint64_t t) const;
  // Records a second asked of the clients wanted at `t`.
  double Rate(uint64_t t) const;
  // The mean over [from, to) of the clients wanted and of the rate (the
  // whole clients, as the engine runs them).
  std::pair<double, double> Mean(uint64_t from, uint64_t to) const;
  // When client k is wanted: [join, leave) windows in order; a leave of
  // UINT64_MAX is the end of the run.
  std::vector<std::pair<uint64_t, uint64_t>> Windows(int k) const;

 private:
  // Stage i's count and interval at its start and end.
  struct Segment {
    uint64_t start, end;
    double fromClients, toClients;
    double fromInterval, toInterval;
  };
  const Segment* At(uint64_t t) const;

  std::vector<Stage> stages_;
  std::vector<Segment> segments_;
  std::vector<uint64_t> ends_;
  uint64_t interval_ = 0;
};

// The tick times of a profile, from `start` (absolute ns), made as asked.
// The profile must outlive it. It keeps the last kRecent rounds, and one
// round in kEvery before them (an older round is made again from there),
// so that a long run at a short interval holds little memory.
class TickTimes {
 public:
  static constexpr size_t kRecent = 65536;
  static constexpr size_t kEvery = 1024;

  TickTimes(const LoadProfile& profile, uint64_t start)
      : profile_(profile),
        start_(start),
        constant_(profile.ConstantInterval() ? profile.Interval(0) : 0),
        checkpoints_{start},
        recent_{start},
        lastTime_(start) {}
  uint64_t At(size_t j);
  // The first round j >= 1 whose send at `share` (0..1) of it is after `t`.
  size_t FirstAfter(uint64_t t, double share);
  // The send time of round j at `share` of it.
  uint64_t Send(size_t j, double share);
  // Rounds held now (for tests of its memory).
  size_t Held() const { return recent_.size() + checkpoints_.size(); }

 private:
  uint64_t Next(uint64_t t) const { return t + profile_.Interval(t - start_); }

  const LoadProfile& profile_;
  const uint64_t start_;
  const uint64_t constant_;  // the interval when it never changes (0: it does): rounds by arithmetic
  std::vector<uint64_t> checkpoints_;  // round k * kEvery
  std::deque<uint64_t> recent_;        // rounds recentBase_ ... last_
  size_t recentBase_ = 0;
  size_t last_ = 0;
  uint64_t lastTime_;
};

// Client k's share of each round under spread with a changing count: the
// fractional part of k times the golden ratio, so that the shares of any
// first n clients lie evenly in the round.
double SpreadShare(uint32_t client);
