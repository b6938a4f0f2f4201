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
#include "StepFigures.h"
#include "Traffic.h"

// Version 2: run ids and each run's settings, corrupt, blocked and skipped,
// histograms' over_range, lost including the unanswered, "interrupted".
// Version 3: a scenario's steps, the replies' figures. A version 2 report
// is read as well (it has none of them).
constexpr int ReportVersion = 3;

// One run that a report covers (a merged report lists every machine's):
// its id (the run number its stamps carry) and its settings.
struct RunInfo {
  uint32_t run = 0;
  std::string target;
  int clients = 0;
  double intervalMs = 0;  // fractions of a millisecond from 0.1 ms up
  int32_t minBody = 0, maxBody = 0;
  double warmupS = 0, durationS = 0;
  double connectS = 0;     // how long the connects took
  bool connected = true;   // some client connected
  bool interrupted = false;
  std::string pattern = "tick";  // see Pattern
  double startedAt = 0;          // Unix time the traffic started (0: not known)
  std::vector<std::string> stages = {};  // the stages it ran ("30s:1000@10ms")
  // Which program measured it: "frameload" (the window: its lateness is
  // per tick) or "frameload-cli" (per record); empty in older reports.
  std::string program = {};
  bool noDelay = false;  // frames left as written (TCP_NODELAY)
  double gatherUs = 0;   // frameload-cli's gathering window (0: a wake for every event)
  std::string io = {};   // what frameload-cli's I/O loops waited on: "uring" or "epoll" (empty: not said)
  std::string scenario = {};  // the scenario file it ran (empty: the test records)
  // Its frames inside TLS: "verified", or "insecure" (the server's
  // certificate not checked); empty: plain TCP.
  std::string tls = {};
  // The load test it was part of (--run-id): every machine of one test
  // has the same; empty in older reports. Made up from --start-at or at
  // random when --run-id did not say it: such a run declares no test.
  std::string runId = {};
  std::string runIdFrom = {};  // "option", "start" or "random"; empty in older reports
  // The number of its first client in that test (--client-offset): its
  // clients were numbers clientOffset.. of ${client} and a scenario's CSV rows.
  uint64_t clientOffset = 0;
  // Unix time the figures (and per_second) start from: the traffic's start
  // plus the warm-up; 0: not known.
  double FiguresStart() const { return startedAt > 0 ? startedAt + warmupS : 0; }
};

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
  std::string note;      // why it failed when the value alone does not say ("no echoes")
};

struct Report {
  std::string target = "127.0.0.1:6400";
  int clients = 0;
  double intervalMs = 70;
  std::string pattern = "tick";
  double durationS = 0;  // of the figures (after the warm-up)
  double warmupS = 0;
  int machines = 1;
  bool interrupted = false;  // ended early by a signal (in a merge: any run was)
  std::vector<RunInfo> runs;
  // Echo accounting as reported: `lost` includes `unanswered` (every stamped
  // record whose echo never came, whether a later echo skipped it or its
  // connection ended first); rate figures cover the time after the warm-up,
  // fault figures the whole run (ClientTotals::MeasuredSince).
  ClientTotals totals;
  HistogramCounts latency;         // µs, from each record's write
  HistogramCounts latencyFromDue;  // µs, from its tick's due time
  HistogramCounts tickLateness;    // µs
  HistogramCounts tickCost;        // µs the sending thread spent on each tick
  HistogramCounts connectLatency;  // µs from each connect's start to its connection, the whole run
  // The frames inside TLS: "verified" or "insecure" (in a merge: insecure
  // if any run was); empty: plain TCP. Then its handshakes, the whole run.
  std::string tls;
  TlsFigures tlsFigures;
  uint64_t ticks = 0, missedTicks = 0;
  std::vector<SecondSample> perSecond;
  std::vector<ClientRow> perClient;
  // A scenario's figures step by step, "(flow)" and "(unasked)" last; empty
  // for the test records. Their counters follow the totals' rule.
  std::vector<StepFigures> steps;
  std::vector<ThresholdResult> thresholds;
  bool pass = true;
  // Whether the generator kept up: sends that left more than one interval
  // late, and the busiest I/O thread's share of the measured time. When it
  // did not, the figures show the generator's limit, not the server's.
  bool generatorValid = true;
  std::string generatorNote;  // why not
  uint64_t lateOverInterval = 0;
  double busiestThread = 0;   // 0..1; 0 when not measured (the window)
  double generatorWindowS = 0;  // the time it was judged over: the sending, not the drain
  uint64_t wakes = 0, syscalls = 0;  // the I/O loops' wakes and system calls over that time
  Stalls stalls;  // the generator's own stalls over that time (their `at`: ns from its start)
  // Log lines frameload-cli left out because the log's reader did not take
  // them in time (the run never waits for its log).
  uint64_t logLinesDropped = 0;
};

// What happened between two readings of the same traffic (`start` may be
// empty for "since the beginning"), with its per-second samples and its
// per-client rows (taken from `start`'s per-client readings where it has
// them). Thresholds are evaluated separately. The one run it lists is this
// process's, measured by `program` ("frameload" or "frameload-cli").
Report MakeReport(const TrafficSettings& settings, int clients, const TrafficReading& start,
                  const TrafficReading& end, const std::vector<SecondSample>& perSecond, const char* program);

QJsonObject ToJson(const Report& report);
// The same, its per_client rows left empty with `perClient` false.
QJsonObject ToJson(const Report& report, bool perClient);
// A report read back; nullopt and a reason when the document is not one.
std::optional<Report> FromJson(const QJsonObject& json, std::string* error);

// Reports of several machines as one: counters and histograms added,
// per-client rows side by side (numbered by machine, distinct through any
// depth of merging), per-second samples added second by second of the
// wall clock where every report says when its figures started (runs that
// started apart are lined up), else in order (their percentiles are the
// largest of the machines', an upper bound; the whole run's are exact),
// every run's settings kept.
Report Merge(const std::vector<Report>& reports);

// Whether `reports` (read from the files `names`) can be merged: no run may
// be counted twice, and the window's runs and frameload-cli's are not mixed
// (they measure lateness differently). Otherwise false and a message
// naming the file.
// A report's runs must also be of one load test: runs whose run ids were
// given (--run-id) and differ are refused; ids made up, from --start-at or
// at random, declare nothing, and older reports have none.
bool CheckMerge(const std::vector<Report>& reports, const std::vector<std::string>& names, std::string* error);

// Where scenario runs of `reports` (read from `names`) used the same client
// numbers, and so the same CSV rows: a line for each run that shares with
// one before it ("b.json: clients 0-99 of its scenario run are also
// a.json's ..."); empty when none did.
std::vector<std::string> ClientOverlaps(const std::vector<Report>& reports, const std::vector<std::string>& names);

// Whether `id` can be a run id: 1 to 64 of A-Z a-z 0-9 . _ : -, so that
// it is a label value, a file name part and a word in a line as it is.
bool ValidRunId(const std::string& id);

// The run id the runs of `report` share; empty when none says or they differ.
std::string RunIdOf(const Report& report);

// The settings in which the runs of `report` differ, as "interval (70 ms,
// 10 ms)"; empty when they agree.
std::vector<std::string> SettingDifferences(const Report& report);

// Writes the report as indented JSON to `path` ("-": standard output, the
// descriptor itself); false and a reason on failure.
bool WriteReport(const Report& report, const std::string& path, std::string* error);
// Whether a report could be written to `path` now (a file is created there
// and removed again); false and a reason otherwise.
bool CanWriteReport(const std::string& path, std::string* error);
std::optional<Report> ReadReport(const std::string& path, std::string* error);
