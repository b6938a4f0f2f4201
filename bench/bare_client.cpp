// bare-client: the reference the engine is held against. The same shape as
// frameload-cli's engine (epoll loops, the same number of threads, each with
// its share of the connections; the same frames of 1000-1999 body bytes on
// the same schedule: tick or spread, absolute due times, waits of
// epoll_pwait2) and nothing else: no record walk, no stamp, no echo
// accounting, no per-client figures, no log. It finds frame boundaries,
// reads back the send time it wrote at the start of each body and records
// the echo latency in a plain per-thread histogram: what this machine
// allows.
//
// Connects every client first, then sends for SECONDS (from UNIX_START, if
// given and later).
// Usage: bare-client PORT CLIENTS INTERVAL_US tick|spread SECONDS THREADS [UNIX_START]
// Prints: "connected N p50_us P p99_us P late_share S wakes W syscalls C
// echoes E" when done (its loops' wakes and system calls over the traffic).
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "Histogram.h"

namespace {

uint64_t Clock() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(t.tv_nsec);
}

struct Connection {
  int fd = -1;
  bool open = false;
  std::vector<uint8_t> in;  // bytes of a frame not yet complete
  uint32_t index = 0;
  std::vector<uint8_t> out;  // the rest of a frame the socket took part of
};

struct Result {
  HistogramCounts latency;
  uint64_t sends = 0, late = 0;
  uint64_t wakes = 0, syscalls = 0;  // over the traffic
  int connected = 0;
};

// Traffic starts when every loop has its connections open (or 30 s have
// passed): the first loop to find all ready sets the start.
std::atomic<int> ready{0};
std::atomic<uint64_t> startAt{0};
uint64_t startAsked = 0;  // a start time given on the command line (StampClock ns), or 0

