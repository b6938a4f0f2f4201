/*
 * Renders one reading of a traffic, and the load's current targets, as Prometheus exposition text.
 * Text collects the output line by line, while Families walks the shared figure table so that a
 * family's header is written once, directly before its samples. PrometheusText drives the rest in
 * a fixed order: the table's figures, the ticks, the run's latencies, then the I/O threads, TLS
 * and steps where the reading has them. Text does not check the order of calls, so a family's
 * header has to be written before its samples, and another family must not start in between.
 * Nothing is kept from one call to the next.
 */
#include "Prometheus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "Figures.h"

namespace {

// Upper bounds of the exposed latency buckets, seconds.
constexpr double kBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                              0.1,    0.25,    0.5,    1,     2.5,    5,     10,   30,    60};

// A label: name="value", the value escaped as the text format wants
// (a step's or a check's name comes from a scenario file).
std::string Label(const char* name, const std::string& value) {
  // The backslash goes in before a quote or another backslash, while a newline is replaced by the
  // two characters \n. So a step named a"b is written as step="a\"b", and the sample stays on one
  // line.
  std::string out = std::string(name) + "=\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out + "\"";
}

// Append-only: what has been written to out_ is not revisited, so the order of calls is the order
// of the text. common_ is fixed at construction, which is how each sample gets the run's label
// without its caller passing it.
class Text {
 public:
  // `common`: labels every sample carries ("run_id=\"x\""), or empty.
  explicit Text(std::string common = "") : common_(std::move(common)) {}
  // Writes the two header lines alone. Callers with several labelled samples use this and then
  // Sample; Counter, Gauge and Histogram do both for a family with one set of labels.
  void Family(const char* name, const char* type, const char* help) {
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Sample(const std::string& name, double value, const std::string& labels = "") {
    char number[64];
    // 17 significant digits are enough to read the same double back. Counters arrive here as
    // doubles too, so they are exact up to 2^53.
    std::snprintf(number, sizeof number, "%.17g", value);
    // The sample's own labels come first, then the common ones, with a comma only where both
    // exist. With step="login" and run_id="x" the line carries {step="login",run_id="x"}; with
    // neither, the braces are left out.
    const std::string all = common_.empty() ? labels : labels.empty() ? common_ : labels + "," + common_;
    out_ += name + (all.empty() ? "" : "{" + all + "}") + " " + number + "\n";
  }
  void Counter(const char* name, const char* help, uint64_t value) {
    Family(name, "counter", help);
    Sample(name, static_cast<double>(value));
  }
  void Gauge(const char* name, const char* help, double value) {
    Family(name, "gauge", help);
    Sample(name, value);
  }
  void Histogram(const char* name, const char* help, const HistogramCounts& h) {
    Family(name, "histogram", help);
    HistogramSamples(name, h, "");
  }
  // One histogram's samples, `labels` ("step=\"login\"") on each.
  void HistogramSamples(const char* name, const HistogramCounts& h, const std::string& labels) {
    // `le` is written first on a bucket line, so further labels need a leading comma there. The
    // _sum and _count lines have no `le` and take `labels` as given.
    const std::string also = labels.empty() ? "" : "," + labels;
    const auto& counts = h.Buckets();
    size_t i = 0;
    // Neither `below` nor `i` is reset between bounds. That makes the buckets cumulative, as the
    // format demands, and visits a histogram bucket at most once; it relies on kBounds being in
    // ascending order.
    uint64_t below = 0;
    for (double bound : kBounds) {
      // The half rounds to the nearest microsecond, because a product such as 0.00025 * 1e6 may
      // land just under 250 and the cast alone would cut it to 249.
      const uint64_t us = static_cast<uint64_t>(bound * 1e6 + 0.5);
      for (; i < counts.size() && hdr::LowestEquivalent(i) <= us; ++i) below += counts[i];
      char le[32];
      std::snprintf(le, sizeof le, "le=\"%g\"", bound);
      Sample(std::string(name) + "_bucket", static_cast<double>(below), le + also);
    }
    // +Inf takes the histogram's own count and not `below`, so it agrees with _count even when
    // buckets start above the last bound of 60 s.
    Sample(std::string(name) + "_bucket", static_cast<double>(h.Count()), "le=\"+Inf\"" + also);
    Sample(std::string(name) + "_sum", static_cast<double>(h.Sum()) / 1e6, labels);
    Sample(std::string(name) + "_count", static_cast<double>(h.Count()), labels);
  }
  const std::string& Str() const { return out_; }

 private:
  std::string common_;
  std::string out_;
};

// The rows of the figures' table that `in` picks, each family once with
// its samples together, in the table's order.
template <class Pick, class Emit>
void Families(Text& m, Pick&& in, Emit&& emit) {
  // Families already written, compared by their text and not by pointer. The first row that names
  // a family writes the header and then scans the whole table for its other rows, so rows of one
  // family need not be adjacent. `in` returns null for a row to be left out.
  std::vector<const char*> done;
  for (const Figure& first : Figures()) {
    const char* family = in(first);
    if (family == nullptr || std::any_of(done.begin(), done.end(), [&](const char* d) { return !std::strcmp(d, family); })) {
      continue;
    }
    done.push_back(family);
    const MetricFamily* f = FamilyNamed(family);
    m.Family(family, f->type, f->help);
    for (const Figure& row : Figures()) {
      const char* name = in(row);
      if (name != nullptr && !std::strcmp(name, family)) emit(row);
    }
  }
}

// A scenario's figures by step: each metric family once, a sample a step.
void Steps(const std::vector<StepFigures>& steps, Text& m) {
  // The step kUnaskedStep gets no sample in the table's families or the latency histograms. Its
  // records appear in the by-type families further down, which in turn read that step alone.
  Families(
      m, [](const Figure& f) { return f.stepMetric; },
      [&](const Figure& f) {
        for (const StepFigures& s : steps) {
          if (s.name != kUnaskedStep) m.Sample(f.stepMetric, static_cast<double>(s.totals.*f.total), Label("step", s.name));
        }
      });
  m.Family("frameload_step_check_failures_by_check_total", "counter", "Failures of each check of a step's replies.");
  for (const StepFigures& s : steps) {
    for (const auto& [check, n] : s.checks) {
      m.Sample("frameload_step_check_failures_by_check_total", static_cast<double>(n),
               Label("step", s.name) + "," + Label("check", check));
    }
  }
  m.Family("frameload_step_failed_by_reason_total", "counter",
           "A step's failures by name: requests answered by a record that says they failed, and records a Lua hook "
           "could not make (hook).");
  for (const StepFigures& s : steps) {
    for (const auto& [reason, n] : s.failures) {
      m.Sample("frameload_step_failed_by_reason_total", static_cast<double>(n),
               Label("step", s.name) + "," + Label("reason", reason));
    }
  }
  // Each entry pairs a family with the StepFigures member that holds its counts, so one loop can
  // write the three of them.
  const struct {
    const char* name;
    const char* help;
    std::vector<std::pair<std::string, uint64_t>> StepFigures::*counts;
  } byType[] = {
      {"frameload_pushes_total", "Records the server sent unasked, by type.", &StepFigures::pushes},
      {"frameload_unexpected_replies_total", "Records no request awaited, by type.", &StepFigures::unexpected},
      {"frameload_unparsable_replies_total", "Records that did not decode as their type, by type.",
       &StepFigures::unparsable},
  };
  for (const auto& f : byType) {
    m.Family(f.name, "counter", f.help);
    for (const StepFigures& s : steps) {
      if (s.name != kUnaskedStep) continue;
      for (const auto& [type, n] : s.*f.counts) {
        // Types that counted nothing are left out here, unlike the TLS failure reasons, which are
        // written at 0 too.
        if (n > 0) m.Sample(f.name, static_cast<double>(n), Label("type", type));
      }
    }
  }
  // The latency kind is the outer loop and the step the inner one. Swapped, the samples of the two
  // families would interleave and their headers would repeat.
  for (const bool fromDue : {false, true}) {
    const char* name = fromDue ? "frameload_step_latency_from_due_seconds" : "frameload_step_latency_seconds";
    m.Family(name, "histogram",
             fromDue ? "A step's reply latency from when the step was due." : "A step's reply latency from its request's write.");
    for (const StepFigures& s : steps) {
      if (s.name != kUnaskedStep) m.HistogramSamples(name, fromDue ? s.latencyFromDue : s.latency, Label("step", s.name));
    }
  }
}

// TLS handshakes: their latency, the failed ones by reason (every reason,
// 0 too, so that a rate of each exists from the start), the resumed ones
// and the ones whose offered session was not taken.
void Tls(const TlsFigures& t, Text& m) {
  m.Histogram("frameload_tls_handshake_seconds", "TLS handshakes, from the TCP connect's end to theirs.", t.handshake);
  m.Family("frameload_tls_handshake_failures_total", "counter", "TLS handshakes that failed, by reason.");
  // failures[i] and kFailures[i] belong together by index, so the two must keep the same order and
  // length.
  for (size_t i = 0; i < t.failures.size(); ++i) {
    m.Sample("frameload_tls_handshake_failures_total", static_cast<double>(t.failures[i]),
             Label("reason", TlsFigures::kFailures[i]));
  }
  m.Counter("frameload_tls_resumed_total", "TLS handshakes that resumed a session.", t.resumed);
  m.Counter("frameload_tls_not_resumed_total", "TLS handshakes that offered a session the server did not take.",
            t.notResumed);
}

}  // namespace

