// What a client does with its connection, whichever traffic it drives:
// frameload's own test records (TestRecords) or a scenario's flow
// (FlowLogic). The I/O thread tells it what happened and when a send is
// due; it answers through its Port. It never sees a socket, and the loop
// never knows which it drives.
//
// Threads: every call on the client's I/O thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// A client's way out: its connection, as the I/O thread holds it.
class Port {
 public:
  enum class Result { Sent, Blocked, Failed };
  // Whether a frame of `bytes` can be taken now; Blocked: its queue has no
  // room; Failed: the connection failed (and is closed: the logic's Closed
  // has been called).
  virtual Result Ready(size_t bytes) = 0;
  // One whole frame, after Ready said Sent; `record` is what the failure
  // line names as the bytes built. Failed: as for Ready.
  virtual Result Send(std::span<const uint8_t> frame, int64_t record) = 0;
  // What follows when the logic gives its connection up.
  enum class After : uint8_t {
    Backoff,    // with reconnects on, it comes back after its backoff
    Reconnect,  // it comes back after its backoff, reconnects on or not
    Stop,       // the client sends nothing more in the run (counted stopped)
  };
  // The logic gives the connection up (a scenario's step failed): it is
  // closed, the logic's Closed called before this returns, and then what
  // `after` says.
  virtual void Close(After after = After::Backoff) = 0;

 protected:
  ~Port() = default;
};

class ConnectionLogic {
 public:
  virtual ~ConnectionLogic() = default;
  // The connection opened: its number (from 1), and now.
  virtual void Opened(uint64_t connection, uint64_t now) = 0;
  // The connection closed, for whatever reason.
  virtual void Closed() = 0;
  // The schedule says a send is due (a record, or a scenario's iteration);
  // the client may not be connected (counted skipped).
  virtual void Due(uint64_t due, uint64_t now) = 0;
  // `n` sends were due when the traffic stopped and will never be made
  // (the sender was behind): counted unsent.
  virtual void Unsent(uint64_t n) = 0;
  // A whole frame's payload arrived at `arrived` (0: now). False: close
  // the connection (what came after it is dropped).
  virtual bool Received(std::span<const uint8_t> payload, uint64_t arrived, uint64_t now) = 0;
  // Time passed; and when it next has something to do (UINT64_MAX: never).
  virtual void Tick(uint64_t now) { (void)now; }
  virtual uint64_t NextTimer() const { return UINT64_MAX; }
  // What it awaits on the open connection.
  virtual uint64_t InFlight() const = 0;
  // Whether each frame's arrival needs a time of its own (several replies
  // awaited at once, or pushes that may come between them): then the
  // connection is read a frame at a time when reads are gathered.
  virtual bool PreciseReads() const { return false; }
};
