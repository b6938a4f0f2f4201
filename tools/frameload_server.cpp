// frameload-server: a reference frame server for trying frameload and its
// tests on loopback. It speaks the same frames (4-byte big-endian count,
// then the payload) and echoes every whole frame by default.
//
// With --fault it plays one scripted fault on each connection: most answer
// the connection's first frame with it; the echo faults (drop-every,
// duplicate-every, reorder, misroute) disturb the echoes themselves. --delay
// holds every answer back. For load measurements it can also drain without
// answering (--mode sink), send frames as fast as the client takes them
// (--mode flood), or send every frame it receives to every connection
// (--mode broadcast).
//
// A fault that ends a connection ends it for good: nothing more is sent on
// it, and what the client still sends is read and discarded, so that a
// close is the orderly one it names (FIN, never a reset from unread bytes).
// A connection whose frame count is negative or above 16 MiB is closed at
// once: its input is never held toward an absurd count.
//
// Non-blocking sockets and an epoll loop per serving thread (--threads N:
// each with its own listening socket on the shared port). Live counts go
// to standard output once a second unless --quiet.
//
// With --tls-cert and --tls-key every connection speaks TLS (OpenSSL,
// non-blocking): the same frames inside it, close_notify before the write
// side shuts; --tls-client-ca demands a client certificate from that CA.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Packet.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

enum class Mode { Echo, Sink, Flood, Broadcast };

enum class Fault {
  None,
  // Answers to the first frame of a connection.
  Reset,           // reset the connection (RST)
  Close,           // orderly close (FIN)
  CloseMidFrame,   // half the frame's echo, then an orderly close
  ShortHeader,     // a frame with an 11-byte payload
  Inconsistent,    // a record whose LengthCheck equals its Length
  ShortBody,       // a record that states more body than the frame holds
  Foreign,         // a record of type 7, then a good record, same frame
  Oversize,        // a record with a 40000-byte body, then a good record
  NegativeCount,   // the count 0xFFFFFFFB, then silence
  HugeCount,       // the count 0x7FFFFFFF, 10 bytes, then silence
  Burst,           // the frame echoed 1000 times in one write
  Trickle,         // every echo one byte per segment
  NoRead,          // never read: the client's sends back up
  // Faults of the echoes themselves.
  DropEvery,       // every Nth frame of a connection is not echoed
  DuplicateEvery,  // every Nth frame of a connection is echoed twice
  Reorder,         // a connection's first two echoes swap places
  Misroute,        // a connection's first frame is echoed to another connection
  CorruptEvery,    // every Nth echo of a connection has one bit of its sequence flipped
  SilentAfter,     // a connection's first N frames are echoed, then none: it stays open, read and unanswered
};

struct FaultName {
  const char* name;
  Fault fault;
  bool counted;  // takes "=N"
};

constexpr FaultName kFaults[] = {
    {"echo", Fault::None, false},
    {"reset", Fault::Reset, false},
    {"close", Fault::Close, false},
    {"close-mid-frame", Fault::CloseMidFrame, false},
    {"short-header", Fault::ShortHeader, false},
    {"inconsistent", Fault::Inconsistent, false},
    {"short-body", Fault::ShortBody, false},
    {"foreign", Fault::Foreign, false},
    {"oversize", Fault::Oversize, false},
    {"negative-count", Fault::NegativeCount, false},
    {"huge-count", Fault::HugeCount, false},
    {"burst", Fault::Burst, false},
    {"trickle", Fault::Trickle, false},
    {"no-read", Fault::NoRead, false},
    {"drop-every", Fault::DropEvery, true},
    {"duplicate-every", Fault::DuplicateEvery, true},
    {"reorder", Fault::Reorder, false},
    {"misroute", Fault::Misroute, false},
    {"corrupt-every", Fault::CorruptEvery, true},
    {"silent-after", Fault::SilentAfter, true},
};

// Where corrupt-every flips a bit: the top byte of the 8-byte sequence that
// frameload writes 16 bytes into a record's body (frame count 4, record
// header 12, then 16 + 7), its lowest bit.
constexpr size_t kSequenceTopByte = 4 + 12 + 16 + 7;

constexpr std::pair<const char*, Mode> kModes[] = {
    {"echo", Mode::Echo}, {"sink", Mode::Sink}, {"flood", Mode::Flood}, {"broadcast", Mode::Broadcast}};

constexpr int32_t kMaxFrameBytes = 16 * 1024 * 1024;

struct Options {
  std::string listen = "127.0.0.1";  // an IPv4 or IPv6 address of this machine
  uint16_t port = 6400;
  Mode mode = Mode::Echo;
  Fault fault = Fault::None;
  uint64_t every = 0;  // N of the faults that take one (drop-every=N, ...)
  std::string label = "echo";  // the mode, the fault and the delay, for the banner
  std::chrono::milliseconds delay{0};
  int threads = 1;  // serving threads, each with its own epoll loop
  bool quiet = false;
  uint64_t breakAt = 0;  // frames a second echoed at most (0: no limit)
  std::string tlsCert, tlsKey, tlsClientCa;  // TLS: the server's certificate and key; the clients' CA
};

