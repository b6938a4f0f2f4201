/*
 * Checks the options, then runs a chain of load steps and reports the highest rate that held.
 * RunSearch refuses bad input before it connects a client, then Steps alternates Step, which
 * builds a fresh engine, loads the server at one interval and judges the figures, with
 * NextInterval, which picks the next interval from the rates that held and failed so far. They
 * share one SearchResult, whose held and failed point into its own steps vector, so that vector
 * must not reallocate. The summary, the JSON and the exit code are read from that result once the
 * loop has ended.
 */
#include "Search.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Engine.h"
#include "Generator.h"
#include "CiReports.h"
#include "HtmlReport.h"
#include "RunLimits.h"
#include "Settings.h"
#include "Signals.h"
#include "ScenarioFile.h"
#include "Stamp.h"
#include "Summary.h"

namespace {

// The wait for replies after sending stops ends as soon as nothing is in flight, so the full 2 s
// are spent only while replies are missing.
constexpr uint64_t kDrainNs = 2'000'000'000;
constexpr double kCloseEnough = 1.1;  // held and failed rates this near end the search
// A rest between steps: what an overloaded step left the server with (its
// backlog, its last second of load) is not the next step's.
constexpr uint64_t kRestNs = 1'000'000'000;

// The clients' text lines: a search's figures are its output.
class Discard final : public LogSink {
 public:
  void Write(const char*, size_t) noexcept override {}
};

// Waits until `until` (StampClock ns); false when a signal came first
// (`stopFd` readable).
bool WaitUntil(int stopFd, uint64_t until) {
  for (;;) {
    const uint64_t now = StampClock();
    if (now >= until) return true;
    pollfd fd{stopFd, POLLIN, 0};
    // The extra 1 ms keeps a remainder under a millisecond from becoming a zero timeout that
    // spins, and the cap makes long waits go in turns: 10 ms left gives 11, 250 ms left gives 100
    // and another turn.
    const int ms = static_cast<int>(std::min<uint64_t>((until - now) / 1'000'000 + 1, 100));
    // With no descriptor, poll gets a count of 0 and is a plain sleep. A timeout or an interrupted
    // poll (0 or -1) goes round again and lets the clock decide.
    if (poll(&fd, stopFd >= 0 ? 1 : 0, ms) > 0) return false;
  }
}

// The engine's settings of a step at `intervalUs`.
EngineSettings StepSettings(const SearchOptions& o, const scenario::Plan* plan,
                            const std::shared_ptr<const TlsClient>& tls, uint64_t intervalUs) {
  EngineSettings settings;
  settings.plan = plan;
  settings.tls = tls;
  settings.traffic = o.traffic;
  // Must follow the copy of o.traffic, which would otherwise overwrite it with the options' own
  // interval.
  settings.traffic.interval = std::chrono::microseconds(intervalUs);
  settings.clients = o.clients;
  settings.threads = o.threads;
  settings.pattern = o.pattern;
  settings.gather = o.gather;
  settings.io = o.io;
  return settings;
}

// One step at `intervalUs`: nullopt when interrupted, or with no client
// connected (`noConnection` set).
std::optional<SearchStep> Step(const SearchOptions& o, const scenario::Plan* plan,
                               const std::shared_ptr<const TlsClient>& tls, uint64_t intervalUs, int signalFd,
                               bool* noConnection) {
  const EngineSettings settings = StepSettings(o, plan, tls, intervalUs);
  Engine engine(settings);
  Discard discard;
  // All the engine's threads get the same object, which works because its Write touches no state.
  engine.SetLogSinks(std::vector<LogSink*>(static_cast<size_t>(engine.Threads()), &discard));
  engine.Connect();
  while (engine.ConnectsEnded() < o.clients) {
    if (!WaitUntil(signalFd, StampClock() + 10'000'000)) {
      engine.AbandonConnects();
      return std::nullopt;
    }
  }
  // One connected client is enough to go on; the rate below is still worked out from o.clients.
  if (engine.Read(false).connected == 0) {
    *noConnection = true;
    return std::nullopt;
  }
  engine.StartTraffic();
  const uint64_t start = StampClock();
  const auto ns = [](std::chrono::milliseconds ms) { return static_cast<uint64_t>(ms.count()) * 1'000'000; };
  // Both waits count from the same start, so the settling time is part of the step's time: with
  // settle 2 s and stepTime 10 s, the figures cover the last 8 s. After a signal the step still
  // goes through the stop and disconnect below before it returns nothing.
  bool whole = WaitUntil(signalFd, start + ns(o.settle));
  const TrafficReading from = engine.Read(true, true);
  whole = whole && WaitUntil(signalFd, start + ns(o.stepTime));
  // Read before the traffic stops: durationS and the generator's judging end here, while the
  // totals run on to `end`, so replies that come during the drain are still counted.
  const TrafficReading sending = engine.Read(false);
  engine.StopTraffic();
  const uint64_t drainUntil = StampClock() + kDrainNs;
  while (engine.Read(false).totals.inFlight > 0 && StampClock() < drainUntil && WaitUntil(signalFd, StampClock() + 10'000'000)) {
  }
  // Read once the clients are disconnected: a record still unanswered then
  // is counted lost, so a server that never answers fails lost==0.
  engine.Disconnect();
  const TrafficReading end = engine.Read(true);
  if (!whole) return std::nullopt;
  SearchStep step;
  step.intervalUs = intervalUs;
  // 100 clients at 10000 us ask for 100 * 1e6 / 10000 = 10000 records a second.
  step.rate = o.clients * 1e6 / static_cast<double>(intervalUs);
  step.figures = MakeReport(settings.traffic, o.clients, from, end, {}, "frameload-cli");
  step.figures.pattern = PatternName(o.pattern);
  step.figures.runs.front().gatherUs = static_cast<double>(Gathering(settings).count());
  step.figures.runs.front().io = IoName(settings.io);
  if (plan != nullptr) step.figures.runs.front().minBody = step.figures.runs.front().maxBody = 0;
  step.figures.durationS = static_cast<double>(sending.at - from.at) / 1e9;
  // Every latency SLO of a search is judged from due.
  const bool dueJudged = std::any_of(o.slos.begin(), o.slos.end(), [](const Threshold& t) {
    const ThresholdMetric* m = FindThresholdMetric(t.metric);
    // Connect latencies are left out, and a metric the lookup does not find counts for nothing.
    return m != nullptr && m->kind == MetricKind::Latency && !t.metric.starts_with("connect_");
  });
  JudgeGenerator(from, sending, intervalUs * 1000, dueJudged, &step.figures);
  // The SLOs on latencies from due time, the run's and each step's alike:
  // a server that falls behind makes the records wait, and that wait is
  // its latency.
  Report judged = step.figures;
  // Done on a copy, so that step.figures keeps its latency as measured, which StepJson prints as
  // p99_write_us beside the ones from due. Only the pass and the threshold results are taken back.
  judged.latency = judged.latencyFromDue;
  for (StepFigures& s : judged.steps) s.latency = s.latencyFromDue;
  Evaluate(o.slos, &judged);
  step.pass = judged.pass;
  step.slos = judged.thresholds;
  return step;
}

// The inverse of the rate in Step, rounded to a whole microsecond and never under 100: 100 clients
// at 14142.1/s give 7071 us. Step works its rate out again from the rounded interval, so the rate
// reported is the one really asked for.
uint64_t IntervalFor(const SearchOptions& o, double rate) {
  const double us = o.clients * 1e6 / rate;
  return std::max<uint64_t>(100, static_cast<uint64_t>(std::llround(us)));
}

// Joins the SLOs that did not pass with commas; a note, where there is one, takes the place of the
// measured value. Empty when all passed.
std::string Failed(const SearchStep& s) {
  std::string text;
  for (const ThresholdResult& t : s.slos) {
    if (t.pass) continue;
    text += (text.empty() ? "" : ", ") + t.expr +
            (t.note.empty() ? " (measured " + ThresholdValueText(t) + ")" : " (" + t.note + ")");
  }
  return text;
}

QJsonObject StepJson(const SearchStep& s) {
  const Report& r = s.figures;
  QJsonArray slos;
  for (const ThresholdResult& t : s.slos) {
    slos.append(QJsonObject{{"expr", QString::fromStdString(t.expr)}, {"value", t.value}, {"pass", t.pass}});
  }
  // QJsonValue has no constructor for unsigned 64-bit integers, so a bare uint64_t would be
  // ambiguous.
  const auto n = [](uint64_t v) { return static_cast<qint64>(v); };
  // The per-second figures divide by durationS, which leaves out settling and drain: 80000 matched
  // in 8 s give 10000. A zero duration gives 0 instead of a division by zero.
  return {{"step", s.number},
          {"rate", s.rate},
          {"interval_ms", static_cast<double>(s.intervalUs) / 1000},
          {"pass", s.pass},
          {"valid", r.generatorValid},
          {"generator_note", QString::fromStdString(r.generatorNote)},
          {"slos", slos},
          {"duration_s", r.durationS},
          {"sent_per_s", r.durationS > 0 ? static_cast<double>(r.totals.framesSent) / r.durationS : 0},
          {"echoed_per_s", r.durationS > 0 ? static_cast<double>(r.totals.matched) / r.durationS : 0},
          {"p50_due_us", n(r.latencyFromDue.Percentile(50))},
          {"p99_due_us", n(r.latencyFromDue.Percentile(99))},
          {"p999_due_us", n(r.latencyFromDue.Percentile(99.9))},
          {"max_due_us", n(r.latencyFromDue.Max())},
          {"p99_write_us", n(r.latency.Percentile(99))},
          {"lost", n(r.totals.lost)},
          {"faults", n(r.totals.Faults())},
          {"busiest_thread", r.busiestThread}};
}

}  // namespace

