#include "Counters.h"

#include <algorithm>

void ClientTotals::Add(const ClientTotals& o) {
  connectAttempts += o.connectAttempts;
  connectFailures += o.connectFailures;
  disconnects += o.disconnects;
  framesSent += o.framesSent;
  bytesSent += o.bytesSent;
  sendFailures += o.sendFailures;
  stampedSent += o.stampedSent;
  framesReceived += o.framesReceived;
  bytesReceived += o.bytesReceived;
  records += o.records;
  unstamped += o.unstamped;
  shortHeader += o.shortHeader;
  inconsistentHeader += o.inconsistentHeader;
  shortBody += o.shortBody;
  foreignRecord += o.foreignRecord;
  connectionFailures += o.connectionFailures;
  receiveFailures += o.receiveFailures;
  unknownFailures += o.unknownFailures;
  closedByServer += o.closedByServer;
  matched += o.matched;
  lost += o.lost;
  duplicated += o.duplicated;
  reordered += o.reordered;
  misrouted += o.misrouted;
  stale += o.stale;
  inFlight += o.inFlight;
  unanswered += o.unanswered;
}

ClientTotals ClientTotals::Since(const ClientTotals& e) const {
  auto minus = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  ClientTotals t;
  t.connectAttempts = minus(connectAttempts, e.connectAttempts);
  t.connectFailures = minus(connectFailures, e.connectFailures);
  t.disconnects = minus(disconnects, e.disconnects);
  t.framesSent = minus(framesSent, e.framesSent);
  t.bytesSent = minus(bytesSent, e.bytesSent);
  t.sendFailures = minus(sendFailures, e.sendFailures);
  t.stampedSent = minus(stampedSent, e.stampedSent);
  t.framesReceived = minus(framesReceived, e.framesReceived);
  t.bytesReceived = minus(bytesReceived, e.bytesReceived);
  t.records = minus(records, e.records);
  t.unstamped = minus(unstamped, e.unstamped);
  t.shortHeader = minus(shortHeader, e.shortHeader);
  t.inconsistentHeader = minus(inconsistentHeader, e.inconsistentHeader);
  t.shortBody = minus(shortBody, e.shortBody);
  t.foreignRecord = minus(foreignRecord, e.foreignRecord);
  t.connectionFailures = minus(connectionFailures, e.connectionFailures);
  t.receiveFailures = minus(receiveFailures, e.receiveFailures);
  t.unknownFailures = minus(unknownFailures, e.unknownFailures);
  t.closedByServer = minus(closedByServer, e.closedByServer);
  t.matched = minus(matched, e.matched);
  t.lost = minus(lost, e.lost);
  t.duplicated = minus(duplicated, e.duplicated);
  t.reordered = minus(reordered, e.reordered);
  t.misrouted = minus(misrouted, e.misrouted);
  t.stale = minus(stale, e.stale);
  t.inFlight = inFlight;
  t.unanswered = minus(unanswered, e.unanswered);
  return t;
}

ClientTotals ClientCounters::Read(uint64_t inFlight) const {
  ClientTotals t;
  t.connectAttempts = connectAttempts.Get();
  t.connectFailures = connectFailures.Get();
  t.disconnects = disconnects.Get();
  t.framesSent = framesSent.Get();
  t.bytesSent = bytesSent.Get();
  t.sendFailures = sendFailures.Get();
  t.stampedSent = stampedSent.Get();
  t.framesReceived = framesReceived.Get();
  t.bytesReceived = bytesReceived.Get();
  t.records = records.Get();
  t.unstamped = unstamped.Get();
  t.shortHeader = shortHeader.Get();
  t.inconsistentHeader = inconsistentHeader.Get();
  t.shortBody = shortBody.Get();
  t.foreignRecord = foreignRecord.Get();
  t.connectionFailures = connectionFailures.Get();
  t.receiveFailures = receiveFailures.Get();
  t.unknownFailures = unknownFailures.Get();
  t.closedByServer = closedByServer.Get();
  t.matched = matched.Get();
  t.lost = lost.Get();
  t.duplicated = duplicated.Get();
  t.reordered = reordered.Get();
  t.misrouted = misrouted.Get();
  t.stale = stale.Get();
  // Every stamped record ends as matched, reordered, lost or unanswered,
  // or is still in flight. Read from two threads at slightly different
  // moments, the sum can briefly run ahead of what was sent.
  const uint64_t resolved = t.matched + t.reordered + t.lost;
  t.inFlight = std::min(inFlight, t.stampedSent > resolved ? t.stampedSent - resolved : 0);
  t.unanswered = t.stampedSent > resolved + t.inFlight ? t.stampedSent - resolved - t.inFlight : 0;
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
