// Connections that come back: frameload-cli --reconnect and --churn against
// the reference server and scripted peers on loopback. What ended each
// connection is counted by cause, the backoff holds against a server that
// closes at once, a server that goes away is retried until the run ends on
// time, churn costs no echo, and connect latency reaches the report and
// its thresholds.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "CliRun.h"
#include "Desktop.h"
#include "Loopback.h"
#include "ReferenceServer.h"
#include "Report.h"

namespace {

std::string ReportPath(const std::string& name) {
  return Scratch("reconnect-" + name + "-" + std::to_string(getpid()) + ".json");
}

// Accepts every connection and closes it at once, counting them.
class ClosingPeer {
 public:
  ClosingPeer() : fd_(ListenOnLoopback(0, &port_)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const int peer = accept(fd_, nullptr, nullptr);
        if (peer < 0) continue;
        ++accepted_;
        close(peer);
      }
    });
  }
  ~ClosingPeer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_; }

 private:
  uint16_t port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Without --reconnect nothing comes back (as before); with it, a client the
// server closes on is back after its backoff, each time counted "closed".
TEST(Reconnect, ClosedByTheServerComesBackOnlyWhenAsked) {
  ReferenceServer server({"--fault", "close"});
  for (const bool reconnect : {false, true}) {
    SCOPED_TRACE(reconnect ? "--reconnect" : "default");
    const std::string path = ReportPath(reconnect ? "closed-on" : "closed-off");
    std::vector<std::string> args = {"run", "-t", Target(server), "-c", "10", "-d", "2", "-q", "--report", path};
    if (reconnect) args.insert(args.end(), {"--reconnect", "--reconnect-backoff", "50ms-400ms"});
    const CliResult run = Cli(args);
    EXPECT_EQ(run.code, 1) << run.err;  // the server's closes fail the default gate either way
    const Report r = Load(path);
    const ClientTotals& t = r.totals;
    EXPECT_EQ(t.reconnectsReset + t.reconnectsTimeout + t.reconnectsRefused + t.reconnectsChurn, 0u);
    if (!reconnect) {
      EXPECT_EQ(t.connectAttempts, 10u);
      EXPECT_EQ(t.reconnectsClosed, 0u);
      EXPECT_EQ(t.awayMs, 0u);
      continue;
    }
    // Each close brings a reconnect (those still waiting when the traffic
    // stopped do not try), every attempt one more connect.
    EXPECT_GE(t.reconnectsClosed, 20u);
    EXPECT_EQ(t.connectAttempts, 10 + t.reconnectsClosed);
    EXPECT_LE(t.reconnectsClosed, t.closedByServer);
    EXPECT_GE(t.closedByServer, t.reconnectsClosed);
    EXPECT_EQ(r.connectLatency.Count(), t.connectAttempts - t.connectFailures);
    EXPECT_GT(t.awayMs, 0u);
    EXPECT_NE(run.err.find("reconnects"), std::string::npos) << run.err;
  }
}

// A server that accepts and closes at once never gets a frame back to the
// client: the backoff doubles to its most and holds there, so 10 clients in
// 3 s at 100ms-1s make a handful of attempts each, not a loop that burns a
// core.
TEST(Reconnect, BackoffHoldsAgainstAServerThatClosesAtOnce) {
  ClosingPeer peer;
  const std::string path = ReportPath("backoff");
  const CliResult run = Cli({"run", "-t", peer.Target(), "-c", "10", "-d", "3", "-q", "--reconnect",
                             "--reconnect-backoff", "100ms-1s", "--report", path});
  EXPECT_EQ(run.code, 1) << run.err;
  const Report r = Load(path);
  // 50-100, 100-200, 200-400, 400-800 ms, then 0.5-1 s each: at most 8 in
  // 3 s a client, and at least 3.
  EXPECT_GE(r.totals.Reconnects(), 30u);
  EXPECT_LE(r.totals.Reconnects(), 80u);
  EXPECT_LE(peer.Accepted(), 10 + 80);
}