struct Counts {
  uint64_t framesIn = 0, bytesIn = 0, framesOut = 0, bytesOut = 0;
};

// What every serving thread counts into, and the one that prints reads.
struct SharedCounts {
  std::atomic<uint64_t> framesIn{0}, bytesIn{0}, framesOut{0}, bytesOut{0};
  std::atomic<uint64_t> connections{0};
  // --break-at: frames echoed in the current second, by all threads.
  std::mutex budgetMutex;
  int64_t budgetWindow = -1;
  uint64_t budgetUsed = 0;
  // Whether one more frame may be echoed now, at most `rate` in each
  // second of the clock.
  bool Admit(uint64_t rate) {
    const int64_t window = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now().time_since_epoch()).count();
    std::lock_guard lock(budgetMutex);
    if (window != budgetWindow) {
      budgetWindow = window;
      budgetUsed = 0;
    }
    if (budgetUsed >= rate) return false;
    ++budgetUsed;
    return true;
  }
  Counts Read() const {
    return {framesIn.load(std::memory_order_relaxed), bytesIn.load(std::memory_order_relaxed),
            framesOut.load(std::memory_order_relaxed), bytesOut.load(std::memory_order_relaxed)};
  }
};

// How a connection goes on after what it has been sent.
enum class Life {
  Open,      // reads and answers
  Silent,    // a fault ended it: reads and discards, answers nothing more
  Closing,   // as Silent; its write side shuts once the pending bytes are out
  Draining,  // write side shut: reads and discards until the client closes
             // (or, when the client has closed already, ends at once)
  Gone,      // to be closed now
};

struct Conn {
  int fd = -1;
  uint64_t order = 0;  // accept order
  Bytes in;
  Bytes out;
  size_t outSent = 0;
  std::deque<std::pair<Clock::time_point, Bytes>> delayed;  // answers not yet due
  std::optional<Bytes> held;                                // reorder: the first echo
  uint64_t frames = 0;                                      // whole frames read
  Life life = Life::Open;
  bool peerClosed = false;  // the client has closed its sending half
  bool trickle = false;
  bool reset = false;  // end with RST instead of FIN
  uint32_t watched = 0;  // the events registered with epoll
  SSL* ssl = nullptr;    // with TLS: the connection's session (freed at its end)
  bool shaken = false;   // its handshake is done
  bool tlsWantsWrite = false;  // its last TLS call waits for the socket to be writable
};

