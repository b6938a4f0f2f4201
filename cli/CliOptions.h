// frameload-cli's command line: `run` (a load test with no window) and
// `merge` (reports of several machines as one). Pure: reads a list of
// arguments, prints nothing. The texts of --help are here too.
#pragma once

#include <QStringList>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "MetricsServer.h"
#include "SendSchedule.h"
#include "Thresholds.h"
#include "Traffic.h"

enum class LogLevel { None, Faults, All };
enum class LogFormat { Text, Json };

struct RunOptions {
  TrafficSettings traffic;              // target, interval, body sizes, limits
  int clients = 30;
  std::optional<double> connectRate;    // connects per second; none: as fast as they complete
  Pattern pattern = Pattern::Tick;      // when within an interval each client sends
  int threads = 0;                      // I/O threads; 0: one per core
  std::chrono::milliseconds duration{60000};  // of the figures, after the warm-up
  std::chrono::milliseconds warmup{0};
  std::optional<double> startAt;        // Unix time the traffic starts
  LogLevel log = LogLevel::Faults;
  LogFormat logFormat = LogFormat::Text;
  bool cp949 = false;                   // the log's exact bytes instead of UTF-8
  bool quiet = false;                   // no live line
  std::string reportPath;               // "-": standard output
  std::vector<Threshold> thresholds;
  std::optional<ListenAddress> metrics;
};

struct MergeOptions {
  std::vector<std::string> inputs;
  std::string reportPath;
  std::vector<Threshold> thresholds;
};

enum class CliCommand {
  Run,    // RunOptions filled in
  Merge,  // MergeOptions filled in
  Help,   // print `text` on standard output, end with 0
  Usage,  // print `text` on standard error, end with 2
};

// The exit codes of frameload-cli. Where several hold, the highest wins.
enum ExitCode {
  kPassed = 0,           // every threshold held (or there were none)
  kThresholdFailed = 1,  // a threshold failed
  kUsageError = 2,       // nothing ran: the command line, a file or a limit
  kNoConnection = 3,     // no client could connect
  kInterrupted = 4,      // ended early by Ctrl+C or SIGTERM
  kReportFailed = 5,     // the run ended but its report could not be written
};

// `arguments` as main receives them, the program's name first.
CliCommand ParseCli(const QStringList& arguments, RunOptions* run, MergeOptions* merge, std::string* text);
