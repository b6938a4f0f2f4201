// The verdicts of frameload-cli, the built program, against scripted
// servers on loopback: servers that stop reading, never answer, stop
// answering, close, corrupt or drop echoes; signals in every phase; a log
// nobody reads; a report that cannot be written; the connect rate; merges
// that must be refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <numeric>
#include <set>
#include <thread>

#include "CliRun.h"
#include "Desktop.h"
#include "Loopback.h"
#include "ReferenceServer.h"
#include "Report.h"
#include "Wait.h"

namespace {

using namespace std::chrono_literals;

uint64_t Sum(const Report& r, uint64_t ClientTotals::*field) {
  return std::accumulate(r.perClient.begin(), r.perClient.end(), uint64_t{0},
                         [field](uint64_t n, const ClientRow& row) { return n + row.totals.*field; });
}

// Per client: how many of its stamped records were the Nth, 2Nth, ... of
// its connection (each client has one connection here).
uint64_t EveryNth(const Report& r, uint64_t n) {
  uint64_t count = 0;
  for (const ClientRow& row : r.perClient) count += row.totals.awaitedSent / n;
  return count;
}

TEST(CliVerdicts, EachScriptedServerGivesItsExitCodeAndFigures) {
  const struct Row {
    const char* name;
    std::vector<std::string> server;
    std::vector<std::string> run;
    int code;
    void (*check)(const Report&, const CliResult&);
  } rows[] = {
      {"hung: accepts and never reads",
       {"--fault", "no-read"},
       {"--clients", "4", "--interval", "1", "--size", "100000-100000", "--duration", "1", "--threshold",
        "blocked==0"},
       1,
       [](const Report& r, const CliResult& run) {
         EXPECT_GT(r.totals.blocked, 0u) << "sends that could not leave are counted";
         EXPECT_EQ(r.totals.matched, 0u);
         EXPECT_EQ(r.totals.lost, r.totals.awaitedSent) << "none of what left was answered";
         // Nothing came back, so the run awaited its echoes the whole two
         // seconds of its drain, after the figures' window closed.
         EXPECT_GE(r.durationS, 1.0);
         EXPECT_LE(r.durationS + 2.0, run.seconds) << "the figures' window leaves the drain out";
       }},
      {"silent: reads and never answers",
       {"--mode", "sink"},
       {"--clients", "2", "--interval", "10", "--duration", "0.5", "--threshold", "p99<20ms"},
       1,
       [](const Report& r, const CliResult&) {
         ASSERT_EQ(r.thresholds.size(), 1u);
         EXPECT_FALSE(r.thresholds[0].pass);
         EXPECT_EQ(r.thresholds[0].note, "no echoes");
         EXPECT_EQ(r.totals.lost, r.totals.awaitedSent);
         EXPECT_EQ(r.totals.unanswered, r.totals.awaitedSent);
       }},
      {"stops answering halfway",
       {"--fault", "silent-after=20"},
       {"--clients", "2", "--interval", "10", "--duration", "0.6", "--threshold", "lost==0"},
       1,
       [](const Report& r, const CliResult&) {
         EXPECT_EQ(r.totals.matched, 40u);
         EXPECT_EQ(r.totals.lost, r.totals.awaitedSent - 40);
         EXPECT_GT(r.totals.lost, 0u);
       }},
      {"stops answering halfway, judged on latency alone",
       {"--fault", "silent-after=20"},
       {"--clients", "2", "--interval", "10", "--duration", "0.6", "--threshold", "p99<5s"},
       1,
       [](const Report& r, const CliResult&) {
         ASSERT_EQ(r.thresholds.size(), 1u);
         EXPECT_FALSE(r.thresholds[0].pass) << "the 40 echoes that came are fast; the rest never came";
         EXPECT_NE(r.thresholds[0].note.find("of the intended records have no latency"), std::string::npos);
       }},
      {"closes every connection",
       {"--fault", "close"},
       {"--clients", "3", "--interval", "10", "--duration", "0.5", "--threshold", "closed_by_server==0"},
       1,
       [](const Report& r, const CliResult&) {
         EXPECT_EQ(r.totals.closedByServer, 3u);
         EXPECT_GT(r.totals.skipped, 0u) << "the ticks after the close found no connection";
         EXPECT_EQ(r.totals.Faults(), 0u) << "an orderly close is no fault line";
       }},
      {"corrupts every 20th sequence",
       {"--fault", "corrupt-every=20"},
       {"--clients", "4", "--interval", "10", "--duration", "1", "--threshold", "corrupt==0"},
       1,
       [](const Report& r, const CliResult&) {
         EXPECT_EQ(r.totals.corrupt, EveryNth(r, 20));
         EXPECT_GT(r.totals.corrupt, 0u);
         EXPECT_EQ(r.totals.matched + r.totals.corrupt, r.totals.awaitedSent) << "every other echo still matched";
         EXPECT_EQ(r.totals.lost, r.totals.corrupt) << "the altered records' own echoes never came";
         EXPECT_EQ(r.totals.duplicated + r.totals.reordered, 0u);
       }},
      {"drops every 10th echo",
       {"--fault", "drop-every=10"},
       {"--clients", "3", "--interval", "10", "--duration", "1", "--threshold", "lost==0"},
       1,
       [](const Report& r, const CliResult&) {
         EXPECT_EQ(r.totals.lost, EveryNth(r, 10));
         EXPECT_EQ(r.totals.matched + r.totals.lost, r.totals.awaitedSent);
       }},
      {"resets every connection during the warm-up",
       {"--fault", "reset"},
       {"--clients", "3", "--warmup", "1", "--duration", "0.5", "--threshold", "faults==0"},
       1,
       [](const Report& r, const CliResult&) {
         EXPECT_EQ(r.totals.connectionFailures, 3u) << "faults of the warm-up count";
         EXPECT_EQ(r.totals.framesSent, 0u) << "rates do not";
       }},
      {"echoes faithfully",
       {},
       {"--clients", "3", "--interval", "10", "--duration", "0.5", "--threshold", "lost==0", "--threshold",
        "p99<5s"},
       0,
       [](const Report& r, const CliResult&) {
         EXPECT_EQ(r.totals.matched, r.totals.awaitedSent);
         EXPECT_EQ(r.totals.lost + r.totals.blocked + r.totals.skipped + r.totals.corrupt, 0u);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReferenceServer server(row.server);
    const std::string path = Scratch("verdict.json");
    std::remove(path.c_str());
    std::vector<std::string> args = {"run", "--target", Target(server), "--report", path};
    args.insert(args.end(), row.run.begin(), row.run.end());
    CliResult r = Cli(args, 30);
    EXPECT_EQ(r.code, row.code) << r.err;
    EXPECT_EQ(r.err.find("  problems     ") != std::string::npos, row.code != 0)
        << "the figures that point at a fault come first: " << r.err;
    Report report = Load(path);
    row.check(report, r);
    EXPECT_EQ(report.pass, row.code == 0);
  }
}

// With no threshold given, every figure that points at a server fault
// fails the run, each alone and named on the result line; a faithful
// server passes.
TEST(CliVerdicts, WithNoThresholdEveryServerFaultFailsTheRun) {
  const struct {
    std::vector<std::string> server;
    int code;
    const char* result;
  } rows[] = {
      {{"--fault", "drop-every=5"}, 1, "FAIL (server faults: lost "},
      {{"--fault", "burst"}, 1, "FAIL (server faults: duplicated "},
      {{"--fault", "corrupt-every=3"}, 1, "FAIL (server faults: lost "},
      {{"--fault", "reorder"}, 1, "FAIL (server faults: reordered 2)"},
      {{"--fault", "misroute"}, 1, "misrouted "},
      {{"--fault", "close"}, 1, "FAIL (server faults: no echo came back, closed by the server 2"},
      {{"--fault", "reset"}, 1, "FAIL (server faults: no echo came back, faults 2"},
      {{"--fault", "short-header"}, 1, "FAIL (server faults: faults 2, lost 2)"},
      {{"--mode", "sink"}, 1, "FAIL (server faults: no echo came back, lost "},
      {{}, 0, "result       pass"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.server.empty() ? "faithful" : row.server.back());
    ReferenceServer server(row.server);
    CliResult r = Cli({"run", "--target", Target(server), "--clients", "2", "--interval", "20", "--duration", "0.4",
                       "--log", "none", "-q"},
                      30);
    EXPECT_EQ(r.code, row.code) << r.err;
    EXPECT_NE(r.err.find(row.result), std::string::npos) << r.err;
  }
}

// Rates after the warm-up, faults over the whole run, in the totals and in
// the per-client rows alike: the rows add up to the totals.
TEST(CliVerdicts, PerClientRowsAddUpToTheTotalsAfterAWarmUp) {
  ReferenceServer server;
  const std::string path = Scratch("warmup.json");
  CliResult r = Cli({"run", "--target", Target(server), "--clients", "100", "--interval", "10", "--warmup", "1",
                     "--duration", "1", "--report", path, "--pattern", "spread"});
  ASSERT_EQ(r.code, 0) << r.err;
  Report report = Load(path);
  EXPECT_GT(report.totals.framesSent, 6000u);
  EXPECT_LT(report.totals.framesSent, 14000u) << "one second of 100 clients at 10 ms, not two";
  // Every figure counts an echo in the same window: the ones matched are
  // the ones timed, from write and from due alike.
  EXPECT_EQ(report.latency.Count(), report.totals.matched + report.totals.reordered);
  EXPECT_EQ(report.latencyFromDue.Count(), report.latency.Count());
  for (auto field : {&ClientTotals::framesSent, &ClientTotals::framesReceived, &ClientTotals::matched,
                     &ClientTotals::awaitedSent, &ClientTotals::connectAttempts, &ClientTotals::lost}) {
    EXPECT_EQ(Sum(report, field), report.totals.*field);
  }
  uint64_t latencies = 0;
  for (const ClientRow& row : report.perClient) latencies += row.latencyCount;
  EXPECT_EQ(latencies, report.latency.Count());
  EXPECT_EQ(report.totals.connectAttempts, 100u);
}

// A signal ends every phase: waiting for a connect that never completes
// (a listener that never accepts: its backlog full, further SYNs go
// unanswered), the warm-up, and the measured time; SIGINT and SIGTERM alike.
TEST(CliVerdicts, ASignalEndsAnyPhaseWithItsOwnExitCode) {
  uint16_t port = 0;
  const int listener = ListenOnLoopback(0, &port);
  ASSERT_GE(listener, 0);
  listen(listener, 0);
  ReferenceServer server;
  const struct {
    const char* phase;
    std::vector<std::string> args;
    int signal;
    const char* waitFor;  // in standard error
  } cases[] = {
      {"connecting", {"--target", "127.0.0.1:" + std::to_string(port), "--clients", "4", "--connect-timeout", "600"},
       SIGINT, "clients to"},
      {"warm-up", {"--target", Target(server), "--clients", "2", "--warmup", "600"}, SIGTERM, "warm-up"},
      {"measuring", {"--target", Target(server), "--clients", "2", "--duration", "600"}, SIGTERM, "[    1s]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    const std::string path = Scratch("signal.json"), output = Scratch("signal.txt");
    std::remove(path.c_str());
    std::vector<std::string> argv = {FRAMELOAD_CLI, "run", "--report", path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process program(argv, {}, output);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(output).find(c.waitFor) != std::string::npos; }, 30s))
        << ReadFile(output);
    std::this_thread::sleep_for(300ms);  // well inside the phase
    kill(program.Pid(), c.signal);
    EXPECT_EQ(program.Wait(30), 4) << ReadFile(output);
    Report report = Load(path);
    EXPECT_TRUE(report.interrupted);
    EXPECT_FALSE(report.pass) << "an interrupted run earned no verdict";
    ASSERT_EQ(report.runs.size(), 1u);
    EXPECT_TRUE(report.runs[0].interrupted);
  }
  close(listener);
}

// A second signal ends the run at once (no report); one that comes within
// half a second of the first is the same Ctrl+C delivered twice (by the
// terminal, and forwarded by a parent such as timeout --foreground), and
// the run still drains and reports. The server never answers, so the
// drain lasts its whole two seconds.
TEST(CliVerdicts, ASecondSignalEndsAtOnceButTheFirstOneTwiceDoesNot) {
  ReferenceServer sink({"--mode", "sink"});
  const struct {
    const char* what;
    std::chrono::milliseconds apart;
    int code;
    bool report;
  } cases[] = {{"twice within 100 ms", 100ms, 4, true}, {"again after 700 ms", 700ms, 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Scratch("twice.json"), output = Scratch("twice.txt");
    std::remove(path.c_str());
    Process program({FRAMELOAD_CLI, "run", "--target", Target(sink), "--clients", "2", "--duration", "600",
                     "--report", path},
                    {}, output);
    ASSERT_TRUE(WaitFor([&] { return ReadFile(output).find("[    1s]") != std::string::npos; }, 30s));
    kill(program.Pid(), SIGINT);
    std::this_thread::sleep_for(c.apart);
    kill(program.Pid(), SIGINT);
    EXPECT_EQ(program.Wait(30), c.code) << ReadFile(output);
    EXPECT_EQ(std::filesystem::exists(path), c.report) << ReadFile(output);
    EXPECT_EQ(ReadFile(output).find("stopped at once") == std::string::npos, c.report) << ReadFile(output);
  }
}

// A reader of the log that goes away leaves the run going: it ends by its
// thresholds and writes its report.
TEST(CliVerdicts, AClosedLogPipeDoesNotEndTheRun) {
  ReferenceServer server;
  const std::string path = Scratch("pipe.json");
  std::remove(path.c_str());
  const std::string command = "bash -c '\"" + std::string(FRAMELOAD_CLI) + "\" run --target " + Target(server) +
                              " --clients 2 --interval 5 --duration 1 --log all --report " + path +
                              " --threshold lost==0 2>/dev/null | head -c 10 >/dev/null; echo \"${PIPESTATUS[0]}\"'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char said[32] = {};
  const size_t n = fread(said, 1, sizeof said - 1, pipe);
  pclose(pipe);
  EXPECT_EQ(std::string(said, n), "0\n") << "the run's exit code";
  Report report = Load(path);
  EXPECT_GT(report.totals.matched, 100u);
}

// A report that cannot be written at the end (its folder went away) is a
// failure, with the reason.
TEST(CliVerdicts, AReportThatCannotBeWrittenAtTheEndFailsTheRun) {
  ReferenceServer server;
  const std::string folder = Scratch("gone");
  std::filesystem::create_directories(folder);
  const std::string output = Scratch("gone.txt");
  Process program({FRAMELOAD_CLI, "run", "--target", Target(server), "--clients", "2", "--duration", "2",
                   "--report", folder + "/r.json"},
                  {}, output);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(output).find("[    1s]") != std::string::npos; }, 30s));
  std::filesystem::remove_all(folder);
  EXPECT_EQ(program.Wait(30), 5) << ReadFile(output);
  EXPECT_NE(ReadFile(output).find("the report was not written: cannot write " + folder + "/r.json"),
            std::string::npos)
      << ReadFile(output);
}

