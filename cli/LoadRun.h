// One unattended load test, start to end, directed from the thread that
// runs the Qt event loop (the CLI's main thread): the engine connects the
// clients (in parallel, or at a rate), the run waits for --start-at, the
// engine sends for the warm-up and the duration on its own clock, then
// stops sending; the last echoes get up to two seconds to come back, the
// clients disconnect, and the summary, the report and the verdict are
// written (and --hlog's interval log, a line a second). A live line goes to standard error once a second, and /metrics
// serves the reading that line was made from.
//
// Nothing on the main thread waits without bound: the engine never blocks,
// the log is written by a thread of its own (LogWriter), and SIGINT or
// SIGTERM is taken by a watcher thread (SignalWatcher), so that a signal
// ends any phase at once (connects in progress give up; then the drain). A
// second signal ends the process at once.
//
// Ownership: owns the engine (with its I/O threads), the log writer and
// the watcher, and joins them when it goes. Threads: every member on the
// event loop's thread.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

#include "CliOptions.h"
#include "Engine.h"
#include "HdrLog.h"
#include "JsonLog.h"
#include "LogWriter.h"
#include "MetricsServer.h"
#include "Recorder.h"
#include "Report.h"
#include "ScenarioFile.h"
#include "Signals.h"

class LoadRun {
 public:
  explicit LoadRun(RunOptions options);
  ~LoadRun();
  LoadRun(const LoadRun&) = delete;
  LoadRun& operator=(const LoadRun&) = delete;

  // Runs the whole test in the event loop; returns the exit code.
  int Exec();

 private:
  bool SetUp();
  bool LoadScenario();
  void SetUpLog();
  void Interrupt();
  void AwaitConnects();
  void ConnectDone();
  void WaitForStart();
  void StartTraffic();
  void WarmedUp();
  void StartFigures();
  void LogInterval();
  bool Staged() const { return !options_.stages.empty(); }
  const LoadProfile& Profile() const;
  uint64_t IntervalNs() const;
  void AddTargets(Report* report) const;
  void JudgeGenerator(Report* report) const;
  void EverySecond();
  void Finish();
  void DrainThenEnd();
  void End();
  Report MakeRunReport(const TrafficReading& end) const;
  void Judge(Report* report);
  void WriteOutputs(const Report& report);
  void SayNoConnection() const;

  const RunOptions options_;
  const std::string runId_;      // --run-id, or the one made up
  const char* const runIdFrom_;  // "option", "start" or "random" (RunInfo::runIdFrom)
  uint64_t clientOffset_ = 0;  // --client-offset, or the Indexed Job's (SetUp)
  std::optional<TlsSettings> tls_;  // the frames inside TLS: --tls's, else the scenario's; none: plain TCP
  std::optional<scenario::LoadedScenario> scenario_;  // --scenario
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<MetricsServer> metrics_;
  TrafficReading lastReading_;  // the latest second's, which /metrics serves
  std::unique_ptr<LogWriter> log_;                // the log's channels and its writer thread
  std::vector<std::unique_ptr<JsonLog>> jsonLogs_;  // --log-format json: one per I/O thread
  HdrLogWriter hlog_;                 // --hlog: the figures' echo latency, second by second
  bool hlogFailed_ = false;

  QObject context_;  // the owner of the run's single-shot timers
  QTimer secondTimer_;
  SignalWatcher signals_;
  std::unique_ptr<QSocketNotifier> interruptNotifier_;  // the watcher's stop descriptor

  enum class Phase { Connecting, Waiting, WarmingUp, Measuring, Draining, Done } phase_ = Phase::Connecting;
  uint64_t connectStart_ = 0, connectEnd_ = 0;  // StampClock
  uint64_t trafficStart_ = 0;
  uint64_t figuresStart_ = 0, figuresEnd_ = 0;  // the measured window, drain left out
  TrafficReading sendingEnd_;                   // read when the sending stopped
  std::optional<Recorder> live_;      // from the traffic's start: the live line
  std::optional<Recorder> figures_;   // from the warm-up's end: the report
  uint64_t drainUntil_ = 0;
  uint64_t figuresStartReading_ = 0;  // StampClock of the figures' first reading
  double trafficStartUnix_ = 0;
  double targetClients_ = 0, targetRate_ = 0;  // what the load asks for now (/metrics)
  bool interrupted_ = false;
  int exitCode_ = kPassed;
};