// The server goes away mid-run: every client's loss is counted (closed or
// reset), every retry after it is refused, and the run still ends on time
// with the failed connects named.
TEST(Reconnect, AServerThatGoesAwayIsRetriedUntilTheRunEnds) {
  std::optional<ReferenceServer> server(std::in_place);
  const std::string target = Target(*server);
  const std::string path = ReportPath("away");
  const std::string base = Scratch("reconnect-away-" + std::to_string(getpid()));
  Process run({FRAMELOAD_CLI, "run", "-t", target, "-c", "8", "-d", "3", "-q", "--reconnect", "--reconnect-backoff",
               "50ms-200ms", "--report", path},
              {}, base + ".out", base + ".err");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  server.reset();
  EXPECT_EQ(run.Wait(30), 1) << ReadFile(base + ".err");
  const Report r = Load(path);
  const ClientTotals& t = r.totals;
  EXPECT_GE(t.reconnectsClosed + t.reconnectsReset, 8u);
  EXPECT_GT(t.reconnectsRefused, 0u);
  // Every attempt after the first is a reconnect; each failed one is
  // retried (counted refused), but for those the end of the run cut short.
  EXPECT_EQ(t.connectAttempts, 8 + t.Reconnects());
  EXPECT_GE(t.connectFailures, t.reconnectsRefused);
  EXPECT_LE(t.connectFailures, t.reconnectsRefused + 8);
  EXPECT_GT(t.skipped, 0u);
  EXPECT_GT(t.awayMs, 8u * 1000);  // each away about 1.8 s of the 3
}

// Churn closes on purpose and comes back at once: spread or all together,
// no echo is lost and nothing is skipped, so the default gate passes; each
// churn is one more connect, timed in the connect latency.
TEST(Reconnect, ChurnCostsNoEcho) {
  ReferenceServer server({"--delay", "8ms"});  // at 10 ms, a client's last record mostly still in flight
  for (const std::string pattern : {"spread", "tick"}) {
    SCOPED_TRACE(pattern);
    const std::string path = ReportPath("churn-" + pattern);
    const CliResult run = Cli({"run", "-t", Target(server), "-c", "10", "-i", "10ms", "-d", "3", "-q", "--churn",
                               "705ms", "--churn-pattern", pattern, "--report", path});
    EXPECT_EQ(run.code, 0) << run.err;
    const Report r = Load(path);
    const ClientTotals& t = r.totals;
    EXPECT_EQ(t.lost, 0u);
    EXPECT_EQ(t.skipped, 0u);
    EXPECT_EQ(t.closedByServer, 0u);
    // At 0.705, 1.41, 2.115 and 2.82 s (tick), or spread from 0.07 s on: 3
    // to 5 a client.
    EXPECT_GE(t.reconnectsChurn, 30u);
    EXPECT_LE(t.reconnectsChurn, 50u);
    EXPECT_EQ(t.Reconnects(), t.reconnectsChurn);
    EXPECT_EQ(t.connectAttempts, 10 + t.reconnectsChurn);
    EXPECT_EQ(r.connectLatency.Count(), t.connectAttempts);
    EXPECT_GT(t.matched, 1000u);
  }
}

// connect_p99 is judged on the connects; the report's connect latency adds
// up to every connect made.
TEST(Reconnect, ConnectLatencyThresholds) {
  ReferenceServer server;
  const CliResult pass = Cli({"run", "-t", Target(server), "-c", "5", "-d", "1", "-q", "--threshold", "connect_p99<10s"});
  EXPECT_EQ(pass.code, 0) << pass.err;
  const CliResult fail = Cli({"run", "-t", Target(server), "-c", "5", "-d", "1", "-q", "--threshold", "connect_max<1us"});
  EXPECT_EQ(fail.code, 1) << fail.err;
  EXPECT_NE(fail.err.find("connect_max<1us"), std::string::npos) << fail.err;
}

TEST(Reconnect, OptionsThatCannotBeMet) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--reconnect-backoff", "100ms-5s"},                   // without --reconnect
           {"--reconnect", "--reconnect-backoff", "5s-100ms"},    // the most below the least
           {"--reconnect", "--reconnect-backoff", "100ms"},       // no range
           {"--churn", "1ms"},                                    // too short
           {"--churn-pattern", "tick"},                           // without --churn
           {"--churn", "1s", "--churn-pattern", "storm"}}) {
    std::vector<std::string> all = {"run", "-t", "127.0.0.1:1", "-d", "1", "-q"};
    all.insert(all.end(), args.begin(), args.end());
    const CliResult run = Cli(all);
    EXPECT_EQ(run.code, 2) << args.back() << ": " << run.err;
    EXPECT_NE(run.err.find("--"), std::string::npos) << run.err;
  }
}

}  // namespace
