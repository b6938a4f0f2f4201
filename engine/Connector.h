// The connects of one I/O thread's clients, non-blocking and side by side:
// at most kInProgress at once, each started no earlier than its caller
// asks (a connect rate is the caller's arithmetic), each bounded by the
// connect time-out, a target name's addresses tried in turn. A connect
// ends once its connection's transport has done its handshake (TLS), which
// the same time-out bounds; a handshake that fails ends the connect (the
// next address is not tried: it was reached); with no time-out a handshake
// still ends within kUnboundedHandshakeNs. Abandoned, it fails every
// connect in progress at once and starts no more.
//
// The sockets it opens go to the clients' Connections; how each connect
// ends goes to its Outcome, in the words a client logs ("Socket Error #
// 111 Connection refused", "Connect timed out.", "Connect abandoned.").
//
// Threads: the owning I/O thread only. Ownership: the connections and the
// outcome belong to the caller and must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Connection.h"
#include "Net.h"

// What a client logs when a handshake outlasts the connect time-out.
inline std::string HandshakeTimedOutWords() { return "TLS handshake timed out."; }

class Connector {
 public:
  static constexpr int kInProgress = 256;
  // How long a handshake may take when connects have no time-out (the
  // system bounds a TCP connect; nothing bounds a peer that never answers).
  static constexpr uint64_t kUnboundedHandshakeNs = 10'000'000'000;

  class Outcome {
   public:
    // A connect of `slot` begins (its first address is tried).
    virtual void Attempting(uint32_t slot) = 0;
    // Its connect ended well, the handshake `shakeNs` after the TCP connect
    // (0: the transport has none).
    virtual void Connected(uint32_t slot, uint64_t shakeNs) = 0;
    // Its connect failed; `handshake`: in the transport's handshake.
    virtual void ConnectFailed(uint32_t slot, const std::string& words, bool handshake) = 0;

   protected:
    ~Outcome() = default;
  };

  struct Settings {
    std::chrono::milliseconds timeout{5000};  // 0: as long as the system waits
    std::vector<std::string> sources;         // client n leaves from sources[n % size]; empty: any
  };

  Connector(Settings settings, const std::vector<NetAddress>& targets, std::vector<Connection>& connections,
            Outcome& outcome);

  // A connect of client `number` (its number in the run) in `slot`, started
  // at `notBefore` (StampClock ns) or later, behind those asked before.
  void Ask(uint32_t slot, uint32_t number, uint64_t notBefore);
  // `slot` wants its connect no more: one asked for is forgotten, one in
  // progress counted off (the caller closes its socket). True: an attempt
  // in progress was given up, neither done nor failed.
  bool Drop(uint32_t slot);
  bool Connecting(uint32_t slot) const { return attempts_[slot].state == State::InProgress; }
  // The socket of `slot` is ready: its connect has ended, or its handshake
  // can go on.
  void Ready(uint32_t slot);
  // Starts the connects that are due and fails the ones out of time.
  void Run(uint64_t now);
  // When Run next has something to do (UINT64_MAX: nothing).
  uint64_t NextWake() const;
  // The connects asked for and not yet started are forgotten.
  void ForgetAsked();
  // No connect starts any more; the ones in progress fail "Connect
  // abandoned.".
  void Abandon();
  bool Abandoned() const { return abandoned_; }
  // Some connect is in progress.
  bool Busy() const { return inProgress_ > 0; }

 private:
  enum class State : uint8_t { Idle, Asked, InProgress };
  struct Attempt {
    State state = State::Idle;
    uint32_t number = 0;
    uint32_t serial = 0;  // attempts made: a deadline of an earlier one is not this one's
    size_t address = 0;   // the target address being tried
    int lastError = 0;
    uint64_t shakeFrom = 0;  // the TCP connect's end, while the handshake runs (0: not yet)
  };
  struct Asked {
    uint32_t slot;
    uint64_t notBefore;
  };
  struct Deadline {
    uint64_t at;
    uint32_t slot, serial;
  };

  void Start(uint32_t slot);
  void TryAddresses(uint32_t slot);
  void Shake(uint32_t slot);
  void Ended(uint32_t slot);
  void Fail(uint32_t slot, const std::string& words, bool handshake = false);

  const Settings settings_;
  const std::vector<NetAddress>& targets_;
  std::vector<Connection>& connections_;
  Outcome& outcome_;
  std::vector<Attempt> attempts_;  // by slot
  std::deque<Asked> asked_;
  std::deque<Deadline> deadlines_;  // in time order: every connect has the same time-out
  int inProgress_ = 0;
  bool abandoned_ = false;
};
