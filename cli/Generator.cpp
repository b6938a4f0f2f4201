#include "Generator.h"

#include <algorithm>
#include <cstdio>
#include <string>

void JudgeGenerator(const TrafficReading& start, const TrafficReading& end, uint64_t shortestInterval,
                    bool dueJudged, Report* report) {
  const uint64_t limitUs = shortestInterval / 1000;
  const auto& buckets = report->tickLateness.Buckets();
  uint64_t late = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    if (hdr::LowestEquivalent(i) > limitUs) late += buckets[i];
  }
  report->lateOverInterval = late;
  const double window = end.at > start.at ? static_cast<double>(end.at - start.at) : 0;
  report->generatorWindowS = window / 1e9;
  if (end.wakes >= start.wakes && end.syscalls >= start.syscalls) {
    report->wakes = end.wakes - start.wakes;
    report->syscalls = end.syscalls - start.syscalls;
  }
  double busiest = 0;
  // A thread's working time: outside its waits, or its CPU time where that
  // grew more (the io_uring loop's kernel work is done within its waits).
  auto grew = [](const std::vector<uint64_t>& a, const std::vector<uint64_t>& b, size_t i) -> uint64_t {
    return i < a.size() && i < b.size() && b[i] >= a[i] ? b[i] - a[i] : 0;  // 0: not readings of one run
  };
  for (size_t i = 0; i < end.loopBusyNs.size() && window > 0; ++i) {
    const uint64_t worked = std::max(grew(start.loopBusyNs, end.loopBusyNs, i), grew(start.loopCpuNs, end.loopCpuNs, i));
    busiest = std::max(busiest, static_cast<double>(worked) / window);
  }
  report->busiestThread = std::min(busiest, 1.0);
  const uint64_t sends = report->tickLateness.Count();
  report->stalls = end.stalls.Since(start.stalls, start.at);
  for (Stall& s : report->stalls.longest) s.at -= start.at;
  std::string note;
  // Late sends say the generator could not keep up only while it worked:
  // a pause of the machine, or of the thread while it slept, makes sends
  // late with the thread idle, and is no limit of the generator.
  if (sends > 0 && static_cast<double>(late) > kLateShare * static_cast<double>(sends) && busiest >= kBusyWhenLate) {
    char text[160];
    std::snprintf(text, sizeof text, "%.1f %% of the sends left more than one interval late",
                  100.0 * static_cast<double>(late) / static_cast<double>(sends));
    note = text;
  }
  if (const uint64_t intended = report->totals.Intended();
      intended > 0 && static_cast<double>(report->totals.unsent) > kLateShare * static_cast<double>(intended)) {
    char text[160];
    std::snprintf(text, sizeof text, "%.1f %% of the records due were not yet sent when the traffic stopped",
                  100.0 * static_cast<double>(report->totals.unsent) / static_cast<double>(intended));
    note += (note.empty() ? "" : "; ") + std::string(text);
  }
  if (busiest > kSaturated && window >= kShortestJudged) {
    char text[160];
    std::snprintf(text, sizeof text, "an I/O thread was busy %.0f %% of the time", 100 * report->busiestThread);
    note += (note.empty() ? "" : "; ") + std::string(text);
  }
  // Its own stalls delayed enough sends to decide the percentiles from due,
  // and a verdict rests on one of them.
  // Delayed and due are counted alike: the sends the schedule made due (an
  // iteration of a scenario, whatever its steps).
  const Stalls& s = report->stalls;
  if (const uint64_t due = s.sendsDue;
      dueJudged && due > 0 && static_cast<double>(s.delayedSends) > kStallShare * static_cast<double>(due)) {
    char text[200];
    std::snprintf(text, sizeof text, "it stalled %llu times (the longest %.0f ms) and %.1f %% of the sends were due meanwhile",
                  static_cast<unsigned long long>(s.count), static_cast<double>(s.LongestNs()) / 1e6,
                  100.0 * static_cast<double>(s.delayedSends) / static_cast<double>(due));
    note += (note.empty() ? "" : "; ") + std::string(text);
  }
  report->generatorValid = note.empty();
  report->generatorNote = note.empty() ? "" : note + ": the generator could not keep up";
}