void Append(Bytes& to, std::span<const uint8_t> bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

Bytes FrameOf(const Bytes& payload) {
  auto count = EncodeFrameCount(static_cast<int32_t>(payload.size()));
  Bytes frame(count.size() + payload.size());
  std::copy(count.begin(), count.end(), frame.begin());
  std::copy(payload.begin(), payload.end(), frame.begin() + static_cast<long>(count.size()));
  return frame;
}

Bytes Record(uint32_t type, int32_t length, size_t bodyBytes) {
  auto header = EncodeRecordHeader(type, length);
  Bytes r(header.size() + bodyBytes, 0xA5);
  std::copy(header.begin(), header.end(), r.begin());
  return r;
}

// "127.0.0.1:6400", "[::1]:6400".
std::string HostPort(const std::string& host, uint16_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Bytes per second as a person reads them: "812 B/s", "640.6 KB/s", "12.3 MB/s".
std::string Rate(uint64_t bytes) {
  char text[32];
  if (bytes < 1000) {
    std::snprintf(text, sizeof text, "%llu B/s", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1000 * 1000) {
    std::snprintf(text, sizeof text, "%.1f KB/s", static_cast<double>(bytes) / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB/s", static_cast<double>(bytes) / 1e6);
  }
  return text;
}

Bytes Concat(Bytes a, const Bytes& b) {
  Append(a, b);
  return a;
}

// One serving thread: its own listening socket (several threads share the
// port, the kernel spreads the connections over them), its own epoll loop
// and its own connections. Counts go to the shared counts; only the
// reporting thread prints.
class FrameServer {
 public:
  FrameServer(const Options& options, SharedCounts& counts, bool reports, SSL_CTX* tls)
      : opt_(options), counts_(counts), reports_(reports), tls_(tls) {
    for (int i = 0; i < 64; ++i) Append(floodFrames_, FrameOf(Record(TestPacketType, 1500, 1500)));
  }

  // Listens on the address and `port` (0: a free one); says so plainly and
  // ends with code 2 when the port is taken. Returns the port bound.
  uint16_t Listen(uint16_t port);
  [[noreturn]] void Run();

 private:
  void Accept();
  // The events `c` waits for now; Watch registers them when they changed.
  uint32_t Wanted(const Conn& c) const;
  void Watch(Conn& c);
  void Serve(Conn& c, uint32_t events);
  void Read(Conn& c);
  void ReadTls(Conn& c);
  void Took(Conn& c, std::span<const uint8_t> bytes);
  void PeerClosed(Conn& c);
  void TakeFrames(Conn& c);
  void Answer(Conn& c, std::span<const uint8_t> frame);
  void AnswerFirstFrame(Conn& c, std::span<const uint8_t> frame);
  void Queue(Conn& c, std::span<const uint8_t> bytes);
  void Flush(Conn& c);
  void End(Conn& c);
  Conn* OtherThan(const Conn& c);
  void Broadcast();
  void Report();
  int PollTimeoutMs() const;

  const Options opt_;
  SharedCounts& counts_;
  const bool reports_;
  SSL_CTX* const tls_;  // shared by the threads; null: plain TCP
  int listener_ = -1;
  int epoll_ = -1;
  std::map<int, Conn> conns_;
  std::vector<int> touched_;  // connections whose answers changed in this turn
  uint64_t accepted_ = 0;
  Counts last_;
  Clock::time_point nextReport_ = Clock::now() + std::chrono::seconds(1);
  Clock::time_point lastLine_{};  // when the last status line was printed
  size_t lastConnections_ = 0;
  Bytes floodFrames_;  // 64 frames of one 1500-byte record each
  Bytes broadcast_;    // frames taken for every connection, not yet queued
  uint64_t broadcastFrames_ = 0;
};

uint16_t FrameServer::Listen(uint16_t port) {
  // The address was checked when the options were read.
  sockaddr_storage addr{};
  socklen_t size = 0;
  if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr); inet_pton(AF_INET6, opt_.listen.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    inet_pton(AF_INET, opt_.listen.c_str(), &v4->sin_addr);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof *v4;
  }
  listener_ = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (opt_.threads > 1) setsockopt(listener_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  const std::string where = HostPort(opt_.listen, port);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0) {
    if (errno == EADDRINUSE) {
      std::fprintf(stderr,
                   "frameload-server: %s is already in use; is another server "
                   "running? Stop it or choose another port with --port.\n",
                   where.c_str());
    } else {
      std::fprintf(stderr, "frameload-server: cannot listen on %s: %s\n", where.c_str(), std::strerror(errno));
    }
    std::exit(2);
  }
  listen(listener_, 4096);
  fcntl(listener_, F_SETFL, O_NONBLOCK);
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event listening{EPOLLIN, {.fd = listener_}};
  epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &listening);
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
  return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

void FrameServer::Run() {
  std::vector<epoll_event> ready(1024);
  for (;;) {
    if (opt_.mode == Mode::Flood) {
      for (auto& [fd, c] : conns_) {
        if (c.life == Life::Open && c.out.size() - c.outSent < 256 * 1024) {
          Append(c.out, floodFrames_);
          counts_.framesOut += 64;
          Watch(c);  // writable before the wait, which would otherwise sleep
        }
      }
    }
    const int n = epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), PollTimeoutMs());
    for (int i = 0; i < n; ++i) {
      const int fd = ready[static_cast<size_t>(i)].data.fd;
      if (fd == listener_) {
        Accept();
        continue;
      }
      auto it = conns_.find(fd);
      if (it == conns_.end()) continue;
      Serve(it->second, ready[static_cast<size_t>(i)].events);
      touched_.push_back(fd);
    }
    // What time alone moves on: answers held back by --delay, a trickle.
    if (opt_.delay.count() > 0 || opt_.fault == Fault::Trickle) {
      for (auto& [fd, c] : conns_) {
        Serve(c, 0);
        touched_.push_back(fd);
      }
    }
    Broadcast();
    for (int fd : touched_) {
      auto it = conns_.find(fd);
      if (it == conns_.end()) continue;
      if (it->second.life == Life::Gone) {
        End(it->second);
        conns_.erase(it);
        --counts_.connections;
      } else {
        Watch(it->second);
      }
    }
    touched_.clear();
    Report();
  }
}

uint32_t FrameServer::Wanted(const Conn& c) const {
  // A peer that is never read is still watched for its close.
  uint32_t events = opt_.fault == Fault::NoRead ? uint32_t{EPOLLRDHUP} : c.peerClosed ? 0u : uint32_t{EPOLLIN};
  if (c.ssl != nullptr && !c.shaken) events = EPOLLIN;  // the handshake reads, whatever the fault
  if ((c.outSent < c.out.size() && (c.ssl == nullptr || c.shaken)) || c.tlsWantsWrite) events |= uint32_t{EPOLLOUT};
  return events;
}

void FrameServer::Watch(Conn& c) {
  const uint32_t wanted = Wanted(c);
  if (wanted == c.watched) return;
  epoll_event e{wanted, {.fd = c.fd}};
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &e);
  c.watched = wanted;
}

