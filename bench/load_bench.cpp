// load-bench: the test client under load against the reference server,
// each figure beside the same work done with bare sockets in the same run.
// Prints table rows for scripts/bench.
#include <poll.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "App_Client.h"
#include "BenchSupport.h"
#include "Packet.h"
#include "vcl/SysUtils.h"

// Every heap allocation of the process is counted: operator new here, and
// malloc/calloc/realloc of the statically linked code through the linker's
// --wrap (see bench/CMakeLists.txt).
std::atomic<long> g_allocations{0};
extern "C" {
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
void* __wrap_malloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __real_malloc(n);
}
void* __wrap_calloc(size_t n, size_t s) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __real_calloc(n, s);
}
void* __wrap_realloc(void* p, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __real_realloc(p, n);
}
}
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = __real_malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

constexpr int kReps = 5;
constexpr int kFrameBytes = 4 + RecordHeaderSize + 1500;  // the flood server's frames
std::vector<uint8_t> g_body(60000, 0x42);

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// One client thread taking everything a flooding server sends, against a
// plain 64 KiB recv loop draining the same server; and the allocations per
// received frame once the client has warmed up.
void ReceiveThroughput() {
  Server flood("flood");
  std::vector<double> client, plain, allocations;
  for (int rep = 0; rep < kReps; ++rep) {
    {
      TClient c;
      c.Connect("127.0.0.1", flood.Port());
      Sleep(0.3);  // warm-up
      int64_t f0 = c.FramesReceived();
      long a0 = g_allocations.load();
      double t0 = Now();
      Sleep(1.0);
      int64_t frames = c.FramesReceived() - f0;
      double t1 = Now();
      allocations.push_back(static_cast<double>(g_allocations.load() - a0) / static_cast<double>(frames));
      client.push_back(static_cast<double>(frames) * kFrameBytes / (t1 - t0));
    }
    int fd = Dial(flood.Port());
    std::vector<char> buffer(64 * 1024);
    double t0 = Now(), end = t0 + 1.0;
    double bytes = 0;
    while (Now() < end) bytes += static_cast<double>(recv(fd, buffer.data(), buffer.size(), 0));
    plain.push_back(bytes / (Now() - t0));
    close(fd);
  }
  double ratio = Percentile(client, 0.5) / Percentile(plain, 0.5);
  for (auto* v : {&client, &plain}) {
    for (double& x : *v) x /= 1e6;
  }
  Row("one client thread receiving a flood, MB/s", Spread(client, "%.0f"),
      "plain 64 KiB recv loop " + Spread(plain, "%.0f"), Spread({ratio}, "%.2f").substr(0, 4) + " x",
      ">= 0.8 x");
  Row("heap allocations per received frame after warm-up", Spread(allocations, "%.4f"), "0", "-", "0");
}

// SendPacket as a tick calls it: one 1500-byte record to each of 100
// connected clients in turn, against the same frame built and sent with one
// write on each of 100 bare sockets. Rounds of the two alternate, with a
// pause between rounds, so that both meet idle connections and the same
// server. (Many sends back to back on one socket measure something else:
// whether Nagle's algorithm happens to coalesce them, which flips between
// runs and made a bare send look several times slower than SendPacket.)
void SendCost() {
  Server sink("sink");
  constexpr int kRounds = 300;
  auto clients = std::vector<std::unique_ptr<TClient>>();
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<TClient>());
    clients.back()->Connect("127.0.0.1", sink.Port());
    fds.push_back(Dial(sink.Port()));
  }
  std::vector<double> client, bare;
  std::vector<uint8_t> frame;
  for (int rep = 0; rep < kReps; ++rep) {
    double clientSeconds = 0, bareSeconds = 0;
    for (int round = 0; round < kRounds; ++round) {
      double t0 = Now();
      for (auto& c : clients) c->SendPacket(TestPacketType, g_body.data(), 1500);
      double t1 = Now();
      for (int fd : fds) {
        auto count = EncodeFrameCount(RecordHeaderSize + 1500);
        auto header = EncodeRecordHeader(TestPacketType, 1500);
        frame.assign(count.begin(), count.end());
        frame.insert(frame.end(), header.begin(), header.end());
        frame.insert(frame.end(), g_body.begin(), g_body.begin() + 1500);
        send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      }
      double t2 = Now();
      if (round >= 20) {  // after warm-up
        clientSeconds += t1 - t0;
        bareSeconds += t2 - t1;
      }
      Sleep(0.002);
    }
    client.push_back(clientSeconds / ((kRounds - 20) * 100.0) * 1e9);
    bare.push_back(bareSeconds / ((kRounds - 20) * 100.0) * 1e9);
  }
  for (int fd : fds) close(fd);
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.2f x", Percentile(client, 0.5) / Percentile(bare, 0.5));
  Row("SendPacket to each of 100 connected clients in turn, ns/call", Spread(client, "%.0f"),
      "the frame built and sent with one send on each of 100 sockets " + Spread(bare, "%.0f"), ratio,
      "<= 1.5 x");
}

struct Traffic {
  double cpuPercent;
  std::vector<double> latencyMs;
  int64_t sends = 0;
};

