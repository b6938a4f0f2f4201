// An in-process frame server for tests of the window: listens on a fixed
// port (6400 by default, the port the window's commands use), accepts every
// connection, reads every frame, checks it is one well-formed test record as
// frameload sends them, optionally echoes it, and keeps counts per
// connection in accept order. Its own thread does the work; the accessors
// are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class RecordingServer {
 public:
  struct Connection {
    int frames = 0;          // whole frames received
    int malformed = 0;       // frames that are not one test record of 1000..1999 bytes
    int32_t minLength = 0;   // smallest and largest body length seen
    int32_t maxLength = 0;
    int echoed = 0;          // frames sent back whole (with echo on)
    bool closed = false;     // the client closed it
    int64_t openedAt = 0;    // Unix time in ns it was accepted
    int64_t closedAt = 0;    // and closed (0: open)
  };

  explicit RecordingServer(uint16_t port = 6400, bool echo = true);
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  uint16_t Port() const { return port_; }
  std::vector<Connection> Connections() const;
  // Closes every open connection in order (FIN after everything echoed so
  // far); frames that arrive afterwards are not echoed.
  void CloseAll();
  // Connections still open.
  int OpenCount() const;
  // When each whole frame arrived, Unix time in ns, in order.
  std::vector<int64_t> FrameTimes() const;
  // Waits (up to 10 s) until `done` holds for the connections.
  bool WaitUntil(const std::function<bool(const std::vector<Connection>&)>& done) const;

 private:
  void Run();

  int listener_ = -1;
  uint16_t port_ = 0;
  int wake_[2] = {-1, -1};
  bool echo_;
  mutable std::mutex mutex_;
  std::vector<Connection> connections_;  // guarded by mutex_
  std::vector<int64_t> frameTimes_;      // guarded by mutex_
  std::vector<int> slots_;               // guarded by mutex_; index into connections_ per socket
  std::thread thread_;
};
