// What a scenario's steps measure, step by step: the same counters and
// histograms as the run's own, kept by step, so that a report, a merge,
// thresholds, a comparison, the HTML report and /metrics take them as they
// take the run's.
//
// Two figures besides the declared steps: "(flow)", each loop iteration as
// a whole (from its due time, and from its first write, to its last
// reply), and "(unasked)", the records no step awaited: pushes by type
// (and their checks), and the unexpected and unparsable replies by type.
//
// A `StepFigures` is written by one I/O thread and read on it (the engine's
// readings are taken there): every name it counts by is in its lists from
// the start, so that counting never allocates. A report holds plain
// copies, added over threads and machines by name.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Counters.h"
#include "Histogram.h"

struct StepFigures {
  std::string name;
  bool once = false;  // one of a connection's once steps (its set-up): a report counts it whole
  // sent, matched (answered), lost, duplicated, reordered, misrouted,
  // stale, corrupt (stamped replies), blocked, skipped, late, timeouts,
  // checkFailures, failed, unexpected, unparsable: as ClientTotals counts them.
  ClientTotals totals;
  HistogramCounts latency;         // µs, from the request's write to its reply's arrival
  HistogramCounts latencyFromDue;  // µs, from when the step was due
  std::vector<std::pair<std::string, uint64_t>> checks;      // failures by check
  std::vector<std::pair<std::string, uint64_t>> failures;    // replies that said the request failed, by reason
  std::vector<std::pair<std::string, uint64_t>> unexpected;  // replies by type nobody awaited
  std::vector<std::pair<std::string, uint64_t>> unparsable;  // replies by type that did not decode
  std::vector<std::pair<std::string, uint64_t>> pushes;      // "(unasked)": records the server sent unasked, by type

  // Adds `other` (the same step of another thread or machine).
  void Add(const StepFigures& other);
  // What happened after `earlier` (a reading of the same figures).
  StepFigures Since(const StepFigures& earlier) const;
};

constexpr char kFlowStep[] = "(flow)";
constexpr char kUnaskedStep[] = "(unasked)";
// A push type's fan-out: each push that carries a stamp a client of the
// run sent (a broadcast of it), timed from that stamp's write and due
// times. Its `pushes` counts what came: timed, of another run (a stamp of
// another process, such as another machine's in a merged run: told apart,
// not timed), and without a stamp.
inline std::string FanOutName(const std::string& type) { return "(fan-out:" + type + ")"; }
inline bool IsFanOut(const std::string& step) { return step.starts_with("(fan-out:"); }
constexpr char kFanOutTimed[] = "timed";
constexpr char kFanOutOtherRun[] = "another run's";
constexpr char kFanOutNoStamp[] = "without a stamp";

// Adds `n` to the count named `name` in `counts` (added at the end if new).
void Count(std::vector<std::pair<std::string, uint64_t>>& counts, const std::string& name, uint64_t n = 1);

