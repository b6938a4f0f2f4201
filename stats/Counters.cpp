#include "Counters.h"

#include <algorithm>

namespace {

// Every counted figure: where it is kept while the client runs, and its
// place in the totals. (In flight and unanswered are derived, not counted.)
struct Field {
  uint64_t ClientTotals::*total;
  Counter ClientCounters::*counter;
};

constexpr Field kFields[] = {
    {&ClientTotals::connectAttempts, &ClientCounters::connectAttempts},
    {&ClientTotals::connectFailures, &ClientCounters::connectFailures},
    {&ClientTotals::disconnects, &ClientCounters::disconnects},
    {&ClientTotals::framesSent, &ClientCounters::framesSent},
    {&ClientTotals::bytesSent, &ClientCounters::bytesSent},
    {&ClientTotals::sendFailures, &ClientCounters::sendFailures},
    {&ClientTotals::stampedSent, &ClientCounters::stampedSent},
    {&ClientTotals::framesReceived, &ClientCounters::framesReceived},
    {&ClientTotals::bytesReceived, &ClientCounters::bytesReceived},
    {&ClientTotals::records, &ClientCounters::records},
    {&ClientTotals::unstamped, &ClientCounters::unstamped},
    {&ClientTotals::shortHeader, &ClientCounters::shortHeader},
    {&ClientTotals::inconsistentHeader, &ClientCounters::inconsistentHeader},
    {&ClientTotals::shortBody, &ClientCounters::shortBody},
    {&ClientTotals::foreignRecord, &ClientCounters::foreignRecord},
    {&ClientTotals::connectionFailures, &ClientCounters::connectionFailures},
    {&ClientTotals::receiveFailures, &ClientCounters::receiveFailures},
    {&ClientTotals::unknownFailures, &ClientCounters::unknownFailures},
    {&ClientTotals::closedByServer, &ClientCounters::closedByServer},
    {&ClientTotals::matched, &ClientCounters::matched},
    {&ClientTotals::lost, &ClientCounters::lost},
    {&ClientTotals::duplicated, &ClientCounters::duplicated},
    {&ClientTotals::reordered, &ClientCounters::reordered},
    {&ClientTotals::misrouted, &ClientCounters::misrouted},
    {&ClientTotals::stale, &ClientCounters::stale},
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