void FrameServer::Accept() {
  for (int fd; (fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
    // Each answer leaves when it is written: with Nagle's algorithm an
    // answer waits for the acknowledgement of the one before, which a client
    // that has nothing to send delays by up to 40 ms.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Conn c;
    c.fd = fd;
    c.order = accepted_++;
    if (tls_ != nullptr && (c.ssl = SSL_new(tls_)) == nullptr) {
      close(fd);
      continue;
    }
    if (c.ssl != nullptr) {
      SSL_set_fd(c.ssl, fd);
      SSL_set_accept_state(c.ssl);
    }
    c.watched = Wanted(c);
    epoll_event e{c.watched, {.fd = fd}};
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
    conns_.emplace(fd, std::move(c));
    ++counts_.connections;
  }
}

void FrameServer::Serve(Conn& c, uint32_t events) {
  if (opt_.fault == Fault::NoRead && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
    c.life = Life::Gone;  // the client went away
    return;
  }
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) || (c.tlsWantsWrite && (events & EPOLLOUT))) Read(c);
  if (c.life == Life::Gone) return;
  const auto now = Clock::now();
  while (!c.delayed.empty() && c.delayed.front().first <= now) {
    Append(c.out, c.delayed.front().second);
    c.delayed.pop_front();
  }
  Flush(c);
  if (c.life == Life::Closing && c.delayed.empty() && c.outSent == c.out.size()) {
    if (c.ssl != nullptr && c.shaken) SSL_shutdown(c.ssl);  // close_notify first
    shutdown(c.fd, SHUT_WR);
    c.life = c.peerClosed ? Life::Gone : Life::Draining;
  }
}

void FrameServer::Read(Conn& c) {
  if (c.ssl != nullptr) return ReadTls(c);
  uint8_t chunk[64 * 1024];
  ssize_t got = recv(c.fd, chunk, sizeof chunk, 0);
  if (got < 0 && errno != EAGAIN && errno != EINTR) {
    c.life = Life::Gone;  // the connection failed
    return;
  }
  if (got == 0) return PeerClosed(c);
  if (got < 0) return;
  Took(c, std::span<const uint8_t>(chunk, static_cast<size_t>(got)));
}

// The client closed its sending half: what it is still owed goes out
// first, then this side closes too.
void FrameServer::PeerClosed(Conn& c) {
  c.peerClosed = true;
  if (c.life == Life::Draining) c.life = Life::Gone;
  if (c.life == Life::Open || c.life == Life::Silent) c.life = Life::Closing;
}

void FrameServer::Took(Conn& c, std::span<const uint8_t> bytes) {
  counts_.bytesIn += bytes.size();
  if (c.life != Life::Open) return;  // read and discarded
  Append(c.in, bytes);
  TakeFrames(c);
}

// The handshake as far as it goes, then every byte TLS has for us (a
// session may hold some the socket no longer shows). A client that ends
// without close_notify, or breaks the protocol, is gone.
void FrameServer::ReadTls(Conn& c) {
  auto failed = [&c](int result) {
    const int error = SSL_get_error(c.ssl, result);
    c.tlsWantsWrite = error == SSL_ERROR_WANT_WRITE;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return false;
    if (error == SSL_ERROR_ZERO_RETURN) return true;
    c.life = Life::Gone;
    return true;
  };
  ERR_clear_error();
  if (!c.shaken) {
    const int result = SSL_do_handshake(c.ssl);
    if (result != 1) {
      if (failed(result)) c.life = Life::Gone;
      return;
    }
    c.shaken = true;
    c.tlsWantsWrite = false;
  }
  uint8_t chunk[64 * 1024];
  for (;;) {
    size_t got = 0;
    ERR_clear_error();
    const int result = SSL_read_ex(c.ssl, chunk, sizeof chunk, &got);
    if (result == 1) {
      c.tlsWantsWrite = false;
      Took(c, std::span<const uint8_t>(chunk, got));
      if (c.life == Life::Gone) return;
      continue;
    }
    if (failed(result) && c.life != Life::Gone) PeerClosed(c);  // close_notify
    return;
  }
}

// Answers every whole frame in `c.in`, or takes it for every connection in
// broadcast mode. Stops when a fault ends the connection.
void FrameServer::TakeFrames(Conn& c) {
  size_t at = 0;
  while (c.life == Life::Open && c.in.size() - at >= 4) {
    int32_t count = DecodeFrameCount(std::span<const uint8_t, 4>(c.in.data() + at, 4));
    if (count < 0 || count > kMaxFrameBytes) {  // cannot be delimited, or absurd
      c.life = Life::Gone;
      return;
    }
    if (c.in.size() - at - 4 < static_cast<size_t>(count)) break;
    std::span<const uint8_t> frame(c.in.data() + at, 4 + static_cast<size_t>(count));
    at += frame.size();
    ++c.frames;
    ++counts_.framesIn;
    switch (opt_.mode) {
      case Mode::Sink:
      case Mode::Flood:
        break;
      case Mode::Broadcast:
        Append(broadcast_, frame);
        ++broadcastFrames_;
        break;
      case Mode::Echo:
        Answer(c, frame);
        break;
    }
  }
  if (c.life == Life::Open) {
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(at));
  } else {
    c.in.clear();  // frames behind a terminal fault are never answered
  }
}

