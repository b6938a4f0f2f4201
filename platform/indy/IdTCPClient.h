// TIdTCPClient: one blocking TCP connection (IPv4 or IPv6) that two threads share, with
// its I/O handler (frame write and frame read) and its input buffer.
//
//   UI thread:      Connect  Connected  Disconnect  InputBuffer->Clear  Write
//   reading thread: Connected  Disconnect  InputBuffer->Clear  ReadStream
//
// Thread rules
// - Every operation above may run at the same moment as any other on the
//   other thread. Writes come from one thread at a time, reads likewise.
// - A close (`Disconnect`) from either thread shuts the socket down, which
//   ends a read or write blocked on the other thread at once. The descriptor
//   itself is closed only when no thread is inside a call on it any more, so
//   a later `Connect` can never reuse its number while an old read is still
//   running.
// - Only `ReadStream` takes received bytes; `Clear` discards them. A read
//   that a close or a clear overtakes raises `EIdClosedSocket` and returns no
//   byte of it, so bytes of one connection never end up in a frame of the
//   next.
// Ownership: owns its socket and buffer; must outlive every call on it (the
// owner joins the reading thread before destroying it).
//
// Frames: a 4-byte big-endian signed count, then that many payload bytes.
// Nagle's algorithm stays on; a frame leaves in one gather write.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "indy/IdException.h"
#include "vcl/MemoryStream.h"

class TIdTCPClient;

// Received bytes not yet taken by a read.
class TIdBuffer {
 public:
  // Discards every byte received and not yet read. Any thread.
  void Clear();

 private:
  friend class TIdTCPClient;
  explicit TIdBuffer(TIdTCPClient& owner) : owner_(owner) {}
  TIdTCPClient& owner_;
};

class TIdIOHandler {
 public:
  // Sends one frame: the count, then the stream's bytes. ASize 0 means the
  // whole stream from its start; otherwise ASize bytes from the position.
  // With AWriteByteCount false only the bytes go out. Blocks until all of it
  // is handed to the socket. Raises EIdClosedSocket when closed (also when a
  // close overtakes the write), EIdSocketError on failure.
  void Write(TMemoryStream* AStream, int64_t ASize = 0, bool AWriteByteCount = false);

  // Reads one frame's payload into AStream at its position, waiting without
  // time limit. AByteCount -1 reads the 4-byte count first; a value >= 0
  // reads exactly that many bytes. The stream grows only as bytes arrive.
  // Raises EIdClosedSocket (closed on this side), EIdConnClosedGracefully
  // (the peer closed; what it sent before is still read first),
  // EIdSocketError, EIdInvalidByteCount (negative count), EIdFrameTooLarge
  // (a count above MaxByteCount, refused as soon as it is read),
  // EOutOfMemory. A partial payload is left in the stream but is not a frame.
  void ReadStream(TMemoryStream* AStream, int64_t AByteCount = -1);

  // The largest frame byte count a read accepts (default 16 MiB). Any thread.
  static constexpr int32_t kDefaultMaxByteCount = 16 * 1024 * 1024;
  int32_t MaxByteCount() const { return maxByteCount_.load(std::memory_order_relaxed); }
  void SetMaxByteCount(int32_t limit) { maxByteCount_.store(limit, std::memory_order_relaxed); }

  // The connection (counted by `Connect`) that the last `ReadStream` read
  // from. For the reading thread only.
  uint64_t LastReadConnection() const { return lastReadConnection_; }

  TIdBuffer* const InputBuffer;

 private:
  friend class TIdTCPClient;
  TIdIOHandler(TIdTCPClient& owner, TIdBuffer* buffer) : InputBuffer(buffer), owner_(owner) {}
  TIdTCPClient& owner_;
  uint64_t lastReadConnection_ = 0;  // the reading thread's own
  std::atomic<int32_t> maxByteCount_{kDefaultMaxByteCount};
};

class TIdTCPClient {
 public:
  TIdTCPClient();
  ~TIdTCPClient();  // closes the connection if open
  TIdTCPClient(const TIdTCPClient&) = delete;
  TIdTCPClient& operator=(const TIdTCPClient&) = delete;

  // Opens the connection; blocks until it is open or has failed, or the
  // connect time-out has passed. Raises EIdAlreadyConnected, leaving an
  // open connection untouched, EIdConnectTimeout or EIdSocketError (the
  // connection stays closed). A host is an IPv4 or IPv6 address or a name;
  // a name's addresses are tried in turn, each with the time-out, and the
  // last failure is the one raised.
  void Connect(const std::string& AHost, uint16_t APort);