// Validity is tested before the pass, as in NextInterval: a step the generator could not keep up
// with reads INVALID even when its SLOs were met.
std::string SearchStepLine(const SearchStep& s) {
  const Report& r = s.figures;
  std::string verdict = !r.generatorValid ? "INVALID: " + r.generatorNote
                        : s.pass          ? "held (latency from due)"
                                          : "FAILED (latency from due): " + Failed(s);
  return Format("  step %2d  %10.1f/s  (%g ms)  from due p50 %s  p99 %s  p99.9 %s  lost %llu  faults %llu  ", s.number,
                s.rate, static_cast<double>(s.intervalUs) / 1000, Ms(r.latencyFromDue.Percentile(50)).c_str(),
                Ms(r.latencyFromDue.Percentile(99)).c_str(), Ms(r.latencyFromDue.Percentile(99.9)).c_str(),
                static_cast<unsigned long long>(r.totals.lost), static_cast<unsigned long long>(r.totals.Faults())) +
         verdict;
}

std::string SearchSummary(const SearchOptions& o, const SearchResult& result) {
  std::string slos;
  for (const Threshold& t : o.slos) slos += (slos.empty() ? "" : " ") + t.expr;
  std::string out = Format("frameload-cli search: %s, %d clients, %s, SLOs %s\n",
                           HostPort(o.traffic.host, o.traffic.port).c_str(), o.clients, PatternName(o.pattern),
                           slos.c_str());
  // A search that ran out of steps or time before its answer says so on
  // its verdict's line.
  const std::string unfinished =
      result.stoppedEarly ? std::string(" (stopped at --") + (result.outOfTime ? "max-time" : "max-steps") +
                                ": the limit was not found)"
                          : "";
  // "none" covers both a first step that did not hold and a search that finished no step.
  if (result.held != nullptr) {
    out += Format("  highest rate that held  %.1f/s (%d clients at %g ms; SLOs on latency from due)",
                  result.held->rate, o.clients, static_cast<double>(result.held->intervalUs) / 1000) +
           unfinished + "\n";
  } else {
    out += "  highest rate that held  none" + unfinished + "\n";
  }
  if (result.failed != nullptr) {
    out += Format("  first rate that failed  %.1f/s: ", result.failed->rate) + Failed(*result.failed) + "\n";
  }
  // held is null here only when the very first step was the invalid one, because NextInterval ends
  // the search when a first step fails its SLOs.
  if (result.generatorLimit) {
    out += std::string("  stopped: the generator could not keep up ") +
           (result.held != nullptr ? "beyond this" : "with the first step, so the search has no answer") +
           " (its limit, not the server's; try --threads or more machines)\n";
  }
  if (result.reachedEnd) out += "  held at --to, the fastest rate asked for\n";
  if (result.interrupted) out += "  interrupted\n";
  return out;
}

