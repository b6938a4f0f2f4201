#include "Prometheus.h"

#include <cstdio>

namespace {

// Upper bounds of the exposed latency buckets, seconds.
constexpr double kBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                              0.1,    0.25,    0.5,    1,     2.5,    5,     10,   30,    60};

class Text {
 public:
  void Family(const char* name, const char* type, const char* help) {
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Sample(const std::string& name, double value, const std::string& labels = "") {
    char number[64];
    std::snprintf(number, sizeof number, "%.17g", value);
    out_ += name + (labels.empty() ? "" : "{" + labels + "}") + " " + number + "\n";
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
    const std::string also = labels.empty() ? "" : "," + labels;
    const auto& counts = h.Buckets();
    size_t i = 0;
    uint64_t below = 0;
    for (double bound : kBounds) {
      const uint64_t us = static_cast<uint64_t>(bound * 1e6 + 0.5);
      for (; i < counts.size() && hdr::LowestEquivalent(i) <= us; ++i) below += counts[i];
      char le[32];
      std::snprintf(le, sizeof le, "le=\"%g\"", bound);
      Sample(std::string(name) + "_bucket", static_cast<double>(below), le + also);
    }
    Sample(std::string(name) + "_bucket", static_cast<double>(h.Count()), "le=\"+Inf\"" + also);
    Sample(std::string(name) + "_sum", static_cast<double>(h.Sum()) / 1e6, labels);
    Sample(std::string(name) + "_count", static_cast<double>(h.Count()), labels);
  }
  const std::string& Str() const { return out_; }

 private:
  std::string out_;
};

// A label: name="value", the value escaped as the text format wants
// (a step's or a check's name comes from a scenario file).
std::string Label(const char* name, const std::string& value) {
  std::string out = std::string(name) + "=\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out + "\"";
}

// A scenario's figures by step: each metric family once, a sample a step.
void Steps(const std::vector<StepFigures>& steps, Text& m) {
  using Count = uint64_t ClientTotals::*;
  const struct {
    const char* name;
    const char* type;
    const char* help;
    Count field;
  } families[] = {
      {"frameload_step_sent_total", "counter", "Records a scenario's step sent.", &ClientTotals::framesSent},
      {"frameload_step_answered_total", "counter", "Replies matched to a step's requests.", &ClientTotals::matched},
      {"frameload_step_timeouts_total", "counter", "Requests of a step whose reply did not come in time.",
       &ClientTotals::timeouts},
      {"frameload_step_check_failures_total", "counter", "Checks a step's replies failed.", &ClientTotals::checkFailures},
      {"frameload_step_late_total", "counter", "A step's records sent more than 1 ms after they were due.",
       &ClientTotals::late},
      {"frameload_step_lost", "gauge", "A step's requests with no reply: skipped by a later one, timed out or unanswered.",
       &ClientTotals::lost},
  };
  for (const auto& f : families) {
    m.Family(f.name, f.type, f.help);
    for (const StepFigures& s : steps) {
      if (s.name != kUnaskedStep) m.Sample(f.name, static_cast<double>(s.totals.*f.field), Label("step", s.name));
    }
  }
  m.Family("frameload_step_check_failures_by_check_total", "counter", "Failures of each check of a step's replies.");
  for (const StepFigures& s : steps) {
    for (const auto& [check, n] : s.checks) {
      m.Sample("frameload_step_check_failures_by_check_total", static_cast<double>(n),
               Label("step", s.name) + "," + Label("check", check));
    }
  }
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
      for (const auto& [type, n] : s.*f.counts) m.Sample(f.name, static_cast<double>(n), Label("type", type));
    }
  }
  for (const bool fromDue : {false, true}) {
    const char* name = fromDue ? "frameload_step_latency_from_due_seconds" : "frameload_step_latency_seconds";
    m.Family(name, "histogram",
             fromDue ? "A step's reply latency from when the step was due." : "A step's reply latency from its request's write.");
    for (const StepFigures& s : steps) {
      if (s.name != kUnaskedStep) m.HistogramSamples(name, fromDue ? s.latencyFromDue : s.latency, Label("step", s.name));
    }
  }
}

}  // namespace

