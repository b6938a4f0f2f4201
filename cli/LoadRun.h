// One unattended load test, start to end, on the thread that runs the Qt
// event loop (the CLI's main thread): connect the clients (one after
// another, or at a rate), wait for --start-at, tick for the warm-up and the
// duration, then stop sending, give the last echoes up to two seconds to
// come back, disconnect, and write the summary, the report and the
// verdict. A live line goes to standard error once a second.
//
// Nothing on the main thread waits without bound: sends never wait (a
// record the connection cannot take is counted as blocked), and SIGINT or
// SIGTERM is taken by a watcher thread of its own, which also makes a
// connect in progress give up, so that a signal ends any phase at once
// (then the drain). A second signal ends the process at once.
//
// Ownership: owns its clients (with their receive threads) and the
// watcher, and joins them when it goes. Threads: every member on the event
// loop's thread, but `signals_`, which the watcher reads; the clients'
// receive threads only write their own figures.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "App_Client.h"
#include "CliOptions.h"
#include "JsonLog.h"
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
  bool SetUp();
  void WatchSignals();
  void Interrupt();
  void ConnectNext();
  void ConnectDone();
  void WaitForStart();
  void StartTraffic();
  void Tick();
  void EverySecond();
  void Finish();
  void DrainThenEnd();
  void End();

  const RunOptions options_;
  std::vector<std::unique_ptr<TClient>> clients_;
  std::vector<TClient*> table_;
  std::unique_ptr<Traffic> traffic_;
  std::unique_ptr<MetricsServer> metrics_;
  std::unique_ptr<JsonLog> jsonLog_;  // --log-format json

  QObject context_;  // the owner of the run's single-shot timers
  QTimer tickTimer_, secondTimer_;
  int signalFd_ = -1, stopFd_ = -1;  // the watcher's: signals, and its own end
  int interruptFd_ = -1;             // the watcher tells the event loop of a signal here
  std::unique_ptr<QSocketNotifier> interruptNotifier_;
  std::thread watcher_;
  std::atomic<int> signals_{0};
  int connected_ = 0;  // clients whose connect has been tried

  enum class Phase { Connecting, Waiting, WarmingUp, Measuring, Draining, Done } phase_ = Phase::Connecting;
  uint64_t connectStart_ = 0, connectEnd_ = 0;  // StampClock
  uint64_t trafficStart_ = 0;
  uint64_t figuresStart_ = 0, figuresEnd_ = 0;  // the measured window, drain left out
  std::optional<Recorder> live_;      // from the traffic's start: the live line
  std::optional<Recorder> figures_;   // from the warm-up's end: the report
  uint64_t drainUntil_ = 0;
  bool interrupted_ = false;
  int exitCode_ = kPassed;
};
