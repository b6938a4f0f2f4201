// Pass/fail conditions on a whole run, as given on the command line:
//
//   p50|p90|p99|p999|max  <|<=      VALUE us|ms|s   (echo latency from the record's write)
//   faults|lost|duplicated|reordered|misrouted|stale|connect_failures|unanswered
//                         ==|<=|<   N
//
// e.g. "p99<20ms", "lost==0", "max <= 1s". Pure; no thread of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Report.h"

struct Threshold {
  std::string expr;    // as given
  std::string metric;  // p50 ... unanswered
  std::string op;      // <, <=, ==
  double limit = 0;    // µs for latencies, a count otherwise
};

// The threshold `text` says, or nullopt and why not.
std::optional<Threshold> ParseThreshold(const std::string& text, std::string* error);

// Evaluates each threshold on the report, records the results in it and
// sets its `pass`.
void Evaluate(const std::vector<Threshold>& thresholds, Report* report);