void Loop(uint16_t port, int first, int clients, int loops, uint64_t interval, bool spread, double seconds,
          Result* result) {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const int ep = epoll_create1(0);
  std::vector<Connection> conns;
  for (int k = first; k < clients; k += loops) conns.push_back({-1, false, {}, static_cast<uint32_t>(k), {}});
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (size_t i = 0; i < conns.size(); ++i) {
    conns[i].fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(conns[i].fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    epoll_event e{EPOLLOUT, {.u64 = i}};
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &e);
  }
  epoll_event events[256];
  for (const uint64_t give_up = Clock() + 30'000'000'000; result->connected < static_cast<int>(conns.size()) &&
                                                           Clock() < give_up;) {
    const int n = epoll_wait(ep, events, 256, 100);
    for (int j = 0; j < n; ++j) {
      Connection& c = conns[events[j].data.u64];
      if (c.open) continue;
      c.open = true;
      ++result->connected;
      epoll_event e{EPOLLIN, {.u64 = events[j].data.u64}};
      epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &e);
    }
  }
  if (ready.fetch_add(1) + 1 == loops) startAt.store(std::max(startAsked, Clock() + 10'000'000));
  while (startAt.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
  const uint64_t start = startAt.load();
  const uint64_t end = start + static_cast<uint64_t>(seconds * 1e9);
  using Due = std::pair<uint64_t, uint32_t>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> sends;
  std::vector<uint64_t> round(conns.size(), 1);
  auto dueOf = [&](size_t i) {
    const uint64_t offset = spread ? interval * conns[i].index / static_cast<uint64_t>(clients) : 0;
    return start + round[i] * interval + offset;
  };
  for (size_t i = 0; i < conns.size(); ++i) sends.push({dueOf(i), static_cast<uint32_t>(i)});
  std::mt19937_64 random(static_cast<uint64_t>(first));
  std::vector<uint8_t> frame(4 + 12 + 2000, 7), buffer(64 * 1024);
  for (;;) {
    const uint64_t now = Clock();
    if (now >= end) break;
    const uint64_t wake = std::min(end, sends.top().first);
    timespec wait{};
    if (wake > now) wait = {static_cast<time_t>((wake - now) / 1'000'000'000), static_cast<long>((wake - now) % 1'000'000'000)};
    const int n = epoll_pwait2(ep, events, 256, &wait, nullptr);
    ++result->wakes;
    ++result->syscalls;
    for (int j = 0; j < n; ++j) {
      Connection& c = conns[events[j].data.u64];
      if (!c.open) continue;
      const ssize_t got = recv(c.fd, buffer.data(), buffer.size(), 0);
      ++result->syscalls;
      if (got <= 0) continue;
      c.in.insert(c.in.end(), buffer.begin(), buffer.begin() + got);
      size_t p = 0;
      const uint64_t arrived = Clock();
      while (c.in.size() - p >= 4) {
        const uint32_t count = ntohl(*reinterpret_cast<const uint32_t*>(c.in.data() + p));
        if (c.in.size() - p < 4 + count) break;
        uint64_t written;
        std::memcpy(&written, c.in.data() + p + 16, sizeof written);
        result->latency.Record((arrived - written) / 1000);
        p += 4 + count;
      }
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(p));
    }
    int batch = 0;  // at most 256 sends a turn, as the engine does
    for (uint64_t t = Clock(); !sends.empty() && sends.top().first <= t && batch < 256; t = Clock(), ++batch) {
      const auto [due, i] = sends.top();
      sends.pop();
      Connection& c = conns[i];
      // The rest of an earlier frame goes first; while some is left, the
      // record is not sent (the stream stays whole).
      if (!c.out.empty()) {
        const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        ++result->syscalls;
        if (n > 0) c.out.erase(c.out.begin(), c.out.begin() + n);
      }
      if (c.open && c.out.empty()) {
        const uint32_t length = 1000 + static_cast<uint32_t>(random() % 1000);
        const uint32_t count = htonl(12 + length);
        std::memcpy(frame.data(), &count, 4);
        std::memcpy(frame.data() + 16, &t, sizeof t);
        const ssize_t n = send(c.fd, frame.data(), 16 + length, MSG_NOSIGNAL);
        ++result->syscalls;
        if (n > 0) {
          ++result->sends;
          if (t - due > 1'000'000) ++result->late;
          if (static_cast<uint32_t>(n) < 16 + length) c.out.assign(frame.begin() + n, frame.begin() + 16 + length);
        }
      }
      ++round[i];
      sends.push({dueOf(i), i});
    }
  }
  for (Connection& c : conns) close(c.fd);

  close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr, "usage: bare-client PORT CLIENTS INTERVAL_US tick|spread SECONDS THREADS [UNIX_START]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int clients = std::atoi(argv[2]);
  const uint64_t interval = std::strtoull(argv[3], nullptr, 10) * 1000;
  const bool spread = std::strcmp(argv[4], "spread") == 0;
  const double seconds = std::atof(argv[5]);
  const int threads = std::atoi(argv[6]);
  if (argc == 8) {
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const double ahead = std::atof(argv[7]) - (static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9);
    startAsked = Clock() + static_cast<uint64_t>(std::max(0.0, ahead) * 1e9);
  }
  std::vector<Result> results(static_cast<size_t>(threads));
  std::vector<std::thread> loops;
  for (int t = 0; t < threads; ++t) {
    loops.emplace_back(Loop, port, t, clients, threads, interval, spread, seconds,
                       &results[static_cast<size_t>(t)]);
  }
  for (auto& l : loops) l.join();
  Result all;
  for (const Result& r : results) {
    all.latency.Add(r.latency);
    all.sends += r.sends;
    all.late += r.late;
    all.connected += r.connected;
    all.wakes += r.wakes;
    all.syscalls += r.syscalls;
  }
  std::printf("connected %d p50_us %llu p99_us %llu late_share %.6f wakes %llu syscalls %llu echoes %llu\n",
              all.connected, static_cast<unsigned long long>(all.latency.Percentile(50)),
              static_cast<unsigned long long>(all.latency.Percentile(99)),
              all.sends ? static_cast<double>(all.late) / static_cast<double>(all.sends) : 0.0,
              static_cast<unsigned long long>(all.wakes), static_cast<unsigned long long>(all.syscalls),
              static_cast<unsigned long long>(all.latency.Count()));
  return 0;
}
