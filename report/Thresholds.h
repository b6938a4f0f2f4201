// Pass/fail conditions on a whole run, as given on the command line:
//
//   LATENCY  <|<=          VALUE us|ms|s (any case)   (echo latency from the record's write)
//   COUNT    ==|<|<=|>|>=  N
//
// e.g. "p99<20ms", "lost==0", "max <= 1s", "matched>0" (a floor). The metrics are those of
// `ThresholdMetrics()`, one table that the help text and README list.
// A latency threshold over a run with no echo fails: there is nothing that
// could have met it. Pure; no thread of its own.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Report.h"

enum class MetricKind {
  Latency,  // µs, given with a unit, compared with < or <=
  Count,    // a whole number
  Rate,     // per second of the measured window, fractions allowed
};

struct ThresholdMetric {
  const char* name;
  const char* meaning;
  MetricKind kind;
  double (*measure)(const Report&);
};

// Every metric a threshold can name, latencies first.
std::span<const ThresholdMetric> ThresholdMetrics();
// The metric of that name, or null; all their names, space-separated.
const ThresholdMetric* FindThresholdMetric(const std::string& name);
std::string ThresholdMetricNames();

struct Threshold {
  std::string expr;    // as given
  std::string metric;  // a name of ThresholdMetrics()
  std::string op;      // <, <=, ==, >, >=
  double limit = 0;    // µs for latencies, a count otherwise
};

// The threshold `text` says, or nullopt and why not.
std::optional<Threshold> ParseThreshold(const std::string& text, std::string* error);

// Evaluates each threshold on the report, records the results in it and
// sets its `pass`.
void Evaluate(const std::vector<Threshold>& thresholds, Report* report);
