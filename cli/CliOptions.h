// frameload-cli's command line: `run` (a load test with no window),
// `merge` (reports of several machines as one), `html` (a report drawn as
// a page), `compare` (two reports and a verdict) and `search` (the highest
// rate a server holds). Pure: reads a list of arguments, prints nothing.
// The texts of --help are here too.
#pragma once

#include <QStringList>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Compare.h"
#include "LoadProfile.h"
#include "MetricsServer.h"
#include "Schedule.h"
#include "EventLoop.h"
#include "Thresholds.h"
#include "Tls.h"
#include "Traffic.h"

enum class LogLevel { None, Faults, All };
enum class LogFormat { Text, Json };

// The I/O loops' gathering window unless --gather says otherwise (see
// EventLoop): what falls due or arrives within it is taken in one wake.
constexpr std::chrono::microseconds kDefaultGather{250};

// frameload-cli's traffic: the window's defaults, frames leaving as written.
inline TrafficSettings CliTraffic() {
  TrafficSettings t;
  t.noDelay = true;
  return t;
}

// Client numbers of a whole run (--client-offset plus a machine's clients)
// are below this.
constexpr uint64_t kClientNumbers = uint64_t{UINT32_MAX} + 1;

struct RunOptions {
  TrafficSettings traffic = CliTraffic();  // target, interval, body sizes, limits
  int clients = 30;
  std::optional<double> connectRate;    // connects per second; none: as fast as they complete
  Pattern pattern = Pattern::Tick;      // when within an interval each client sends
  std::vector<Stage> stages;            // a load that changes (then `clients` is their largest count)
  int threads = 0;                      // I/O threads; 0: one per core
  std::chrono::microseconds gather = kDefaultGather;  // the loops' gathering window
  IoKind io = DefaultIo();                            // what the loops wait on
  std::chrono::milliseconds duration{60000};  // of the figures, after the warm-up
  std::chrono::milliseconds warmup{0};
  std::optional<double> startAt;        // Unix time the traffic starts
  LogLevel log = LogLevel::Faults;
  LogFormat logFormat = LogFormat::Text;
  bool cp949 = false;                   // the log's exact bytes instead of UTF-8
  bool quiet = false;                   // no live line
  std::string reportPath;               // "-": standard output
  std::string hlogPath;                 // HdrHistogram interval log; empty: none
  std::string htmlPath;                 // the HTML report; empty: none
  std::string junitPath;                // JUnit XML of the thresholds; empty: none
  std::string summaryMdPath;            // the summary as Markdown; empty: none
  std::vector<Threshold> thresholds;    // none given: the no-server-faults gate; "none": empty
  std::string scenarioPath;             // a scenario to run instead of the test records; empty: none
  std::optional<TlsSettings> tls;       // the frames inside TLS; none: plain TCP
  std::optional<ListenAddress> metrics;
  std::chrono::milliseconds metricsHold{0};  // /metrics kept up this long after the run, its figures final
  // The load test this run is part of, on every /metrics series and in the
  // report; empty: one is made up (from --start-at when given, so that
  // machines started together share it).
  std::string runId;
  // The number of this machine's first client in the whole test (${client}
  // and a scenario's CSV rows); none: JOB_COMPLETION_INDEX times --clients
  // in a Kubernetes Indexed Job, else 0.
  std::optional<uint64_t> clientOffset;
  // Connections that come back (EngineSettings::Reconnect): off by default.
  bool reconnect = false;
  std::chrono::milliseconds backoffLeast{100}, backoffMost{5000};
  std::chrono::milliseconds churn{0};   // 0: no churn
  bool churnTick = false;               // every client at once (a storm) instead of spread
};

struct MergeOptions {
  std::vector<std::string> inputs;
  std::string reportPath;
  std::vector<Threshold> thresholds;  // as for run
};

// `html`: a report (and a baseline) drawn as an HTML page.
struct HtmlOptions {
  std::string input;
  std::string baseline;  // empty: none
  std::string output;
};

// `compare`: two reports side by side with a verdict.
struct CompareOptions {
  std::string base, now;
  std::vector<Tolerance> tolerances;  // as given; the defaults are added by TolerancesWith
  std::string reportPath;  // the comparison as JSON ("-": standard output)
  std::string htmlPath;    // drawn
};

// `search`: the highest rate at which the server meets its SLOs.
struct SearchOptions {
  TrafficSettings traffic = CliTraffic();  // target, sizes, limits (the interval is the search's)
  int clients = 100;
  Pattern pattern = Pattern::Spread;
  int threads = 0;
  std::chrono::microseconds gather = kDefaultGather;
  IoKind io = DefaultIo();
  std::string scenarioPath;  // as for run
  std::optional<TlsSettings> tls;  // as for run
  std::vector<Threshold> slos;
  std::chrono::microseconds from{100'000};  // the first step's interval
  std::chrono::microseconds to{1'000};      // the shortest interval tried
  std::chrono::milliseconds stepTime{10'000};  // each step, its settling included
  std::chrono::milliseconds settle{2'000};     // the start of each step left out
  int maxSteps = 16;
  std::chrono::milliseconds maxTime{30 * 60'000};
  std::string reportPath, htmlPath;
  bool quiet = false;
};

// `scenario check FILE` (every error, placed) and `scenario show FILE`
// (client 0's first frames, field by field).
struct ScenarioOptions {
  bool show = false;  // false: check
  std::string path;
  int iterations = 2;  // show: the loop's iterations shown after `once`
};

// What a command line asks for: one of these is filled in.
struct CliRequest {
  RunOptions run;
  MergeOptions merge;
  HtmlOptions html;
  CompareOptions compare;
  SearchOptions search;
  ScenarioOptions scenario;
};

enum class CliCommand {
  Run,      // RunOptions filled in
  Merge,    // MergeOptions filled in
  Html,     // HtmlOptions filled in
  Compare,  // CompareOptions filled in
  Search,   // SearchOptions filled in
  Scenario,  // ScenarioOptions filled in
  Help,   // print `text` on standard output, end with 0
  Usage,  // print `text` on standard error, end with 2
};

// The exit codes of frameload-cli. Where several hold, the highest wins.
enum ExitCode {
  kPassed = 0,           // every threshold held (or there were none)
  kThresholdFailed = 1,  // a threshold failed
  kUsageError = 2,       // nothing ran: the command line, a file or a limit (compare: reports that cannot be compared)
  kNoConnection = 3,     // no client could connect
  kInterrupted = 4,      // ended early by Ctrl+C or SIGTERM
  kReportFailed = 5,     // the run ended but its report could not be written
  kGeneratorLimit = 6,   // the generator could not keep up: the figures say nothing of the server
};

// `arguments` as main receives them, the program's name first.
CliCommand ParseCli(const QStringList& arguments, CliRequest* request, std::string* text);