// `cli` and `scenario` decide from the data, not from a setting, which families appear. Connect
// figures therefore show up from the first timed connect on, and a reading without steps has no
// step families.
std::string PrometheusText(const TrafficReading& r, const std::string& runId) {
  const ClientTotals& t = r.totals;
  Text m(runId.empty() ? "" : Label("run_id", runId));
  m.Gauge("frameload_connected_clients", "Clients with an open connection.", r.connected);
  // The figures of the table that this traffic has: the engine's only
  // where connects were timed (frameload-cli), a scenario's with steps.
  const bool cli = r.connectLatency.Count() > 0, scenario = !r.steps.empty();
  Families(
      m,
      [&](const Figure& f) -> const char* {
        const bool has = f.scope == Scope::All || (f.scope == Scope::Cli && cli) || (f.scope == Scope::Scenario && scenario);
        return has ? f.metric : nullptr;
      },
      [&](const Figure& f) { m.Sample(f.metric, static_cast<double>(t.*f.total), f.sample); });
  m.Counter("frameload_ticks_total", "Traffic ticks.", r.ticks);
  m.Counter("frameload_ticks_missed_total", "Ticks skipped because the one before came too late.", r.missedTicks);
  m.Histogram("frameload_echo_latency_seconds", "Echo latency from each record's write.", r.latency);
  m.Histogram("frameload_echo_latency_from_due_seconds", "Echo latency from the time its tick was due.",
              r.latencyFromDue);
  if (cli) m.Histogram("frameload_connect_latency_seconds", "From a connect's start to its connection.", r.connectLatency);
  if (!r.loopBusyNs.empty()) {
    // The generator's health: rate() of it is each I/O thread's busy share.
    m.Family("frameload_io_thread_busy_seconds_total", "counter", "Time each I/O thread spent working, not waiting.");
    // The CPU times may be fewer than the busy times; a thread without one counts 0 for it, so its
    // busy time stands. With 2.5 s busy and 3 s of CPU time the sample is 3.
    for (size_t i = 0; i < r.loopBusyNs.size(); ++i) {
      // Outside its waits, or its CPU time where more: never going back.
      const uint64_t busy = std::max(r.loopBusyNs[i], i < r.loopCpuNs.size() ? r.loopCpuNs[i] : 0);
      m.Sample("frameload_io_thread_busy_seconds_total", static_cast<double>(busy) / 1e9,
               Label("thread", std::to_string(i)));
    }
  }
  if (r.tls.on) Tls(r.tls, m);
  if (scenario) Steps(r.steps, m);
  return m.Str();
}

// Builds a text of its own, so the run id has to be passed again for these gauges to carry the
// same label as the figures.
std::string PrometheusTargets(double clients, double rate, const std::string& runId) {
  Text m(runId.empty() ? "" : Label("run_id", runId));
  m.Gauge("frameload_target_clients", "Clients the load asks for now.", clients);
  m.Gauge("frameload_target_rate", "Records a second the load asks for now.", rate);
  return m.Str();
}
