#include "Recorder.h"

namespace {

TrafficReading WithoutClients(const TrafficReading& r) {
  TrafficReading copy = r;
  copy.clients.clear();
  return copy;
}

}  // namespace

Recorder::Recorder(const TrafficReading& start) : start_(start), last_(WithoutClients(start)) {}

const SecondSample& Recorder::Sample(const TrafficReading& now) {
  const ClientTotals& a = last_.totals;
  const ClientTotals& b = now.totals;
  SecondSample s;
  s.t = static_cast<double>(now.at - start_.at) / 1e9;
  s.connected = now.connected;
  s.sent = b.framesSent - a.framesSent;
  s.received = b.framesReceived - a.framesReceived;
  s.echoed = b.matched - a.matched;
  s.faults = b.Faults() - a.Faults();
  s.misrouted = b.misrouted - a.misrouted;
  s.lost = static_cast<int64_t>(b.lost) - static_cast<int64_t>(a.lost);
  HistogramCounts second = now.latency.Since(last_.latency);
  s.p50 = second.Percentile(50);
  s.p99 = second.Percentile(99);
  s.max = second.Max();
  samples_.push_back(s);
  last_ = WithoutClients(now);
  return samples_.back();
}
