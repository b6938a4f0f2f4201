// One client's connection on an event loop: its non-blocking socket, the
// bytes of frames the socket has not taken yet (a queue of at most
// kQueueBytes), and the frames arriving in pieces (FrameReader). It moves
// bytes through its transport (Transport.h: plain TCP unless it is given
// another) and says what happened; what the bytes mean is the client
// logic's, when to connect the connector's.
//
// The word its events carry is (serial << 32 | slot), the serial counting
// the sockets it has held: an event of a socket closed earlier in the same
// batch of events is never taken for its successor's.
//
// Threads: the owning I/O thread only. Ownership: owns its socket; the
// event loop must outlive it.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "EventLoop.h"
#include "FrameReader.h"
#include "Transport.h"
#include "UniqueFd.h"

class Connection {
 public:
  static constexpr size_t kQueueBytes = 8 * 1024;
  // Reads of one connection for one event: the others get their turn.
  static constexpr int kReadsPerEvent = 4;

  Connection(EventLoop& loop, uint32_t slot, int32_t maxFrame, FrameFormat format = {},
             std::optional<FrameFormat> first = std::nullopt)
      : loop_(loop), slot_(slot), reader_(maxFrame, format, first) {}
  Connection(Connection&&) = default;

  static uint32_t SlotOf(uint64_t word) { return static_cast<uint32_t>(word & 0xffffffff); }
  // Whether `word` is an event of the socket held now.
  bool Owns(uint64_t word) const { return socket_.Valid() && static_cast<uint32_t>(word >> 32) == serial_; }

  // Its bytes go through `transport` from the next connect on (null: plain TCP).
  void SetTransport(std::unique_ptr<Transport> transport) { own_ = std::move(transport); }
  bool HasSocket() const { return socket_.Valid(); }
  int Fd() const { return socket_.Get(); }
  // Takes a socket whose connect has begun: watched until writable.
  void TakeConnecting(UniqueFd socket);
  enum class Shake { Done, Waiting, Failed };
  // Its connect completed: the transport's handshake goes as far as it can
  // now. Waiting: the socket is watched as the transport wants; Failed:
  // `*words` says why.
  Shake Handshake(std::string* words);
  // Its transport has a handshake (TLS).
  bool Handshakes() const { return Carrier().HasHandshake(); }
  // Its connect (and handshake) completed: watched for reading from now
  // on, and with `noDelay` frames leave as written (TCP_NODELAY).
  void Established(bool noDelay);
  // Closes the socket and forgets what was queued and a frame half read,
  // giving their memory back.
  void Close();

  enum class Write { Done, Blocked, Failed };
  // Whether a frame of `bytes` can be taken now: what waits is written as
  // far as the socket takes it first. Blocked: the queue has no room for
  // it. Failed: the system's error in `*error`.
  Write Ready(size_t bytes, int* error);
  // One whole frame, after Ready said Done: written now as far as the
  // socket takes it, the rest queued. Failed: the error in `*error`.
  Write Send(std::span<const uint8_t> frame, int* error);
  // Writes what waits in the queue as far as the socket takes it; false
  // and the error on failure.
  bool Flush(int* error);
  // The words of a failure a call gave as `error`.
  std::string Words(int error) const { return Carrier().Words(error); }
  // A read waits for the socket to be writable (a transport's), or a
  // write for it to be readable: that event goes to it too.
  bool ReadWaitsForWritable() const { return readWantsWrite_; }
  bool WriteWaitsForReadable() const { return writeWantsRead_; }
  // Its transport holds bytes read that no frame has taken yet: they are
  // read without waiting for the socket.
  bool Holding() const { return socket_.Valid() && Carrier().Holding(); }

  enum class Read {
    Drained,  // everything that had arrived was read
    More,     // the reads of one event were used up; more may wait
    Closed,   // the peer closed in an orderly way
    Failed,   // the socket failed (`*error`)
    Refused,  // a frame count that cannot be read (`*words`, as the reader says it)
    Stopped,  // `onFrame` asked to stop
  };
  // Reads what has arrived into `buffer` and hands each whole frame's
  // payload to `onFrame(payload, arrived)`, `arrived` being when the kernel
  // took the bytes that completed it (ns of CLOCK_REALTIME; 0 when it did
  // not say); it returns false to stop (the connection is then to be
  // closed: the rest of what came is dropped with it). A read takes what
  // has arrived, and the kernel's time is that of its last bytes: frames
  // that came apart but are read together share it. With `precise`, each
  // read ends at a frame's edge (a count, then its payload), so that each
  // frame has its own time, at two reads a frame.
  template <class OnFrame>
  Read Receive(std::span<uint8_t> buffer, OnFrame&& onFrame, int* error, std::string* words, bool precise = false);

 private:
  uint64_t Word() const { return uint64_t{serial_} << 32 | slot_; }
  void WatchWrites(bool on);
  void Open();
  Transport& Carrier() { return own_ ? *own_ : static_cast<Transport&>(plain_); }
  const Transport& Carrier() const { return own_ ? *own_ : static_cast<const Transport&>(plain_); }

  EventLoop& loop_;
  const uint32_t slot_;
  UniqueFd socket_;
  uint32_t serial_ = 0;
  bool writeWatched_ = false;
  bool opened_ = false;          // the transport was told of the socket
  bool readWantsWrite_ = false;  // the last read waits for the socket to be writable
  bool writeWantsRead_ = false;  // the last write waits for it to be readable
  std::vector<uint8_t> queue_;  // bytes the socket has not taken yet
  size_t queueSent_ = 0;        // of them, taken
  FrameReader reader_;
  PlainTransport plain_;
  std::unique_ptr<Transport> own_;  // another transport, when given
};

template <class OnFrame>
Connection::Read Connection::Receive(std::span<uint8_t> buffer, OnFrame&& onFrame, int* error, std::string* words,
                                     bool precise) {
  for (int turn = 0; turn < kReadsPerEvent * (precise ? 8 : 1); ++turn) {
    int64_t arrived = 0;
    const std::span<uint8_t> into = precise ? buffer.first(std::min(buffer.size(), reader_.Needed())) : buffer;
    const Transport::Io io = Carrier().ReadSome(socket_.Get(), into, &arrived);
    loop_.CountSyscall(io.calls);
    if (io.bytes >= 0 && readWantsWrite_) {
      readWantsWrite_ = false;
      WatchWrites(queueSent_ < queue_.size());
    }
    const ssize_t got = io.bytes;
    if (got == 0) return Read::Closed;
    if (got < 0) {
      if (io.error == EAGAIN || io.error == EINTR) {
        if (readWantsWrite_ != (io.wants == Transport::Wants::Writable)) {
          readWantsWrite_ = !readWantsWrite_;
          WatchWrites(readWantsWrite_ || queueSent_ < queue_.size());
        }
        return Read::Drained;
      }
      *error = io.error;
      return Read::Failed;
    }
    bool stopped = false;
    const auto failure = reader_.Feed(buffer.first(static_cast<size_t>(got)), [&](std::span<const uint8_t> payload) {
      stopped = !onFrame(payload, arrived);
      return !stopped;
    });
    if (stopped) return Read::Stopped;
    if (failure) {
      *words = *failure;
      return Read::Refused;
    }
    if (static_cast<size_t>(got) < into.size() && !Carrier().Holding()) return Read::Drained;
  }
  return Read::More;
}
