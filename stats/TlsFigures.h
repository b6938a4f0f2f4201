// What frameload-cli's TLS handshakes measured (--tls): each one's time
// from its TCP connect's end to its end (µs, exact, mergeable), the ones
// that failed by why, the ones that resumed a session and the ones that
// offered one the server did not take, and the protocol and cipher agreed.
// Counted over the whole run, as connects are.
//
// Plain values; each I/O thread keeps its own and readers add them up.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Histogram.h"

struct TlsFigures {
  // Why a handshake failed, in the order they are counted: the
  // certificate chain reaches no trusted CA; the certificate is not for the
  // name checked; a certificate has expired (or is not yet valid); no
  // protocol version both sides allow; the peer sent an alert; what came
  // is not TLS; the peer closed or reset the connection; the handshake did
  // not end within the connect time-out; anything else.
  static constexpr std::array<const char*, 9> kFailures = {
      "not_trusted", "name_mismatch", "expired", "version", "peer_alert", "not_tls", "closed", "timeout", "other"};

  bool on = false;  // the connections speak TLS
  HistogramCounts handshake;
  std::array<uint64_t, kFailures.size()> failures{};
  uint64_t resumed = 0;
  uint64_t notResumed = 0;  // done with a full handshake, though a session was offered (--tls-resume)
  std::string protocol, cipher;  // of the first handshake that ended well ("(several)" when they differ)

  uint64_t Failures() const {
    uint64_t n = 0;
    for (uint64_t f : failures) n += f;
    return n;
  }
  void Add(const TlsFigures& o) {
    on |= o.on;
    handshake.Add(o.handshake);
    for (size_t i = 0; i < failures.size(); ++i) failures[i] += o.failures[i];
    resumed += o.resumed;
    notResumed += o.notResumed;
    auto join = [](std::string& mine, const std::string& theirs) {
      if (mine.empty()) mine = theirs;
      else if (!theirs.empty() && theirs != mine) mine = "(several)";
    };
    join(protocol, o.protocol);
    join(cipher, o.cipher);
  }
};
