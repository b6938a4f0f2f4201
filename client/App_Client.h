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
// Ownership: the client owns `Connection`; the destructor stops the thread
//   (terminate, close, join) before releasing it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "indy/IdTCPClient.h"
#include "vcl/Thread.h"

class TClient final : public TThread {
 public:
  TClient();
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

  // Frames received whole and walked since construction. Any thread.
  int64_t FramesReceived() const { return framesReceived_.load(std::memory_order_relaxed); }

  TIdTCPClient* const Connection;

 protected:
  void Execute() override;

 private:
  // Closes the connection and drops its unread input after a receive failure.
  void Recover();

  std::atomic<int64_t> framesReceived_{0};  // written by the client's thread only
};
