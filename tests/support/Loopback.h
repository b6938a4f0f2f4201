// A scripted peer for the client's tests: a listening socket on 127.0.0.1
// (a free port) and blocking helpers to send exact bytes, split them, read
// what the client sent, close or reset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer();
  Peer(Peer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Send(const Bytes& bytes);          // one write
  // One segment per byte; stops quietly once the client has closed.
  void SendBytewise(const Bytes& bytes);
  // Exactly n bytes, or fewer if the client closes or 10 s pass.
  Bytes Receive(size_t n);
  // Waits (up to 10 s) for the client's close; true if it came.
  bool WaitForClose();
  int Fd() const { return fd_; }
  void Close();  // orderly close (FIN)
  void Reset();  // abortive close (RST)

 private:
  int fd_;
};

// A listening TCP socket on 127.0.0.1:`port` (0: a free one), its port in
// *bound; -1 when the port is taken.
int ListenOnLoopback(uint16_t port, uint16_t* bound);

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  uint16_t Port() const { return port_; }
  Peer Accept();  // waits up to 10 s; on time-out fails the test and returns a dead peer

 private:
  int fd_;
  uint16_t port_;
};

// Byte builders for frames and records.
Bytes Frame(const Bytes& payload);
Bytes Record(uint32_t type, int32_t length, int32_t lengthCheck, size_t bodyBytes);
Bytes GoodRecord(int32_t length);  // TestPacketType, consistent lengths, a body of `length`
Bytes Cat(std::initializer_list<Bytes> parts);
// Byte strings joined, for tables of wire bytes.
inline Bytes& operator+=(Bytes& a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes operator+(Bytes a, const Bytes& b) { return a += b; }

// The body of GET `path` from an HTTP server on 127.0.0.1:`port` ("" when
// none answered within 10 s).
std::string HttpGet(uint16_t port, const std::string& path);
// A port that was free a moment ago (for a program to listen on).
uint16_t FreePort();

// A loopback port where nothing listens while the object lives: bound and
// never listened on, so a connect to it is refused and no other test's
// server can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// UTF-8 to code page 949 through iconv, for expected log texts.
std::string Cp949(const std::string& utf8);

// Open descriptors, threads and resident memory (KiB) of this process.
int OpenDescriptorCount();
int ThreadCount();
// ThreadCount() to compare a later count with. A sanitizer's runtime starts
// a thread of its own with the first thread; this makes sure that has happened.
int BaselineThreadCount();
long ResidentKiB();
