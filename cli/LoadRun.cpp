#include "LoadRun.h"

#include <QCoreApplication>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <system_error>

#include "Generator.h"
#include "CiReports.h"
#include "HtmlReport.h"
#include "LogStream.h"
#include "Prometheus.h"
#include "RunLimits.h"
#include "ScenarioFile.h"
#include "Settings.h"
#include "Stamp.h"
#include "Summary.h"

namespace {

constexpr uint64_t kSecond = 1'000'000'000;
constexpr uint64_t kMillisecond = 1'000'000;
constexpr uint64_t kDrainNs = 2 * kSecond;  // the longest the last echoes are awaited
constexpr int kDrainStepMs = 10;
constexpr int kConnectPollMs = 10;
// The longest the log's reader is waited for at the end; what it has not
// taken by then is counted dropped.
constexpr auto kLogDrain = std::chrono::milliseconds(1000);

// The clients' text lines where no text log is written (none, or JSON).
class Discard final : public LogSink {
 public:
  void Write(const char*, size_t) noexcept override {}
};
Discard discard;

uint64_t Ns(std::chrono::milliseconds ms) { return static_cast<uint64_t>(std::chrono::nanoseconds(ms).count()); }

// Whole milliseconds until `due` on StampClock, rounded up: a precise timer
// of that length fires at or just after it.
int MsUntil(uint64_t due) {
  const uint64_t now = StampClock();
  return due > now ? static_cast<int>((due - now + kMillisecond - 1) / kMillisecond) : 0;
}

// Wall-clock nanoseconds since the Unix epoch.
int64_t UnixNs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A run id when none is given: from --start-at, which every machine of a
// test shares ("start-1765790000250", its milliseconds), else random.
std::string MadeUpRunId(const std::optional<double>& startAt) {
  if (startAt) return "start-" + std::to_string(std::llround(*startAt * 1000));
  std::random_device random;
  char text[32];
  std::snprintf(text, sizeof text, "run-%08x%04x", random(), random() & 0xffff);
  return text;
}

// --client-offset, or in a Kubernetes Indexed Job its index times the
// clients (each pod's clients then follow the one before's); else 0. An
// index that is not one is refused rather than guessed at: nullopt, and why.
std::optional<uint64_t> ClientOffset(const RunOptions& o, std::string* why) {
  if (o.clientOffset) return *o.clientOffset;
  const char* index = std::getenv("JOB_COMPLETION_INDEX");
  if (index == nullptr || *index == '\0') return 0;
  const std::string text(index);
  uint64_t n = 0;
  bool digits = text.size() <= 9;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) n = std::stoull(text);
  const uint64_t clients = static_cast<uint64_t>(o.clients);
  if (!digits || (n + 1) * clients > kClientNumbers) {
    *why = "JOB_COMPLETION_INDEX \"" + text.substr(0, 32) +
           "\": not an index whose clients can be numbered (times --clients, below 4294967296); give --client-offset";
    return std::nullopt;
  }
  return n * clients;
}

}  // namespace

LoadRun::LoadRun(RunOptions options)
    : options_(std::move(options)),
      runId_(options_.runId.empty() ? MadeUpRunId(options_.startAt) : options_.runId),
      runIdFrom_(!options_.runId.empty() ? "option" : options_.startAt ? "start" : "random") {
  RaiseDescriptorLimit();
  secondTimer_.setInterval(1000);
  QObject::connect(&secondTimer_, &QTimer::timeout, [this] { EverySecond(); });
  if (signals_.StopDescriptor() >= 0) {
    interruptNotifier_ = std::make_unique<QSocketNotifier>(signals_.StopDescriptor(), QSocketNotifier::Read);
    QObject::connect(interruptNotifier_.get(), &QSocketNotifier::activated, [this] {
      interruptNotifier_->setEnabled(false);  // the descriptor stays readable: one is enough
      Interrupt();
    });
  }
}

