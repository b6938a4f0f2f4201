/*
 * Drives a set of clients that send stamped records on a tick, and gathers their counters into one
 * reading. The constructor configures each connection, so it comes before Connect; StartTicks sets
 * the schedule that Tick then advances. Tick hands its due time to every send, and Read merges the
 * clients' totals and histograms with the tick figures. The clients are held by plain pointer and
 * must outlive this object.
 */
#include "Traffic.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "LogSink.h"
#include "Packet.h"
#include "Stamp.h"
#include "vcl/SysUtils.h"

namespace {

uint64_t Nanoseconds(std::chrono::microseconds us) {
  return static_cast<uint64_t>(std::chrono::nanoseconds(us).count());
}

}  // namespace

SparseHistogram SparseHistogram::Of(const HistogramCounts& h) {
  SparseHistogram s;
  const auto& counts = h.Buckets();
  for (size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] != 0) s.buckets.emplace_back(static_cast<uint16_t>(i), counts[i]);
  }
  s.min = h.Min();
  s.max = h.Max();
  s.overRange = h.OverRange();
  return s;
}

HistogramCounts SparseHistogram::Counts() const {
  HistogramCounts h;
  for (auto [index, count] : buckets) h.AddToBucket(index, count);
  // The buckets hold only counts, so the extremes and the over-range count are carried over
  // separately.
  h.SetExtremes(min, max);
  h.SetOverRange(overRange);
  return h;
}

uint64_t SparseHistogram::Count() const {
  uint64_t total = 0;
  for (auto [index, count] : buckets) total += count;
  return total;
}

// Walks the sparse buckets directly instead of rebuilding the full histogram; the visitor returns
// false to stop early.
uint64_t SparseHistogram::Percentile(double percentile) const {
  auto forEach = [this](auto&& visit) {
    for (auto [index, count] : buckets) {
      if (!visit(index, count)) return;
    }
  };
  return hdr::PercentileOf(forEach, Count(), max, percentile);
}

// bodies_ and schedule_ read settings_, not the moved-from parameter, so settings_ must be
// declared before them in the class.
Traffic::Traffic(std::span<TClient* const> clients, TrafficSettings settings)
    : clients_(clients.begin(), clients.end()),
      settings_(std::move(settings)),
      bodies_(settings_.minBody, settings_.maxBody),
      schedule_(Nanoseconds(settings_.interval)) {
  for (TClient* c : clients_) {
    c->Connection->IOHandler->SetMaxByteCount(settings_.maxFrame);
    c->Connection->SetConnectTimeout(static_cast<int>(settings_.connectTimeout.count()));
    c->Connection->SetNoDelay(settings_.noDelay);
    if (!settings_.sources.empty()) {
      // Spreads clients over the source addresses in turn: with 3 sources, index 5 takes source 2.
      c->Connection->SetSourceAddress(settings_.sources[c->Index() % settings_.sources.size()]);
    }
  }
}

void Traffic::Connect(int count) {
  count = std::min(count, Size());
  for (int i = 0; i < count; ++i) clients_[static_cast<size_t>(i)]->Connect(settings_.host, settings_.port);
}

void Traffic::Disconnect(int count) {
  count = std::min(count, Size());
  for (int i = 0; i < count; ++i) clients_[static_cast<size_t>(i)]->Disconnect();
}

void Traffic::StartTicks() { schedule_.Start(StampClock()); }

void Traffic::Tick(int count) {
  const uint64_t start = StampClock();
  TickSchedule::Tick tick = schedule_.OnTick(start);
  ticks_.Add();
  missedTicks_.Add(tick.missed);
  // Stamps are in nanoseconds and the histogram takes microseconds, rounded down: 2345678 becomes
  // 2345.
  tickLateness_.Record(tick.late / 1000);
  if (settings_.tickLines) LogTickLine(nullptr);
  count = std::min(count, Size());
  for (int i = 0; i < count; ++i) {
    const int32_t length = bodies_.DrawLength([](int32_t n) { return Random(n); });
    // All records of a tick carry the same due time, so a late tick, or a slow send to an earlier
    // client, counts in their latency from due.
    clients_[static_cast<size_t>(i)]->SendStamped(bodies_.Area(), length, tick.due);
  }
  tickCost_.Record((StampClock() - start) / 1000);
}

TrafficReading Traffic::Read(bool perClient) const {
  TrafficReading r;
  r.at = StampClock();
  HistogramCounts one;
  for (const TClient* c : clients_) {
    const bool connected = c->Connection->Connected();
    const ClientTotals totals = c->Totals();
    r.connected += connected;
    r.totals.Add(totals);
    c->Stats().latencyFromDue.AddTo(r.latencyFromDue);
    if (!perClient) {
      c->Stats().latency.AddTo(r.latency);
      continue;
    }
    // Emptied for each client, or its percentiles would include the clients before it. Merging it
    // into r.latency gives the same total as the direct path above.
    one = HistogramCounts();
    c->Stats().latency.AddTo(one);
    r.latency.Add(one);
    std::array<uint32_t, MisrouteLog::kKept> senders{};
    int misroutes = c->Stats().misroutes.Read(&senders);
    // Only the first `misroutes` entries of senders were filled, so just those are copied.
    r.clients.push_back({c->Index(), connected, totals, one.Count(), one.Percentile(50),
                         one.Percentile(99), one.Max(), SparseHistogram::Of(one),
                         std::vector<uint32_t>(senders.begin(), senders.begin() + misroutes)});
  }
  tickLateness_.AddTo(r.tickLateness);
  tickCost_.AddTo(r.tickCost);
  r.ticks = ticks_.Get();
  r.missedTicks = missedTicks_.Get();
  return r;
}