QJsonObject SearchJson(const SearchOptions& o, const SearchResult& result) {
  QJsonArray steps, slos;
  for (const SearchStep& s : result.steps) steps.append(StepJson(s));
  for (const Threshold& t : o.slos) slos.append(QString::fromStdString(t.expr));
  QJsonObject json{{"frameload_search", 1},
                   {"target", QString::fromStdString(HostPort(o.traffic.host, o.traffic.port))},
                   {"clients", o.clients},
                   {"pattern", PatternName(o.pattern)},
                   {"slos", slos},
                   {"steps", steps},
                   {"generator_limit", result.generatorLimit},
                   {"reached_end", result.reachedEnd},
                   {"stopped_early", result.stoppedEarly},
                   {"interrupted", result.interrupted}};
  // These two keys exist only when there is such a step, and repeat its whole object from "steps";
  // a reader has to test for them.
  if (result.held) json["highest_held"] = StepJson(*result.held);
  if (result.failed) json["first_failed"] = StepJson(*result.failed);
  return json;
}

namespace {

// Where the search goes after `s`: the next interval to try, or none when
// it has its answer (or no answer can come).
std::optional<uint64_t> NextInterval(const SearchOptions& o, const SearchStep& s, uint64_t interval,
                                     SearchResult* result) {
  // Tested before the pass, so that such a step becomes neither held nor failed and cannot move
  // the bounds.
  if (!s.figures.generatorValid) {
    result->generatorLimit = true;  // never the server's fault: the search ends here
    return std::nullopt;
  }
  if (s.pass) {
    // The address of s is kept, so s must be the element inside result->steps, not a temporary.
    if (result->held == nullptr || s.rate > result->held->rate) result->held = &s;
  } else if (result->failed == nullptr || s.rate < result->failed->rate) {
    result->failed = &s;
  }
  if (result->held == nullptr) return std::nullopt;  // even the first step failed
  const uint64_t shortest = static_cast<uint64_t>(o.to.count());
  if (result->failed == nullptr) {
    // Halving the interval doubles the rate, with --to as the floor: from 10000 us with --to at
    // 3000 us the intervals are 10000, 5000, then 3000 rather than 2500. If 3000 holds as well,
    // the end is reached.
    if (interval > shortest) return std::max(shortest, interval / 2);
    result->reachedEnd = true;
    return std::nullopt;
  }
  // Held at 10000/s and failed at 10900/s is a ratio of 1.09, which ends the search; failed at
  // 20000/s goes on.
  if (result->failed->rate / result->held->rate <= kCloseEnough) return std::nullopt;
  // The geometric mean is equally far from both ends as a ratio: between 10000/s and 20000/s it is
  // 14142.1/s, a factor of 1.41 from each.
  const uint64_t next = IntervalFor(o, std::sqrt(result->held->rate * result->failed->rate));
  if (next == result->held->intervalUs || next == result->failed->intervalUs) return std::nullopt;  // as near as intervals go
  return next;
}

// The steps, until the answer, a limit, a signal or a failure to set up
// (false, with the reason said).
bool Steps(const SearchOptions& o, const scenario::Plan* plan, const std::shared_ptr<const TlsClient>& tls,
           int signalFd, SearchResult* result) {
  const uint64_t deadline = StampClock() + static_cast<uint64_t>(o.maxTime.count()) * 1'000'000;
  uint64_t interval = static_cast<uint64_t>(o.from.count());
  for (;;) {
    // The limits are tested only between steps, so a step begun just before the deadline still
    // runs in full. When both are reached, the time is the one reported.
    if (static_cast<int>(result->steps.size()) >= o.maxSteps || StampClock() >= deadline) {
      result->stoppedEarly = true;  // another step was due: the answer was not reached
      result->outOfTime = StampClock() >= deadline;
      return true;
    }
    // The first step needs no rest. A signal during a rest ends the search with the finished steps
    // kept.
    if (!result->steps.empty() && !WaitUntil(signalFd, StampClock() + kRestNs)) {
      result->interrupted = true;
      return true;
    }
    std::optional<SearchStep> step;
    // An exception is the one case that returns false; an interruption or a lack of connections
    // returns true and is left in the result for RunSearch to turn into an exit code.
    try {
      step = Step(o, plan, tls, interval, signalFd, &result->noConnection);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "frameload-cli: the clients could not be set up (%s)\n", e.what());
      return false;
    }
    if (!step) {
      // Step returns nothing for two reasons, so whatever was not a lack of connections was a
      // signal.
      result->interrupted = !result->noConnection;
      return true;
    }
    step->number = static_cast<int>(result->steps.size()) + 1;
    result->steps.push_back(std::move(*step));  // reserved: the held and failed pointers stay valid
    if (!o.quiet) std::fprintf(stderr, "%s\n", SearchStepLine(result->steps.back()).c_str());
    const auto next = NextInterval(o, result->steps.back(), interval, result);
    if (!next) return true;
    interval = *next;
  }
}

