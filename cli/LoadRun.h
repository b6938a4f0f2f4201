// One unattended load test, start to end, on the thread that runs the Qt
// event loop (the CLI's main thread): connect the clients (one after
// another, or at a rate), wait for --start-at, tick for the warm-up and the
// duration, then stop sending, give the last echoes up to two seconds to
// come back, disconnect, and write the summary, the report and the
// verdict. A live line goes to standard error once a second. SIGINT or
// SIGTERM ends the run early the same way (a second one ends the process
// at once).
//
// Ownership: owns its clients (with their receive threads) and joins them
// when it goes. Threads: every member on the event loop's thread; the
// clients' receive threads only write their own figures.
#pragma once

#include <QSocketNotifier>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

#include "App_Client.h"
#include "CliOptions.h"
#include "MetricsServer.h"
#include "Recorder.h"
#include "Report.h"
#include "Traffic.h"

class LoadRun {
 public:
  explicit LoadRun(RunOptions options);
  ~LoadRun();
  LoadRun(const LoadRun&) = delete;
  LoadRun& operator=(const LoadRun&) = delete;

  // Runs the whole test in the event loop; returns the exit code.
  int Exec();

 private:
  void ConnectNext();
  void ConnectDone();
  void StartTraffic();
  void Tick();
  void EverySecond();
  void Finish();
  void DrainThenEnd();
  void End();
  bool Interrupted();

  const RunOptions options_;
  std::vector<std::unique_ptr<TClient>> clients_;
  std::vector<TClient*> table_;
  std::unique_ptr<Traffic> traffic_;
  std::unique_ptr<MetricsServer> metrics_;

  QTimer tickTimer_, secondTimer_, connectTimer_, phaseTimer_;
  std::unique_ptr<QSocketNotifier> signals_;
  int connected_ = 0;  // clients whose connect has been tried

  enum class Phase { Connecting, Waiting, WarmingUp, Measuring, Draining, Done } phase_ = Phase::Connecting;
  uint64_t trafficStart_ = 0;         // StampClock
  std::optional<Recorder> live_;      // from the traffic's start: the live line
  std::optional<Recorder> figures_;   // from the warm-up's end: the report
  uint64_t drainUntil_ = 0;
  int exitCode_ = kPassed;
};
