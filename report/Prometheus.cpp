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
    const auto& counts = h.Buckets();
    size_t i = 0;
    uint64_t below = 0;
    for (double bound : kBounds) {
      const uint64_t us = static_cast<uint64_t>(bound * 1e6 + 0.5);
      for (; i < counts.size() && hdr::LowestEquivalent(i) <= us; ++i) below += counts[i];
      char le[32];
      std::snprintf(le, sizeof le, "le=\"%g\"", bound);
      Sample(std::string(name) + "_bucket", static_cast<double>(below), le);
    }
    Sample(std::string(name) + "_bucket", static_cast<double>(h.Count()), "le=\"+Inf\"");
    Sample(std::string(name) + "_sum", static_cast<double>(h.Sum()) / 1e6);
    Sample(std::string(name) + "_count", static_cast<double>(h.Count()));
  }
  const std::string& Str() const { return out_; }

 private:
  std::string out_;
};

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
  return m.Str();
}

std::string PrometheusTargets(double clients, double rate) {
  Text m;
  m.Gauge("frameload_target_clients", "Clients the load asks for now.", clients);
  m.Gauge("frameload_target_rate", "Records a second the load asks for now.", rate);
  return m.Str();
}
