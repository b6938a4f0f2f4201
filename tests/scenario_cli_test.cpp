// frameload-cli driving scenario files: the examples against their own
// servers (small Python servers written from each example's README, not
// from the scenario code), the echo scenario against the reference server
// beside the built-in traffic, and files that must not start a run.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <signal.h>

#include "CliRun.h"
#include "HdrLog.h"
#include "Loopback.h"
#include "RecordingServer.h"
#include "Wait.h"

namespace {

std::string Example(const std::string& path) { return std::string(FRAMELOAD_SOURCE_DIR) + "/examples/" + path; }

// An example's server.py on a free loopback port.
class ExampleServer {
 public:
  explicit ExampleServer(const std::string& name, const std::vector<std::string>& more = {})
      : output_(Scratch("example-" + name + "-" + std::to_string(getpid()) + ".out")),
        process_(Args(name, more), {}, output_) {
    // The server prints "listening on ADDRESS:PORT" once it is bound.
    WaitFor([&] {
      const std::string text = ReadFile(output_);
      const size_t at = text.find("listening on ");
      if (at == std::string::npos) return false;
      const size_t colon = text.find(':', at);
      const size_t end = text.find('\n', at);
      if (colon == std::string::npos || end == std::string::npos || colon > end) return false;
      port_ = std::stoi(text.substr(colon + 1, end - colon - 1));
      return true;
    });
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

 private:
  static std::vector<std::string> Args(const std::string& name, const std::vector<std::string>& more) {
    std::vector<std::string> args{"/usr/bin/python3", Example(name + "/server.py"), "--port", "0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::string output_;
  Process process_;
  int port_ = 0;
};

const StepFigures* FindStep(const Report& r, const std::string& name) {
  for (const StepFigures& s : r.steps) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// How many values of `h` are at least `us` (the bucket that holds `us` counts
// whole).
uint64_t CountFrom(const HistogramCounts& h, uint64_t us) {
  uint64_t n = 0;
  for (size_t i = 0; i < h.Buckets().size(); ++i) {
    if (hdr::HighestEquivalent(i) >= us) n += h.Buckets()[i];
  }
  return n;
}

uint64_t Pushes(const Report& r, const std::string& type) {
  const StepFigures* unasked = FindStep(r, "(unasked)");
  if (unasked == nullptr) return 0;
  for (const auto& [name, n] : unasked->pushes) {
    if (name == type) return n;
  }
  return 0;
}

// Each example against its own server passes the default gate (no
// time-out, failed check, unexpected or unparsable reply, nothing lost),
// and its steps show what its README says the server does.
TEST(ScenarioExamples, EachAgainstItsOwnServer) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const Report&)> more;
  };
  const Case cases[] = {
      {"login", "login/scenario.yaml",
       [](const Report& r) {
         const StepFigures* login = FindStep(r, "login");
         const StepFigures* request = FindStep(r, "request");
         ASSERT_TRUE(login && request);
         EXPECT_EQ(login->totals.matched, 20u) << "one login a client";
         EXPECT_GT(request->totals.matched, 100u);
         EXPECT_EQ(request->totals.matched, request->totals.framesSent);
         // Every fifth request of a connection is answered 50 ms late, and
         // each reply is matched by its id all the same: at least a fifth of
         // the latencies (less one a client, rounding down) reach 50 ms.
         const uint64_t held = CountFrom(request->latency, 50'000);
         EXPECT_GE(5 * (held + 20), request->totals.matched) << held << " held";
       }},
      {"pubsub", "pubsub/scenario.yaml",
       [](const Report& r) {
         const StepFigures* publish = FindStep(r, "publish");
         ASSERT_TRUE(publish);
         EXPECT_GT(publish->totals.framesSent, 100u);
         EXPECT_GT(Pushes(r, "event"), 10 * publish->totals.framesSent) << "each publish goes to 20 subscribers";
         EXPECT_LE(Pushes(r, "event"), 20 * publish->totals.framesSent);
       }},
      {"database", "database/scenario.yaml",
       [](const Report& r) {
         const StepFigures* startup = FindStep(r, "startup");
         const StepFigures* query = FindStep(r, "query");
         ASSERT_TRUE(startup && query);
         EXPECT_EQ(startup->totals.matched, 20u) << "one startup a connection, its five records one reply";
         EXPECT_GT(query->totals.matched, 100u);
         EXPECT_EQ(query->totals.matched, query->totals.framesSent) << "six records a query, one reply";
       }},
      {"orders", "orders/scenario.yaml",
       [](const Report& r) {
         const StepFigures* buy = FindStep(r, "buy");
         const StepFigures* sell = FindStep(r, "sell");
         ASSERT_TRUE(buy && sell);
         EXPECT_GT(buy->totals.matched, sell->totals.matched) << "three buys for one sell";
         EXPECT_GT(sell->totals.matched, 0u);
         const uint64_t acks = buy->totals.matched + sell->totals.matched;
         EXPECT_LE(Pushes(r, "fill"), acks);
         EXPECT_GE(Pushes(r, "fill"), acks - 20) << "each accepted order filled 5 ms after its ack";
       }},
      {"branches", "branches/scenario.yaml",
       [](const Report& r) {
         const StepFigures* peek = FindStep(r, "peek");
         const StepFigures* look = FindStep(r, "look");
         const StepFigures* heal = FindStep(r, "heal");
         const StepFigures* hit = FindStep(r, "hit");
         ASSERT_TRUE(peek && look && heal && hit);
         // Each peek's answer comes after the look's: text keys pair them.
         EXPECT_GT(look->totals.matched, 500u);
         EXPECT_EQ(peek->totals.matched, peek->totals.framesSent);
         EXPECT_EQ(look->totals.matched, look->totals.framesSent);
         // Every look is followed by the branch its hp calls for (the server
         // answers any other "wrong"): 4 looks in 10 see less than 10.
         const uint64_t branched = heal->totals.framesSent + hit->totals.framesSent;
         EXPECT_EQ(branched, look->totals.matched);
         EXPECT_EQ(heal->totals.matched + hit->totals.matched, branched);
         EXPECT_NEAR(static_cast<double>(heal->totals.framesSent) / static_cast<double>(branched), 0.4, 0.03);
         EXPECT_EQ(heal->failures, (std::vector<std::pair<std::string, uint64_t>>{{"wrong", 0}}));
         EXPECT_EQ(hit->failures, (std::vector<std::pair<std::string, uint64_t>>{{"wrong", 0}}));
       }},
      {"signed", "signed/scenario.yaml",
       [](const Report& r) {
         const StepFigures* order = FindStep(r, "order");
         ASSERT_TRUE(order);
         EXPECT_GT(order->totals.matched, 500u);
         EXPECT_EQ(order->totals.matched, order->totals.framesSent) << "every order signed, accepted, its answer verified";
         EXPECT_EQ(order->failures, (std::vector<std::pair<std::string, uint64_t>>{{"hook", 0}, {"refused", 0}}));
         EXPECT_EQ(order->checks, (std::vector<std::pair<std::string, uint64_t>>{{"sig lua verify", 0}}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExampleServer server(c.name);
    ASSERT_GT(server.Port(), 0) << "the example's server did not start";
    const std::string report = Scratch(std::string("example-") + c.name + ".json");
    const CliResult r = Cli({"run", "--scenario", Example(c.file), "-t", server.Target(), "-c", "20", "-i", "20ms",
                             "-d", "2", "--report", report, "-q"});
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    EXPECT_EQ(r.out, "") << "no fault line";
    const Report figures = Load(report);
    EXPECT_EQ(figures.runs.front().scenario, Example(c.file));
    c.more(figures);
  }
}

// The records of a reply up to its last are gathered into it and checked
// there: a query answered with the wrong number of rows, or with an error,
// fails the checks on what was gathered, once per query, and nothing is
// left over as unexpected.
TEST(ScenarioRun, AReplyOfSeveralRecordsIsGatheredUpToItsEnd) {
  ExampleServer server("database");
  ASSERT_GT(server.Port(), 0) << "the example's server did not start";
  std::string text = ReadFile(Example("database/scenario.yaml"));
  const struct {
    const char* sql;
    std::map<std::string, uint64_t> failures;  // by check, each query's
  } cases[] = {
      {"SELECT 2", {{"count(datarow) == 3", 1}, {"complete.tag == SELECT 3", 1}}},
      {"DROP it", {{"count(rowdesc) == 1", 1}, {"count(datarow) == 3", 1}, {"count(error) == 0", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string wrong = text;
    wrong.replace(wrong.find("SELECT 3}"), 8, c.sql);
    const std::string file = Scratch("database-wrong.yaml");
    std::ofstream(file) << wrong;
    const std::string report = Scratch("database-wrong.json");
    const CliResult r = Cli({"run", "--scenario", file, "-t", server.Target(), "-c", "4", "-i", "20ms", "-d", "1",
                             "--report", report, "-q"});
    EXPECT_NE(r.code, 0);
    const Report figures = Load(report);
    const StepFigures* query = FindStep(figures, "query");
    ASSERT_TRUE(query);
    EXPECT_GT(query->totals.matched, 20u);
    EXPECT_EQ(query->totals.matched, query->totals.framesSent);
    EXPECT_EQ(figures.totals.unexpected, 0u);
    for (const auto& [name, n] : query->checks) {
      const auto want = c.failures.find(name);
      EXPECT_EQ(n, want == c.failures.end() ? 0 : want->second * query->totals.matched) << name;
    }
  }
}

// A connection that comes back logs in again: with churn, each new
// connection of the login example runs its login before its requests, and
// the server (which refuses a request without a login on its connection)
// answers every request.
TEST(ScenarioRun, ALoginRunsAgainAfterEachReconnect) {
  ExampleServer server("login");
  ASSERT_GT(server.Port(), 0) << "the example's server did not start";
  const std::string report = Scratch("churn-login.json");
  const CliResult r = Cli({"run", "--scenario", Example("login/scenario.yaml"), "-t", server.Target(), "-c", "10", "-i",
                           "20ms", "-d", "3", "--churn", "700ms", "--report", report, "-q"});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "") << "no fault line";
  const Report figures = Load(report);
  const StepFigures* login = FindStep(figures, "login");
  const StepFigures* request = FindStep(figures, "request");
  ASSERT_TRUE(login && request);
  const ClientTotals& t = figures.totals;
  EXPECT_GE(t.reconnectsChurn, 30u);
  // A connection made in the traffic's last turns may end before its first.
  EXPECT_LE(login->totals.framesSent, t.connectAttempts);
  EXPECT_GE(login->totals.framesSent, t.connectAttempts - 10);
  EXPECT_EQ(login->totals.matched, login->totals.framesSent);
  EXPECT_EQ(request->totals.checkFailures, 0u) << "every request came after its connection's login";
  EXPECT_GT(request->totals.matched, 500u);
}

// A server that answers every tenth move of a connection with an error
// carrying the move's id: each is that move's failure, by name, and the
// run fails the default gate; none is unexpected or times out.
TEST(ScenarioRun, ErrorRepliesAreTheirStepsFailuresByName) {
  ExampleServer server("errors");
  ASSERT_GT(server.Port(), 0) << "the example's server did not start";
  const std::string report = Scratch("errors.json");
  const CliResult r = Cli({"run", "--scenario", Example("errors/scenario.yaml"), "-t", server.Target(), "-c", "4", "-i",
                           "10ms", "-d", "2", "--report", report, "-q", "--log", "none"});
  EXPECT_EQ(r.code, 1) << r.err << r.out;
  EXPECT_NE(r.err.find("threshold failed: no-server-faults (failed replies "), std::string::npos) << r.err;
  const Report figures = Load(report);
  const StepFigures* move = FindStep(figures, "move");
  const StepFigures* unasked = FindStep(figures, "(unasked)");
  ASSERT_TRUE(move && unasked);
  uint64_t everyTenth = 0;  // each client has one connection; its first frame is its login
  for (const ClientRow& row : figures.perClient) everyTenth += (row.totals.framesSent - 1) / 10;
  EXPECT_GT(everyTenth, 50u);
  EXPECT_EQ(move->totals.matched, move->totals.framesSent);
  EXPECT_EQ(move->totals.failed, everyTenth);
  EXPECT_EQ(move->failures, (std::vector<std::pair<std::string, uint64_t>>{{"refused", everyTenth}}));
  EXPECT_EQ(move->totals.checkFailures, 0u);
  EXPECT_EQ(move->totals.timeouts, 0u);
  EXPECT_EQ(figures.totals.unexpected, 0u);
  EXPECT_EQ(figures.totals.closedOnFailure, 0u);
}

// The desk refuses an order whose signature is not its trader's: a
// trader whose key in the CSV file is wrong has every order refused, by
// name, and the other none. A signing hook that runs away fails its step
// by name at each call, within its budget, and the run goes on and ends.
TEST(ScenarioRun, SignaturesFromAHookAndAHookThatRunsAway) {
  ExampleServer server("signed");
  ASSERT_GT(server.Port(), 0);
  std::string text = ReadFile(Example("signed/scenario.yaml"));
  text.replace(text.find("lua: sign.lua"), 13, "lua: " + Scratch("signed.lua"));
  text.replace(text.find("csv: users.csv"), 14, "csv: " + Scratch("signed.csv"));
  std::string users = ReadFile(Example("signed/users.csv"));
  const size_t second = users.find("trader-1,") + 9;
  users[second] = users[second] == '0' ? '1' : '0';  // trader-1's key, one digit off
  std::ofstream(Scratch("signed.csv")) << users;
  std::ofstream(Scratch("signed.lua")) << ReadFile(Example("signed/sign.lua"))
                                       << "function spin(order) while true do end end\n";
  std::ofstream(Scratch("signed.yaml")) << text;
  const std::string report = Scratch("signed.json");
  CliResult r = Cli({"run", "--scenario", Scratch("signed.yaml"), "-t", server.Target(), "-c", "2", "-i", "10ms", "-d",
                     "2", "--report", report, "-q", "--log", "none"});
  EXPECT_EQ(r.code, 1) << r.err << r.out;
  Report figures = Load(report);
  const StepFigures* order = FindStep(figures, "order");
  ASSERT_TRUE(order);
  ASSERT_EQ(figures.perClient.size(), 2u);
  const uint64_t wrong = figures.perClient[1].totals.framesSent;
  EXPECT_GT(wrong, 100u);
  EXPECT_EQ(order->failures, (std::vector<std::pair<std::string, uint64_t>>{{"hook", 0}, {"refused", wrong}}));
  EXPECT_EQ(order->totals.matched, order->totals.framesSent);
  EXPECT_EQ(order->checks, (std::vector<std::pair<std::string, uint64_t>>{{"sig lua verify", 0}}));

  std::string spun = text;
  spun.replace(spun.find("{lua: sign}"), 11, "{lua: spin}");
  const std::string lua = "lua: " + Scratch("signed.lua");
  spun.replace(spun.find(lua), lua.size(), "lua: {file: " + Scratch("signed.lua") + ", budget: 5ms}");
  std::ofstream(Scratch("signed.yaml")) << spun;
  r = Cli({"run", "--scenario", Scratch("signed.yaml"), "-t", server.Target(), "-c", "2", "-i", "50ms", "-d", "1",
           "--report", report, "-q"},
          60);
  EXPECT_EQ(r.code, 1) << r.err;
  // The file as Lua names it: a path longer than 60 bytes keeps its tail.
  const std::string said = "Scenario hook_failed: order: spin: ", rest = ":13: ran past its budget of 5 ms: not sent";
  const size_t at = r.out.find(said);
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string line = r.out.substr(at + said.size(), r.out.find('\n', at) - at - said.size());
  const std::string file = line.substr(0, line.find(rest));
  ASSERT_NE(line.find(rest), std::string::npos) << line;
  const std::string path = Scratch("signed.lua");
  EXPECT_TRUE(file == path || (file.starts_with("...") && path.ends_with(file.substr(3)))) << line;
  figures = Load(report);
  order = FindStep(figures, "order");
  ASSERT_TRUE(order);
  EXPECT_EQ(order->totals.framesSent, 0u);
  ASSERT_EQ(order->failures.size(), 2u);
  EXPECT_EQ(order->failures[0].first, "hook");
  EXPECT_GE(order->failures[0].second, 30u) << "each of 2 clients' 20 orders, a few at the run's ends aside";
  EXPECT_EQ(order->totals.failed, order->failures[0].second);
}

// The server denies each player's second login. A churn brings every
// client's second connection; what follows is what the login's
// on_failure says.
TEST(ScenarioRun, ALoginDeniedOnTheSecondConnectionDoesWhatOnFailureSays) {
  const struct {
    const char* choice;
    std::vector<std::string> more;
  } cases[] = {{"reconnect", {}}, {"close", {}}, {"stop", {"--reconnect"}}, {"continue", {}}};
  std::string text = ReadFile(Example("errors/scenario.yaml"));
  const size_t at = text.rfind("on_failure: reconnect");
  ASSERT_NE(at, std::string::npos);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    ExampleServer server("errors");  // a fresh count of logins
    ASSERT_GT(server.Port(), 0);
    const std::string file = Scratch(std::string("errors-") + c.choice + ".yaml");
    std::ofstream(file) << std::string(text).replace(at, 21, std::string("on_failure: ") + c.choice);
    const std::string report = Scratch(std::string("errors-") + c.choice + ".json");
    std::vector<std::string> args{"run", "--scenario", file, "-t", server.Target(), "-c", "3", "-i", "20ms", "-d", "2",
                                  "--churn", "600ms", "--report", report, "-q", "--log", "none", "--threshold", "none"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const CliResult r = Cli(args);
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    const Report figures = Load(report);
    const StepFigures* login = FindStep(figures, "login");
    const StepFigures* move = FindStep(figures, "move");
    ASSERT_TRUE(login && move);
    const ClientTotals& t = figures.totals;
    EXPECT_EQ(login->failures, (std::vector<std::pair<std::string, uint64_t>>{{"denied", 3}}));
    const std::string choice = c.choice;
    EXPECT_EQ(login->totals.closedOnFailure, choice == "continue" ? 0u : 3u);
    EXPECT_EQ(t.reconnectsFailed, choice == "reconnect" ? 3u : 0u) << "back, though reconnects are off";
    EXPECT_EQ(login->totals.stopped, choice == "stop" ? 3u : 0u);
    if (choice == "close" || choice == "stop") {
      EXPECT_EQ(t.connectAttempts, 6u) << "the first connection, the churn's, and none after the denial";
    } else {
      EXPECT_GT(t.connectAttempts, 6u) << "the clients went on churning";
    }
    // Going on without a login: the server answers each move "not logged in".
    EXPECT_EQ(move->checks.front().second > 0, choice == "continue");
  }
}

// A loop whose repeats send nothing for all they run (a million million
// waits of no time) gives its I/O thread back between turns: the run
// ends when it should, each client having sent its one move.
TEST(ScenarioRun, AFlowThatRunsOnGivesItsThreadBack) {
  ExampleServer server("errors");
  ASSERT_GT(server.Port(), 0);
  const std::string file = Scratch("errors-spinning.yaml");
  std::ofstream(file) << ReadFile(Example("errors/scenario.yaml"))
                      << "  - repeat: 1000000\n"
                         "    steps: [{repeat: 1000000, steps: [{wait: 0ms}]}]\n";
  const std::string report = Scratch("errors-spinning.json");
  const CliResult r = Cli({"run", "--scenario", file, "-t", server.Target(), "-c", "2", "-i", "20ms", "-d", "1", "--report",
                           report, "-q", "--log", "none", "--threshold", "none"},
                          60);
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  const Report figures = Load(report);
  const StepFigures* move = FindStep(figures, "move");
  ASSERT_TRUE(move);
  EXPECT_EQ(move->totals.framesSent, 2u) << "one move a client, then the repeats";
}

// A broadcast server that holds each event 30 ms: every subscriber's
// event is timed from its publish's write, and the fan-out's latency is
// that hold and little more.
TEST(ScenarioRun, ABroadcastIsTimedToEverySubscriber) {
  ExampleServer server("pubsub", {"--delay", "30"});
  ASSERT_GT(server.Port(), 0) << "the example's server did not start";
  const std::string report = Scratch("fan-out.json");
  const CliResult r = Cli({"run", "--scenario", Example("pubsub/scenario.yaml"), "-t", server.Target(), "-c", "10", "-i",
                           "50ms", "-d", "2", "--report", report, "-q", "--threshold", "p99{step=(fan-out:event)}<1s"});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  const Report figures = Load(report);
  const StepFigures* fanOut = FindStep(figures, "(fan-out:event)");
  ASSERT_TRUE(fanOut);
  EXPECT_EQ(fanOut->totals.matched, Pushes(figures, "event")) << "every event timed";
  EXPECT_GT(fanOut->totals.matched, 2000u) << "each publish reaches ten subscribers";
  EXPECT_GE(fanOut->latency.Percentile(50), 30'000u);
  EXPECT_LT(fanOut->latency.Percentile(50), 40'000u) << "the server's hold, and a few ms";
}

// The echo traffic of today as a scenario counts what the reference
// server does wrong exactly as the built-in traffic does: the same figures
// from the same frames sent, client by client.
TEST(ScenarioRun, TheEchoScenarioCountsAsTheBuiltInTraffic) {
  constexpr int kClients = 4;
  struct Expected {
    uint64_t matched = 0, lost = 0, duplicated = 0, reordered = 0, misrouted = 0, corrupt = 0;
  };
  struct Case {
    const char* fault;
    std::function<void(uint64_t sent, Expected*)> perClient;  // what one client's `sent` frames come to
  };
  const Case cases[] = {
      {"", [](uint64_t n, Expected* e) { e->matched += n; }},
      {"drop-every=7", [](uint64_t n, Expected* e) { e->matched += n - n / 7, e->lost += n / 7; }},
      {"duplicate-every=5", [](uint64_t n, Expected* e) { e->matched += n, e->duplicated += n / 5; }},
      {"corrupt-every=9", [](uint64_t n, Expected* e) { e->matched += n - n / 9, e->corrupt += n / 9, e->lost += n / 9; }},
      {"reorder", [](uint64_t n, Expected* e) { e->matched += n - 1, e->reordered += 1; }},
      {"misroute", [](uint64_t n, Expected* e) { e->matched += n - 1, e->misrouted += 1, e->lost += 1; }},
  };
  for (const Case& c : cases) {
    for (const bool scenario : {false, true}) {
      SCOPED_TRACE(std::string(c.fault) + (scenario ? ", the scenario" : ", the built-in traffic"));
      ReferenceServer server(*c.fault ? std::vector<std::string>{"--fault", c.fault} : std::vector<std::string>{});
      const std::string report = Scratch("echo-scenario.json");
      std::vector<std::string> args{"run", "-t", Target(server), "-c", std::to_string(kClients), "-i", "10ms", "-d",
                                    "1", "--report", report, "-q", "--threshold", "none", "--log", "none"};
      if (scenario) args.insert(args.end(), {"--scenario", Example("echo/echo.yaml")});
      const CliResult r = Cli(args);
      ASSERT_EQ(r.code, 0) << r.err;
      const Report figures = Load(report);
      ASSERT_EQ(figures.perClient.size(), static_cast<size_t>(kClients));
      Expected e;
      for (const ClientRow& row : figures.perClient) c.perClient(row.totals.framesSent, &e);
      const ClientTotals& t = figures.totals;
      EXPECT_GT(t.framesSent, 300u);
      EXPECT_EQ(t.matched, e.matched);
      EXPECT_EQ(t.lost, e.lost);
      EXPECT_EQ(t.duplicated, e.duplicated);
      EXPECT_EQ(t.reordered, e.reordered);
      EXPECT_EQ(t.misrouted, e.misrouted);
      EXPECT_EQ(t.corrupt, e.corrupt);
      EXPECT_EQ(t.stale + t.timeouts + t.unexpected + t.unparsable + t.checkFailures, 0u);
      EXPECT_EQ(figures.latency.Count(), t.matched + t.reordered) << "every echo answered is timed";
      uint64_t rows = 0, misroutes = 0;
      for (const ClientRow& row : figures.perClient) {
        rows += row.latencyCount;
        misroutes += row.misroutedFrom.size();
      }
      EXPECT_EQ(rows, figures.latency.Count()) << "each client's own latencies in its row";
      EXPECT_EQ(misroutes, e.misrouted) << "the sender of each misrouted echo is noted";
      if (scenario) {
        const StepFigures* echo = FindStep(figures, "echo");
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->totals.matched, t.matched) << "the one step holds every figure";
        EXPECT_EQ(echo->totals.lost, t.lost);
      }
    }
  }
}

// A file that cannot run exits 2 naming the place, and nothing connects.
TEST(ScenarioRun, AFileThatCannotRunConnectsNothing) {
  const std::string dir = Scratch("bad-scenarios-");
  std::ofstream(dir + "short.csv") << "user\nann\n";
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> more;
    std::string error;
  } cases[] = {
      {"malformed", "types: {a: [\n", {}, ":2:1: "},
      {"an unknown field kind", "types: {a: {code: 1, fields: [{name: x, type: u9}]}}\nloop: [{step: s, send: a}]\n", {},
       ":1:47: /types/a/fields/0/type: unknown field type \"u9\""},
      {"a value that does not fit",
       "types: {a: {code: 1, fields: [{name: x, type: u1}]}}\nloop: [{step: s, send: a, values: {x: 256}}]\n", {},
       "the value does not fit field \"x\" (u1)"},
      {"a CSV with too few rows",
       "types: {a: {code: 1, fields: [{name: x, type: str, size: 8}]}}\ncsv: " + dir +
           "short.csv\nloop: [{step: s, send: a, values: {x: \"${csv.user}\"}}]\n",
       {"-c", "2"}, "has 1 rows, fewer than the 2 clients"},
      {"no such file", "", {}, "cannot read"},
  };
  RecordingServer server(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + (c.text.empty() ? "missing.yaml" : "bad.yaml");
    if (!c.text.empty()) std::ofstream(file) << c.text;
    std::vector<std::string> args{"run", "--scenario", file, "-t", "127.0.0.1:" + std::to_string(server.Port()),
                                  "-d", "1"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    const CliResult r = Cli(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(file), std::string::npos) << "the file is named: " << r.err;
    const CliResult check = Cli({"scenario", "check", file});
    if (c.more.empty()) {
      EXPECT_EQ(check.code, 2) << check.err;
      EXPECT_NE(check.err.find(c.error), std::string::npos) << check.err;
    }
  }
  EXPECT_TRUE(server.Connections().empty()) << "nothing connected";
}

// scenario show: client 0's first frames, field by field, with the bytes
// each field is on the wire; check says a good file is good.
TEST(ScenarioCommand, ShowDumpsTheFirstFramesFieldByField) {
  const CliResult check = Cli({"scenario", "check", Example("login/scenario.yaml")});
  EXPECT_EQ(check.code, 0) << check.err;
  const CliResult show = Cli({"scenario", "show", Example("login/scenario.yaml")});
  ASSERT_EQ(show.code, 0) << show.err;
  // The login of client 0 (users.csv's first row), then a request.
  for (const char* part : {"login", "user", "password", "request", "token", "id"}) {
    EXPECT_NE(show.out.find(part), std::string::npos) << part << "\n" << show.out;
  }
  EXPECT_NE(show.out.find("         check result == request.value * 2  [(request.value * 2)]\n"), std::string::npos)
      << "the check's expression as it was read\n"
      << show.out;
  // Branches, repeats and what a step sets, as the flow runs them.
  const std::string branches = Scratch("show-branches.yaml");
  std::ofstream(branches) << "counters: {n: 0}\n"
                             "types:\n"
                             "  ask: {code: 1, fields: [{name: id, type: u4le}]}\n"
                             "  got: {code: 2, fields: [{name: hp, type: s2le}]}\n"
                             "loop:\n"
                             "  - {step: look, send: ask, values: {id: \"client * 2 + counter.n\"}, set: {hp: \"reply.hp - 1\"},"
                             " expect: {type: got}}\n"
                             "  - if: \"reply.hp < 10 || var.hp == 3\"\n"
                             "    then: [{repeat: 2, steps: [{step: heal, send: ask}, {wait: 5ms}]}]\n"
                             "    else: [{step: hit, send: ask}]\n";
  const CliResult planned = Cli({"scenario", "show", branches, "--iterations", "0"});
  ASSERT_EQ(planned.code, 0) << planned.err;
  EXPECT_EQ(planned.out,
            "loop, as planned:\n"
            "  0     step look: sends ask, awaits got; on failure continue\n"
            "         id = ((client * 2) + counter.n)\n"
            "         set var.hp = (reply.hp - 1)\n"
            "  1     if ((reply.hp < 10) || (var.hp == 3)), else to 7\n"
            "  2     repeat 2 times\n"
            "  3     step heal: sends ask\n"
            "  4     wait 5 ms\n"
            "  5     again from 3 while times remain\n"
            "  6     to 8\n"
            "  7     step hit: sends ask\n");
  const CliResult orders = Cli({"scenario", "show", Example("orders/scenario.yaml")});
  ASSERT_EQ(orders.code, 0) << orders.err;
  EXPECT_NE(orders.out.find("00 00 00 00 00 60 59 40                  price f8le = 101.5"), std::string::npos)
      << "101.5 as a little-endian double:\n"
      << orders.out;
  // A record sent through a header of its own is shown as it was made,
  // though its first byte reads, by the header replies come with, as
  // another type's code (a database's Sync, 'S', beside its
  // ParameterStatus).
  const std::string own = Scratch("show-own-header.yaml");
  std::ofstream(own) << "wire:\n"
                        "  header: [{name: kind, type: u1, role: type}, {name: length, type: u4be, role: length, adjust: 4}]\n"
                        "  headers:\n"
                        "    sync: [{name: kind, type: u1, value: 0x53}, {name: length, type: u4be, role: length, adjust: 4}]\n"
                        "types:\n"
                        "  sync: {header: sync, code: 1, fields: []}\n"
                        "  param: {code: 0x53, fields: [{name: name, type: cstr}, {name: value, type: cstr}]}\n"
                        "  ready: {code: 0x5a, fields: [{name: status, type: u1}]}\n"
                        "loop: [{step: sync, send: sync, expect: {type: ready}}]\n";
  const CliResult synced = Cli({"scenario", "show", own, "--iterations", "1"});
  ASSERT_EQ(synced.code, 0) << synced.err;
  EXPECT_NE(synced.out.find("frame 1: sync (code 0x1), 5 bytes\n"
                            "  0      53                                       kind u1 = 83 (constant 0x53)\n"),
            std::string::npos)
      << synced.out;
}

// Every example's frames as `scenario show` shows them, against what it
// showed before (tests/golden/show-NAME.txt), byte for byte but for the
// run's number in each stamp (drawn at random by each process). With
// FRAMELOAD_WRITE_GOLDEN=1 the files are written anew.
TEST(ScenarioCommand, EveryExampleShowsAsItShowedBefore) {
  const char* write = std::getenv("FRAMELOAD_WRITE_GOLDEN");
  // "FLS1" in hex, then the run's four bytes: masked.
  const auto maskRuns = [](std::string text) {
    const std::string magic = "46 4c 53 31 ";
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    for (size_t at = text.find(magic); at != std::string::npos; at = text.find(magic, at + 1)) {
      const size_t run = at + magic.size();
      bool whole = run + 11 <= text.size();
      for (size_t i = 0; whole && i < 11; ++i) whole = i % 3 == 2 ? text[run + i] == ' ' : hex(text[run + i]);
      if (whole) text.replace(run, 11, ".. .. .. ..");
    }
    return text;
  };
  for (const char* name : {"branches/scenario.yaml", "database/scenario.yaml", "echo/echo.yaml", "errors/scenario.yaml",
                           "login/scenario.yaml", "memcached/scenario.yaml", "mqtt/scenario.yaml", "orders/scenario.yaml",
                           "pubsub/scenario.yaml", "signed/scenario.yaml"}) {
    SCOPED_TRACE(name);
    CliResult show = Cli({"scenario", "show", Example(name), "--iterations", "3"});
    ASSERT_EQ(show.code, 0) << show.err;
    show.out = maskRuns(show.out);
    std::string example = name;
    example = example.substr(0, example.find('/'));
    const std::string golden = std::string(FRAMELOAD_SOURCE_DIR) + "/tests/golden/show-" + example + ".txt";
    if (write != nullptr && std::string(write) == "1") {
      std::ofstream(golden, std::ios::binary) << show.out;
      continue;
    }
    EXPECT_EQ(show.out, ReadFile(golden));
  }
}

// Thresholds on one step, and the interval log's lines by step, adding
// up to the report's.
TEST(ScenarioRun, ThresholdsAndTheIntervalLogByStep) {
  ExampleServer server("login");
  ASSERT_GT(server.Port(), 0);
  const std::string report = Scratch("step-thresholds.json"), hlog = Scratch("steps.hlog");
  const CliResult r = Cli({"run", "--scenario", Example("login/scenario.yaml"), "-t", server.Target(), "-c", "5",
                           "-i", "20ms", "-d", "2", "--report", report, "--hlog", hlog, "-q", "--threshold", "p99{step=login}<10s",
                           "--threshold", "failed{step=request}==0", "--threshold", "p999{step=request}<20ms"});
  EXPECT_EQ(r.code, 1) << r.err;
  const Report figures = Load(report);
  ASSERT_EQ(figures.thresholds.size(), 3u);
  EXPECT_TRUE(figures.thresholds[0].pass);
  EXPECT_TRUE(figures.thresholds[1].pass);
  EXPECT_FALSE(figures.thresholds[2].pass) << "every fifth reply is 50 ms late";

  std::string error;
  auto log = hdrlog::ReadLog(ReadFile(hlog), &error);
  ASSERT_TRUE(log) << error;
  std::map<std::string, HistogramCounts> byTag;
  for (const hdrlog::Interval& i : log->intervals) byTag[i.tag].Add(i.histogram);
  for (const StepFigures& step : figures.steps) {
    if (step.name == kUnaskedStep) continue;
    SCOPED_TRACE(step.name);
    EXPECT_EQ(byTag[hdrlog::HdrTag(step.name) + "/from-write"].Buckets(), step.latency.Buckets());
    EXPECT_EQ(byTag[hdrlog::HdrTag(step.name) + "/from-due"].Buckets(), step.latencyFromDue.Buckets());
  }
  EXPECT_GT(byTag["request/from-write"].Count(), 300u);
  EXPECT_EQ(byTag["login/from-write"].Count(), 5u);
  EXPECT_EQ(byTag["from-write"].Buckets(), figures.latency.Buckets());
  EXPECT_EQ(hdrlog::HdrTag("place order, now"), "place_order__now");
}

// A warm-up leaves the once steps whole (a connection's set-up, as its
// connect), and a reply counts in the window of its request: no step shows
// more answered than sent.
TEST(ScenarioRun, AWarmUpKeepsTheLoginsAndAnswersNoMoreThanWasSent) {
  ExampleServer server("login");
  ASSERT_GT(server.Port(), 0);
  const std::string report = Scratch("warmup-steps.json");
  const CliResult r = Cli({"run", "--scenario", Example("login/scenario.yaml"), "-t", server.Target(), "-c", "10",
                           "-i", "20ms", "--warmup", "1", "-d", "1", "--report", report, "-q", "--log", "none",
                           "--threshold", "p99{step=login}<10s", "--threshold", "matched{step=login}==10"});
  EXPECT_EQ(r.code, 0) << r.err;
  const Report figures = Load(report);
  const StepFigures* login = FindStep(figures, "login");
  const StepFigures* request = FindStep(figures, "request");
  ASSERT_TRUE(login && request);
  EXPECT_TRUE(login->once);
  EXPECT_EQ(login->totals.framesSent, 10u) << "every login, though all came in the warm-up";
  EXPECT_EQ(login->totals.matched, 10u);
  EXPECT_EQ(login->latency.Count(), 10u);
  EXPECT_GT(request->totals.framesSent, 300u);
  EXPECT_EQ(request->totals.matched, request->totals.framesSent) << "the figures' requests, each answered";
  EXPECT_EQ(request->latency.Count(), request->totals.matched);
  EXPECT_GT(figures.totals.warmupAnswered, 0u) << "the warm-up's last replies came after it";
}

// A threshold that names what the scenario does not have is refused before
// anything connects (exit 2), with the name likely meant; one that names a
// pushed type counts those pushes.
TEST(ScenarioRun, ThresholdsNameWhatTheScenarioHas) {
  RecordingServer nobody(0);
  const std::string target = "127.0.0.1:" + std::to_string(nobody.Port());
  const struct {
    std::vector<std::string> args;
    const char* error;
  } refused[] = {
      {{"--scenario", Example("login/scenario.yaml"), "--threshold", "p99{step=logn}<50ms"},
       "the scenario has no step \"logn\" (did you mean \"login\"?)"},
      {{"--scenario", Example("login/scenario.yaml"), "--threshold", "connect_p99{step=login}<50ms"},
       "connect_p99 is the run's alone, not a step's"},
      {{"--threshold", "p99{step=login}<50ms"}, "names a step, but the run has no --scenario"},
      {{"--scenario", Example("pubsub/scenario.yaml"), "--threshold", "pushes{type=evnt}>0"},
       "the scenario has no record type \"evnt\" (did you mean \"event\"?)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"run", "-t", target, "-c", "2", "-d", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult r = Cli(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  EXPECT_TRUE(nobody.Connections().empty()) << "nothing connected";

  ExampleServer server("pubsub");
  ASSERT_GT(server.Port(), 0);
  const std::string report = Scratch("pushes-threshold.json");
  const CliResult r = Cli({"run", "--scenario", Example("pubsub/scenario.yaml"), "-t", server.Target(), "-c", "5", "-i",
                           "20ms", "-d", "1", "-q", "--log", "none", "--report", report, "--threshold",
                           "pushes{type=event}>=100", "--threshold", "pushes{type=event}<10"});
  EXPECT_EQ(r.code, 1) << r.err;
  const Report figures = Load(report);
  ASSERT_EQ(figures.thresholds.size(), 2u);
  EXPECT_TRUE(figures.thresholds[0].pass);
  EXPECT_FALSE(figures.thresholds[1].pass);
  EXPECT_EQ(figures.thresholds[0].value, static_cast<double>(Pushes(figures, "event")));
}

// /metrics of a scenario's run: each step's figures under a `step` label,
// read by the Prometheus client library's own parser, a step's name with
// quotes and a backslash in it escaped.
TEST(ScenarioRun, MetricsCarryAStepLabel) {
  ReferenceServer server;
  const std::string file = Scratch("metrics-scenario.yaml");
  std::ofstream(file) << "types:\n"
                         "  test: {code: 0xBFCF, fields: [{name: stamp, type: stamp}, {name: pad, type: padding, size: 100}]}\n"
                         "loop:\n"
                         "  - {step: 'say \"hi\" \\ there', send: test, expect: {type: test, match: stamp, timeout: 5s}}\n";
  const std::string output = Scratch("metrics-scenario.txt");
  Process program({FRAMELOAD_CLI, "run", "--scenario", file, "--target", Target(server), "--clients", "4", "--interval",
                   "10", "--duration", "30", "--metrics", "0", "--run-id", "r1"},
                  {}, output);
  const uint16_t port = MetricsPortSaid(output);
  ASSERT_NE(port, 0) << ReadFile(output);
  std::string text;
  ASSERT_TRUE(WaitFor([&] {
    text = HttpGet(port, "/metrics");
    return text.find("frameload_step_answered_total{step=") != std::string::npos &&
           text.find("frameload_step_answered_total{step=\"say \\\"hi\\\" \\\\ there\",run_id=\"r1\"} 0\n") ==
               std::string::npos;
  }, std::chrono::seconds(20))) << text;
  kill(program.Pid(), SIGINT);
  EXPECT_EQ(program.Wait(20), 4) << ReadFile(output);
  const std::string scraped = Scratch("metrics-scenario-scraped.txt");
  std::ofstream(scraped) << text;
  const std::string check =
      "/usr/bin/python3 -c '"
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families as parse\n"
      "families = {f.name: f for f in parse(open(sys.argv[1]).read())}\n"
      "step = chr(115) + \"ay \" + chr(34) + \"hi\" + chr(34) + \" \" + chr(92) + \" there\"\n"
      "h = families[\"frameload_step_latency_seconds\"]\n"
      "assert h.type == \"histogram\", h.type\n"
      "counts = [s for s in h.samples if s.name.endswith(\"_count\")]\n"
      "assert [s.labels for s in counts] == [{\"step\": step, \"run_id\": \"r1\"}, {\"step\": \"(flow)\", \"run_id\": \"r1\"}], counts\n"
      "assert counts[0].value > 0\n"
      "answered = families[\"frameload_step_answered\"].samples\n"
      "assert answered[0].labels == {\"step\": step, \"run_id\": \"r1\"} and answered[0].value == counts[0].value, answered\n"
      "replies = {s.labels[\"result\"]: s.value for s in families[\"frameload_replies\"].samples}\n"
      "assert replies == {\"timeout\": 0, \"check_failed\": 0, \"unexpected\": 0, \"unparsable\": 0, \"late_after_timeout\": 0, \"failed\": 0}, replies\n"
      "print(len(families), \"families\")' " + scraped + " 2>&1";
  FILE* pipe = popen(check.c_str(), "r");
  std::string said;
  char chunk[512];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) said.append(chunk, n);
  EXPECT_EQ(pclose(pipe), 0) << said << text;
  EXPECT_NE(said.find("families"), std::string::npos) << said;
}

}  // namespace