LoadRun::~LoadRun() {
  metrics_.reset();
  engine_.reset();  // joins its I/O threads, closes every socket
  if (log_) log_->Finish(std::chrono::milliseconds(0));
}

// Everything a run needs before it connects; false (a usage error, said on
// standard error) when the run cannot be made.
bool LoadRun::SetUp() {
  std::string error;
  if (const auto offset = ClientOffset(options_, &error)) {
    clientOffset_ = *offset;
  } else {
    std::fprintf(stderr, "frameload-cli: %s\n", error.c_str());
    return false;
  }
  if (!options_.reportPath.empty() && !CanWriteReport(options_.reportPath, &error)) {
    std::fprintf(stderr, "frameload-cli: --report: %s\n", error.c_str());
    return false;
  }
  for (auto [option, path] : {std::pair{"--hlog", &options_.hlogPath}, std::pair{"--html", &options_.htmlPath},
                              std::pair{"--junit", &options_.junitPath},
                              std::pair{"--summary-md", &options_.summaryMdPath}}) {
    if (!path->empty() && !CanWriteReport(*path, &error)) {
      std::fprintf(stderr, "frameload-cli: %s: %s\n", option, error.c_str());
      return false;
    }
  }
  if (!Resolves(options_.traffic.host, &error)) {
    std::fprintf(stderr, "frameload-cli: %s\n", error.c_str());
    exitCode_ = kNoConnection;
    return false;
  }
  if (!options_.scenarioPath.empty() && !LoadScenario()) return false;
  const scenario::Plan* plan = scenario_ ? scenario_->plan.get() : nullptr;
  if (!CheckSelectors(options_.thresholds, plan ? plan->StepNames() : std::vector<std::string>{},
                      plan ? plan->TypeNames() : std::vector<std::string>{}, &error)) {
    std::fprintf(stderr, "frameload-cli: %s\n", error.c_str());
    return false;
  }
  tls_ = options_.tls;
  if (!tls_ && scenario_) tls_ = TlsSettingsOf(scenario_->plan->scenario->wire.tls);
  EngineSettings settings;
  if (tls_ && !(settings.tls = TlsClient::Make(*tls_, options_.traffic.host, &error))) {
    std::fprintf(stderr, "frameload-cli: %s\n", error.c_str());
    return false;
  }
  settings.plan = scenario_ ? scenario_->plan.get() : nullptr;
  settings.traffic = options_.traffic;
  settings.clients = options_.clients;
  settings.threads = options_.threads;
  settings.pattern = options_.pattern;
  settings.connectRate = options_.connectRate;
  settings.gather = options_.gather;
  settings.io = options_.io;
  settings.reconnect = {options_.reconnect, options_.backoffLeast, options_.backoffMost, options_.churn,
                        options_.churnTick};
  if (!options_.stages.empty()) {
    settings.profile = LoadProfile(options_.stages, IntervalNs());
  }
  const int threads = Engine::ThreadsFor(settings);
  if (!SourcesUsable(options_.traffic.sources, &error) ||
      !ClientsFit(options_.clients, threads, static_cast<int>(options_.traffic.sources.size()), &error,
                  tls_.has_value())) {
    std::fprintf(stderr, "frameload-cli: %s\n", error.c_str());
    return false;
  }
  try {
    engine_ = std::make_unique<Engine>(settings);
  } catch (const std::exception& e) {  // a limit the checks above did not know of
    std::fprintf(stderr, "frameload-cli: --clients %d: the clients could not be set up (%s)\n", options_.clients,
                 e.what());
    return false;
  }
  SetUpLog();
  lastReading_ = engine_->Read(false);
  if (options_.metrics) {
    metrics_ = std::make_unique<MetricsServer>(
        [this] { return PrometheusText(lastReading_, runId_) + PrometheusTargets(targetClients_, targetRate_, runId_); });
    if (!metrics_->Listen(*options_.metrics, &error)) {
      std::fprintf(stderr, "frameload-cli: --metrics: %s\n", error.c_str());
      return false;
    }
    const QString host = options_.metrics->address.protocol() == QAbstractSocket::IPv6Protocol
                             ? "[" + options_.metrics->address.toString() + "]"
                             : options_.metrics->address.toString();
    std::fprintf(stderr, "frameload-cli: /metrics at http://%s:%u/metrics (run_id=\"%s\")\n", host.toUtf8().constData(),
                 metrics_->Port(), runId_.c_str());
  }
  return true;
}