// N clients in 70 ms ticks for `seconds`. With `measureLatency`, each tick
// waits (busy) until every client has walked its echo and records the delay.
Traffic RunTicks(std::vector<std::unique_ptr<TClient>>& clients, double seconds, bool measureLatency) {
  Traffic t;
  double cpu0 = CpuSeconds(), start = Now(), next = start;
  std::vector<int64_t> before(clients.size());
  std::vector<double> sentAt(clients.size());
  while (Now() < start + seconds) {
    for (size_t i = 0; i < clients.size(); ++i) {
      before[i] = clients[i]->FramesReceived();
      sentAt[i] = Now();
      clients[i]->SendPacket(TestPacketType, g_body.data(), 1000 + Random(1000));
      ++t.sends;
    }
    if (measureLatency) {
      std::vector<bool> done(clients.size());
      size_t left = clients.size();
      double give_up = Now() + 0.05;
      while (left > 0 && Now() < give_up) {
        for (size_t i = 0; i < clients.size(); ++i) {
          if (!done[i] && clients[i]->FramesReceived() > before[i]) {
            done[i] = true;
            --left;
            t.latencyMs.push_back((Now() - sentAt[i]) * 1e3);
          }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));  // leave the cores to the work
      }
      for (size_t i = 0; i < left; ++i) t.latencyMs.push_back(50.0);  // counted as lost
    }
    next += 0.070;
    Sleep(std::max(0.0, next - Now()));
  }
  t.cpuPercent = (CpuSeconds() - cpu0) / (Now() - start) * 100;
  return t;
}

std::vector<std::unique_ptr<TClient>> Connected(int n, uint16_t port) {
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<TClient>());
    clients.back()->Connect("127.0.0.1", port);
  }
  return clients;
}

// The same echo round trip with bare sockets: send one frame on each of
// 100 sockets, then read until each socket has its echo back.
std::vector<double> BareEchoLatency(uint16_t port, double seconds) {
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) fds.push_back(Dial(port));
  std::vector<double> latency;
  std::vector<uint8_t> buffer(64 * 1024);
  double start = Now(), next = start;
  while (Now() < start + seconds) {
    std::vector<double> sentAt(fds.size());
    std::vector<size_t> want(fds.size()), got(fds.size());
    for (size_t i = 0; i < fds.size(); ++i) {
      int32_t length = 1000 + Random(1000);
      auto header = EncodeRecordHeader(TestPacketType, length);
      auto count = EncodeFrameCount(RecordHeaderSize + length);
      std::vector<uint8_t> frame(count.begin(), count.end());
      frame.insert(frame.end(), header.begin(), header.end());
      frame.insert(frame.end(), g_body.begin(), g_body.begin() + length);
      sentAt[i] = Now();
      send(fds[i], frame.data(), frame.size(), MSG_NOSIGNAL);
      want[i] = frame.size();
    }
    size_t left = fds.size();
    while (left > 0) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (got[i] >= want[i]) continue;
        ssize_t n = recv(fds[i], buffer.data(), want[i] - got[i], MSG_DONTWAIT);
        if (n > 0 && (got[i] += static_cast<size_t>(n)) >= want[i]) {
          latency.push_back((Now() - sentAt[i]) * 1e3);
          --left;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));  // as the client's measure does
    }
    next += 0.070;
    Sleep(std::max(0.0, next - Now()));
  }
  for (int fd : fds) close(fd);
  return latency;
}

void EchoLatencyAndCpu() {
  Server echo("echo");
  auto clients = Connected(100, echo.Port());
  Sleep(0.2);
  Traffic plain = RunTicks(clients, 20.0, false);
  Traffic timed = RunTicks(clients, 10.0, true);
  clients.clear();
  std::vector<double> bare = BareEchoLatency(echo.Port(), 10.0);
  auto over20 = std::count_if(timed.latencyMs.begin(), timed.latencyMs.end(), [](double ms) { return ms > 20; });
  char value[160], reference[160];
  std::snprintf(value, sizeof value, "p50 %.2f p99 %.2f max %.2f ms, %ld of %zu over 20 ms",
                Percentile(timed.latencyMs, 0.5), Percentile(timed.latencyMs, 0.99),
                Percentile(timed.latencyMs, 1.0), static_cast<long>(over20), timed.latencyMs.size());
  std::snprintf(reference, sizeof reference, "bare sockets p50 %.2f p99 %.2f max %.2f ms",
                Percentile(bare, 0.5), Percentile(bare, 0.99), Percentile(bare, 1.0));
  Row("echo latency, send to walk, N = 100 in traffic", value, reference, "-",
      "p50 <= 3, p99 <= 7, none > 20 ms");
  char cpu[64];
  std::snprintf(cpu, sizeof cpu, "%.1f %% of one core", plain.cpuPercent);
  Row("CPU of the client, N = 100 in traffic with echo (20 s)", cpu, "one core", "-", "<= 10 %");
}

void Broadcast() {
  Server broadcast("broadcast");
  auto clients = Connected(100, broadcast.Port());
  Sleep(0.2);
  int64_t before = 0;
  for (auto& c : clients) before += c->FramesReceived();
  double t0 = Now();
  Traffic t = RunTicks(clients, 10.0, false);
  double seconds = Now() - t0;
  int64_t expected = t.sends * 100, received = 0;
  double settleStart = Now();
  for (double until = Now() + 10; Now() < until;) {  // let the backlog drain
    received = -before;
    for (auto& c : clients) received += c->FramesReceived();
    if (received >= expected) break;
    Sleep(0.01);
  }
  char value[200];
  std::snprintf(value, sizeof value,
                "%lld of %lld frames walked (%.0f frames/s), drained %.2f s after the last send, "
                "CPU %.0f %% of one core",
                static_cast<long long>(received), static_cast<long long>(expected),
                static_cast<double>(expected) / seconds, Now() - settleStart, t.cpuPercent);
  Row("100 clients fed by a broadcasting server (10 s)", value, "what the server sent", "-",
      "all walked, no growing backlog");
}

}  // namespace

int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "receive") ReceiveThroughput();
  if (only.empty() || only == "send") SendCost();
  if (only.empty() || only == "echo") EchoLatencyAndCpu();
  if (only.empty() || only == "broadcast") Broadcast();
  std::fflush(stdout);
  _exit(0);
}
