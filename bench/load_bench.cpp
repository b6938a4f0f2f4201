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
#include "Histogram.h"
#include "Packet.h"
#include "Stamp.h"
#include "Traffic.h"
#include "vcl/SysUtils.h"

// Every heap allocation is counted: operator new here, and
// malloc/calloc/realloc of the statically linked code through the linker's
// --wrap (see bench/CMakeLists.txt); `g_allocations` counts all of them,
// `g_receiveAllocations` those of every thread but the main (sending) one.
std::atomic<long> g_allocations{0};
std::atomic<long> g_receiveAllocations{0};
thread_local bool t_sendingThread = false;
void CountAllocation() {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (!t_sendingThread) g_receiveAllocations.fetch_add(1, std::memory_order_relaxed);
}
extern "C" {
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
void* __wrap_malloc(size_t n) {
  CountAllocation();
  return __real_malloc(n);
}
void* __wrap_calloc(size_t n, size_t s) {
  CountAllocation();
  return __real_calloc(n, s);
}
void* __wrap_realloc(void* p, size_t n) {
  CountAllocation();
  return __real_realloc(p, n);
}
}
void* operator new(size_t n) {
  CountAllocation();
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
        BuildFrame(frame, 1500, g_body.data());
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

std::vector<std::unique_ptr<TClient>> Connected(int n, uint16_t port) {
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<TClient>(static_cast<uint32_t>(i)));
    clients.back()->Connect("127.0.0.1", port);
  }
  return clients;
}

std::vector<TClient*> Table(const std::vector<std::unique_ptr<TClient>>& clients) {
  std::vector<TClient*> table;
  for (auto& c : clients) table.push_back(c.get());
  return table;
}

// Ticks of the shared traffic (the window's tick code) on this thread,
// every 70 ms, for `seconds`; returns the process's CPU use, % of a core.
double DriveTicks(Traffic& traffic, int clients, double seconds) {
  const double cpu0 = CpuSeconds(), start = Now();
  double next = start;
  traffic.StartTicks();
  while (Now() < start + seconds) {
    traffic.Tick(clients);
    next += 0.070;
    Sleep(std::max(0.0, next - Now()));
  }
  return (CpuSeconds() - cpu0) / (Now() - start) * 100;
}

// The same echo traffic with bare sockets: every 70 ms a frame of
// 1000..1999 body bytes on each of 100 sockets, built and sent with one
// send; a bare thread per socket reads each echo whole and times it the way
// a client does (from the send time written into the body to the moment
// the frame is read), into the same kind of histogram.
class BareTraffic {
 public:
  explicit BareTraffic(uint16_t port) {
    for (int i = 0; i < 100; ++i) fds_.push_back(Dial(port));
    for (int fd : fds_) {
      latency_.push_back(std::make_unique<LatencyHistogram>());
      readers_.emplace_back([fd, h = latency_.back().get()] { Read(fd, h); });
    }
  }
  ~BareTraffic() {
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    for (auto& t : readers_) t.join();
    for (int fd : fds_) close(fd);
  }

  void Drive(double seconds) {
    std::vector<uint8_t> frame;
    const double start = Now();
    double next = start;
    while (Now() < start + seconds) {
      for (int fd : fds_) {
        const int32_t length = 1000 + Random(1000);
        BuildFrame(frame, length, g_body.data());
        const uint64_t now = StampClock();
        std::memcpy(frame.data() + FrameCountSize + RecordHeaderSize, &now, sizeof now);
        send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
      }
      next += 0.070;
      Sleep(std::max(0.0, next - Now()));
    }
  }

  HistogramCounts Latency() const {
    HistogramCounts all;
    for (auto& h : latency_) h->AddTo(all);
    return all;
  }

 private:
  static void Read(int fd, LatencyHistogram* h) {
    std::vector<uint8_t> frame(64 * 1024);
    for (;;) {
      if (recv(fd, frame.data(), 4, MSG_WAITALL) != 4) return;
      const int32_t count = DecodeFrameCount(std::span<const uint8_t, 4>(frame.data(), 4));
      if (count < 20 || recv(fd, frame.data(), static_cast<size_t>(count), MSG_WAITALL) != count) return;
      uint64_t sent;
      std::memcpy(&sent, frame.data() + RecordHeaderSize, sizeof sent);
      const uint64_t now = StampClock();
      h->Record(now > sent ? (now - sent) / 1000 : 0);
    }
  }

  std::vector<int> fds_;
  std::vector<std::unique_ptr<LatencyHistogram>> latency_;
  std::vector<std::thread> readers_;
};

// The floor: one frame of the same size back and forth on one connection.
HistogramCounts PingPong(uint16_t port, int exchanges) {
  int fd = Dial(port);
  std::vector<uint8_t> frame;
  BuildFrame(frame, 1500, g_body.data());
  std::vector<uint8_t> back(frame.size());
  HistogramCounts h;
  for (int i = 0; i < exchanges; ++i) {
    const uint64_t sent = StampClock();
    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (recv(fd, back.data(), back.size(), MSG_WAITALL) != static_cast<ssize_t>(back.size())) break;
    h.Record((StampClock() - sent) / 1000);
  }
  close(fd);
  return h;
}