void FrameServer::Answer(Conn& c, std::span<const uint8_t> frame) {
  const uint64_t n = c.frames;  // 1 for the connection's first frame
  if (opt_.breakAt > 0 && !counts_.Admit(opt_.breakAt)) return;  // over the rate: dropped
  switch (opt_.fault) {
    case Fault::DropEvery:
      if (n % opt_.every != 0) Queue(c, frame);
      return;
    case Fault::DuplicateEvery:
      Queue(c, frame);
      if (n % opt_.every == 0) Queue(c, frame);
      return;
    case Fault::CorruptEvery:
      if (n % opt_.every == 0 && frame.size() > kSequenceTopByte) {
        Bytes bent(frame.begin(), frame.end());
        bent[kSequenceTopByte] ^= 0x01;
        Queue(c, bent);
      } else {
        Queue(c, frame);
      }
      return;
    case Fault::SilentAfter:
      if (n <= opt_.every) Queue(c, frame);
      return;
    case Fault::Reorder:
      if (n == 1) {
        c.held = Bytes(frame.begin(), frame.end());
      } else {
        Queue(c, frame);
        if (c.held) Queue(c, *c.held);
        c.held.reset();
      }
      return;
    case Fault::Misroute:
      if (Conn* other = n == 1 ? OtherThan(c) : nullptr) {
        Queue(*other, frame);
      } else {
        Queue(c, frame);
      }
      return;
    default:
      if (n == 1) {
        AnswerFirstFrame(c, frame);
      } else {
        Queue(c, frame);
      }
      return;
  }
}

void FrameServer::AnswerFirstFrame(Conn& c, std::span<const uint8_t> frame) {
  switch (opt_.fault) {
    case Fault::Reset:
      c.reset = true;
      c.life = Life::Gone;
      return;
    case Fault::Close:
      c.life = Life::Closing;
      return;
    case Fault::CloseMidFrame:
      Queue(c, frame.first(std::min<size_t>(frame.size(), 4 + frame.size() / 2)));
      c.life = Life::Closing;
      return;
    case Fault::ShortHeader:
      Queue(c, FrameOf(Bytes(11, 0x11)));
      return;
    case Fault::Inconsistent: {
      Bytes r = Record(TestPacketType, 8, 8);
      r[8] = 8;  // LengthCheck = Length
      Queue(c, FrameOf(r));
      return;
    }
    case Fault::ShortBody:
      Queue(c, FrameOf(Record(TestPacketType, 100, 10)));
      return;
    case Fault::Foreign:
      Queue(c, FrameOf(Concat(Record(7, 4, 4), Record(TestPacketType, 3, 3))));
      return;
    case Fault::Oversize:
      Queue(c, FrameOf(Concat(Record(TestPacketType, 40000, 40000), Record(TestPacketType, 3, 3))));
      return;
    case Fault::NegativeCount:
      Queue(c, std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFB});
      c.life = Life::Silent;
      return;
    case Fault::HugeCount: {
      Bytes bytes = {0x7F, 0xFF, 0xFF, 0xFF};
      bytes.resize(bytes.size() + 10, 0x5A);
      Queue(c, bytes);
      c.life = Life::Silent;
      return;
    }
    case Fault::Burst: {
      Bytes many;
      for (int i = 0; i < 1000; ++i) Append(many, frame);
      Queue(c, many);
      counts_.framesOut += 999;
      return;
    }
    case Fault::Trickle: {
      c.trickle = true;
      int one = 1;
      setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Queue(c, frame);
      return;
    }
    default:
      Queue(c, frame);
      return;
  }
}

// Sends `bytes` (one answer) to `c`, now or after the delay.
void FrameServer::Queue(Conn& c, std::span<const uint8_t> bytes) {
  ++counts_.framesOut;
  touched_.push_back(c.fd);
  if (opt_.delay.count() > 0) {
    c.delayed.emplace_back(Clock::now() + opt_.delay, Bytes(bytes.begin(), bytes.end()));
  } else {
    Append(c.out, bytes);
  }
}

// Writes what is pending, one byte per round while trickling. A failed
// socket ends the connection.
void FrameServer::Flush(Conn& c) {
  if (c.ssl != nullptr && !c.shaken) return;  // what is owed waits for the handshake
  while (c.outSent < c.out.size()) {
    size_t n = c.trickle ? 1 : c.out.size() - c.outSent;
    ssize_t sent = 0;
    if (c.ssl != nullptr) {
      size_t wrote = 0;
      ERR_clear_error();
      const int result = SSL_write_ex(c.ssl, c.out.data() + c.outSent, n, &wrote);
      const int error = result == 1 ? SSL_ERROR_NONE : SSL_get_error(c.ssl, result);
      if (error != SSL_ERROR_NONE) {
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) c.life = Life::Gone;
        break;
      }
      sent = static_cast<ssize_t>(wrote);
    } else {
      sent = send(c.fd, c.out.data() + c.outSent, n, MSG_NOSIGNAL);
    }
    if (sent < 0) {
      if (errno != EAGAIN && errno != EINTR) c.life = Life::Gone;
      break;
    }
    c.outSent += static_cast<size_t>(sent);
    counts_.bytesOut += static_cast<uint64_t>(sent);
    if (c.trickle) break;
  }
  if (c.outSent == c.out.size()) {
    c.out.clear();
    c.outSent = 0;
  } else if (c.outSent >= (1u << 20)) {  // a client behind a long queue: drop what has gone
    c.out.erase(c.out.begin(), c.out.begin() + static_cast<long>(c.outSent));
    c.outSent = 0;
  }
}

