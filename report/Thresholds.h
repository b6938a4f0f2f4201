// Pass/fail conditions on a whole run, as given on the command line:
//
//   LATENCY  <|<=          VALUE us|ms|s (any case)   (from the record's write, or from its due time: p99_due)
//   COUNT    ==|<|<=|>|>=  N
//
// e.g. "p99<20ms", "p99_due<50ms", "lost==0", "max <= 1s", "matched>0" (a
// floor). The metrics are those of `ThresholdMetrics()`, one table that the
// help text, the man page and README list.
//
// A latency threshold fails when there is nothing it could honestly be
// met on: no echo came back, or more than kMostWithoutLatency of the
// intended records have no latency (lost, blocked or skipped: a stalled
// server's worst records leave the percentiles, which would then look
// better the worse the stall). Pure; no thread of its own.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Report.h"

// The share of the intended records that may have no latency before the
// latency thresholds of a run fail.
constexpr double kMostWithoutLatency = 0.01;

enum class MetricKind {
  Latency,  // µs, given with a unit, compared with < or <=
  Count,    // a whole number
  Rate,     // per second of the measured window, fractions allowed
};

struct ThresholdMetric {
  const char* name;
  const char* meaning;
  MetricKind kind;
  double (*measure)(const Report&);  // null: a figure of the totals, `field`
  uint64_t ClientTotals::*field = nullptr;
  bool perStep = true;  // a scenario's step has it (METRIC{step=NAME}); false: the run's alone

  double Measure(const Report& r) const {
    return measure != nullptr ? measure(r) : static_cast<double>(r.totals.*field);
  }
};

// Every metric a threshold can name, latencies first, then the counts
// (those of the figures' table, Figures.h, and the few that add several up).
std::span<const ThresholdMetric> ThresholdMetrics();
// The metric of that name, or null; all their names, space-separated.
const ThresholdMetric* FindThresholdMetric(const std::string& name);
// "p99{step=login}": the metric's name into *metric and the step into
// *step; a name with no selector is left as it is. False: a selector that
// is not {step=NAME}.
bool SplitStep(std::string* metric, std::string* step);
// The same, where "pushes{type=heartbeat}" may name a record type instead
// (into *type).
bool SplitSelector(std::string* metric, std::string* step, std::string* type);
std::string ThresholdMetricNames();

struct Threshold {
  std::string expr;    // as given
  std::string metric;  // a name of ThresholdMetrics()
  std::string step;    // p99{step=login}<50ms: judged on that step of a scenario alone
  std::string type;    // pushes{type=heartbeat}>=10: that record type's pushes alone
  std::string op;      // <, <=, ==, >, >=
  double limit = 0;    // µs for latencies, a count otherwise
};

// The threshold `text` says, or nullopt and why not. A metric may name a
// step of a scenario: p99{step=login}<50ms, failed{step=order}==0.
std::optional<Threshold> ParseThreshold(const std::string& text, std::string* error);

// The gate a run gets when no threshold is given: no figure that points at
// a server fault may be above 0 (ServerFaults). Named on the command line
// as "no-server-faults" (to add to thresholds of one's own); "none" asks
// for no gate at all.
constexpr char kNoServerFaults[] = "no-server-faults";
Threshold NoServerFaults();

// The figures of `report` that point at a server fault, one item each, as
// "lost 12", "closed by the server 3", "no echo came back", "no client
// could connect to 10.0.0.5:6400"; empty when none does.
std::vector<std::string> ServerFaults(const Report& report);

// How many edits (a character put in, taken out or changed) make `a` into
// `b`: how near a mistyped name is to a known one, for "did you mean".
size_t EditDistance(const std::string& a, const std::string& b);

// Whether what the thresholds name exists in the run about to start: each
// step a step of its scenario (`steps`, its steps' names; empty: no
// scenario), each selector on a metric a step has, each pushed type a type
// of the scenario (`types`). False, with why (and the likely name meant),
// otherwise: the run must not start.
bool CheckSelectors(const std::vector<Threshold>& thresholds, const std::vector<std::string>& steps,
                    const std::vector<std::string>& types, std::string* error);

// Evaluates each threshold on the report, records the results in it and
// sets its `pass`.
void Evaluate(const std::vector<Threshold>& thresholds, Report* report);

// `report` as one of its scenario's steps alone: its counters as the totals
// and its latencies as the run's, the rest as the report's; null when the
// report has no such step.
std::optional<Report> StepReport(const Report& report, const std::string& step);

// Why the latency figures of `report` cannot be judged ("no echoes", "2.5 %
// of the intended records have no latency"), or empty when they can.
std::string LatencyUnjudgeable(const Report& report, bool fromDue);