std::string PrometheusText(const TrafficReading& r) {
  const ClientTotals& t = r.totals;
  Text m;
  m.Gauge("frameload_connected_clients", "Clients with an open connection.", r.connected);
  m.Counter("frameload_connect_attempts_total", "Connect attempts.", t.connectAttempts);
  m.Counter("frameload_connect_failures_total", "Connect attempts that failed.", t.connectFailures);
  m.Counter("frameload_sent_frames_total", "Frames sent.", t.framesSent);
  m.Counter("frameload_sent_bytes_total", "Bytes sent, frame counts included.", t.bytesSent);
  m.Counter("frameload_sent_blocked_total", "Records not sent: the connection could not take them when due.",
            t.blocked);
  m.Counter("frameload_sent_skipped_total", "Records not sent: their client was not connected.", t.skipped);
  m.Counter("frameload_sent_late_total", "Records sent more than 1 ms after they were due.", t.late);
  m.Counter("frameload_received_frames_total", "Frames received whole and walked.", t.framesReceived);
  m.Counter("frameload_received_bytes_total", "Bytes received, frame counts included.", t.bytesReceived);
  m.Counter("frameload_records_total", "Test records that passed every check.", t.records);
  m.Counter("frameload_unstamped_records_total", "Good records without this run's stamp.", t.unstamped);

  m.Family("frameload_faults_total", "counter", "Faults found, by kind (each is a log line).");
  const std::pair<const char*, uint64_t> faults[] = {
      {"short_header", t.shortHeader}, {"inconsistent_header", t.inconsistentHeader},
      {"short_body", t.shortBody},     {"foreign_record", t.foreignRecord},
      {"connection", t.connectionFailures}, {"receive", t.receiveFailures},
      {"unknown", t.unknownFailures}};
  for (auto [kind, n] : faults) m.Sample("frameload_faults_total", static_cast<double>(n), std::string("kind=\"") + kind + "\"");

  m.Family("frameload_echoes_total", "counter", "Echoes of stamped records, by what they were.");
  const std::pair<const char*, uint64_t> echoes[] = {{"matched", t.matched},     {"duplicated", t.duplicated},
                                                     {"reordered", t.reordered}, {"misrouted", t.misrouted},
                                                     {"stale", t.stale},         {"corrupt", t.corrupt}};
  for (auto [kind, n] : echoes) m.Sample("frameload_echoes_total", static_cast<double>(n), std::string("result=\"") + kind + "\"");
  m.Gauge("frameload_echoes_lost", "Stamped records skipped by a later echo (a late one is taken back).",
          static_cast<double>(t.lost));
  m.Gauge("frameload_echoes_unanswered", "Stamped records whose connection ended before their echo.",
          static_cast<double>(t.unanswered));
  m.Gauge("frameload_echoes_in_flight", "Stamped records on open connections awaiting their echo.",
          static_cast<double>(t.inFlight));
  m.Counter("frameload_closed_by_server_total", "Connections the server closed in an orderly way.", t.closedByServer);
  m.Counter("frameload_ticks_total", "Traffic ticks.", r.ticks);
  m.Counter("frameload_ticks_missed_total", "Ticks skipped because the one before came too late.", r.missedTicks);
  m.Histogram("frameload_echo_latency_seconds", "Echo latency from each record's write.", r.latency);
  m.Histogram("frameload_echo_latency_from_due_seconds", "Echo latency from the time its tick was due.",
              r.latencyFromDue);
  if (r.connectLatency.Count() > 0) {  // frameload-cli, once a connect is in
    m.Histogram("frameload_connect_latency_seconds", "From a connect's start to its connection.", r.connectLatency);
    m.Family("frameload_reconnects_total", "counter", "Connects again after a connection ended, by what ended it.");
    const std::pair<const char*, uint64_t> causes[] = {{"closed", t.reconnectsClosed},   {"reset", t.reconnectsReset},
                                                       {"timeout", t.reconnectsTimeout}, {"refused", t.reconnectsRefused},
                                                       {"churn", t.reconnectsChurn}};
    for (auto [cause, n] : causes) m.Sample("frameload_reconnects_total", static_cast<double>(n), Label("cause", cause));
    m.Counter("frameload_away_milliseconds_total", "Time the traffic ran with clients not connected, summed.", t.awayMs);
  }
  if (!r.steps.empty()) {
    m.Family("frameload_replies_total", "counter", "A scenario's replies that were not what a request awaited, by why.");
    const std::pair<const char*, uint64_t> replies[] = {{"timeout", t.timeouts},
                                                        {"check_failed", t.checkFailures},
                                                        {"unexpected", t.unexpected},
                                                        {"unparsable", t.unparsable}};
    for (auto [why, n] : replies) m.Sample("frameload_replies_total", static_cast<double>(n), Label("result", why));
    Steps(r.steps, m);
  }
  return m.Str();
}

std::string PrometheusTargets(double clients, double rate) {
  Text m;
  m.Gauge("frameload_target_clients", "Clients the load asks for now.", clients);
  m.Gauge("frameload_target_rate", "Records a second the load asks for now.", rate);
  return m.Str();
}