// --scenario: read, planned, and its CSV rows enough for the clients; or a
// usage error that names the place (nothing connects).
bool LoadRun::LoadScenario() {
  std::string error;
  scenario_ = scenario::LoadScenario(options_.scenarioPath, options_.clients, &error, clientOffset_);
  if (!scenario_) {
    if (clientOffset_ > 0 && !options_.clientOffset) error += " (JOB_COMPLETION_INDEX times --clients)";
    std::fprintf(stderr, "frameload-cli: --scenario: %s\n", error.c_str());
    return false;
  }
  for (const std::string& warning : scenario::ScenarioWarnings(*scenario_->scenario, *scenario_->plan)) {
    std::fprintf(stderr, "frameload-cli: %s\n", warning.c_str());
  }
  return true;
}

// The log as asked: the clients' lines of each I/O thread into a channel of
// the log writer, which writes them to standard output as text (UTF-8 or
// code page 949, the "TClient::Disconnect()" lines of the run's own end
// left out with --log faults) or as JSON; or nowhere.
void LoadRun::SetUpLog() {
  const int threads = engine_->Threads();
  if (options_.log == LogLevel::None) {
    engine_->SetLogSinks(std::vector<LogSink*>(static_cast<size_t>(threads), &discard));
    return;
  }
  LogWriter::Convert convert = [](const char* text, size_t size) { return std::string(text, size); };
  if (options_.logFormat == LogFormat::Text) {
    auto stream = std::make_shared<LogStream>(options_.cp949 ? LogStream::Encoding::Cp949 : LogStream::Encoding::Utf8);
    stream->Attach(STDOUT_FILENO);
    if (options_.log == LogLevel::Faults) stream->DropLines("TClient::Disconnect()\n");
    convert = [stream](const char* text, size_t size) { return stream->Convert(text, size); };
  }
  log_ = std::make_unique<LogWriter>(STDOUT_FILENO, threads, std::move(convert));
  if (options_.logFormat == LogFormat::Text) {
    engine_->SetLogSinks(log_->Sinks());
    return;
  }
  std::vector<ClientFaultListener*> listeners;
  for (int i = 0; i < threads; ++i) {
    jsonLogs_.push_back(std::make_unique<JsonLog>(log_->At(i)));
    listeners.push_back(jsonLogs_.back().get());
  }
  engine_->SetLogSinks(std::vector<LogSink*>(static_cast<size_t>(threads), &discard));
  engine_->SetFaultListeners(listeners);
}

void LoadRun::Interrupt() {
  if (phase_ == Phase::Done) {  // holding /metrics up: no more to wait for
    QCoreApplication::exit(exitCode_);
    return;
  }
  interrupted_ = true;
  if (engine_) engine_->AbandonConnects();
  if (phase_ != Phase::Draining && phase_ != Phase::Done) Finish();
}

int LoadRun::Exec() {
  if (!SetUp()) return exitCode_ == kNoConnection ? kNoConnection : kUsageError;
  std::fprintf(stderr, "frameload-cli: %d clients to %s%s\n", options_.clients,
               HostPort(options_.traffic.host, options_.traffic.port).c_str(), tls_ ? " over TLS" : "");
  if (tls_ && tls_->insecure) {
    std::fputs("frameload-cli: INSECURE: --tls-insecure: the server's certificate is not checked\n", stderr);
  }
  secondTimer_.start();
  connectStart_ = StampClock();
  if (Staged()) {
    // The stages connect the clients as they go.
    QTimer::singleShot(0, &context_, [this] { ConnectDone(); });
  } else {
    engine_->Connect();
    QTimer::singleShot(0, &context_, [this] { AwaitConnects(); });
  }
  QCoreApplication::exec();
  return exitCode_;
}

