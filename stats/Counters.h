// The figures one test client keeps about its traffic, and their plain
// totals.
//
// `ClientCounters` is written while the client runs: each field by one
// thread only (the side named beside it: the sending thread, which is the
// one that connects, disconnects and sends, or the client's receive
// thread), as a relaxed atomic, so any thread may read it at any moment.
// `ClientTotals` is a plain copy of those figures, summed over clients,
// seconds or machines by adding.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

// A counter with one writer: an increment is a load and a store (no
// read-modify-write needed), readable from any thread.
class Counter {
 public:
  void Add(uint64_t n = 1) { value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  // Never below zero: a count taken back that was never given stays at 0.
  void Subtract(uint64_t n = 1) {
    const uint64_t v = value_.load(std::memory_order_relaxed);
    value_.store(v > n ? v - n : 0, std::memory_order_relaxed);
  }
  void Set(uint64_t n) { value_.store(n, std::memory_order_relaxed); }
  uint64_t Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

struct ClientTotals {
  // Sending side.
  uint64_t connectAttempts = 0;
  uint64_t connectFailures = 0;
  uint64_t connectsUnfinished = 0;  // connects begun and given up before they ended (the run's end, a leave)
  uint64_t disconnects = 0;     // Disconnect commands
  uint64_t framesSent = 0;
  uint64_t bytesSent = 0;       // frame count bytes included
  uint64_t sendFailures = 0;
  uint64_t awaitedSent = 0;     // records sent that await a reply (the built-in traffic: each stamped one, its echo)
  uint64_t stampedSent = 0;     // records sent with frameload's stamp
  uint64_t blocked = 0;         // records not sent: the connection could not take them when due
  uint64_t skipped = 0;         // records not sent: the client was not connected
  uint64_t unsent = 0;          // records due before the traffic stopped that the sender had not sent yet
  uint64_t late = 0;            // records sent more than 1 ms after they were due
  // Receiving side.
  uint64_t framesReceived = 0;  // whole frames, walked
  uint64_t bytesReceived = 0;   // frame count bytes included
  uint64_t records = 0;         // test records that passed every check
  uint64_t unstamped = 0;       // of those, without this run's stamp (the server's own)
  uint64_t shortHeader = 0;
  uint64_t inconsistentHeader = 0;
  uint64_t shortBody = 0;
  uint64_t foreignRecord = 0;
  uint64_t connectionFailures = 0;  // "접속 해제 #1" lines
  uint64_t receiveFailures = 0;     // "접속 해제 #2" lines
  uint64_t unknownFailures = 0;     // "접속 해제 #3" lines
  uint64_t closedByServer = 0;      // orderly closes by the server (no line)
  // Echo accounting (see client/Echo.h).
  uint64_t matched = 0;
  uint64_t lost = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t misrouted = 0;
  uint64_t stale = 0;
  uint64_t corrupt = 0;     // this client's stamp and connection, a sequence never sent on it
  // Replies of a scenario's records (0 in the built-in traffic).
  uint64_t timeouts = 0;       // requests whose reply did not come in time (counted lost too)
  uint64_t checkFailures = 0;  // checks a reply's fields failed
  uint64_t unexpected = 0;     // records no request awaited (a type nobody expects, an unknown code)
  uint64_t unparsable = 0;     // records (or frames) that did not decode
  uint64_t lateAfterTimeout = 0;  // replies after their request's time-out: not timed, answering nothing
  uint64_t keyReused = 0;      // requests sent while another of the same key awaited its reply
  uint64_t flooded = 0;        // connections closed for a frame of too many faults
  uint64_t closedOnFailure = 0;  // connections closed because a step failed (a once step, or on_failure)
  uint64_t failed = 0;         // steps failed by name: an error reply to a request, or a record a hook could not make
  uint64_t stopped = 0;        // clients a failed step stopped for the rest of the run
  // Connects again after a connection ended (frameload-cli --reconnect,
  // --churn), by what ended it.
  uint64_t reconnectsClosed = 0;   // the server closed it
  uint64_t reconnectsReset = 0;    // it failed (reset, a refused frame, a failed send)
  uint64_t reconnectsTimeout = 0;  // the last connect timed out
  uint64_t reconnectsRefused = 0;  // the last connect failed otherwise (refused, unreachable)
  uint64_t reconnectsChurn = 0;    // closed on purpose (--churn)
  uint64_t reconnectsFailed = 0;   // closed by the client: a once step (a login) failed
  uint64_t awayMs = 0;             // time the traffic ran with the client not connected
  uint64_t inFlight = 0;    // sent on the open connection, not yet answered
  uint64_t unanswered = 0;  // sent on a connection that ended without their echo
  uint64_t warmupAnswered = 0;  // replies after the warm-up to requests sent in it: the warm-up's, not the figures'

  uint64_t Faults() const {
    return shortHeader + inconsistentHeader + shortBody + foreignRecord + connectionFailures +
           receiveFailures + unknownFailures;
  }
  uint64_t Reconnects() const {
    return reconnectsClosed + reconnectsReset + reconnectsTimeout + reconnectsRefused + reconnectsChurn +
           reconnectsFailed;
  }
  // The records the load asked for that await a reply: sent, or due and
  // not sent (blocked, skipped, unsent).
  uint64_t Intended() const { return awaitedSent + blocked + skipped + unsent; }
  // Of those, the ones no latency was measured for: never sent, or sent
  // and never answered (lost, which counts the unanswered in a report).
  // The worse a stall, the more of these: latency percentiles leave them
  // out, so a run is judged on them too.
  uint64_t WithoutLatency() const { return lost + blocked + skipped + unsent; }
  void Add(const ClientTotals& o);
  // What happened after `earlier` (a reading of the same counters); the
  // records in flight are those of now.
  ClientTotals Since(const ClientTotals& earlier) const;
  // The figures of a run measured from `warmupEnd` on: what sets rates
  // (frames, bytes, records, matched echoes) since then, and every figure
  // that points at a fault (faults, connects, closes, lost and wrong
  // echoes, blocked and skipped sends) over the whole run, warm-up
  // included.
  ClientTotals MeasuredSince(const ClientTotals& warmupEnd) const;
};

struct ClientCounters {
  Counter connectAttempts, connectFailures, connectsUnfinished, disconnects, framesSent, bytesSent, sendFailures,
      awaitedSent, stampedSent, blocked, skipped, unsent, late;  // sending side
  Counter framesReceived, bytesReceived, records, unstamped, shortHeader, inconsistentHeader,
      shortBody, foreignRecord, connectionFailures, receiveFailures, unknownFailures,
      closedByServer, matched, lost, duplicated, reordered, misrouted, stale, corrupt, warmupAnswered,  // receive thread
      timeouts, checkFailures, unexpected, unparsable, lateAfterTimeout, keyReused, flooded,
      closedOnFailure, failed, stopped,  // the scenario's flow
      reconnectsClosed, reconnectsReset, reconnectsTimeout, reconnectsRefused, reconnectsChurn, reconnectsFailed,
      awayMs;  // the engine

  // The totals as they stand. `inFlight` (which needs the connection's
  // state) is given by the caller; the rest of what was stamped and is not
  // accounted for is unanswered.
  ClientTotals Read(uint64_t inFlight = 0) const;
};

// The first few misrouted echoes a client received: which client sent each.
// Written by the receive thread, read by any.
class MisrouteLog {
 public:
  static constexpr int kKept = 4;
  void Note(uint32_t sender);
  // Senders noted so far (at most kKept), in order.
  int Read(std::array<uint32_t, kKept>* senders) const;

 private:
  std::array<std::atomic<uint32_t>, kKept> senders_{};
  std::atomic<int> count_{0};
};