// Connects keep the rate asked for: 30 at 100/s take 0.29 s from the first
// to the last, not the 0.03 s of a millisecond timer's rate.
TEST(CliVerdicts, ConnectsKeepTheRateAskedFor) {
  ReferenceServer server;
  const std::string path = Scratch("rate.json");
  CliResult r = Cli({"run", "--target", Target(server), "--clients", "30", "--connect-rate", "100", "--duration",
                     "0.1", "--report", path});
  ASSERT_EQ(r.code, 0) << r.err;
  Report report = Load(path);
  ASSERT_EQ(report.runs.size(), 1u);
  EXPECT_GE(report.runs[0].connectS, 0.29);
}

// A client count the machine cannot hold is refused before anything
// starts, with the limit named: by a run or a search, the descriptor
// limit; and, as root in a network namespace of its own, by a run, a
// narrow ephemeral port range.
TEST(CliVerdicts, ACountOverAMachineLimitIsRefused) {
  struct Case {
    const char* limit;
    std::string command;
    const char* says;
  };
  std::vector<Case> cases = {
      {"descriptors", "prlimit --nofile=100:100 \"" + std::string(FRAMELOAD_CLI) + "\" run --clients 500 --threads 2",
       "--clients 500: the descriptor limit (ulimit -n 100) allows at most 30 clients"},
      {"descriptors, searching",
       "prlimit --nofile=100:100 \"" + std::string(FRAMELOAD_CLI) + "\" search --clients 500 --threads 2 --slo lost==0",
       "--clients 500: the descriptor limit (ulimit -n 100) allows at most 30 clients"}};
  if (geteuid() == 0) {
    cases.push_back({"ephemeral ports",
                     "unshare --net sh -c 'ip link set lo up; sysctl -q -w net.ipv4.ip_local_port_range=\"60000 60099\"; "
                     "\"" + std::string(FRAMELOAD_CLI) + "\" run --clients 500'",
                     "--clients 500: the ephemeral port range (net.ipv4.ip_local_port_range 60000-60099, one port a "
                     "connection to one target; --source adds addresses) allows at most 100 clients"});
  }
  if (geteuid() == 0) {
    cases.push_back({"ephemeral ports of four sources",
                     "unshare --net sh -c 'ip link set lo up; sysctl -q -w net.ipv4.ip_local_port_range=\"60000 60099\"; "
                     "\"" + std::string(FRAMELOAD_CLI) + "\" run --clients 500 --source 127.0.0.1-127.0.0.4'",
                     "times 4 source addresses; --source adds addresses) allows at most 400 clients"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    FILE* pipe = popen((c.command + " 2>&1; echo \"exit $?\"").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string said;
    char chunk[512];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) said.append(chunk, n);
    pclose(pipe);
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find("exit 2"), std::string::npos) << said;
  }
}

// --source: the clients leave from the addresses given, spread evenly.
TEST(CliVerdicts, ClientsConnectFromTheSourcesGiven) {
  uint16_t port = 0;
  const int listener = ListenOnLoopback(0, &port);
  ASSERT_GE(listener, 0);
  std::multiset<std::string> peers;
  std::vector<int> accepted;
  std::thread acceptor([&] {
    for (int i = 0; i < 6; ++i) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd < 0) return;
      char name[INET_ADDRSTRLEN];
      peers.insert(inet_ntop(AF_INET, &peer.sin_addr, name, sizeof name));
      accepted.push_back(fd);
    }
  });
  CliResult r = Cli({"run", "-t", "127.0.0.1:" + std::to_string(port), "-c", "6", "--source",
                     "127.0.0.2-127.0.0.3,127.0.0.4", "-d", "200ms", "--log", "none", "--threshold", "none"});
  acceptor.join();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(peers, (std::multiset<std::string>{"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4",
                                                "127.0.0.4"}));
  for (int fd : accepted) close(fd);
  close(listener);
}

