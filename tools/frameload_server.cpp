// frameload-server: a reference frame server for trying frameload and its
// tests on loopback. It speaks the same frames (4-byte big-endian count,
// then the payload), echoes every whole frame by default, and can instead
// answer each connection's first frame with a scripted fault. For load
// measurements it can also drain without answering (--mode sink), send
// frames as fast as the client takes them (--mode flood), or send every
// frame it receives to every connection (--mode broadcast).
//
// One thread, non-blocking sockets, poll(). Live counts go to standard
// output once a second unless --quiet.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char* kFaults[] = {
    "echo",          // echo every frame (default)
    "reset",         // reset the connection (RST)
    "close",         // orderly close
    "close-mid-frame",  // half a frame, then an orderly close
    "short-header",  // a frame with an 11-byte payload
    "inconsistent",  // a record whose LengthCheck equals its Length
    "short-body",    // a record that states more body than the frame holds
    "foreign",       // a record of type 7, then a good record, same frame
    "oversize",      // a record with a 40000-byte body, then a good record
    "negative-count",  // the count 0xFFFFFFFB
    "huge-count",    // the count 0x7FFFFFFF, 10 bytes, then silence
    "burst",         // the frame echoed 1000 times in one write
    "trickle",       // the frame echoed one byte per segment
    "no-read",       // never read: the client's sends back up
};

constexpr const char* kModes[] = {"echo", "sink", "flood", "broadcast"};

struct Options {
  uint16_t port = 6400;
  std::string mode = "echo";
  std::string fault = "echo";
  bool quiet = false;
};

struct Conn {
  int fd;
  Bytes in;
  Bytes out;
  size_t outSent = 0;
  bool faulted = false;
  bool closeAfterFlush = false;
  bool trickle = false;
};

struct Counts {
  uint64_t framesIn = 0, bytesIn = 0, framesOut = 0, bytesOut = 0;
  uint64_t toBroadcast = 0;  // frames taken for every connection, not yet queued
};

void Append(Bytes& to, const uint8_t* data, size_t n) { to.insert(to.end(), data, data + n); }

void AppendFrame(Bytes& to, const Bytes& payload) {
  auto count = EncodeFrameCount(static_cast<int32_t>(payload.size()));
  Append(to, count.data(), count.size());
  Append(to, payload.data(), payload.size());
}

Bytes Record(uint32_t type, int32_t length, size_t bodyBytes) {
  auto header = EncodeRecordHeader(type, length);
  Bytes r(header.size() + bodyBytes, 0x5A);
  std::copy(header.begin(), header.end(), r.begin());
  return r;
}

Bytes Concat(Bytes a, const Bytes& b) {
  Append(a, b.data(), b.size());
  return a;
}

void ResetConnection(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Answers one whole frame (count included in `frame`) as the fault says.
// Returns false when the connection is to be dropped at once.
bool Answer(Conn& c, const std::string& fault, const Bytes& frame) {
  if (fault == "echo" || c.faulted) {
    Append(c.out, frame.data(), frame.size());
    return true;
  }
  c.faulted = true;
  Bytes payload;
  if (fault == "reset") {
    ResetConnection(c.fd);
    return false;
  } else if (fault == "close") {
    return false;
  } else if (fault == "close-mid-frame") {
    Append(c.out, frame.data(), std::min<size_t>(frame.size(), 4 + frame.size() / 2));
    c.closeAfterFlush = true;
  } else if (fault == "short-header") {
    AppendFrame(c.out, Bytes(11, 0x11));
  } else if (fault == "inconsistent") {
    Bytes r = Record(TestPacketType, 8, 8);
    r[8] = 8;  // LengthCheck = Length
    AppendFrame(c.out, r);
  } else if (fault == "short-body") {
    AppendFrame(c.out, Record(TestPacketType, 100, 10));
  } else if (fault == "foreign") {
    AppendFrame(c.out, Concat(Record(7, 4, 4), Record(TestPacketType, 3, 3)));
  } else if (fault == "oversize") {
    AppendFrame(c.out, Concat(Record(TestPacketType, 40000, 40000), Record(TestPacketType, 3, 3)));
  } else if (fault == "negative-count") {
    Append(c.out, std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFB}.data(), 4);
  } else if (fault == "huge-count") {
    Append(c.out, std::array<uint8_t, 4>{0x7F, 0xFF, 0xFF, 0xFF}.data(), 4);
    c.out.resize(c.out.size() + 10, 0x5A);
  } else if (fault == "burst") {
    for (int i = 0; i < 1000; ++i) Append(c.out, frame.data(), frame.size());
  } else if (fault == "trickle") {
    c.trickle = true;
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Append(c.out, frame.data(), frame.size());
  }
  return true;
}

// Takes every whole frame out of `c.in`; in broadcast mode the frames go to
// `broadcast` instead of being answered. Returns false to drop the
// connection.
bool TakeFrames(Conn& c, const Options& opt, Counts& counts, Bytes* broadcast) {
  const std::string& fault = opt.fault;
  size_t at = 0;
  bool keep = true;
  while (keep && c.in.size() - at >= 4) {
    int32_t count = DecodeFrameCount(std::span<const uint8_t, 4>(c.in.data() + at, 4));
    if (count < 0) return false;  // cannot be delimited
    if (c.in.size() - at - 4 < static_cast<size_t>(count)) break;
    Bytes frame(c.in.begin() + at, c.in.begin() + at + 4 + count);
    at += frame.size();
    ++counts.framesIn;
    if (opt.mode == "sink" || opt.mode == "flood") continue;
    if (opt.mode == "broadcast") {
      Append(*broadcast, frame.data(), frame.size());
      ++counts.toBroadcast;
      continue;
    }
    size_t before = c.out.size();
    keep = Answer(c, fault, frame);
    if (c.out.size() > before) ++counts.framesOut;
  }
  c.in.erase(c.in.begin(), c.in.begin() + at);
  return keep;
}

