#include "RunLimits.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace {

// Descriptors and threads the process needs besides its clients' (standard
// streams, the event loop, the signal watcher, /metrics, the report).
constexpr int64_t kSpareDescriptors = 64;
constexpr int64_t kSpareThreads = 16;
// Each I/O thread's descriptors (epoll, eventfd, timerfd) and what it
// reserves in address space (its stack, buffers and histograms).
constexpr int64_t kThreadDescriptors = 3;
constexpr int64_t kThreadBytes = 10 * 1024 * 1024;
// What one client reserves in address space and can come to hold in
// memory: its state (about 2 KiB), a frame arriving in pieces and a send
// queue of up to 8 KiB; the socket's own buffers are the kernel's.
constexpr int64_t kClientBytes = 32 * 1024;
constexpr int64_t kClientResidentBytes = 32 * 1024;
// What TLS adds to a client: its session and the buffers of the record it
// reads and writes (about 30 KiB measured at 2,000 clients, handshakes
// included).
constexpr int64_t kTlsClientBytes = 48 * 1024;

// "MemAvailable:  123456 kB" of /proc/meminfo, in bytes; -1 when unknown.
int64_t AvailableMemory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t kib = -1;
  while (in >> key) {
    if (key == "MemAvailable:") {
      in >> kib;
      return kib * 1024;
    }
    in.ignore(1 << 10, '\n');
  }
  return -1;
}

int64_t ReadNumber(const char* path) {
  std::ifstream in(path);
  int64_t n = -1;
  in >> n;
  return in ? n : -1;
}

// Threads that exist on the system now: the fourth field of /proc/loadavg
// is "running/total".
int64_t SystemThreads() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c, runningTotal;
  in >> a >> b >> c >> runningTotal;
  const auto slash = runningTotal.find('/');
  return slash == std::string::npos ? -1 : std::stoll(runningTotal.substr(slash + 1));
}

bool Fits(int clients, int64_t most, const std::string& limit, std::string* error) {
  if (most < 0 || clients <= most) return true;
  *error = "--clients " + std::to_string(clients) + ": " + limit + " allows at most " +
           std::to_string(most > 0 ? most : 0) + " clients";
  return false;
}

}  // namespace

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

bool SourcesUsable(const std::vector<std::string>& sources, std::string* error) {
  for (const std::string& source : sources) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, source.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      length = sizeof *v4;
    } else if (inet_pton(AF_INET6, source.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      length = sizeof *v6;
    }
    const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
    const int failure = errno;
    if (fd >= 0) close(fd);
    if (!bound) {
      *error = "--source " + source + ": not an address to connect from here (" + std::strerror(failure) + ")";
      return false;
    }
  }
  return true;
}

bool ClientsFit(int clients, int threads, int sources, std::string* error, bool tls) {
  const int64_t clientBytes = kClientBytes + (tls ? kTlsClientBytes : 0);
  const int64_t clientResidentBytes = kClientResidentBytes + (tls ? kTlsClientBytes : 0);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const int64_t most = static_cast<int64_t>(limit.rlim_cur) - kSpareDescriptors - kThreadDescriptors * threads;
    if (!Fits(clients, most, "the descriptor limit (ulimit -n " + std::to_string(limit.rlim_cur) + ")", error)) {
      return false;
    }
  }
  const int64_t threadsMax = ReadNumber("/proc/sys/kernel/threads-max");
  const int64_t inUse = SystemThreads();
  if (threadsMax > 0 && inUse > 0 && threads > threadsMax - inUse - kSpareThreads) {
    *error = "--threads " + std::to_string(threads) + ": the system's thread limit (kernel.threads-max " +
             std::to_string(threadsMax) + ", " + std::to_string(inUse) + " in use) is reached";
    return false;
  }
  if (getuid() != 0 && getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      threads > static_cast<int64_t>(limit.rlim_cur) - kSpareThreads) {
    *error = "--threads " + std::to_string(threads) + ": the user's process limit (ulimit -u " +
             std::to_string(limit.rlim_cur) + ") is reached";
    return false;
  }
  // Each connection to the one target from one source address takes a
  // local port of the ephemeral range.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int64_t first = 0, last = -1;
  if (range >> first >> last && last >= first &&
      !Fits(clients, (last - first + 1) * std::max(sources, 1),
            "the ephemeral port range (net.ipv4.ip_local_port_range " + std::to_string(first) + "-" +
                std::to_string(last) + ", one port a connection to one target" +
                (sources > 1 ? ", times " + std::to_string(sources) + " source addresses" : std::string()) +
                "; --source adds addresses)",
            error)) {
    return false;
  }
  if (const int64_t available = AvailableMemory();
      available > 0 && !Fits(clients, available / clientResidentBytes,
                             "the memory available (" + std::to_string(available >> 20) + " MiB, about " +
                                 std::to_string(clientResidentBytes >> 10) + " KiB a client" +
                                 (tls ? " with TLS" : "") + ")",
                             error)) {
    return false;
  }
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const int64_t most =
        (static_cast<int64_t>(limit.rlim_cur / 2) - kThreadBytes * threads) / clientBytes;  // half for the rest
    if (!Fits(clients, most, "the address-space limit (ulimit -v " + std::to_string(limit.rlim_cur / 1024) + ")",
              error)) {
      return false;
    }
  }
  return true;
}