std::string Latencies(const HistogramCounts& h) {
  char text[96];
  std::snprintf(text, sizeof text, "p50 %.3f p99 %.3f ms", static_cast<double>(h.Percentile(50)) / 1000,
                static_cast<double>(h.Percentile(99)) / 1000);
  return text;
}

// 100 clients in the window's traffic against the echoing server: echo
// latency as their receive threads measure it, beside bare traffic timed
// the same way and a single ping-pong; the client's CPU use; heap
// allocations on the receive threads per frame received. The clients and
// the bare sockets take turns of 3 s, five each, so that both meet the same
// machine (on two shared cores a single 15 s run of each was mostly noise).
void EchoTraffic() {
  Server echo("echo");
  auto clients = Connected(100, echo.Port());
  TrafficSettings settings;
  settings.port = echo.Port();
  settings.tickLines = false;
  Traffic traffic(Table(clients), settings);
  BareTraffic bare(echo.Port());
  DriveTicks(traffic, 100, 2.0);  // warm-up
  bare.Drive(1.0);
  const TrafficReading before = traffic.Read(false);
  const HistogramCounts bareBefore = bare.Latency();
  const long allocations = g_receiveAllocations.load();
  double cpu = 0;
  std::vector<double> p99Ratios;
  HistogramCounts oursLast = before.latency, bareLast = bareBefore;
  for (int turn = 0; turn < 5; ++turn) {
    cpu += DriveTicks(traffic, 100, 3.0) / 5;
    Sleep(0.1);
    bare.Drive(3.0);
    Sleep(0.1);
    const HistogramCounts ours = traffic.Read(false).latency, theirs = bare.Latency();
    p99Ratios.push_back(static_cast<double>(ours.Since(oursLast).Percentile(99)) /
                        static_cast<double>(theirs.Since(bareLast).Percentile(99)));
    oursLast = ours;
    bareLast = theirs;
  }
  const TrafficReading after = traffic.Read(false);
  const long received = static_cast<long>(after.totals.framesReceived - before.totals.framesReceived);
  const double perFrame = static_cast<double>(g_receiveAllocations.load() - allocations) / static_cast<double>(received);
  const HistogramCounts ours = after.latency.Since(before.latency);
  const HistogramCounts theirs = bare.Latency().Since(bareBefore);
  const HistogramCounts floor = PingPong(echo.Port(), 3000);

  char ratio[96];
  std::snprintf(ratio, sizeof ratio, "p50 %.2f x, p99 %.2f x (p99 per turn %s)",
                static_cast<double>(ours.Percentile(50)) / static_cast<double>(theirs.Percentile(50)),
                static_cast<double>(ours.Percentile(99)) / static_cast<double>(theirs.Percentile(99)),
                Spread(p99Ratios, "%.2f").c_str());
  Row("echo latency measured by the receive threads, N = 100 in traffic, echoing server",
      Latencies(ours) + ", max " + std::to_string(ours.Max() / 1000) + " ms, " + std::to_string(ours.Count()) +
          " echoes",
      "bare sockets and reading threads " + Latencies(theirs) + "; floor, one ping-pong " + Latencies(floor), ratio,
      "p50 and p99 <= 1.2 x the bare traffic");
  char value[64];
  std::snprintf(value, sizeof value, "%.1f %% of one core", cpu);
  Row("CPU of the client, N = 100 in traffic with echo (5 x 3 s)", value, "one core", "-", "<= 10 %");
  std::snprintf(value, sizeof value, "%.4f", perFrame);
  Row("heap allocations on the receive threads per echo received, N = 100 in traffic", value, "0", "-", "0");
}

void Broadcast() {
  Server broadcast("broadcast");
  auto clients = Connected(100, broadcast.Port());
  TrafficSettings settings;
  settings.port = broadcast.Port();
  settings.tickLines = false;
  Traffic traffic(Table(clients), settings);
  Sleep(0.2);
  int64_t before = 0;
  for (auto& c : clients) before += c->FramesReceived();
  double t0 = Now();
  const double cpu = DriveTicks(traffic, 100, 10.0);
  double seconds = Now() - t0;
  int64_t expected = static_cast<int64_t>(traffic.Read(false).totals.framesSent) * 100, received = 0;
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
                static_cast<double>(expected) / seconds, Now() - settleStart, cpu);
  Row("100 clients fed by a broadcasting server (10 s)", value, "what the server sent", "-",
      "all walked, no growing backlog");
}

}  // namespace

int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "receive") ReceiveThroughput();
  if (only.empty() || only == "send") SendCost();
  t_sendingThread = true;  // this thread's sends allocate (a stream per send, by design)
  if (only.empty() || only == "echo") EchoTraffic();
  if (only.empty() || only == "broadcast") Broadcast();
  std::fflush(stdout);
  _exit(0);
}
