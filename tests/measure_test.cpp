// What frameload-cli measures holds no delay of its own: no wait of
// Nagle's algorithm in an echo's latency (against a server of the test's
// own that answers after a fixed delay, and against the reference server),
// no stall of its loops when the reader of its log stops reading, and the
// generator judged over the time it was asked to send, not the drain,
// and its own stalls (a paused process, a loop behind) told for what they are.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "CliRun.h"
#include "Desktop.h"
#include "Loopback.h"
#include "ReferenceServer.h"
#include "Report.h"
#include "Wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server of the test's own: every whole frame comes back `delay` after
// it arrived, each connection on a thread of its own, TCP_NODELAY set (a
// server that does its part). It knows frames as a 4-byte big-endian count
// and that many bytes, nothing more.
class DelayServer {
 public:
  explicit DelayServer(std::chrono::milliseconds delay) : delay_(delay), listener_(ListenOnLoopback(0, &port_)) {
    listen(listener_, 64);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~DelayServer() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    close(listener_);
  }
  uint16_t Port() const { return port_; }

 private:
  void Accept() {
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> due;
    std::vector<uint8_t> in;
    uint8_t chunk[65536];
    while (!stop_) {
      int wait = 100;
      if (!due.empty()) {
        wait = static_cast<int>(std::max<int64_t>(
            0, std::chrono::ceil<std::chrono::milliseconds>(due.front().first - Clock::now()).count()));
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, std::min(wait, 100)) > 0) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        in.insert(in.end(), chunk, chunk + n);
        while (in.size() >= 4) {
          const size_t count = size_t{in[0]} << 24 | size_t{in[1]} << 16 | size_t{in[2]} << 8 | in[3];
          if (in.size() < 4 + count) break;
          due.emplace_back(Clock::now() + delay_, std::vector<uint8_t>(in.begin(), in.begin() + 4 + count));
          in.erase(in.begin(), in.begin() + 4 + static_cast<long>(count));
        }
      }
      while (!due.empty() && due.front().first <= Clock::now()) {
        if (send(fd, due.front().second.data(), due.front().second.size(), MSG_NOSIGNAL) < 0) break;
        due.pop_front();
      }
    }
    close(fd);
  }

  const std::chrono::milliseconds delay_;
  uint16_t port_ = 0;
  const int listener_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