void FrameServer::End(Conn& c) {
  if (c.reset) {
    linger l{1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  if (c.ssl != nullptr) SSL_free(c.ssl);
  close(c.fd);
}

// The next open connection after `c` in accept order, wrapping around.
Conn* FrameServer::OtherThan(const Conn& c) {
  Conn* next = nullptr;
  Conn* first = nullptr;
  for (auto& [fd, other] : conns_) {
    if (&other == &c || other.life != Life::Open) continue;
    if (!first || other.order < first->order) first = &other;
    if (other.order > c.order && (!next || other.order < next->order)) next = &other;
  }
  return next ? next : first;
}

void FrameServer::Broadcast() {
  if (broadcast_.empty()) return;
  for (auto& [fd, c] : conns_) {
    if (c.life != Life::Open) continue;
    Append(c.out, broadcast_);
    counts_.framesOut += broadcastFrames_;
    Flush(c);
    touched_.push_back(fd);
  }
  broadcast_.clear();
  broadcastFrames_ = 0;
}

void FrameServer::Report() {
  auto now = Clock::now();
  if (!reports_ || now < nextReport_) return;
  // A line each second something happens; while nothing does, one a minute.
  // Started in the background of a terminal (`frameload-server &`), a line
  // only when the connections change: the terminal belongs to whatever
  // runs in its foreground (a client redrawing its own line).
  const Counts counts = counts_.Read();
  const size_t connections = counts_.connections.load(std::memory_order_relaxed);
  const bool changed = connections != lastConnections_;
  const bool busy = changed || counts.bytesIn != last_.bytesIn || counts.bytesOut != last_.bytesOut;
  const bool background = isatty(STDOUT_FILENO) && tcgetpgrp(STDOUT_FILENO) != getpgrp();
  if (!opt_.quiet && (background ? changed : busy || now >= lastLine_ + std::chrono::minutes(1))) {
    std::printf("connections %zu | in %llu frames/s %s | out %llu frames/s %s\n", connections,
                (unsigned long long)(counts.framesIn - last_.framesIn), Rate(counts.bytesIn - last_.bytesIn).c_str(),
                (unsigned long long)(counts.framesOut - last_.framesOut),
                Rate(counts.bytesOut - last_.bytesOut).c_str());
    std::fflush(stdout);
    lastLine_ = now;
  }
  last_ = counts;
  lastConnections_ = connections;
  nextReport_ = now + std::chrono::seconds(1);
}

int FrameServer::PollTimeoutMs() const {
  auto wake = nextReport_;
  if (opt_.delay.count() == 0 && opt_.fault != Fault::Trickle) {  // nothing else is due at a time
    return static_cast<int>(std::clamp<long long>(
        std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count(), 0, 1000));
  }
  for (const auto& [fd, c] : conns_) {
    if (c.trickle && c.outSent < c.out.size()) return 1;
    if (!c.delayed.empty()) wake = std::min(wake, c.delayed.front().first);
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
}

constexpr char kUsage[] =
    "usage: frameload-server [--listen ADDR[:PORT]] [--port N] [--mode echo|sink|flood|broadcast]\n"
    "                        [--fault NAME] [--delay TIME] [--break-at RATE] [--threads N] [--quiet]\n"
    "       frameload-server --help | --version\n";

void PrintHelp() {
  std::printf("%s\n", kUsage);
  std::printf(
      "A reference server of length-prefixed test records: it echoes every whole\n"
      "frame, or plays one scripted fault on every connection.\n"
      "\n"
      "  --listen ADDR    the address to listen on, IPv4 or IPv6 (default 127.0.0.1),\n"
      "                   with :PORT if wanted (127.0.0.1:7000, [::1]:7000)\n"
      "  --port N         the port (default 6400; 0: any free one, said on the first line)\n"
      "  --mode MODE      echo (default); sink: read, answer nothing; flood: send frames\n"
      "                   as fast as each client takes them; broadcast: every frame to\n"
      "                   every connection\n"
      "  --fault NAME     one fault on every connection (echo mode only):\n"
      "                  ");
  for (const FaultName& f : kFaults) std::printf(" %s%s", f.name, f.counted ? "=N" : "");
  std::printf(
      "\n"
      "  --delay TIME     hold every answer back this long (e.g. 20ms; a bare number is\n"
      "                   in milliseconds)\n"
      "  --break-at RATE  echo at most RATE frames in each second; the frames over it\n"
      "                   are dropped, as a server past its capacity loses them\n"
      "  --threads N      serving threads, each with its own epoll loop and its share\n"
      "                   of the connections (default 1; broadcast and misroute need 1)\n"
      "  --quiet          no status lines (a line a second while traffic flows, one a\n"
      "                   minute while idle)\n"
      "  --tls-cert FILE --tls-key FILE  speak TLS (1.2 or 1.3) with this certificate\n"
      "                   (PEM, its chain after it) and key\n"
      "  --tls-client-ca FILE  with TLS, demand a client certificate from this CA\n"
      "\n"
      "exit codes: 0 after --help or --version; 2 a usage error or a port in use.\n");
}

[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr, "frameload-server: %s\n%s(frameload-server --help tells more)\n", problem.c_str(), kUsage);
  std::exit(2);
}

// A whole decimal number in [low, high], or the usage message.
long long Number(std::string_view text, long long low, long long high, const char* what) {
  char* end = nullptr;
  std::string s(text);
  errno = 0;
  long long value = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno != 0 || value < low || value > high) {
    Usage(std::string(what) + " \"" + s + "\": expected a whole number from " + std::to_string(low) + " to " +
          std::to_string(high));
  }
  return value;
}

// Milliseconds: "20", "20ms", "1.5s", "500us" (rounded to whole ms).
std::chrono::milliseconds Delay(const std::string& text) {
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  std::string unit = end ? end : "";
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const double scale = unit.empty() || unit == "ms" ? 1 : unit == "s" ? 1000 : unit == "us" ? 0.001 : 0;
  const double ms = number * scale;
  if (text.empty() || end == text.c_str() || scale == 0 || !(ms >= 0) || ms > 3600000) {
    Usage("--delay \"" + text + "\": expected a time from 0 to 1 h (e.g. 20ms, 1.5s)");
  }
  return std::chrono::milliseconds(std::llround(ms));
}

void ParseFault(std::string_view text, Options* o) {
  auto eq = text.find('=');
  std::string_view name = text.substr(0, eq);
  for (const FaultName& f : kFaults) {
    if (name != f.name) continue;
    if (f.counted != (eq != std::string_view::npos)) {
      Usage("--fault \"" + std::string(text) + "\": " + (f.counted ? "takes =N, e.g. " + std::string(f.name) + "=10"
                                                                    : "takes no =N"));
    }
    o->fault = f.fault;
    if (f.counted) o->every = static_cast<uint64_t>(Number(text.substr(eq + 1), 1, 1000000000, "N"));
    return;
  }
  Usage("unknown fault \"" + std::string(text) + "\" (frameload-server --help lists them)");
}

// --listen ADDR, ADDR:PORT or [ADDR]:PORT, as other tools take it: an
// IPv4 address with a port after a colon, an IPv6 one in brackets when a
// port follows ("[::1]:7000"; a bare "::1" is the address alone).
void ParseListen(const std::string& text, Options* o, std::optional<uint16_t>* port) {
  std::string address = text;
  std::optional<std::string> portText;
  if (text.starts_with("[")) {
    const size_t close = text.find(']');
    const std::string rest = close == std::string::npos ? "" : text.substr(close + 1);
    address = close == std::string::npos || (!rest.empty() && rest[0] != ':') ? "" : text.substr(1, close - 1);
    if (!rest.empty()) portText = rest.substr(1);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    address = text.substr(0, text.find(':'));
    portText = text.substr(text.find(':') + 1);
  }
  in6_addr v6{};
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) != 1 && inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
    Usage("--listen \"" + text + "\": expected an IPv4 or IPv6 address, with :PORT if wanted (e.g. 127.0.0.1, "
          "127.0.0.1:7000, ::1, [::1]:7000, 0.0.0.0)");
  }
  o->listen = address;
  if (portText) *port = static_cast<uint16_t>(Number(*portText, 0, 65535, "--listen PORT"));
}

