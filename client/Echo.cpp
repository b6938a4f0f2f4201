#include "Echo.h"

EchoResult EchoTracker::Check(const Stamp& stamp, uint32_t client, uint64_t connection, uint64_t sent) {
  if (stamp.client != client) return {EchoVerdict::Misrouted};
  // The stamp holds the low 32 bits of the connection number.
  if (stamp.connection != static_cast<uint32_t>(connection)) return {EchoVerdict::Stale};
  // Judged before any state changes, so that one bad sequence leaves the
  // accounting of every other echo as it was.
  if (sent != kUnknown && stamp.sequence >= sent) return {EchoVerdict::Corrupt};
  if (connection != connection_) {  // the first echo of a new connection
    connection_ = connection;
    expected_ = 0;
    seen_.reset();
  }
  const uint64_t s = stamp.sequence;
  if (s >= expected_) {
    EchoResult result{EchoVerdict::Matched, s - expected_};
    if (s - expected_ >= Window) {
      seen_.reset();
    } else {
      for (uint64_t skipped = expected_; skipped < s; ++skipped) seen_.reset(skipped % Window);
    }
    seen_.set(s % Window);
    expected_ = s + 1;
    return result;
  }
  if (expected_ - s > Window || seen_.test(s % Window)) return {EchoVerdict::Duplicated};
  seen_.set(s % Window);
  return {EchoVerdict::Reordered};
}
