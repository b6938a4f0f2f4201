// Replies matched to their own requests by frameload-cli against servers
// that go wrong the way real ones do (tests/servers/misbehaving.py, written
// from the wire's description, not from frameload's code): one reply held
// past its time-out, a one-byte key that wraps, stamped replies that
// overtake, a server that closes with iterations queued, a login that is
// not answered after a reconnect, a flood of junk records. Every figure
// asserted here holds however slowly the machine runs: latencies are held
// only from below, by what the server itself waits, or apart by it.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include <QJsonDocument>
#include <QJsonObject>

#include "CliRun.h"
#include "Wait.h"

namespace {

// misbehaving.py MODE on a free loopback port; Stop() asks it to end and
// gives back what it counted.
class Misbehaving {
 public:
  explicit Misbehaving(const std::string& mode, std::vector<std::string> more = {})
      : output_(Scratch("misbehaving-" + std::to_string(getpid()) + "-" + std::to_string(serial_++) + ".out")),
        stats_(output_ + ".json") {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(FRAMELOAD_SOURCE_DIR) + "/tests/servers/misbehaving.py",
                                     mode, "--port", "0", "--stats", stats_};
    argv.insert(argv.end(), more.begin(), more.end());
    process_ = std::make_unique<Process>(argv, std::vector<std::string>{}, output_);
    WaitFor([&] {
      const std::string text = ReadFile(output_);
      const size_t at = text.find("listening on 127.0.0.1:");
      if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
      port_ = std::stoi(text.substr(at + 23));
      return true;
    });
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }
  QJsonObject Stop() {
    kill(process_->Pid(), SIGTERM);
    EXPECT_EQ(process_->Wait(20), 0) << ReadFile(output_);
    return QJsonDocument::fromJson(QByteArray::fromStdString(ReadFile(stats_))).object();
  }

