#include "Counters.h"

#include <algorithm>

#include "Figures.h"

namespace {

uint64_t Minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// Every figure is a row of the table (Figures.h); in flight and unanswered
// are derived from the others when the counters are read.

void ClientTotals::Add(const ClientTotals& o) {
  for (const Figure& f : Figures()) this->*f.total += o.*f.total;
}

ClientTotals ClientTotals::Since(const ClientTotals& earlier) const {
  ClientTotals t;
  for (const Figure& f : Figures()) t.*f.total = Minus(this->*f.total, earlier.*f.total);
  t.inFlight = inFlight;
  return t;
}

ClientTotals ClientTotals::MeasuredSince(const ClientTotals& warmupEnd) const {
  ClientTotals t = *this;
  for (const Figure& f : Figures()) {
    if (f.span == Span::Rate) t.*f.total = Minus(this->*f.total, warmupEnd.*f.total);
  }
  return t;
}

ClientTotals ClientCounters::Read(uint64_t inFlight) const {
  ClientTotals t;
  for (const Figure& f : Figures()) {
    if (f.counter != nullptr) t.*f.total = (this->*f.counter).Get();
  }
  // Every stamped record ends as matched, reordered, lost or unanswered,
  // or is still in flight. Read from two threads at slightly different
  // moments, the sum can briefly run ahead of what was sent.
  const uint64_t resolved = t.matched + t.reordered + t.lost + t.warmupAnswered;
  t.inFlight = std::min(inFlight, Minus(t.awaitedSent, resolved));
  t.unanswered = Minus(t.awaitedSent, resolved + t.inFlight);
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