// The engine connects on its own; this looks every few milliseconds
// whether every connect has ended.
void LoadRun::AwaitConnects() {
  if (phase_ != Phase::Connecting) return;
  if (engine_->ConnectsEnded() >= options_.clients) {
    ConnectDone();
    return;
  }
  QTimer::singleShot(kConnectPollMs, &context_, [this] { AwaitConnects(); });
}

void LoadRun::ConnectDone() {
  connectEnd_ = StampClock();
  const TrafficReading now = engine_->Read(false);
  // With --reconnect, clients the server closed on before the traffic
  // come back in it; only a server nobody could reach ends the run here.
  const bool cameBack = options_.reconnect && now.totals.connectAttempts > now.totals.connectFailures;
  if (!Staged() && now.connected == 0 && !cameBack) {
    SayNoConnection();
    exitCode_ = kNoConnection;
    Finish();
    return;
  }
  phase_ = Phase::Waiting;
  if (options_.startAt) {
    const double wait = *options_.startAt - static_cast<double>(UnixNs()) / 1e9;
    if (wait > 0) {
      std::fprintf(stderr, "frameload-cli: starting in %.3f s\n", wait);
    } else {
      std::fprintf(stderr, "frameload-cli: --start-at was %.3f s ago; starting now\n", -wait);
    }
  }
  WaitForStart();
}

