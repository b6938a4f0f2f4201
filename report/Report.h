// The run report: what a load test measured, as one versioned JSON
// document (schema in README, "The report"). Written by frameload-cli and
// by the statistics window's "Save report", read back and merged by
// `frameload-cli merge`. Histograms are stored bucket by bucket, so
// reports of many machines merge exactly: the merged percentiles are those
// of one histogram of all the samples.
//
// Plain values and pure functions; no thread of its own.
#pragma once

#include <QJsonObject>

#include <optional>
#include <string>
#include <vector>

#include "Counters.h"
#include "Histogram.h"
#include "Recorder.h"
#include "Traffic.h"

constexpr int ReportVersion = 1;

struct ClientRow {
  int machine = 0;  // which report of a merge it came from
  uint32_t index = 0;
  ClientTotals totals;
  uint64_t latencyCount = 0, p50 = 0, p99 = 0, max = 0;  // µs
  std::vector<uint32_t> misroutedFrom;                    // senders of the first misrouted echoes
};

struct ThresholdResult {
  std::string expr;
  double value = 0;  // what was measured: µs for latencies, a count otherwise
  bool pass = true;
  bool latency = false;  // `value` is a latency
};

struct Report {
  std::string target = "127.0.0.1:6400";
  int clients = 0;
  int intervalMs = 70;
  double durationS = 0;  // of the figures (after the warm-up)
  double warmupS = 0;
  int machines = 1;
  ClientTotals totals;
  HistogramCounts latency;         // µs, from each record's write
  HistogramCounts latencyFromDue;  // µs, from its tick's due time
  HistogramCounts tickLateness;    // µs
  HistogramCounts tickCost;        // µs the sending thread spent on each tick
  uint64_t ticks = 0, missedTicks = 0;
  std::vector<SecondSample> perSecond;
  std::vector<ClientRow> perClient;
  std::vector<ThresholdResult> thresholds;
  bool pass = true;
};

// What happened between two readings of the same traffic (`start` may be
// empty for "since the beginning"), with its per-second samples and its
// per-client rows. Thresholds are evaluated separately.
Report MakeReport(const TrafficSettings& settings, int clients, const TrafficReading& start,
                  const TrafficReading& end, const std::vector<SecondSample>& perSecond);

QJsonObject ToJson(const Report& report);
// A report read back; nullopt and a reason when the document is not one.
std::optional<Report> FromJson(const QJsonObject& json, std::string* error);

// Reports of several machines as one: counters and histograms added,
// per-client rows side by side (numbered by machine), per-second samples
// added second by second (their percentiles are the largest of the
// machines', an upper bound; the whole run's are exact).
Report Merge(const std::vector<Report>& reports);

// Writes the report as indented JSON to `path`; false and a reason on failure.
bool WriteReport(const Report& report, const std::string& path, std::string* error);
std::optional<Report> ReadReport(const std::string& path, std::string* error);
