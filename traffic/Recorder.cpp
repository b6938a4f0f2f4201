/*
 * Turns running totals into per-interval figures by subtracting the previous reading from the
 * current one, which then becomes the base for the next call, so readings must come in time order.
 */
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
  // Signed because the total can fall: from 5 to 3 gives -2, where unsigned subtraction would
  // wrap.
  s.lost = static_cast<int64_t>(b.lost) - static_cast<int64_t>(a.lost);
  lastLatency_ = now.latency.Since(last_.latency);
  lastFromDue_ = now.latencyFromDue.Since(last_.latencyFromDue);
  s.p50 = lastLatency_.Percentile(50);
  s.p99 = lastLatency_.Percentile(99);
  s.max = lastLatency_.Max();
  s.p50Due = lastFromDue_.Percentile(50);
  s.p99Due = lastFromDue_.Percentile(99);
  s.maxDue = lastFromDue_.Max();
  lastSteps_.resize(now.steps.size());
  for (size_t i = 0; i < now.steps.size(); ++i) {
    // A step with no earlier reading counts from zero.
    lastSteps_[i] = i < last_.steps.size() ? now.steps[i].Since(last_.steps[i]) : now.steps[i];
  }
  samples_.push_back(s);
  last_ = WithoutClients(now);
  // The reference lasts only until a later push_back reallocates samples_.
  return samples_.back();
}