Options Parse(int argc, char** argv) {
  Options o;
  std::string faultText, modeText = "echo";
  std::optional<uint16_t> listenPort;  // a port given with --listen
  bool portGiven = false;
  constexpr std::string_view kValued[] = {"--listen", "--port", "--mode", "--fault", "--delay", "--threads", "--break-at",
                                       "--tls-cert", "--tls-key", "--tls-client-ca"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], value;
    bool hasValue = false;
    if (const auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
      hasValue = true;
    }
    if (a == "--help" || a == "-h") {
      PrintHelp();
      std::exit(0);
    }
    if (a == "--version") {
      std::printf("frameload-server " FRAMELOAD_VERSION "\n");
      std::exit(0);
    }
    if (a == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (std::find(std::begin(kValued), std::end(kValued), a) == std::end(kValued)) {
      Usage(a.starts_with("-") ? "unknown option " + a : "unexpected argument \"" + a + "\"");
    }
    if (!hasValue) {
      if (i + 1 >= argc || std::string_view(argv[i + 1]).starts_with("--")) Usage(a + " needs a value");
      value = argv[++i];
    }
    if (a == "--listen") {
      ParseListen(value, &o, &listenPort);
    } else if (a == "--port") {
      o.port = static_cast<uint16_t>(Number(value, 0, 65535, "--port"));
      portGiven = true;
    } else if (a == "--fault") {
      ParseFault(value, &o);
      faultText = value;
    } else if (a == "--delay") {
      o.delay = Delay(value);
    } else if (a == "--threads") {
      o.threads = static_cast<int>(Number(value, 1, 256, "--threads"));
    } else if (a == "--tls-cert" || a == "--tls-key" || a == "--tls-client-ca") {
      if (value.empty()) Usage(a + " needs a file");
      (a == "--tls-cert" ? o.tlsCert : a == "--tls-key" ? o.tlsKey : o.tlsClientCa) = value;
    } else if (a == "--break-at") {
      std::string rate = value;
      if (rate.ends_with("/s")) rate.resize(rate.size() - 2);
      o.breakAt = static_cast<uint64_t>(Number(rate, 10, 100'000'000, "--break-at"));
    } else {
      auto it = std::find_if(std::begin(kModes), std::end(kModes), [&](auto& p) { return value == p.first; });
      if (it == std::end(kModes)) Usage("--mode \"" + value + "\": expected echo, sink, flood or broadcast");
      o.mode = it->second;
      modeText = value;
    }
  }
  if (listenPort) {
    if (portGiven && *listenPort != o.port) Usage("--listen and --port name two ports; give one");
    o.port = *listenPort;
  }
  if (o.fault != Fault::None && o.mode != Mode::Echo) {
    Usage("--fault " + faultText + " acts on echoes; --mode " + modeText + " sends none (leave one out)");
  }
  if (o.threads > 1 && (o.mode == Mode::Broadcast || o.fault == Fault::Misroute)) {
    Usage(std::string(o.mode == Mode::Broadcast ? "--mode broadcast" : "--fault misroute") +
          " sends between connections, which --threads spreads over threads; it takes --threads 1");
  }
  if (o.tlsCert.empty() != o.tlsKey.empty()) Usage("--tls-cert and --tls-key go together");
  if (!o.tlsClientCa.empty() && o.tlsCert.empty()) Usage("--tls-client-ca is for TLS: give --tls-cert and --tls-key");
  o.label = modeText;
  if (o.fault != Fault::None) o.label += ", fault " + faultText;
  if (o.delay.count() > 0) o.label += ", delay " + std::to_string(o.delay.count()) + " ms";
  if (o.threads > 1) o.label += ", " + std::to_string(o.threads) + " threads";
  if (!o.tlsCert.empty()) o.label += !o.tlsClientCa.empty() ? ", TLS with client certificates" : ", TLS";
  if (o.breakAt > 0) {
    if (o.mode != Mode::Echo) Usage("--break-at acts on echoes; --mode " + modeText + " sends none");
    o.label += ", breaks above " + std::to_string(o.breakAt) + " frames/s";
  }
  return o;
}