  // The longest a Connect waits, in milliseconds; 0 (the default) waits as
  // long as the system does. Set before connecting, from the connecting
  // thread.
  void SetConnectTimeout(int milliseconds) { connectTimeoutMs_ = milliseconds; }

  // The local address later connects leave from (an IPv4 or IPv6 address
  // of this machine; empty: the system's choice). Only the port is left to
  // the system, and only at connect time (IP_BIND_ADDRESS_NO_PORT), so that
  // one local port serves connections to different targets. Connecting
  // thread, before connecting.
  void SetSourceAddress(std::string address) { source_ = std::move(address); }

  // Whether later connects turn Nagle's algorithm off (TCP_NODELAY), so
  // that each frame leaves when it is written instead of waiting for the
  // acknowledgement of the one before. Off by default: the I/O handler's
  // UseNagle. Connecting thread, before connecting.
  void SetNoDelay(bool on) { noDelay_ = on; }

  // A Connect in progress, and every later one, gives up within 50 ms with
  // EIdConnectAbandoned (a program that is stopping). Any thread.
  void AbandonConnects() { abandoned_.store(true, std::memory_order_relaxed); }

  // The number of the connection opened last (1 for the first; 0 before
  // any). Any thread.
  uint64_t ConnectionNumber() const;

  // True while open or while received bytes remain unread.
  bool Connected() const;

  // Closes the connection if open; nothing happens when it is closed. Also
  // wakes a WaitUntilConnected in progress.
  void Disconnect();

  // Waits until the connection is open (or holds unread bytes), a
  // Disconnect is called, or `timeout` passes; returns Connected(). Lets an
  // idle reading thread sleep instead of polling. Any thread.
  bool WaitUntilConnected(std::chrono::milliseconds timeout);

  // Closes the connection and discards its unread input, but only if it is
  // still connection number `connection` (see LastReadConnection): the
  // reading thread uses this to end the connection it failed on without
  // touching one the other thread has opened since.
  void DisconnectConnection(uint64_t connection);

  TIdIOHandler* const IOHandler;

 private:
  friend class TIdBuffer;
  friend class TIdIOHandler;

  // Owns one descriptor; closes it when the last user lets go.
  struct Socket {
    explicit Socket(int descriptor) : fd(descriptor) {}
    ~Socket();
    const int fd;
  };
  using SocketRef = std::shared_ptr<Socket>;

  // One read in progress: the socket and the epoch it started under.
  struct ReadSession {
    SocketRef socket;
    uint64_t epoch;
  };


  void ClearInput();
  void Send(TMemoryStream* stream, int64_t size, bool writeByteCount);
  void Receive(ReadSession& session, uint8_t* into, int64_t count);
  void Receive(ReadSession& session, TMemoryStream* into, int64_t count);
  // Makes sure the input buffer holds at least one byte; returns where the
  // waiting bytes start and how many there are.
  int64_t FillInput(ReadSession& session, int64_t* head);
  void Consume(const ReadSession& session, int64_t count);

  // The input buffer starts small and grows once to the larger size when a
  // receive fills it (a peer sending faster than one frame at a time).
  static constexpr int64_t kInputStart = 16 * 1024;
  static constexpr int64_t kInputMost = 64 * 1024;

  TIdBuffer buffer_;
  TIdIOHandler handler_;
  int connectTimeoutMs_ = 0;  // the connecting thread's own
  std::string source_;        // likewise
  bool noDelay_ = false;      // likewise
  std::atomic<bool> abandoned_{false};

  mutable std::mutex mutex_;
  std::condition_variable opened_;  // signalled by Connect and Disconnect
  SocketRef socket_;        // guarded by mutex_; null while closed
  uint64_t epoch_ = 0;      // guarded by mutex_; bumped by open, close, clear
  uint64_t connection_ = 0; // guarded by mutex_; bumped by every open
  int64_t inputHead_ = 0;   // guarded by mutex_; first unread byte
  int64_t inputTail_ = 0;   // guarded by mutex_; end of received bytes
  // The bytes themselves are touched by the reading thread alone: it fills
  // them from the socket and copies them out; other threads only move the
  // indices above.
  std::unique_ptr<uint8_t[]> input_;
  int64_t inputCapacity_ = 0;  // the reading thread's own, like input_
};