// Writes what is pending. Returns false on a failed socket.
bool Flush(Conn& c, Counts& counts) {
  while (c.outSent < c.out.size()) {
    size_t n = c.trickle ? 1 : c.out.size() - c.outSent;
    ssize_t sent = send(c.fd, c.out.data() + c.outSent, n, MSG_NOSIGNAL);
    if (sent < 0) return errno == EAGAIN || errno == EINTR;
    c.outSent += sent;
    counts.bytesOut += sent;
    if (c.trickle) break;  // one byte per round
  }
  if (c.outSent >= (1u << 20)) {  // a client behind a long queue: drop what has gone
    c.out.erase(c.out.begin(), c.out.begin() + static_cast<long>(c.outSent));
    c.outSent = 0;
  }
  if (c.outSent == c.out.size()) {
    c.out.clear();
    c.outSent = 0;
  }
  return true;
}

int Listen(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EADDRINUSE) {
      std::fprintf(stderr,
                   "frameload-server: 127.0.0.1:%u is already in use; is another server "
                   "running? Stop it or choose another port with --port.\n",
                   port);
    } else {
      std::fprintf(stderr, "frameload-server: cannot bind 127.0.0.1:%u: %s\n", port,
                   std::strerror(errno));
    }
    std::exit(2);
  }
  listen(fd, 128);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

void Usage() {
  std::fprintf(stderr,
               "usage: frameload-server [--port N] [--mode echo|sink|flood|broadcast] "
               "[--fault NAME] [--quiet]\nfaults (echo mode):");
  for (const char* f : kFaults) std::fprintf(stderr, " %s", f);
  std::fprintf(stderr, "\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      o.port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (a == "--fault" && i + 1 < argc) {
      o.fault = argv[++i];
      bool known = false;
      for (const char* f : kFaults) known |= o.fault == f;
      if (!known) Usage();
    } else if (a == "--mode" && i + 1 < argc) {
      o.mode = argv[++i];
      bool known = false;
      for (const char* m : kModes) known |= o.mode == m;
      if (!known) Usage();
    } else if (a == "--quiet") {
      o.quiet = true;
    } else {
      Usage();
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = Parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  int listener = Listen(opt.port);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
  std::printf("frameload-server: listening on 127.0.0.1:%u (%s)\n", ntohs(bound.sin_port),
              opt.mode == "echo" ? opt.fault.c_str() : opt.mode.c_str());
  std::fflush(stdout);

  std::map<int, Conn> conns;
  Counts counts, last;
  auto nextReport = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::vector<pollfd> fds;
  uint8_t chunk[64 * 1024];
  Bytes floodFrames;  // 64 frames of one 1500-byte record each
  for (int i = 0; i < 64; ++i) AppendFrame(floodFrames, Record(TestPacketType, 1500, 1500));
  Bytes broadcast;
  for (;;) {
    if (opt.mode == "flood") {
      for (auto& [fd, c] : conns) {
        if (c.out.size() - c.outSent < 256 * 1024) {
          Append(c.out, floodFrames.data(), floodFrames.size());
          counts.framesOut += 64;
        }
      }
    }
    fds.assign(1, pollfd{listener, POLLIN, 0});
    bool trickling = false;
    for (auto& [fd, c] : conns) {
      short events = opt.fault == "no-read" ? 0 : POLLIN;
      if (!c.out.empty()) events |= POLLOUT;
      trickling |= c.trickle && !c.out.empty();
      fds.push_back({fd, events, 0});
    }
    poll(fds.data(), fds.size(), trickling ? 1 : 200);

    if (fds[0].revents & POLLIN) {
      for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
        conns.emplace(fd, Conn{fd, {}, {}});
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      Conn& c = conns.at(fds[i].fd);
      bool keep = true;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t got = recv(c.fd, chunk, sizeof chunk, 0);
        if (got > 0) {
          counts.bytesIn += got;
          Append(c.in, chunk, got);
          keep = TakeFrames(c, opt, counts, &broadcast);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          keep = false;
        }
      }
      if (keep && !c.out.empty()) keep = Flush(c, counts);
      if (keep && c.closeAfterFlush && c.out.empty()) keep = false;
      if (!keep) {
        close(c.fd);
        conns.erase(c.fd);
      }
    }
    if (!broadcast.empty()) {
      counts.framesOut += counts.toBroadcast * conns.size();
      counts.toBroadcast = 0;
      for (auto& [fd, c] : conns) {
        Append(c.out, broadcast.data(), broadcast.size());
        Flush(c, counts);
      }
      broadcast.clear();
    }

    auto now = std::chrono::steady_clock::now();
    if (now >= nextReport) {
      if (!opt.quiet) {
        std::printf("connections %zu | in %llu frames/s %llu B/s | out %llu frames/s %llu B/s\n",
                    conns.size(), (unsigned long long)(counts.framesIn - last.framesIn),
                    (unsigned long long)(counts.bytesIn - last.bytesIn),
                    (unsigned long long)(counts.framesOut - last.framesOut),
                    (unsigned long long)(counts.bytesOut - last.bytesOut));
        std::fflush(stdout);
      }
      last = counts;
      nextReport = now + std::chrono::seconds(1);
    }
  }
}
