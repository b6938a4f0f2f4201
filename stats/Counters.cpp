#include "Counters.h"

#include <algorithm>

namespace {

// Every counted figure: where it is kept while the client runs, its place
// in the totals, and whether a measured run counts it from the warm-up's
// end (a rate) or over the whole run (it points at a fault). In flight and
// unanswered are derived, not counted.
enum Span { kRate, kWholeRun };

struct Field {
  uint64_t ClientTotals::*total;
  Counter ClientCounters::*counter;
  Span span;
};

constexpr Field kFields[] = {
    {&ClientTotals::connectAttempts, &ClientCounters::connectAttempts, kWholeRun},
    {&ClientTotals::connectFailures, &ClientCounters::connectFailures, kWholeRun},
    {&ClientTotals::disconnects, &ClientCounters::disconnects, kRate},
    {&ClientTotals::framesSent, &ClientCounters::framesSent, kRate},
    {&ClientTotals::bytesSent, &ClientCounters::bytesSent, kRate},
    {&ClientTotals::sendFailures, &ClientCounters::sendFailures, kWholeRun},
    {&ClientTotals::blocked, &ClientCounters::blocked, kWholeRun},
    {&ClientTotals::skipped, &ClientCounters::skipped, kWholeRun},
    {&ClientTotals::late, &ClientCounters::late, kRate},
    {&ClientTotals::stampedSent, &ClientCounters::stampedSent, kRate},
    {&ClientTotals::framesReceived, &ClientCounters::framesReceived, kRate},
    {&ClientTotals::bytesReceived, &ClientCounters::bytesReceived, kRate},
    {&ClientTotals::records, &ClientCounters::records, kRate},
    {&ClientTotals::unstamped, &ClientCounters::unstamped, kRate},
    {&ClientTotals::shortHeader, &ClientCounters::shortHeader, kWholeRun},
    {&ClientTotals::inconsistentHeader, &ClientCounters::inconsistentHeader, kWholeRun},
    {&ClientTotals::shortBody, &ClientCounters::shortBody, kWholeRun},
    {&ClientTotals::foreignRecord, &ClientCounters::foreignRecord, kWholeRun},
    {&ClientTotals::connectionFailures, &ClientCounters::connectionFailures, kWholeRun},
    {&ClientTotals::receiveFailures, &ClientCounters::receiveFailures, kWholeRun},
    {&ClientTotals::unknownFailures, &ClientCounters::unknownFailures, kWholeRun},
    {&ClientTotals::closedByServer, &ClientCounters::closedByServer, kWholeRun},
    {&ClientTotals::matched, &ClientCounters::matched, kRate},
    {&ClientTotals::lost, &ClientCounters::lost, kWholeRun},
    {&ClientTotals::duplicated, &ClientCounters::duplicated, kWholeRun},
    {&ClientTotals::reordered, &ClientCounters::reordered, kWholeRun},
    {&ClientTotals::misrouted, &ClientCounters::misrouted, kWholeRun},
    {&ClientTotals::stale, &ClientCounters::stale, kWholeRun},
    {&ClientTotals::corrupt, &ClientCounters::corrupt, kWholeRun},
    {&ClientTotals::timeouts, &ClientCounters::timeouts, kWholeRun},
    {&ClientTotals::checkFailures, &ClientCounters::checkFailures, kWholeRun},
    {&ClientTotals::unexpected, &ClientCounters::unexpected, kWholeRun},
    {&ClientTotals::unparsable, &ClientCounters::unparsable, kWholeRun},
    {&ClientTotals::reconnectsClosed, &ClientCounters::reconnectsClosed, kWholeRun},
    {&ClientTotals::reconnectsReset, &ClientCounters::reconnectsReset, kWholeRun},
    {&ClientTotals::reconnectsTimeout, &ClientCounters::reconnectsTimeout, kWholeRun},
    {&ClientTotals::reconnectsRefused, &ClientCounters::reconnectsRefused, kWholeRun},
    {&ClientTotals::reconnectsChurn, &ClientCounters::reconnectsChurn, kWholeRun},
    {&ClientTotals::awayMs, &ClientCounters::awayMs, kWholeRun},
};

uint64_t Minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

void ClientTotals::Add(const ClientTotals& o) {
  for (const Field& f : kFields) this->*f.total += o.*f.total;
  inFlight += o.inFlight;
  unanswered += o.unanswered;
}

ClientTotals ClientTotals::Since(const ClientTotals& earlier) const {
  ClientTotals t;
  for (const Field& f : kFields) t.*f.total = Minus(this->*f.total, earlier.*f.total);
  t.inFlight = inFlight;
  t.unanswered = Minus(unanswered, earlier.unanswered);
  return t;
}

ClientTotals ClientTotals::MeasuredSince(const ClientTotals& warmupEnd) const {
  ClientTotals t = *this;
  for (const Field& f : kFields) {
    if (f.span == kRate) t.*f.total = Minus(this->*f.total, warmupEnd.*f.total);
  }
  return t;
}

ClientTotals ClientCounters::Read(uint64_t inFlight) const {
  ClientTotals t;
  for (const Field& f : kFields) t.*f.total = (this->*f.counter).Get();
  // Every stamped record ends as matched, reordered, lost or unanswered,
  // or is still in flight. Read from two threads at slightly different
  // moments, the sum can briefly run ahead of what was sent.
  const uint64_t resolved = t.matched + t.reordered + t.lost;
  t.inFlight = std::min(inFlight, Minus(t.stampedSent, resolved));
  t.unanswered = Minus(t.stampedSent, resolved + t.inFlight);
  return t;
}

void MisrouteLog::Note(uint32_t sender) {
  int n = count_.load(std::memory_order_relaxed);
  if (n >= kKept) return;
  senders_[static_cast<size_t>(n)].store(sender, std::memory_order_relaxed);
  count_.store(n + 1, std::memory_order_release);
}

int MisrouteLog::Read(std::array<uint32_t, kKept>* senders) const {
  int n = count_.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) (*senders)[static_cast<size_t>(i)] = senders_[static_cast<size_t>(i)].load(std::memory_order_relaxed);
  return n;
}
