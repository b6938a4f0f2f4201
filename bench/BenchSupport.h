// Small helpers shared by the benchmarks: the reference server as a child
// process, raw loopback sockets, clocks, statistics and the table rows that
// scripts/bench collects ("ROW|figure|value|reference|ratio|target").
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Packet.h"

namespace bench {

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Process CPU time (user + system) in seconds.
inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Resident memory of this process, KiB.
inline long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// "median [min-max]" of repeated measurements.
inline std::string Spread(const std::vector<double>& v, const char* format) {
  char text[128], lo[32], hi[32], mid[32];
  std::snprintf(mid, sizeof mid, format, Percentile(v, 0.5));
  std::snprintf(lo, sizeof lo, format, Percentile(v, 0.0));
  std::snprintf(hi, sizeof hi, format, Percentile(v, 1.0));
  std::snprintf(text, sizeof text, "%s [%s-%s]", mid, lo, hi);
  return text;
}

// Where table rows go (standard output unless a benchmark needs that for
// something else).
inline FILE*& RowOutput() {
  static FILE* out = stdout;
  return out;
}

inline void Row(const std::string& figure, const std::string& value, const std::string& reference,
                const std::string& ratio, const std::string& target) {
  std::fprintf(RowOutput(), "ROW|%s|%s|%s|%s|%s\n", figure.c_str(), value.c_str(),
               reference.c_str(), ratio.c_str(), target.c_str());
  std::fflush(RowOutput());
}

// The reference frame server in a mode, on a free port, for the object's life.
class Server {
 public:
  // `more`: further options (--tls-cert FILE ...).
  explicit Server(const std::string& mode, const std::vector<std::string>& more = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::string path = FRAMELOAD_SERVER_PATH;
    std::vector<const char*> argv = {path.c_str(), "--port", "0", "--quiet", "--mode", mode.c_str()};
    for (const std::string& m : more) argv.push_back(m.c_str());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, const_cast<char**>(argv.data()), environ) != 0) {
      std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = static_cast<uint16_t>(std::atoi(line.c_str() + line.rfind(':') + 1));
  }
  ~Server() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// A test record of `length` body bytes taken from `body`, as a whole frame
// in `frame` (reused): what a bare sender builds before its one send.
inline void BuildFrame(std::vector<uint8_t>& frame, int32_t length, const uint8_t* body) {
  auto count = EncodeFrameCount(RecordHeaderSize + length);
  auto header = EncodeRecordHeader(TestPacketType, length);
  frame.assign(count.begin(), count.end());
  frame.insert(frame.end(), header.begin(), header.end());
  frame.insert(frame.end(), body, body + length);
}

// A blocking loopback TCP connection, Nagle left on.
inline int Dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

}  // namespace bench