// Echoes of records sent every 5 ms by four clients to a server that
// answers each after 20 ms: with Nagle's algorithm on either side a frame
// waits for an acknowledgement that the other side delays (up to 40 ms),
// and the run would charge that wait to the server. That wait comes back
// in every run; a pause of the machine (a few tens of ms on a shared host)
// comes only now and then. So a run over the bounds is run again, up to
// three in all.
// (Where the server's kernel acknowledges at once, Nagle's algorithm costs
// a frame only a few ms, within these bounds: what they catch is the
// delayed acknowledgement's wait.)
TEST(Measure, NoWaitOfNaglesAlgorithmInTheLatency) {
  constexpr uint64_t kDelayUs = 20'000;
  DelayServer own(std::chrono::milliseconds(kDelayUs / 1000));
  ReferenceServer reference({"--delay", "20ms"});
  const struct {
    const char* server;
    uint16_t port;
  } cases[] = {{"the test's own", own.Port()}, {"the reference server", reference.Port()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const std::string path = Scratch("nodelay.json");
    CliResult r;
    Report report;
    uint64_t p99 = 0, late = 0;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      r = Cli({"run", "-t", "127.0.0.1:" + std::to_string(c.port), "-c", "4", "-i", "5ms", "-d", "1s", "--report",
               path, "-q"});
      ASSERT_EQ(r.code, 0) << r.err;
      report = Load(path);
      p99 = report.latency.Percentile(99);
      // The last echoes come back after the sending stopped, when nothing
      // of the client's carries the server's acknowledgement: none waits
      // 40 ms.
      late = 0;
      for (size_t i = 0; i < report.latency.Buckets().size(); ++i) {
        if (hdr::LowestEquivalent(i) >= kDelayUs + 30'000) late += report.latency.Buckets()[i];
      }
      // Nagle's wait is up to 40 ms; the margin is the machine's own noise
      // (26.2 ms was seen under a sanitizer on a busy two-core machine).
      if (p99 < kDelayUs + 15'000 && late <= 2) break;
      std::fprintf(stderr, "attempt %d: p99 %llu us, %llu echoes of 50 ms or more; again\n", attempt,
                   static_cast<unsigned long long>(p99), static_cast<unsigned long long>(late));
    }
    ASSERT_EQ(report.runs.size(), 1u);
    EXPECT_TRUE(report.runs[0].noDelay) << "the report says how frames left";
    EXPECT_GT(report.latency.Count(), 600u);
    EXPECT_LT(p99, kDelayUs + 15'000) << r.err;
    EXPECT_LE(late, 2u) << r.err;
  }
}

// The log's reader stops reading while lines flow (a pipe nobody empties):
// the run ends on time with its figures as they would be, and says how many
// lines it left out.
TEST(Measure, AReaderOfTheLogThatStopsReadingStallsNothing) {
  ReferenceServer server;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);  // the write end is inherited; nothing reads the other
  fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC);
  const std::string path = Scratch("stalled-log.json"), err = Scratch("stalled-log.err");
  const auto start = Clock::now();
  int code;
  {
    // A tick line each 200 us, about 900 KB in 3 s, more than the pipe
    // and the log's buffer hold; two clients keep the load light enough
    // for a sanitizer build on a busy machine.
    Process program({FRAMELOAD_CLI, "run", "-t", Target(server), "-c", "2", "-i", "200us", "-d", "3s", "--log", "all",
                     "--report", path, "-q"},
                    {}, "/proc/self/fd/" + std::to_string(pipeFds[1]), err);
    close(pipeFds[1]);
    code = program.Wait(60);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(pipeFds[0]);
  ASSERT_EQ(code, 0) << ReadFile(err);
  EXPECT_LT(seconds, 15) << "3 s of traffic, the drain and the log's last second";
  const Report report = Load(path);
  EXPECT_GT(report.logLinesDropped, 0u) << "more lines than the pipe holds";
  EXPECT_LT(report.latency.Max(), 1'000'000u) << "no echo waited for the log";
  EXPECT_NE(ReadFile(err).find("lines dropped"), std::string::npos) << ReadFile(err);
}

// The generator's health is judged over the time it was asked to send:
// against a server that never answers, the two seconds the run then waits
// for echoes are no part of it.
TEST(Measure, TheGeneratorIsJudgedOverTheSendingNotTheDrain) {
  ReferenceServer sink({"--mode", "sink"});
  const std::string path = Scratch("judged.json");
  CliResult r = Cli({"run", "-t", Target(sink), "-c", "2", "-i", "10ms", "-d", "1s", "--report", path, "-q",
                     "--threshold", "none"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Report report = Load(path);
  EXPECT_NEAR(report.generatorWindowS, report.durationS, 0.05);
  EXPECT_GT(report.totals.unanswered, 0u) << "the run waited for echoes that never came";
}

// The generator's own stalls are never charged to the server: a process
// stopped for half a second mid-run (a pause of the machine) is a stall of
// the generator, counted with its length and the sends due during it. A
// verdict on a latency from due, which the stall decides, is no verdict on
// the server (exit 6); one on what the stall cannot change stands.
TEST(CliGenerator, APauseOfTheProcessIsItsOwnStall) {
  ReferenceServer server;
  for (const bool due : {true, false}) {
    SCOPED_TRACE(due ? "p99_due judged" : "the default gate");
    const std::string path = Scratch("paused.json"), output = Scratch("paused.txt");
    std::remove(path.c_str());
    std::vector<std::string> args = {FRAMELOAD_CLI, "run", "--target", Target(server), "--clients", "20", "--interval",
                                     "10", "--duration", "3", "--report", path, "--log", "none"};
    if (due) args.insert(args.end(), {"--threshold", "p99_due<10s", "--threshold", "no-server-faults"});
    Process program(args, {}, output);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(output).find("[    1s]") != std::string::npos; }, 20s));
    kill(program.Pid(), SIGSTOP);
    std::this_thread::sleep_for(500ms);
    kill(program.Pid(), SIGCONT);
    EXPECT_EQ(program.Wait(30), due ? 6 : 0) << ReadFile(output);
    const Report report = Load(path);
    EXPECT_EQ(report.generatorValid, !due);
    EXPECT_GE(report.stalls.count, 1u);
    EXPECT_GE(report.stalls.LongestNs(), 400'000'000u) << "half a second, less at most an interval";
    // A stop that lands within a pass reads as the pass's own work (the
    // thread cannot tell the two apart): either way a stall, its sends delayed.
    EXPECT_GE(report.stalls.delayedSends, 20u * 40) << "40 rounds of 20 clients were due while it was stopped";
    EXPECT_NE(ReadFile(output).find("  stalls "), std::string::npos) << ReadFile(output);
  }
}

// A loop that took as much as a pass may (256 sends, 256 events) does not
// wait out its gathering window before the next: 2,000 clients on one I/O
// thread, all due at once, need 8 passes a round. Whatever the machine
// manages, late sends are never left to look like the server's: a
// generator that sent over 5 % of its records an interval late while its
// thread worked half the time or more is judged unable to keep up (late
// sends with the thread idle are the machine's pauses: another program's
// load on these cores).
TEST(CliGenerator, APassThatTookItsMostIsNotFollowedByASleep) {
  ReferenceServer server;
  const std::string path = Scratch("behind.json");
  const CliResult r = Cli({"run", "--target", Target(server), "--clients", "2000", "--threads", "1", "--interval",
                           "40", "--gather", "10ms", "--duration", "2", "--size", "100-100", "--report", path, "-q",
                           "--log", "none", "--threshold", "none"});
  ASSERT_TRUE(r.code == 0 || r.code == 6) << r.err;
  const Report report = Load(path);
  const double late = static_cast<double>(report.lateOverInterval) / static_cast<double>(report.tickLateness.Count());
  ASSERT_GT(report.tickLateness.Count(), 0u);
  if (late > 0.05 && report.busiestThread >= 0.5) {
    EXPECT_FALSE(report.generatorValid) << late << " of the sends an interval late, the thread busy "
                                        << report.busiestThread;
  }
  EXPECT_EQ(report.generatorValid, r.code == 0);
}

// The stalls a report keeps (the longest, with their times) are those of
// its figures' span: a warm-up full of long pauses leaves none of its own
// there, and a later, shorter one is kept and shown in the summary.
TEST(CliGenerator, TheStallsOfAWarmUpAreNotTheFigures) {
  ReferenceServer server;
  const std::string path = Scratch("warm-stalls.json"), output = Scratch("warm-stalls.txt");
  std::remove(path.c_str());
  Process program({FRAMELOAD_CLI, "run", "--target", Target(server), "--clients", "5", "--threads", "1", "--interval",
                   "10", "--warmup", "4s", "--duration", "2", "--report", path, "--log", "none", "--threshold", "none"},
                  {}, output);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(output).find("[    1s]") != std::string::npos; }, 20s));
  for (int i = 0; i < 9; ++i) {  // more than a report keeps, each at least 150 ms
    kill(program.Pid(), SIGSTOP);
    std::this_thread::sleep_for(150ms);
    kill(program.Pid(), SIGCONT);
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(2s);  // past the warm-up
  kill(program.Pid(), SIGSTOP);
  std::this_thread::sleep_for(80ms);
  kill(program.Pid(), SIGCONT);
  ASSERT_EQ(program.Wait(30), 0) << ReadFile(output);
  const Report report = Load(path);
  ASSERT_GE(report.stalls.count, 1u) << ReadFile(output);
  ASSERT_FALSE(report.stalls.longest.empty()) << "a stall of the figures' span is kept";
  for (const Stall& s : report.stalls.longest) {
    EXPECT_LT(static_cast<double>(s.at) / 1e9, report.durationS) << "kept stalls lie in the figures' span";
  }
  EXPECT_NE(ReadFile(output).find("  stalls "), std::string::npos) << ReadFile(output);
}

}  // namespace