// Merges that would count wrongly are refused, and each machine keeps its
// number through a merge of a merge.
TEST(CliVerdicts, MergesThatWouldCountWronglyAreRefused) {
  ReferenceServer server;
  std::vector<std::string> runs;
  for (const char* interval : {"10", "10", "20"}) {
    runs.push_back(Scratch(std::string("m") + std::to_string(runs.size()) + ".json"));
    CliResult r = Cli({"run", "--target", Target(server), "--clients", "2", "--interval", interval, "--duration",
                       "0.3", "--report", runs.back()});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  const std::string ab = Scratch("m-ab.json"), abc = Scratch("m-abc.json");
  ASSERT_EQ(Cli({"merge", runs[0], runs[1], "--report", ab}).code, 0);
  CliResult r = Cli({"merge", ab, runs[2], "--report", abc});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("the runs differ in interval (10 ms, 20 ms)"), std::string::npos) << r.err;
  Report merged = Load(abc);
  EXPECT_EQ(merged.machines, 3);
  std::set<int> machines;
  for (const ClientRow& row : merged.perClient) machines.insert(row.machine);
  EXPECT_EQ(machines, (std::set<int>{0, 1, 2}));
  ASSERT_EQ(merged.runs.size(), 3u);
  EXPECT_EQ(merged.runs[2].intervalMs, 20);

  r = Cli({"merge", runs[0], runs[0]});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find(runs[0] + ": run "), std::string::npos) << r.err;
  r = Cli({"merge", ab, runs[1]});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("is already in " + ab), std::string::npos) << r.err;

  // A run in which no client connected cannot pass a merge.
  const std::string none = Scratch("m-none.json");
  const RefusingPort nobody;
  EXPECT_EQ(Cli({"run", "--target", "127.0.0.1:" + std::to_string(nobody.Port()), "--clients", "1", "--report", none})
                .code,
            3);
  r = Cli({"merge", runs[0], none});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find(none + ": no client could connect to 127.0.0.1:"), std::string::npos) << r.err;
}

}  // namespace
