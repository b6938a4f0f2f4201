/*
 * Adds and subtracts the figures of one step: counters and histograms by their own operations,
 * named counts by matching names in a linear search. Add creates a name it lacks through Count,
 * while Since starts from the later list, so a push type found only in the earlier one is dropped.
 */
#include "StepFigures.h"

namespace {

using Counts = std::vector<std::pair<std::string, uint64_t>>;

void AddCounts(Counts& into, const Counts& from) {
  for (const auto& [name, n] : from) Count(into, name, n);
}

Counts CountsSince(const Counts& now, const Counts& earlier) {
  Counts out = now;
  for (auto& [name, n] : out) {
    for (const auto& [before, m] : earlier) {
      // A name new since the earlier reading keeps its full count.
      if (before == name) n = n > m ? n - m : 0;
    }
  }
  return out;
}

}  // namespace

void Count(Counts& counts, const std::string& name, uint64_t n) {
  for (auto& [existing, count] : counts) {
    if (existing == name) {
      count += n;
      return;
    }
  }
  counts.emplace_back(name, n);
}

void StepFigures::Add(const StepFigures& o) {
  once = once || o.once;
  totals.Add(o.totals);
  latency.Add(o.latency);
  latencyFromDue.Add(o.latencyFromDue);
  AddCounts(checks, o.checks);
  AddCounts(failures, o.failures);
  AddCounts(unexpected, o.unexpected);
  AddCounts(unparsable, o.unparsable);
  AddCounts(pushes, o.pushes);
}

StepFigures StepFigures::Since(const StepFigures& earlier) const {
  StepFigures s;
  s.name = name;
  s.once = once;
  s.totals = totals.MeasuredSince(earlier.totals);
  // Set after MeasuredSince, so that the whole run's unanswered count replaces whatever the
  // difference gave.
  s.totals.unanswered = totals.unanswered;
  s.latency = latency.Since(earlier.latency);
  s.latencyFromDue = latencyFromDue.Since(earlier.latencyFromDue);
  s.checks = checks;  // faults count over the whole run, as the run's do
  s.failures = failures;
  s.unexpected = unexpected;
  s.unparsable = unparsable;
  s.pushes = CountsSince(pushes, earlier.pushes);
  return s;
}