// --report and --html; false when either could not be written.
bool WriteSearch(const SearchOptions& o, const QJsonObject& json) {
  // The two files are independent: the HTML is still tried when the JSON could not be written.
  bool ok = true;
  std::string error;
  if (!o.reportPath.empty()) {
    const QByteArray text = QJsonDocument(json).toJson();
    if (!WriteText(text.toStdString(), o.reportPath, &error)) {
      std::fprintf(stderr, "frameload-cli: the report was not written: %s\n", error.c_str());
      ok = false;
    }
  }
  if (!o.htmlPath.empty() && !WriteSearchHtml(json, o.htmlPath, &error)) {
    std::fprintf(stderr, "frameload-cli: %s\n", error.c_str());
    ok = false;
  }
  return ok;
}

}  // namespace

int RunSearch(const SearchOptions& o) {
  std::string error;
  // Tested first, so that a long search does not end with nowhere to write its report.
  for (const std::string* path : {&o.reportPath, &o.htmlPath}) {
    if (!path->empty() && !CanWriteReport(*path, &error)) {
      std::fprintf(stderr, "frameload-cli: %s\n", error.c_str());
      return kUsageError;
    }
  }
  // Must live as long as the search: plan below is a bare pointer into it, handed to each step's
  // engine.
  std::optional<scenario::LoadedScenario> loaded;
  if (!o.scenarioPath.empty() && !(loaded = scenario::LoadScenario(o.scenarioPath, o.clients, &error))) {
    std::fprintf(stderr, "frameload-cli: --scenario: %s\n", error.c_str());
    return kUsageError;
  }
  const scenario::Plan* plan = loaded ? loaded->plan.get() : nullptr;
  // Without a scenario there are no step or type names, so the SLOs are checked against empty
  // lists.
  if (!CheckSelectors(o.slos, plan ? plan->StepNames() : std::vector<std::string>{},
                      plan ? plan->TypeNames() : std::vector<std::string>{}, &error)) {
    std::fprintf(stderr, "frameload-cli: %s\n", error.c_str());
    return kUsageError;
  }
  std::shared_ptr<const TlsClient> tls;
  std::optional<TlsSettings> tlsSettings = o.tls;
  // TLS settings from the options win over the scenario's. With neither, tls stays null and is
  // handed on as null.
  if (!tlsSettings && loaded) tlsSettings = TlsSettingsOf(loaded->plan->scenario->wire.tls);
  if (tlsSettings && !(tls = TlsClient::Make(*tlsSettings, o.traffic.host, &error))) {
    std::fprintf(stderr, "frameload-cli: %s\n", error.c_str());
    return kUsageError;
  }
  // Every step connects the same clients, so the limits are checked once,
  // as a run checks them.
  RaiseDescriptorLimit();
  // Needed so that ThreadsFor can give the thread count before an engine exists.
  const EngineSettings first = StepSettings(o, plan, tls, static_cast<uint64_t>(o.from.count()));
  if (!SourcesUsable(o.traffic.sources, &error) ||
      !ClientsFit(o.clients, Engine::ThreadsFor(first), static_cast<int>(o.traffic.sources.size()), &error,
                  tls != nullptr)) {
    std::fprintf(stderr, "frameload-cli: %s\n", error.c_str());
    return kUsageError;
  }
  SignalWatcher watcher;  // before the first engine's threads: they inherit the blocked signals
  SearchResult result;
  // Steps never adds more than maxSteps, so this one reserve keeps the vector from moving and the
  // held and failed pointers valid.
  result.steps.reserve(static_cast<size_t>(o.maxSteps));
  if (tlsSettings && tlsSettings->insecure) {
    std::fputs("frameload-cli: INSECURE: --tls-insecure: the server's certificate is not checked\n", stderr);
  }
  std::fprintf(stderr, "frameload-cli: searching %s with %d clients from %.1f/s\n",
               HostPort(o.traffic.host, o.traffic.port).c_str(), o.clients,
               o.clients * 1e6 / static_cast<double>(o.from.count()));
  // False means the clients could not be set up: the return comes at once, with no summary and no
  // report written.
  if (!Steps(o, loaded ? loaded->plan.get() : nullptr, tls, watcher.StopDescriptor(), &result)) return result.noConnection ? kNoConnection : kUsageError;
  std::fputs(SearchSummary(o, result).c_str(), stderr);
  // Counts only when the first step found no connection. Once a step has finished, the finished
  // steps decide the code.
  const bool noConnection = result.noConnection && result.steps.empty();
  if (noConnection) {
    std::fprintf(stderr, "frameload-cli: no client could connect to %s\n", HostPort(o.traffic.host, o.traffic.port).c_str());
  }
  // With no rate held, a search the generator ended has no answer at all:
  // neither the server's pass nor its failure.
  const bool noneHeld = result.held == nullptr && !result.steps.empty();
  // The order is the precedence: an interrupted search says so even if a rate had held, and the
  // generator's limit sets the code only when none did.
  int code = noConnection                          ? kNoConnection
             : result.interrupted                  ? kInterrupted
             : noneHeld && result.generatorLimit   ? kGeneratorLimit
             : noneHeld                            ? kThresholdFailed
                                                   : kPassed;
  // The larger number is kept, so a failed write does not replace a code above kReportFailed.
  if (!WriteSearch(o, SearchJson(o, result))) code = std::max<int>(code, kReportFailed);
  return code;
}
