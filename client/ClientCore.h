// ClientCore: what one test client does with its traffic, whoever moves
// its bytes. The window's `TClient` feeds it from blocking reads on a
// thread of its own; frameload-cli's engine feeds it from non-blocking ones
// on an event loop. Both give the same log lines, counters and echo
// accounting for the same bytes, because both go through here.
//
// It stamps and numbers the records the client sends, walks every frame
// the client receives (its fault lines, counted), accounts for every echo
// and times it, and writes the lines of the client's connects, closes,
// send failures and receive failures. It never touches a socket: the
// driver says what happened, and is told when to close (a foreign record).
//
// Threads: the sending side (`Stamp`, `Unstamp`, `Sent`, `Connect*`,
// `Disconnected`, `SendFailed`) runs on the thread that drives the client;
// the receiving side (`Frame`, `Failure`, `ClosedByServer`) on the thread
// that reads it; the two may be one thread. `SentOn` and `InFlight` run on
// any. Ownership: the counters, misroute log and echo timer belong to the
// caller and must outlive the core.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "Counters.h"
#include "Echo.h"
#include "FaultListener.h"
#include "LogSink.h"
#include "Tally.h"

// The receive loop's failure lines: "접속 해제 #1" (a failure of the
// connection), "#2" (any other failure) and "#3" (an unknown one).
enum class ReceiveFailure { Connection, Receive, Unknown };

class ClientCore {
 public:
  ClientCore(uint32_t index, ClientCounters& counters, MisrouteLog& misroutes, EchoTimer& timer)
      : index_(index), counters_(counters), misroutes_(misroutes), tally_(counters, &timer) {}
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  // The client's number in its run (0..), written into its stamps.
  uint32_t Number() const { return index_; }

  // Every fault the client logs is also told to `listener` (null: none),
  // which must outlive the client's use of it.
  void SetFaultListener(ClientFaultListener* listener) { listener_.store(listener); }
  // When the run's figures began (StampClock ns, read on the receiving
  // side; null or 0: from the start): an echo of a record written before
  // then counts with the warm-up, not as matched in the figures. Set
  // before the client is used; the value belongs to the caller.
  void SetFiguresFrom(const uint64_t* at) { figuresFrom_ = at; }
  // The client's log lines go to `sink` (null: printf to standard output),
  // which must outlive the client's use of it. Before the client is used;
  // the sending and the receiving side must then run on the sink's thread.
  void SetLogSink(LogSink* sink) { sink_ = sink; }

  // --- sending side ---
  // Writes the client's stamp for connection `connection` over the start of
  // `body` (at least StampSize bytes) and publishes its sequence before the
  // record goes out: an echo may be read before the write returns and must
  // be judged against a count that includes it. Returns the sequence.
  uint64_t Stamp(std::span<uint8_t> body, uint64_t connection, uint64_t due);
  // The record stamped with `sequence` never left.
  void Unstamp(uint64_t sequence) { sendSequence_.store(sequence, std::memory_order_release); }
  // A frame of `bytes` (its count included) was handed to the socket.
  void Sent(uint64_t bytes, bool stamped);
  // A record that was due went nowhere: the client was not connected
  // (`skipped`) or the connection could not take it (`blocked`).
  void Skipped() { counters_.skipped.Add(); }
  void Unsent(uint64_t n) { counters_.unsent.Add(n); }
  void Blocked() { counters_.blocked.Add(); }
  // A record left late (an engine's measure of its own pace).
  void Late() { counters_.late.Add(); }
  void ConnectAttempted() { counters_.connectAttempts.Add(); }
  // Logs "TClient::Connect() <message>".
  void ConnectFailed(const std::string& message);
  // A Disconnect command: counted, `close` run, then (once the connection
  // is closed) "TClient::Disconnect()". When `close` throws, the line is
  // not written and the exception goes on to the caller.
  template <class Close>
  void Disconnect(Close&& close) {
    counters_.disconnects.Add();
    close();
    LogPrintf(sink_, "TClient::Disconnect()\n");
  }
  // A send on `connection` failed, as the window's client handles it:
  // counted and told, the driver's `disconnect` run (the client's
  // disconnect command, which writes its own line), then
  // "TClient::SendPacket() <message>, <size>" (`size`: the bytes built).
  template <class Disconnect>
  void SendFailure(const std::string& message, uint64_t connection, int64_t size, Disconnect&& disconnect) {
    SendFailed(message, connection);
    disconnect();
    SendFailureLine(message, size);
  }

  // --- receiving side ---
  // One whole frame's payload, read on `connection`: its bytes counted,
  // every record walked (bodies copied to `bodyArea`), every fault logged
  // and counted, every stamped echo accounted for and timed. Returns true
  // when the connection must be closed (a foreign record; its line says so
  // and no "TClient::Disconnect()" follows). The driver closes it (and
  // gives back what the frame took), then calls FrameDone, which counts the
  // frame: a reader that sees the count sees everything the frame did.
  // `arrived` (StampClock ns) is when the frame came, as the driver knows
  // it; 0: now, read off the clock at its first echo.
  bool Frame(uint64_t connection, std::span<const uint8_t> payload, std::span<uint8_t> bodyArea, uint64_t arrived = 0);
  void FrameDone() { counters_.framesReceived.Add(); }
  // The receive loop failed on `connection`: the line, counted. Never throws.
  void Failure(ReceiveFailure failure, const std::string& message, uint64_t connection) noexcept;
  // The server closed the connection in an orderly way: counted, no line.
  void ClosedByServer() { counters_.closedByServer.Add(); }

  // Records sent so far on `connection`, or EchoTracker::kUnknown when the
  // sender has moved on. Any thread.
  uint64_t SentOn(uint64_t connection) const;
  // Records sent on `connection` (the open one, or 0 when closed) and not
  // yet answered. Any thread.
  uint64_t InFlight(uint64_t connection) const;

 private:
  class Walk;
  void Tell(ClientFault fault) const;
  void SendFailed(const std::string& message, uint64_t connection);
  void SendFailureLine(const std::string& message, int64_t size);

  const uint32_t index_;
  ClientCounters& counters_;
  MisrouteLog& misroutes_;
  Tally tally_;
  std::atomic<ClientFaultListener*> listener_{nullptr};
  LogSink* sink_ = nullptr;
  const uint64_t* figuresFrom_ = nullptr;
  // The sending side's stamps: the connection they are numbered for and the
  // next sequence (the sender writes, any reads: the connection first, then
  // the sequence).
  std::atomic<uint64_t> sendConnection_{0};
  std::atomic<uint64_t> sendSequence_{0};
  // The receiving side's echo tracking, and what it has reached (the
  // receiver writes, any reads).
  EchoTracker tracker_;
  std::atomic<uint64_t> echoConnection_{0};
  std::atomic<uint64_t> echoExpected_{0};
};