 private:
  static inline int serial_ = 0;
  std::string output_, stats_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// A scenario file in the build folder.
std::string File(const std::string& name, const std::string& text) {
  const std::string path = Scratch(name);
  std::ofstream(path) << text;
  return path;
}

const StepFigures& Step(const Report& r, const std::string& name) {
  for (const StepFigures& s : r.steps) {
    if (s.name == name) return s;
  }
  ADD_FAILURE() << "no step " << name;
  static const StepFigures none;
  return none;
}

// The simple wire of misbehaving.py: a type byte, then the fields.
constexpr char kWire[] = "wire: {records: false, type: u1}\n";

// A reply that comes after its request timed out answers no other request:
// it is taken for what it is (late_after_timeout), by order as by key. The
// server answers in order, 30 ms after each request, but every tenth after
// 400 ms (and the ones behind it wait for it): no reply of any request came
// sooner than 30 ms after it.
TEST(Matching, AReplyAfterItsTimeOutAnswersNoOtherRequest) {
  const struct {
    const char* mode;
    std::string match;
  } rows[] = {
      {"in-order-slow", "order"},
      {"in-order-slow", "{request: id, reply: id}"},
      // held 2 s: about 100 requests time out, more than a matcher keeps
      // markers of; order matching still owes each its late reply
      {"in-order-slow=2000", "order"},
  };
  for (const auto& [mode, match] : rows) {
    SCOPED_TRACE(std::string(mode) + ", " + match);
    Misbehaving server(mode);
    const std::string file = File("late.yaml", std::string(kWire) + R"(types:
  ask: {code: 1, fields: [{name: id, type: u4le}]}
  answer: {code: 2, fields: [{name: id, type: u4le}]}
loop:
  - step: ask
    send: ask
    values: {id: "${counter}"}
    expect: {type: answer, match: )" + match + R"(, wait: false, timeout: 200ms}
)");
    const std::string report = Scratch("late.json");
    const CliResult r = Cli({"run", "--scenario", file, "-t", server.Target(), "-c", "4", "-i", "20ms", "-d", "3",
                             "--report", report, "-q", "--log", "none", "--threshold", "none"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Report figures = Load(report);
    const StepFigures& ask = Step(figures, "ask");
    EXPECT_GT(ask.totals.timeouts, 0u) << "the held replies came after their time-out";
    EXPECT_GE(ask.latency.Min(), 30'000u) << "no reply answered a request sooner than the server answers";
    EXPECT_EQ(ask.totals.lateAfterTimeout, ask.totals.timeouts) << "each late reply is taken for its own request's";
    EXPECT_EQ(ask.totals.matched + ask.totals.timeouts + ask.totals.unanswered, ask.totals.framesSent);
    EXPECT_EQ(figures.totals.unexpected, 0u);
    EXPECT_EQ(ask.latency.Count(), ask.totals.matched) << "a late reply is not timed";
  }
}

// A reply whose body is cut short after its id answers the request its id
// names, by key as by order: counted unparsable on that request's step,
// timed, and the step behind it goes on at once (each request waits for
// its reply). The server cuts every tenth reply of a connection.
TEST(Matching, AReplyCutShortAfterItsKeyAnswersItsRequest) {
  for (const std::string match : {"order", "{request: id, reply: id}"}) {
    SCOPED_TRACE(match);
    Misbehaving server("cut-every=10");
    const std::string file = File("cut.yaml", std::string(kWire) + R"(types:
  ask: {code: 1, fields: [{name: id, type: u4le}, {name: value, type: u4le}]}
  answer: {code: 2, fields: [{name: id, type: u4le}, {name: value, type: u4le}]}
loop:
  - step: ask
    send: ask
    values: {id: "${counter}", value: 7}
    expect: {type: answer, match: )" + match + R"(, timeout: 3s}
)");
    const std::string report = Scratch("cut.json");
    const CliResult r = Cli({"run", "--scenario", file, "-t", server.Target(), "-c", "2", "-i", "10ms", "-d", "2",
                             "--report", report, "-q", "--threshold", "none"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Report figures = Load(report);
    const StepFigures& ask = Step(figures, "ask");
    const QJsonObject counted = server.Stop();
    ASSERT_GT(ask.totals.framesSent, 100u);
    EXPECT_EQ(ask.totals.framesSent, static_cast<uint64_t>(counted["requests"].toInt()));
    EXPECT_EQ(ask.totals.matched, ask.totals.framesSent) << "the cut replies answer their requests too";
    EXPECT_EQ(ask.latency.Count(), ask.totals.matched);
    uint64_t cut = 0;
    for (const ClientRow& row : figures.perClient) cut += row.totals.framesSent / 10;
    EXPECT_EQ(ask.totals.unparsable, cut) << "each connection's tenth, twentieth, ... reply";
    EXPECT_EQ(ask.totals.timeouts + figures.totals.skipped, 0u) << "nothing waited out a time-out";
    EXPECT_EQ(Step(figures, "(unasked)").totals.unparsable, 0u);
    EXPECT_NE(r.out.find("Scenario unparsable_reply: ask: its reply (answer) does not decode: too short for its fields"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err.find("  hint "), std::string::npos) << r.err;
  }
}

// What the summary says of a scenario: a step that awaits nothing has no
// latency to show (not 0 ms), the generator's cost is per record received
// (a broker's pushes are most of it), and where pushes are declared the
// live line shows the frames received each second.
TEST(Matching, TheSummaryShowsWhatAScenarioMeasured) {
  Misbehaving server("delay=0");
  const std::string file = File("said.yaml", std::string(kWire) + R"(types:
  ask: {code: 1, fields: [{name: id, type: u4le}]}
  answer: {code: 2, fields: [{name: id, type: u4le}]}
  note: {code: 3, fields: [{name: id, type: u4le}]}
  news: {code: 9, fields: [{name: id, type: u4le}]}
loop:
  - {step: ask, send: ask, values: {id: "${counter}"}, expect: {type: answer, match: {request: id, reply: id}}}
  - {step: note, send: note, values: {id: 0}}
pushes:
  - {type: news}
)");
  const CliResult r = Cli({"run", "--scenario", file, "-t", server.Target(), "-c", "2", "-i", "20ms", "-d", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("note:  sent "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", answered 0  none timed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("system calls a record received"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" | received "), std::string::npos) << "the live line: " << r.err;
}

// A server that ends every connection at its first request and answers
// none may be one that cannot read what the file sends: the summary says
// where to look, beside the server's fault.
TEST(Matching, AServerThatAnswersNothingAndClosesGetsTheFileAHint) {
  Misbehaving server("close-at-once");
  const std::string file = File("closed.yaml", std::string(kWire) + R"(types:
  ask: {code: 1, fields: [{name: id, type: u4le}]}
  answer: {code: 2, fields: [{name: id, type: u4le}]}
loop:
  - {step: ask, send: ask, values: {id: "${counter}"}, expect: {type: answer, wait: false, timeout: 1s}}
)");
  const CliResult r = Cli({"run", "--scenario", file, "-t", server.Target(), "-c", "2", "-i", "50ms", "-d", "1", "-q"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("  hint         the server answered no request and ended connections"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("scenario show FILE"), std::string::npos) << r.err;
}

// A Lua hook that takes longer than the interval holds the generator
// back: the run is the generator's limit (exit 6), not the server's.
TEST(Matching, AHookSlowerThanTheIntervalIsTheGeneratorsLimit) {
  Misbehaving server("delay=0");
  std::ofstream(Scratch("slow.lua")) << "function slow(r) local n = 0 for i = 1, 30000000 do n = n + i end return n % 7 end\n";
  const std::string file = File("slow.yaml", "lua: {file: " + Scratch("slow.lua") + ", budget: 10s}\n" +
                                                 std::string(kWire) + R"(types:
  ask: {code: 1, fields: [{name: id, type: u4le}, {name: value, type: u4le}]}
  answer: {code: 2, fields: [{name: id, type: u4le}, {name: value, type: u4le}]}
loop:
  - step: ask
    send: ask
    values: {id: "${counter}", value: {lua: slow}}
    expect: {type: answer, match: {request: id, reply: id}, wait: false, timeout: 10s}
)");
  const std::string report = Scratch("slow.json");
  const CliResult r = Cli({"run", "--scenario", file, "-t", server.Target(), "-c", "1", "-i", "5ms", "-d", "2",
                           "--report", report, "-q"});
  EXPECT_EQ(r.code, 6) << r.err;
  EXPECT_NE(r.err.find("the generator could not keep up"), std::string::npos) << r.err;
  const Report figures = Load(report);
  EXPECT_GT(figures.totals.late, 0u);
  EXPECT_FALSE(figures.generatorValid);
}

// While reads gather, each of several replies awaited at once is timed by
// its own arrival, not by the last that came in the same window: the
// server answers the first of each two requests at once and the second
// 8 ms later, both within one 10 ms window, and the first is timed well
// before the second (read together, both would be timed alike). The
// connection is kept busy, a request every 50 ms: with one every 100 ms
// the kernel at times merged the two replies waiting unread into one,
// timed by the second, on either loop.
TEST(Matching, RepliesReadInOneWindowAreEachTimedByTheirOwnArrival) {
  const std::string file = File("apart.yaml", std::string(kWire) + R"(types:
  ask: {code: 1, fields: [{name: id, type: u4le}]}
  answer: {code: 2, fields: [{name: id, type: u4le}]}
loop:
  - step: quick
    send: ask
    values: {id: "${counter}"}
    expect: {type: answer, match: {request: id, reply: id}, wait: false, timeout: 1s}
  - step: slow
    send: ask
    values: {id: "${counter}"}
    expect: {type: answer, match: {request: id, reply: id}, wait: false, timeout: 1s}
)");
  Misbehaving server("pairs-apart=8");
  const std::string report = Scratch("apart.json");
  const CliResult r = Cli({"run", "--scenario", file, "-t", server.Target(), "-c", "4", "-i", "50ms", "-d", "3",
                           "--gather", "10ms", "--report", report, "-q", "--log", "none", "--threshold", "none"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Report figures = Load(report);
  SCOPED_TRACE("on " + figures.runs.front().io);
  const StepFigures &quick = Step(figures, "quick"), &slow = Step(figures, "slow");
  ASSERT_GT(quick.latency.Count(), 20u);
  ASSERT_GT(slow.latency.Count(), 20u);
  EXPECT_GE(slow.latency.Percentile(50), 8'000u) << "the server holds the second reply";
  EXPECT_GE(slow.latency.Percentile(50), quick.latency.Percentile(50) + 4'000)
      << "the first reply is timed at its own arrival, not at the second's";
}

// Keys are compared as they go on the wire: a one-byte id filled from a
// counter wraps at 256, and so does the match. More requests awaited than
// a byte can tell apart are counted (key_reused) and still answered, oldest
// first, not taken for replies nobody awaited.
TEST(Matching, AKeyOfOneByteWrapsWithItsField) {
  const std::string file = File("wrap.yaml", std::string(kWire) + R"(types:
  ask: {code: 1, fields: [{name: id, type: u1}]}
  answer: {code: 2, fields: [{name: id, type: u1}]}
loop:
  - step: ask
    send: ask
    values: {id: "${counter}"}
    expect: {type: answer, match: {request: id, reply: id}, wait: false, timeout: 5s}
)");
  {
    SCOPED_TRACE("answered at once: 1,000 requests a connection");
    Misbehaving server("delay=0");
    const std::string report = Scratch("wrap.json");
    const CliResult r = Cli({"run", "--scenario", file, "-t", server.Target(), "-c", "2", "-i", "2ms", "-d", "2",
                             "--report", report, "-q", "--log", "none"});
    EXPECT_EQ(r.code, 0) << r.err;
    const Report figures = Load(report);
    const StepFigures& ask = Step(figures, "ask");
    EXPECT_GT(ask.totals.framesSent, 600u) << "well past 256 a connection";
    EXPECT_EQ(ask.totals.matched, ask.totals.framesSent);
    EXPECT_EQ(ask.totals.timeouts, 0u);
    EXPECT_EQ(ask.totals.keyReused, 0u);
  }
  {
    SCOPED_TRACE("answered after 1.5 s: 750 awaited at a time");
    Misbehaving server("delay=1500");
    const std::string report = Scratch("wrap-reused.json");
    const CliResult r = Cli({"run", "--scenario", file, "-t", server.Target(), "-c", "1", "-i", "2ms", "-d", "1",
                             "--report", report, "-q", "--log", "none", "--threshold", "none"});
    EXPECT_EQ(r.code, 0) << r.err;
    const Report figures = Load(report);
    const StepFigures& ask = Step(figures, "ask");
    EXPECT_GT(ask.totals.keyReused, 0u);
    EXPECT_EQ(figures.totals.unexpected, 0u) << "a reply of a reused key answers the oldest awaiting it";
    EXPECT_EQ(ask.totals.matched + ask.totals.timeouts + ask.totals.unanswered, ask.totals.framesSent);
    EXPECT_GE(ask.latency.Min(), 1'500'000u);
  }
}

// A stamped reply answers its own request whatever the order; reordering is
// a fault only where the file holds the server to its order.
TEST(Matching, StampedRepliesThatOvertakeAnswerTheirOwnRequests) {
  for (const bool ordered : {false, true}) {
    SCOPED_TRACE(ordered ? "ordered" : "in any order");
    Misbehaving server("reverse-pairs");
    const std::string file = File("pairs.yaml", std::string(kWire) + R"(types:
  ask: {code: 1, fields: [{name: id, type: u4le}, {name: stamp, type: stamp}, {name: n, type: u4le}]}
  answer: {code: 2, fields: [{name: id, type: u4le}, {name: stamp, type: stamp}, {name: n, type: u4le}]}
loop:
  - step: ask
    send: ask
    values: {n: 7}
    expect: {type: answer, match: stamp, ordered: )" + std::string(ordered ? "true" : "false") +
                                                  R"(, wait: false, timeout: 5s, check: [{field: n, equal: 7}]}
)");
    const std::string report = Scratch("pairs.json");
    const CliResult r = Cli({"run", "--scenario", file, "-t", server.Target(), "-c", "2", "-i", "5ms", "-d", "2",
                             "--report", report, "-q", "--log", "none", "--threshold", "none"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Report figures = Load(report);
    const StepFigures& ask = Step(figures, "ask");
    const uint64_t sent = ask.totals.framesSent;
    EXPECT_GT(sent, 400u);
    EXPECT_EQ(ask.latency.Count(), ask.totals.matched + ask.totals.reordered) << "every reply that came is timed";
    EXPECT_EQ(ask.totals.checkFailures, 0u);
    // Each pair's second request is answered first; the one of a pair
    // whose partner never came is unanswered at the end.
    if (ordered) {
      EXPECT_GE(2 * ask.totals.reordered + 2, ask.totals.matched + ask.totals.reordered);
      EXPECT_GT(ask.totals.reordered, 0u);
    } else {
      EXPECT_EQ(ask.totals.reordered, 0u);
      EXPECT_GE(ask.totals.matched + 2, sent);
    }
    EXPECT_EQ(ask.totals.lost, ask.totals.unanswered) << "nothing lost but what was still awaited at the end";
  }
}

// Every iteration due is begun or counted as not begun: against a server
// that answers after 100 ms (each iteration waits for it, so they queue)
// and closes every connection after 2 s, none vanishes.
TEST(Matching, EveryIterationIsBegunOrCountedNotBegun) {
  Misbehaving server("slow-close");
  const std::string file = File("vanish.yaml", std::string(kWire) + R"(types:
  ask: {code: 1, fields: [{name: id, type: u4le}]}
  answer: {code: 2, fields: [{name: id, type: u4le}]}
loop:
  - step: ask
    send: ask
    expect: {type: answer, timeout: 1s}
)");
  const std::string report = Scratch("vanish.json");
  const CliResult r = Cli({"run", "--scenario", file, "-t", server.Target(), "-c", "4", "-i", "10ms", "-d", "4",
                           "--report", report, "-q", "--log", "none", "--threshold", "none"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Report figures = Load(report);
  const StepFigures& flow = Step(figures, "(flow)");
  // Each client is due once a round (the tick pattern), from the first.
  const uint64_t due = flow.totals.matched + flow.totals.lost + flow.totals.skipped + flow.totals.blocked;
  EXPECT_LE(due, 4 * figures.ticks + 4);
  EXPECT_GE(due + 4, 4 * figures.ticks) << "iterations of " << figures.ticks << " rounds, 4 clients";
  EXPECT_GT(flow.totals.skipped, 4u * figures.ticks / 2) << "the two seconds after the close";
  EXPECT_EQ(figures.totals.closedByServer, 4u);
}

// A connection's variables are its own, and a once step that fails closes
// the connection: after a reconnect whose login the server never answers,
// no request goes out with the first connection's token.
TEST(Matching, NoRequestCarriesTheTokenOfAnEarlierConnection) {
  Misbehaving server("login", {"--clients", "3"});
  const std::string file = File("relogin.yaml", std::string(kWire) + R"(types:
  login: {code: 3, fields: [{name: user, type: str, prefix: u1}]}
  login_ok: {code: 4, fields: [{name: status, type: u1}, {name: token, type: u8le}]}
  ask: {code: 5, fields: [{name: token, type: u8le}, {name: id, type: u4le}]}
  answer: {code: 6, fields: [{name: id, type: u4le}, {name: status, type: u1}]}
once:
  - step: login
    send: login
    values: {user: "u${client}"}
    expect: {type: login_ok, timeout: 300ms, check: [{field: status, equal: 0}], capture: {token: token}}
loop:
  - step: ask
    send: ask
    values: {token: "${var.token}", id: "${counter}"}
    expect: {type: answer, match: {request: id, reply: id}, wait: false, timeout: 1s,
             check: [{field: status, equal: 0}]}
)");
  const std::string report = Scratch("relogin.json");
  const CliResult r = Cli({"run", "--scenario", file, "-t", server.Target(), "-c", "3", "-i", "10ms", "-d", "3",
                           "--reconnect", "--reconnect-backoff", "50ms-100ms", "--report", report, "-q", "--log",
                           "none", "--threshold", "none"});
  ASSERT_EQ(r.code, 0) << r.err;
  const QJsonObject counted = server.Stop();
  const Report figures = Load(report);
  EXPECT_EQ(counted["stale_tokens"].toInt(), 0) << "requests sent with another connection's token";
  EXPECT_GT(counted["requests"].toInt(), 100);
  EXPECT_GT(counted["logins"].toInt(), 3) << "each reconnect logs in again";
  const StepFigures& login = Step(figures, "login");
  EXPECT_GT(login.totals.closedOnFailure, 0u) << "an unanswered login closes its connection";
  EXPECT_EQ(login.totals.closedOnFailure, login.totals.timeouts);
  // Each such close is followed by a reconnect after its backoff (but for
  // the ones the run's end cut short).
  EXPECT_LE(figures.totals.reconnectsFailed, login.totals.closedOnFailure);
  EXPECT_GE(figures.totals.reconnectsFailed + 3, login.totals.closedOnFailure);
  EXPECT_EQ(Step(figures, "ask").totals.checkFailures, 0u);
}

// A frame of a million records nobody awaits: the first few faults are
// logged, the rest counted, and past a sane number the connection is
// closed (flooded), as a foreign record closes the test records'.
TEST(Matching, AFloodOfJunkRecordsClosesItsConnection) {
  Misbehaving server("flood", {"--records"});
  const std::string file = File("flood.yaml", R"(types:
  ask: {code: 1, fields: [{name: id, type: u4le}]}
  answer: {code: 2, fields: [{name: id, type: u4le}]}
loop:
  - step: ask
    send: ask
    values: {id: "${counter}"}
    expect: {type: answer, match: {request: id, reply: id}, wait: false, timeout: 1s}
)");
  const std::string report = Scratch("flood.json");
  const CliResult r = Cli({"run", "--scenario", file, "-t", server.Target(), "-c", "2", "-i", "10ms", "-d", "2",
                           "--report", report, "--threshold", "none"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Report figures = Load(report);
  EXPECT_EQ(figures.totals.flooded, 1u) << "the connection that got the flood";
  EXPECT_LE(figures.totals.unexpected, 1025u) << "the rest of the frame is dropped with the connection";
  // The flood's own lines, few; requests the busy server left unanswered
  // past their time-out (on a loaded machine) are lines of another kind.
  size_t lines = 0;
  for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    if (r.out.compare(at, 17, "Scenario timeout:") != 0) ++lines;
  }
  EXPECT_LT(lines, 100u) << r.out.substr(0, 2000);
  EXPECT_NE(r.out.find("more faults of one frame, counted and not logged"), std::string::npos);
  EXPECT_NE(r.out.find("Scenario flooded: "), std::string::npos);
  EXPECT_GT(Step(figures, "ask").totals.matched, 100u) << "the other client went on";
}

// A flood of pushes that each fail their checks: the connection closes once
// the frame is let go, not while its records are still being read.
TEST(Matching, AFloodOfFailingPushesClosesItsConnectionAfterTheFrame) {
  Misbehaving server("flood-pushes", {"--records"});
  const std::string file = File("flood-pushes.yaml", R"(types:
  ask: {code: 1, fields: [{name: id, type: u4le}]}
  answer: {code: 2, fields: [{name: id, type: u4le}]}
  note: {code: 7, fields: [{name: text, type: str, prefix: u1}, {name: rest, type: bytes, size: 200}]}
loop:
  - step: ask
    send: ask
    values: {id: "${counter}"}
    expect: {type: answer, match: {request: id, reply: id}, wait: false, timeout: 1s}
pushes:
  - type: note
    check: [{field: text, equal: good}]
  - type: note
    check: [{field: text, one_of: [fine, well]}]
)");
  const std::string report = Scratch("flood-pushes.json");
  const CliResult r = Cli({"run", "--scenario", file, "-t", server.Target(), "-c", "2", "-i", "10ms", "-d", "2",
                           "--report", report, "--threshold", "none", "--log", "none"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Report figures = Load(report);
  EXPECT_EQ(figures.totals.flooded, 1u);
  EXPECT_EQ(figures.totals.checkFailures, 1025u) << "checks stop with the fault that flooded";
  EXPECT_GT(Step(figures, "ask").totals.matched, 100u) << "the other client went on";
}

}  // namespace