// Until --start-at on the wall clock, in steps of a precise timer (at most a
// minute each, so that a clock set meanwhile is followed).
void LoadRun::WaitForStart() {
  if (phase_ != Phase::Waiting) return;
  const int64_t left = options_.startAt ? static_cast<int64_t>(std::llround(*options_.startAt * 1e9)) - UnixNs() : 0;
  if (left <= 0) {
    StartTraffic();
    return;
  }
  const int ms = static_cast<int>(std::min<int64_t>((left + 999'999) / 1'000'000, 60'000));
  QTimer::singleShot(ms, Qt::PreciseTimer, &context_, [this] { WaitForStart(); });
}

// The engine keeps the sends' time; the run only marks the warm-up's end
// and the duration's.
// The readings the figures start from are taken before the engine starts
// sending, so that no record of the run falls before them.
void LoadRun::StartTraffic() {
  trafficStartUnix_ = static_cast<double>(UnixNs()) / 1e9;
  live_.emplace(engine_->Read(false));
  if (options_.warmup.count() == 0) StartFigures();
  engine_->StartTraffic();
  trafficStart_ = StampClock();
  if (options_.warmup.count() > 0) {
    phase_ = Phase::WarmingUp;
    QTimer::singleShot(MsUntil(trafficStart_ + Ns(options_.warmup)), Qt::PreciseTimer, &context_,
                       [this] { WarmedUp(); });
  } else {
    phase_ = Phase::Measuring;
    figuresStart_ = trafficStart_;
  }
  const uint64_t end = trafficStart_ + Ns(options_.warmup + options_.duration);
  QTimer::singleShot(MsUntil(end), Qt::PreciseTimer, &context_, [this] {
    if (phase_ == Phase::Measuring) Finish();
  });
}

void LoadRun::WarmedUp() {
  if (phase_ != Phase::WarmingUp) return;
  phase_ = Phase::Measuring;
  StartFigures();
  figuresStart_ = StampClock();
}

// The figures count from here: their first reading, and the interval log's
// start time.
void LoadRun::StartFigures() {
  figures_.emplace(engine_->Read(true, true));
  figuresStartReading_ = figures_->Start().at;
  if (options_.hlogPath.empty()) return;
  std::string error;
  if (!hlog_.Open(options_.hlogPath, static_cast<double>(UnixNs()) / 1e9, &error)) {
    std::fprintf(stderr, "frameload-cli: --hlog: %s\n", error.c_str());
    hlogFailed_ = true;
  }
}

// The echo latencies of the figures' last sample, to the interval log.
void LoadRun::LogInterval() {
  const std::vector<SecondSample>& samples = figures_->Samples();
  const double end = samples.back().t;
  const double start = samples.size() > 1 ? samples[samples.size() - 2].t : 0;
  hlog_.Write("from-write", start, end - start, figures_->LastLatency());
  hlog_.Write("from-due", start, end - start, figures_->LastLatencyFromDue());
  for (const StepFigures& step : figures_->LastSteps()) {
    if (step.name == kUnaskedStep) continue;
    const std::string tag = hdrlog::HdrTag(step.name);
    hlog_.Write(tag + "/from-write", start, end - start, step.latency);
    hlog_.Write(tag + "/from-due", start, end - start, step.latencyFromDue);
  }
}

void LoadRun::EverySecond() {
  lastReading_ = engine_->Read(false);
  if (trafficStart_ != 0) {
    const uint64_t now = StampClock() - trafficStart_;
    targetClients_ = Staged() ? Profile().Wanted(now) : options_.clients;
    targetRate_ = Staged() ? Profile().Rate(now) : options_.clients * 1e9 / static_cast<double>(IntervalNs());
  }
  if (!live_) {
    if (options_.quiet) return;  // no traffic yet: how far the connects are, on a clock that moves
    const std::string phase = phase_ == Phase::Connecting ? "connecting " + std::to_string(engine_->ConnectsEnded()) +
                                                                "/" + std::to_string(options_.clients)
                                                          : "waiting";
    LiveLine(stderr, phase, static_cast<double>(StampClock() - connectStart_) / 1e9, lastReading_.connected,
             options_.clients, SecondSample{});
    return;
  }
  const SecondSample& second = live_->Sample(lastReading_);
  if (figures_) {
    figures_->Sample(lastReading_);
    LogInterval();
  }
  if (options_.quiet) return;
  LiveLine(stderr, phase_ == Phase::WarmingUp ? "warm-up" : "", second.t, lastReading_.connected, options_.clients,
           second, scenario_ && !scenario_->plan->pushes.empty());
}

// Stops sending; the echoes still in flight get up to two seconds to come
// back before the clients disconnect. The measured window ends here.
void LoadRun::Finish() {
  if (phase_ == Phase::Draining || phase_ == Phase::Done) return;
  const uint64_t now = StampClock();
  const bool early = phase_ != Phase::Measuring || now < trafficStart_ + Ns(options_.warmup + options_.duration);
  if (early && exitCode_ != kNoConnection) std::fputs("\nframeload-cli: stopping early\n", stderr);
  if (!figures_) {  // stopped before the figures began: they cover nothing but the drain
    StartFigures();
    figuresStart_ = now;
  }
  engine_->StopTraffic();
  sendingEnd_ = engine_->Read(false);
  if (connectEnd_ == 0) connectEnd_ = now;
  figuresEnd_ = now;
  phase_ = Phase::Draining;
  drainUntil_ = now + kDrainNs;
  DrainThenEnd();
}

void LoadRun::DrainThenEnd() {
  if (engine_->Read(false).totals.inFlight > 0 && StampClock() < drainUntil_) {
    QTimer::singleShot(kDrainStepMs, &context_, [this] { DrainThenEnd(); });
    return;
  }
  End();
}

// The clients disconnect, the last reading is taken and the log given its
// last second; then the report is made, judged, told and written.
void LoadRun::End() {
  secondTimer_.stop();
  engine_->Disconnect();
  const TrafficReading end = engine_->Read(true);
  if (log_) log_->Finish(kLogDrain);
  figures_->Sample(end);
  LogInterval();
  Report report = MakeRunReport(end);
  Judge(&report);
  if (isatty(STDERR_FILENO)) std::fputs("\n", stderr);
  PrintSummary(stderr, report);
  for (const ThresholdResult& t : report.thresholds) {
    if (!t.pass) std::fprintf(stderr, "frameload-cli: %s\n", ThresholdFailureText(t).c_str());
  }
  if (interrupted_) std::fputs("frameload-cli: interrupted\n", stderr);
  WriteOutputs(report);
  phase_ = Phase::Done;
  if (metrics_ && options_.metricsHold.count() > 0) {
    // The last scrape gets the final figures (the clients are gone).
    lastReading_ = end;
    targetClients_ = targetRate_ = 0;
    std::fprintf(stderr, "frameload-cli: /metrics stays up %.3g s more (--metrics-hold)\n",
                 static_cast<double>(options_.metricsHold.count()) / 1000.0);
    QTimer::singleShot(options_.metricsHold, &context_, [this] { QCoreApplication::exit(exitCode_); });
    return;
  }
  QCoreApplication::exit(exitCode_);
}

// The report of the figures' window with the run's own settings.
Report LoadRun::MakeRunReport(const TrafficReading& end) const {
  Report report = MakeReport(options_.traffic, options_.clients, figures_->Start(), end, figures_->Samples(),
                             "frameload-cli");
  report.pattern = PatternName(options_.pattern);
  report.durationS = static_cast<double>(figuresEnd_ - figuresStart_) / 1e9;
  report.warmupS = static_cast<double>(options_.warmup.count()) / 1000.0;
  report.interrupted = interrupted_;
  report.logLinesDropped = log_ ? log_->Dropped() : 0;
  RunInfo& run = report.runs.front();
  run.runId = runId_;
  run.runIdFrom = runIdFrom_;
  run.clientOffset = clientOffset_;
  run.pattern = report.pattern;
  run.scenario = options_.scenarioPath;
  if (!run.scenario.empty()) run.minBody = run.maxBody = 0;  // the test records' sizes: no scenario sends them
  run.gatherUs = static_cast<double>(Gathering(engine_->Settings()).count());
  run.io = IoName(engine_->Settings().io);
  if (tls_) report.tls = run.tls = tls_->insecure ? "insecure" : "verified";
  run.startedAt = trafficStartUnix_;
  for (const Stage& stage : options_.stages) run.stages.push_back(StageText(stage));
  run.warmupS = report.warmupS;
  run.durationS = report.durationS;
  run.connectS = static_cast<double>(connectEnd_ - connectStart_) / 1e9;
  run.interrupted = interrupted_;
  run.connected = end.totals.connectAttempts > end.totals.connectFailures;
  AddTargets(&report);
  return report;
}

// The verdict and its exit code: the thresholds (or the gate of no server
// faults); no connection at all is 3; a run that was interrupted (4) or
// whose generator could not keep up (6) earned no verdict on the server.
void LoadRun::Judge(Report* report) {
  RunInfo& run = report->runs.front();
  if (!run.connected && exitCode_ != kNoConnection) {
    SayNoConnection();
    exitCode_ = kNoConnection;
  }
  if (run.connected) JudgeGenerator(report);  // with nobody connected there was nothing to keep up with
  Evaluate(options_.thresholds, report);
  int code = !run.connected ? kNoConnection : report->pass ? kPassed : kThresholdFailed;
  if (interrupted_) code = std::max<int>(code, kInterrupted);
  if (!report->generatorValid) code = std::max<int>(code, kGeneratorLimit);
  report->pass = report->pass && run.connected && !interrupted_ && report->generatorValid;
  exitCode_ = code;
}

// --report, --html, --hlog, --junit, --summary-md: each that cannot be
// written makes the exit code 5 (a higher one stays).
void LoadRun::WriteOutputs(const Report& report) {
  std::string error;
  const auto failed = [this, &error](const char* what) {
    std::fprintf(stderr, "frameload-cli: the %s was not written: %s\n", what, error.c_str());
    exitCode_ = std::max<int>(exitCode_, kReportFailed);
  };
  if (!options_.reportPath.empty() && !WriteReport(report, options_.reportPath, &error)) failed("report");
  if (!options_.htmlPath.empty()) {
    HtmlInput input;
    input.report = &report;
    input.name = options_.reportPath == "-" ? "" : options_.reportPath;
    if (!WriteHtml(input, options_.htmlPath, &error)) failed("HTML report");
  }
  if (!options_.junitPath.empty() && !WriteText(JUnitXml(report), options_.junitPath, &error)) failed("JUnit file");
  if (!options_.summaryMdPath.empty() && !WriteText(SummaryMarkdown(report), options_.summaryMdPath, &error)) {
    failed("Markdown summary");
  }
  if (!options_.hlogPath.empty() && (!hlog_.Close(&error) || hlogFailed_)) {
    if (hlogFailed_) error = "see above";
    failed("interval log");
  }
}

// "no client could connect to 127.0.0.1:6499 (connection refused)".
void LoadRun::SayNoConnection() const {
  const ClientTotals t = engine_->Read(false).totals;
  if (t.connectAttempts > t.connectFailures) {
    std::fprintf(stderr, "frameload-cli: every connection to %s was closed before the traffic started (%llu by the server)\n",
                 HostPort(options_.traffic.host, options_.traffic.port).c_str(),
                 static_cast<unsigned long long>(t.closedByServer));
    return;
  }
  std::string why = engine_->ConnectFailure();
  if (why.starts_with("Socket Error # ")) why.erase(0, why.find(' ', 15) + 1);  // the system's own words
  if (!why.empty() && why.back() == '.') why.pop_back();
  const bool acronym = why.size() > 1 && std::isupper(static_cast<unsigned char>(why[1]));  // "TLS ..."
  if (!why.empty() && !acronym) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  std::fprintf(stderr, "frameload-cli: no client could connect to %s%s\n",
               HostPort(options_.traffic.host, options_.traffic.port).c_str(),
               why.empty() ? "" : (" (" + why + ")").c_str());
}

const LoadProfile& LoadRun::Profile() const { return engine_->Profile(); }

uint64_t LoadRun::IntervalNs() const { return static_cast<uint64_t>(options_.traffic.interval.count()) * 1000; }

// What the load asked for in each second of the figures: the mean clients
// wanted and records a second (the whole run's clients and rate without
// stages).
void LoadRun::AddTargets(Report* report) const {
  const uint64_t offset = figuresStartReading_ > trafficStart_ ? figuresStartReading_ - trafficStart_ : 0;
  double previous = 0;
  for (SecondSample& s : report->perSecond) {
    if (Staged()) {
      const auto from = offset + static_cast<uint64_t>(previous * 1e9), to = offset + static_cast<uint64_t>(s.t * 1e9);
      std::tie(s.targetClients, s.targetRate) = Profile().Mean(from, to);
    } else {
      s.targetClients = options_.clients;
      s.targetRate = options_.clients * 1e9 / static_cast<double>(IntervalNs());
    }
    previous = s.t;
  }
}

// Over the time the generator was asked to send: the drain and the
// disconnect that follow are no part of keeping up.
void LoadRun::JudgeGenerator(Report* report) const {
  uint64_t interval = IntervalNs();
  for (const Stage& s : options_.stages) {
    if (s.interval > 0) interval = std::min(interval, s.interval);
  }
  // The generator's stalls decide only a latency from due.
  const bool dueJudged = std::any_of(options_.thresholds.begin(), options_.thresholds.end(),
                                     [](const Threshold& t) { return t.metric.ends_with("_due"); });
  ::JudgeGenerator(figures_->Start(), sendingEnd_, interval, dueJudged, report);
}
