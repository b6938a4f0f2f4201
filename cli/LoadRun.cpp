#include "LoadRun.h"

#include <QCoreApplication>
#include <QDateTime>

#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "Prometheus.h"
#include "Stamp.h"
#include "Summary.h"

namespace {

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kDrainNs = 2 * kSecond;  // the longest the last echoes are awaited

// SIGINT and SIGTERM arrive as readable bytes of a descriptor instead of
// interrupting anything: blocked here, before any other thread exists, so
// that every thread inherits the block.
int SignalDescriptor() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Each client holds a socket: the soft limit of descriptors goes up to the
// hard one, for runs of a thousand clients and more.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

LoadRun::LoadRun(RunOptions options) : options_(std::move(options)) {
  RaiseDescriptorLimit();
  // The ticks are what must come on time: this thread runs at the clients'
  // own priority (their receive threads are time-critical), where the
  // system grants it; otherwise it stays as it is.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20);
  const int signalFd = SignalDescriptor();
  if (signalFd >= 0) {
    signals_ = std::make_unique<QSocketNotifier>(signalFd, QSocketNotifier::Read);
    QObject::connect(signals_.get(), &QSocketNotifier::activated, [this] {
      if (Interrupted() && phase_ != Phase::Done) Finish();
    });
  }
  for (int i = 0; i < options_.clients; ++i) {
    clients_.push_back(std::make_unique<TClient>(static_cast<uint32_t>(i)));
    table_.push_back(clients_.back().get());
  }
  traffic_ = std::make_unique<Traffic>(table_, options_.traffic);

  tickTimer_.setTimerType(Qt::PreciseTimer);
  tickTimer_.setInterval(static_cast<int>(options_.traffic.interval.count()));
  QObject::connect(&tickTimer_, &QTimer::timeout, [this] { Tick(); });
  secondTimer_.setInterval(1000);
  QObject::connect(&secondTimer_, &QTimer::timeout, [this] { EverySecond(); });
  phaseTimer_.setSingleShot(true);
}

LoadRun::~LoadRun() {
  traffic_.reset();
  clients_.clear();  // each joins its receive thread
}

// Reads what the signal descriptor holds; a second signal ends the process
// at once.
bool LoadRun::Interrupted() {
  signalfd_siginfo info;
  bool any = false;
  while (read(static_cast<int>(signals_->socket()), &info, sizeof info) == sizeof info) any = true;
  if (!any) return false;
  if (phase_ == Phase::Draining) {
    std::fputs("\nframeload-cli: stopped at once\n", stderr);
    _exit(130);
  }
  return true;
}

int LoadRun::Exec() {
  if (options_.metrics) {
    metrics_ = std::make_unique<MetricsServer>([this] { return PrometheusText(traffic_->Read(false)); });
    std::string error;
    if (!metrics_->Listen(*options_.metrics, &error)) {
      std::fprintf(stderr, "frameload-cli: --metrics: %s\n", error.c_str());
      return kUsageError;
    }
  }
  std::fprintf(stderr, "frameload-cli: %d clients to %s:%u\n", options_.clients, options_.traffic.host.c_str(),
               options_.traffic.port);
  secondTimer_.start();
  if (options_.connectRate) {
    // A connect every 1/rate s; faster than the timer's millisecond, several at a time.
    const double perMs = *options_.connectRate / 1000.0;
    connectTimer_.setInterval(perMs >= 1 ? 1 : static_cast<int>(1 / perMs));
    QObject::connect(&connectTimer_, &QTimer::timeout, [this] { ConnectNext(); });
    connectTimer_.start();
  } else {
    QTimer::singleShot(0, [this] { ConnectNext(); });
  }
  QCoreApplication::exec();
  return exitCode_;
}

void LoadRun::ConnectNext() {
  const int batch = options_.connectRate ? std::max(1, static_cast<int>(*options_.connectRate / 1000.0)) : options_.clients;
  for (int k = 0; k < batch && connected_ < options_.clients && phase_ == Phase::Connecting; ++k) {
    table_[static_cast<size_t>(connected_++)]->Connect(options_.traffic.host, options_.traffic.port);
    if (!options_.connectRate && signals_) {
      QCoreApplication::processEvents();  // a Ctrl+C between connects
    }
  }
  if (connected_ >= options_.clients && phase_ == Phase::Connecting) ConnectDone();
}

void LoadRun::ConnectDone() {
  connectTimer_.stop();
  if (traffic_->Read(false).connected == 0) {
    std::fprintf(stderr, "frameload-cli: no client could connect to %s:%u\n", options_.traffic.host.c_str(),
                 options_.traffic.port);
    exitCode_ = kNoConnection;
    Finish();
    return;
  }
  phase_ = Phase::Waiting;
  const double now = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
  const double wait = options_.startAt ? *options_.startAt - now : 0;
  if (wait > 0) std::fprintf(stderr, "frameload-cli: starting in %.1f s\n", wait);
  QObject::connect(&phaseTimer_, &QTimer::timeout, [this] { StartTraffic(); });
  phaseTimer_.start(static_cast<int>(std::max(0.0, wait) * 1000));
}

void LoadRun::StartTraffic() {
  QObject::disconnect(&phaseTimer_, nullptr, nullptr, nullptr);
  trafficStart_ = StampClock();
  const TrafficReading start = traffic_->Read(true);
  live_.emplace(start);
  if (options_.warmup.count() > 0) {
    phase_ = Phase::WarmingUp;
  } else {
    phase_ = Phase::Measuring;
    figures_.emplace(start);
  }
  traffic_->StartTicks();
  tickTimer_.start();
}

void LoadRun::Tick() {
  traffic_->Tick(options_.clients);
  const uint64_t now = StampClock();
  const uint64_t warmup = static_cast<uint64_t>(std::chrono::nanoseconds(options_.warmup).count());
  const uint64_t duration = static_cast<uint64_t>(std::chrono::nanoseconds(options_.duration).count());
  if (phase_ == Phase::WarmingUp && now >= trafficStart_ + warmup) {
    phase_ = Phase::Measuring;
    figures_.emplace(traffic_->Read(true));
  }
  if (phase_ == Phase::Measuring && now >= trafficStart_ + warmup + duration) Finish();
}

void LoadRun::EverySecond() {
  if (!live_) {  // no traffic yet
    LiveLine(stderr, phase_ == Phase::Connecting ? "connecting" : "waiting", 0, traffic_->Read(false).connected,
             options_.clients, SecondSample{});
    return;
  }
  const TrafficReading now = traffic_->Read(false);
  const SecondSample& second = live_->Sample(now);
  if (figures_) figures_->Sample(now);
  LiveLine(stderr, phase_ == Phase::WarmingUp ? "warm-up" : "", second.t, now.connected, options_.clients, second);
}

// Stops sending; the echoes still in flight get up to two seconds to come
// back before the clients disconnect.
void LoadRun::Finish() {
  if (phase_ == Phase::Draining || phase_ == Phase::Done) return;
  const bool early = phase_ != Phase::Measuring || StampClock() < trafficStart_ +
      static_cast<uint64_t>(std::chrono::nanoseconds(options_.warmup + options_.duration).count());
  if (early && exitCode_ != kNoConnection) std::fputs("\nframeload-cli: stopping early\n", stderr);
  tickTimer_.stop();
  connectTimer_.stop();
  phaseTimer_.stop();
  if (!figures_) figures_.emplace(live_ ? live_->Start() : traffic_->Read(true));
  phase_ = Phase::Draining;
  drainUntil_ = StampClock() + kDrainNs;
  DrainThenEnd();
}

void LoadRun::DrainThenEnd() {
  if (traffic_->Read(false).totals.inFlight > 0 && StampClock() < drainUntil_) {
    QTimer::singleShot(10, [this] { DrainThenEnd(); });
    return;
  }
  End();
}

void LoadRun::End() {
  secondTimer_.stop();
  traffic_->Disconnect(options_.clients);
  const TrafficReading end = traffic_->Read(true);
  figures_->Sample(end);
  Report report = MakeReport(options_.traffic, options_.clients, figures_->Start(), end, figures_->Samples());
  report.warmupS = static_cast<double>(options_.warmup.count()) / 1000.0;
  // The connects came before the figures: they count whole.
  report.totals.connectAttempts = end.totals.connectAttempts;
  report.totals.connectFailures = end.totals.connectFailures;
  for (ClientRow& row : report.perClient) {
    const ClientTotals& whole = end.clients[row.index].totals;
    row.totals.connectAttempts = whole.connectAttempts;
    row.totals.connectFailures = whole.connectFailures;
  }
  Evaluate(options_.thresholds, &report);
  if (exitCode_ == kNoConnection) report.pass = false;
  std::fflush(stdout);
  if (isatty(STDERR_FILENO)) std::fputs("\n", stderr);
  PrintSummary(stderr, report);
  if (!options_.reportPath.empty()) {
    std::string error;
    if (!WriteReport(report, options_.reportPath, &error)) {
      std::fprintf(stderr, "frameload-cli: %s\n", error.c_str());
    }
  }
  if (exitCode_ != kNoConnection) {
    exitCode_ = report.pass ? kPassed : kThresholdFailed;
    for (const ThresholdResult& t : report.thresholds) {
      if (!t.pass) std::fprintf(stderr, "frameload-cli: threshold failed: %s (measured %s)\n", t.expr.c_str(),
                                ThresholdValueText(t).c_str());
    }
  }
  phase_ = Phase::Done;
  QCoreApplication::exit(exitCode_);
}
