// Echo accounting: what a stamped record that came back to a client says
// about the server. Pure state of one client's receive side; no socket or
// thread here.
//
// Each record a client sends carries (client, connection, sequence). When
// one comes back, on the connection the receive thread read it from:
//   - another client's stamp            -> Misrouted
//   - this client, another connection   -> Stale
//   - a sequence never sent on this
//     connection (a corrupted stamp)    -> Corrupt; nothing else changes
//   - the sequence expected next        -> Matched
//   - a later sequence                  -> Matched; the ones skipped are Lost
//   - an earlier one not seen before    -> Reordered (one fewer Lost)
//   - an earlier one already seen, or
//     one too old to tell (more than
//     Window behind)                    -> Duplicated
// A record sent and never answered before its connection ended is
// unanswered, not lost: that is the sender's count minus what was resolved
// here (see ClientCounters::Read).
#pragma once

#include <bitset>
#include <cstdint>

#include "Stamp.h"

enum class EchoVerdict { Matched, Reordered, Duplicated, Misrouted, Stale, Corrupt };

struct EchoResult {
  EchoVerdict verdict;
  uint64_t lost = 0;  // with Matched: sequences newly skipped. A Reordered
                      // echo is always one counted lost before.
};

class EchoTracker {
 public:
  static constexpr uint64_t Window = 1024;
  static constexpr uint64_t kUnknown = UINT64_MAX;

  // `client`: this client's index. `connection`: the connection the echo
  // came in on. `sent`: how many records had been sent on that connection
  // when the echo was read (the sender publishes a sequence before its
  // write), or kUnknown when the sender has moved to another connection.
  EchoResult Check(const Stamp& stamp, uint32_t client, uint64_t connection, uint64_t sent = kUnknown);

  // The connection being tracked and the next sequence it expects (for the
  // count of records still in flight).
  uint64_t Connection() const { return connection_; }
  uint64_t Expected() const { return expected_; }

 private:
  uint64_t connection_ = 0;
  uint64_t expected_ = 0;
  std::bitset<Window> seen_;  // sequence s at s % Window, for [expected - Window, expected)
};
