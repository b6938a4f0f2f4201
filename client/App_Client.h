// TClient: one test client, a TCP connection to the server under test plus a
// thread of its own that receives, walks and checks every frame on it.
//
// Threads
// - The client's own thread runs `Execute` from construction until
//   destruction, at time-critical priority: while not connected it sleeps
//   until a Connect wakes it (looking again at least every 100 ms), and
//   otherwise waits without time limit for the next frame, with no pause
//   between frames.
// - `Connect`, `Disconnect` and `SendPacket` run on the caller's (UI) thread
//   while `Execute` reads the same connection; `IsConnected` runs on either.
//   The connection object makes that safe (see indy/IdTCPClient.h); the
//   client itself takes no lock.
// Failures: no operation raises an `Exception` to its caller; each becomes a
//   log line on standard output, a false result or nothing. Every fault the
//   receive loop finds is one log line.
// Measures: besides the log, the client counts what it does and finds
//   (`Stats`): the UI thread's side (connects, sends) and the receive
//   thread's (frames, records, faults, echoes and their latency), each
//   written by its own thread and readable by any. A record sent with
//   `SendStamped` carries the client's stamp (Stamp.h); its echo is
//   accounted for (Echo.h) and timed. What the client does with its bytes
//   is its `ClientCore` (shared with frameload-cli's engine); this class is
//   how the window drives it: a blocking connection and a receive thread.
// Ownership: the client owns `Connection`; the destructor stops the thread
//   (terminate, close, join) before releasing it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ClientCore.h"
#include "ClientStats.h"
#include "FaultListener.h"
#include "indy/IdTCPClient.h"
#include "vcl/Thread.h"

class TClient final : public TThread {
 public:
  // `index`: the client's number in its table, written into its stamps.
  explicit TClient(uint32_t index = 0);
  ~TClient() override;

  // True while the connection is open or still holds unread bytes.
  bool IsConnected();
  // Blocks until connected or failed; a failure is logged.
  void Connect(const std::string& host, uint16_t port);
  // Closes if open and logs "TClient::Disconnect()".
  void Disconnect();
  // Sends one record as one frame if connected. `body` may be null: then
  // only the header goes out, still stating `length`.
  void SendPacket(int32_t type, const void* body, int32_t length);
  // SendPacket of a TestPacketType record whose body starts with this
  // client's stamp instead of the first StampSize bytes of `body` (a body
  // shorter than that, or none, goes out unstamped). `due`: when the tick
  // that sends it was due, on StampClock.
  void SendStamped(const void* body, int32_t length, uint64_t due);

  // Every fault the client logs is also told to `listener` (null: none),
  // which must outlive the client's use of it. Before connecting.
  void SetFaultListener(ClientFaultListener* listener) { core_.SetFaultListener(listener); }

  uint32_t Index() const { return index_; }
  // Frames received whole and walked since construction. Any thread.
  int64_t FramesReceived() const { return static_cast<int64_t>(stats_.counters.framesReceived.Get()); }
  // What the client has measured. Any thread.
  const ClientStats& Stats() const { return stats_; }
  // The counters as they stand, with the records in flight on the open
  // connection told apart from the unanswered ones. Any thread.
  ClientTotals Totals() const;

  TIdTCPClient* const Connection;

 protected:
  void Execute() override;

 private:
  // Records the echo latencies into the client's histograms.
  class Timer final : public EchoTimer {
   public:
    explicit Timer(ClientStats& stats) : stats_(stats) {}
    void Record(uint64_t fromWrite, uint64_t fromDue) override {
      stats_.latency.Record(fromWrite);
      stats_.latencyFromDue.Record(fromDue);
    }

   private:
    ClientStats& stats_;
  };

  void Send(int32_t type, const void* body, int32_t length, const uint64_t* due);
  // Closes the connection and drops its unread input after a receive failure.
  void Recover();
  uint64_t InFlight() const;

  const uint32_t index_;
  ClientStats stats_;
  Timer timer_{stats_};
  ClientCore core_{index_, stats_.counters, stats_.misroutes, timer_};
};