// The TLS context every thread's connections are made from; a file that
// cannot be used is a usage error.
SSL_CTX* TlsContext(const Options& o) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  auto refuse = [](const std::string& what) {
    const unsigned long code = ERR_peek_last_error();
    Usage(what + ": " + (code != 0 && ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "cannot be used"));
  };
  if (context == nullptr) refuse("TLS");
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_read_ahead(context, 1);  // one read takes what has come, not a record's head and body apart
  if (SSL_CTX_use_certificate_chain_file(context, o.tlsCert.c_str()) != 1) refuse("--tls-cert \"" + o.tlsCert + "\"");
  if (SSL_CTX_use_PrivateKey_file(context, o.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1) refuse("--tls-key \"" + o.tlsKey + "\"");
  if (SSL_CTX_check_private_key(context) != 1) Usage("--tls-key \"" + o.tlsKey + "\": not the key of --tls-cert");
  if (!o.tlsClientCa.empty()) {
    if (SSL_CTX_load_verify_locations(context, o.tlsClientCa.c_str(), nullptr) != 1) {
      refuse("--tls-client-ca \"" + o.tlsClientCa + "\"");
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return context;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = Parse(argc, argv);
  SSL_CTX* tls = options.tlsCert.empty() ? nullptr : TlsContext(options);
  signal(SIGPIPE, SIG_IGN);
  // A connection a descriptor: as many as the hard limit allows.
  if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  SharedCounts counts;
  std::vector<std::unique_ptr<FrameServer>> servers;
  for (int i = 0; i < options.threads; ++i) servers.push_back(std::make_unique<FrameServer>(options, counts, i == 0, tls));
  // The first binds the port asked for (a free one for 0); the others share it.
  const uint16_t port = servers.front()->Listen(options.port);
  for (size_t i = 1; i < servers.size(); ++i) servers[i]->Listen(port);
  std::printf("frameload-server: listening on %s (%s)\n", HostPort(options.listen, port).c_str(),
              options.label.c_str());
  std::fflush(stdout);
  for (size_t i = 1; i < servers.size(); ++i) std::thread([&server = *servers[i]] { server.Run(); }).detach();
  servers.front()->Run();
}
