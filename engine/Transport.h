// What carries a connection's bytes over its socket. The plain transport
// is TCP itself: the descriptor's own send and recvmsg, with the kernel's
// time of each read. Another (TLS) wraps them, and may need the socket the
// other way than the call: a read that must first send (a handshake's
// next message), a write that must first receive. Each call that can go
// no further now says what it waits for, and the connection watches the
// socket for that. A transport may also hold bytes it has read and not
// yet given (Holding): those are read without waiting for the socket.
//
// Threads: its connection's I/O thread. Ownership: one per connection,
// owned by it; the socket stays the connection's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

class Transport {
 public:
  enum class Wants : uint8_t { Readable, Writable };
  struct Io {
    // > 0: the bytes moved; 0 (a read): the peer closed in order; < 0:
    // none moved, `error` says why (EAGAIN or EINTR: none can now, and
    // `wants` says what the transport waits for).
    ssize_t bytes = 0;
    int error = 0;
    Wants wants = Wants::Readable;
    // System calls it took (a ring's reads and writes take none of their own).
    uint8_t calls = 1;
  };

  virtual ~Transport() = default;
  // The socket `fd` connected: what the transport sets on it.
  virtual void Opened(int fd) = 0;
  // Its handshake, as far as it can go now: bytes > 0 once done (at once
  // for a transport that has none), < 0 as for a read or a write.
  virtual Io Handshake(int /*fd*/) { return {1}; }
  virtual bool HasHandshake() const { return false; }
  // Reads what has arrived into `into`; `*arrived` is when its last byte
  // came (ns of CLOCK_REALTIME; 0: not known).
  virtual Io ReadSome(int fd, std::span<uint8_t> into, int64_t* arrived) = 0;
  // Writes as much of `bytes` as the socket takes now.
  virtual Io WriteSome(int fd, std::span<const uint8_t> bytes) = 0;
  // It holds bytes read from the socket that a read has not yet given.
  virtual bool Holding() const { return false; }
  // The words of a failure whose Io said `error`, as a line says them.
  virtual std::string Words(int error) const;
  // The socket is closing: what the transport kept of it goes (and what
  // it says on closing is sent, as far as the socket takes it now).
  virtual void Closed() {}
};

// Asks the kernel to say when what each read of `fd` takes arrived.
void AskArrivalTimes(int fd);
// recvmsg of `fd` into `into` (its result, errno as it left it); `*arrived`
// the kernel's time of the bytes (ns of CLOCK_REALTIME), left as it was
// when the kernel does not say.
ssize_t ReceiveTimed(int fd, std::span<uint8_t> into, int64_t* arrived);

// TCP as it is: a read's time is the kernel's (SO_TIMESTAMPNS).
class PlainTransport final : public Transport {
 public:
  void Opened(int fd) override;
  Io ReadSome(int fd, std::span<uint8_t> into, int64_t* arrived) override;
  Io WriteSome(int fd, std::span<const uint8_t> bytes) override;
};
