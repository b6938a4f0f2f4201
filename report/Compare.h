// Two reports held side by side: every metric of the threshold table (both
// latencies' percentiles, the counters, the rates), base beside new with
// the change, and a verdict on tolerances:
//
//   METRIC+AMOUNT   new may exceed base by at most AMOUNT   p99+10%  p50+2ms  lost+0
//   METRIC-AMOUNT   new may fall below base by at most it  echoed_per_s-5%
//
// AMOUNT is a share of the base (10%), a latency (2ms, 500us, 1s) or a
// count; a share of a latency may carry a floor, the least it allows
// (p99+10%+200us: 10 % of the base, or 200 µs if more).
//
// A percentile is judged on what its samples can tell: from each run's
// histogram alone (order statistics, no assumption of a distribution), the
// interval its true value lies in with 99 % confidence. A percentile past
// its tolerance fails only where the two runs' intervals lie apart (the
// change is more than their samples' chance); where a run has too few
// samples beyond the percentile to bound it, or fewer than 100 (p99.9 of
// under 100,000 echoes: a few rare ones, a pause of either run's machine,
// decide it), it is "too few samples" and not judged. A latency that moved by no more than the histograms' own
// resolution (1 %) never fails. Unless given, p50, p99 and p999 of both
// latencies (from write and from due time) may grow by 10 %, or by 0.5, 1
// and 2 ms if more (what two runs of one server on one machine differ by:
// bench/compare-aa), and no counter of a server fault may grow at all; a
// tolerance given for a metric replaces its default.
//
// A scenario's runs are compared step by step too: rows named
// METRIC{step=NAME} for each step either report holds. A tolerance with no
// step holds every step's row of its metric as well as the run's; one that
// names a step (p99{step=login}+5%) holds that step's row alone, in place
// of the one with no step. "(flow)" and "(unasked)", which sum up the
// steps, and a connection's once steps (its set-up, as its connect) are
// judged only on tolerances that name them. Pure; no thread of its own.
#pragma once

#include <QJsonObject>

#include <optional>
#include <string>
#include <vector>

#include "Report.h"
#include "Thresholds.h"

struct Tolerance {
  std::string expr;    // as given
  std::string metric;  // a name of ThresholdMetrics()
  std::string step;    // empty: the run and every step
  bool up = true;      // '+': bounds a rise; '-': bounds a fall
  bool share = false;  // `amount` is a percentage of the base
  double amount = 0;   // percent, µs for latencies, or a count / rate
  double floor = 0;    // a share of a latency: the least it allows, µs
};

// The interval the `percentile` (0..100) of the values `h` holds lies in,
// with 99 % confidence, from order statistics of its counts alone; none
// when too few values lie beyond it (or below it) to bound it.
struct QuantileBounds {
  bool known = false;
  uint64_t low = 0, high = 0;  // µs
};
QuantileBounds QuantileInterval(const HistogramCounts& h, double percentile);

std::optional<Tolerance> ParseTolerance(const std::string& text, std::string* error);
// The defaults, with `given` in place of the defaults of their metrics.
std::vector<Tolerance> TolerancesWith(const std::vector<Tolerance>& given);

struct CompareRow {
  std::string metric;  // with {step=NAME} for a step's row
  std::string step;    // the step, or empty for the run's
  MetricKind kind = MetricKind::Count;
  double base = 0, now = 0;
  std::string tolerance;  // its expression; empty when none holds this metric
  bool pass = true;
  std::string note;       // why it failed when the figures alone do not say
};

struct Comparison {
  std::vector<CompareRow> rows;  // in the table's order
  std::vector<std::string> differences;  // settings the runs differ in, as "clients (100, 1000)"
  bool pass = true;
};

Comparison Compare(const Report& base, const Report& now, const std::vector<Tolerance>& tolerances);

// The comparison as JSON, with the names of the two reports.
QJsonObject ToJson(const Comparison& c, const std::string& baseName, const std::string& newName);
