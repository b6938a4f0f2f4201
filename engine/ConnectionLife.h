// The life of one I/O thread's connections, apart from their sockets:
// which client is connecting, open, closed or leaving; when one that the
// traffic lost comes back (a backoff that doubles, with jitter); churn's
// closes on purpose; leavers that wait for their echoes; the time each
// client spends away. It decides and its Hands act: ask the connector,
// close a socket, count. The I/O thread tells it what happened (a connect
// attempted, ended, failed; a frame answered; a connection lost) and gives
// it the clock at every call, so that it runs in tests without sockets.
//
//   Idle --Ask--> Connecting --Connected--> Open --Closed--> Closed
//                     |  (TCP, then a TLS handshake)            |
//                     +--ConnectFailed--> Closed --backoff------+--> Connecting
//
// Threads: its I/O thread only. Ownership: the settings, the schedule and
// the hands belong to the caller and outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <random>
#include <vector>

#include "EngineSettings.h"
#include "Schedule.h"

class ConnectionLife {
 public:
  static constexpr uint64_t kLeaveDrainNs = 2'000'000'000;

  // Why a client's connection (or connect) last ended.
  enum class Cause : uint8_t { Closed, Reset, Timeout, Refused, Churn, Failed };

  struct Link {
    enum class State : uint8_t { Idle, Connecting, Open, Closed } state = State::Idle;
    uint64_t connections = 0;  // opened so far: the number its stamps carry
    uint64_t leaveBy = 0;      // leaving: the last moment its echoes are awaited
    Cause cause = Cause::Closed;
    bool churning = false;     // closing on purpose, once its echoes are in
    bool reconnecting = false; // its next attempt connects again (counted by `cause` when it begins)
    uint32_t backoffs = 0;     // attempts since a connection that got a frame back
    uint64_t attemptAt = 0;    // when its last connect began
    uint64_t awaySince = 0;    // when the traffic lost it (0: not away)
    uint64_t retryAt = 0;      // its pending reconnect (0: none)
    bool stopped = false;      // a failed step stopped it: it connects no more in the run
  };

  // What the I/O thread does when the life says so.
  class Hands {
   public:
    // Starts a connect of `slot` at `at` or later (the connector's ask).
    virtual void Connect(uint32_t slot, uint64_t at) = 0;
    // The disconnect command of the window's client (a line, counted); the
    // socket's close comes back as Closed.
    virtual void Disconnect(uint32_t slot) = 0;
    // Closes the socket on purpose, no line; it comes back as Closed.
    virtual void Close(uint32_t slot) = 0;
    // Records sent on its open connection and not yet answered.
    virtual uint64_t InFlight(uint32_t slot) const = 0;
    // It connects again, counted by why it was away: its attempt began
    // (one asked for and never begun is no reconnect).
    virtual void Reconnecting(uint32_t slot, Cause cause) = 0;
    // It was away `ns` while the traffic ran and wanted it.
    virtual void Away(uint32_t slot, uint64_t ns) = 0;
    // The run gives up connecting.
    virtual bool Abandoned() const = 0;

   protected:
    ~Hands() = default;
  };

  // `numbers`: the run's number of each slot's client, of `clients` in all.
  ConnectionLife(const EngineSettings& settings, Schedule& schedule, std::vector<uint32_t> numbers, uint64_t seed,
                 Hands& hands);

  const Link& Of(uint32_t slot) const { return links_[slot]; }
  bool Open(uint32_t slot) const { return links_[slot].state == Link::State::Open; }
  bool Traffic() const { return traffic_; }

  // --- commands ---
  // Every client connects, client n at `start` + n / rate s with a rate.
  void StartConnects(uint64_t start, std::optional<double> rate);
  void StartTraffic(uint64_t start);
  // The traffic ends: time away ends, no client comes back any more.
  void StopTraffic(uint64_t now);
  // Every client disconnects.
  void DisconnectAll();

  // --- the clock ---
  // Reconnects and churn that are due, the schedule's joins and leaves,
  // leavers whose echoes are in or whose time is up.
  void Run(uint64_t now);
  // When Run next has something to do (UINT64_MAX: nothing).
  uint64_t NextWake() const;

  // --- what happened ---
  // Its connect began (a reconnect is counted now).
  void Attempting(uint32_t slot, uint64_t now);
  // Its connect ended well: open, away no more. Its connection's number.
  uint64_t Connected(uint32_t slot, uint64_t now);
  // Its connect failed (`timedOut`: for want of time).
  void ConnectFailed(uint32_t slot, bool timedOut, uint64_t now);
  // Its connect ended either way: it sends from now if the traffic wants it.
  void Ready(uint32_t slot, uint64_t now);
  // The server answered on it: a loss after this backs off from the start.
  void Answered(uint32_t slot) { links_[slot].backoffs = 0; }
  // Its socket closed; whether it was open.
  bool Closed(uint32_t slot);
  // The traffic lost it for `cause`: with reconnects on (or `always`) it
  // comes back after a backoff, counted by the cause when it tries.
  void Lost(uint32_t slot, Cause cause, uint64_t now, bool always = false);
  // A failed step stopped it: it sends and connects no more in the run.
  void Stop(uint32_t slot);

 private:
  struct Timer {
    uint64_t at;
    uint32_t slot;
    bool operator>(const Timer& o) const { return at > o.at; }
  };
  using Timers = std::priority_queue<Timer, std::vector<Timer>, std::greater<>>;

  void Join(uint32_t slot, uint64_t now);
  void Leave(uint32_t slot, uint64_t now);
  void DrainLeavers(uint64_t now);
  void Retries(uint64_t now);
  void Churns(uint64_t now);
  void Back(uint32_t slot, uint64_t now);
  void Reconnect(uint32_t slot);

  const EngineSettings& settings_;
  const bool staged_;
  Schedule& schedule_;
  const std::vector<uint32_t> numbers_;
  Hands& hands_;
  std::mt19937_64 random_;
  std::vector<Link> links_;        // by slot
  std::vector<uint32_t> leaving_;  // slots no longer wanted or churning, awaiting their echoes (in deadline order)
  bool traffic_ = false;           // between StartTraffic and StopTraffic: lost clients come back
  Timers retries_;                 // reconnects after a backoff
  Timers churns_;                  // closes on purpose
};
