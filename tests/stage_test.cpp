// frameload-cli's load shapes, the capacity search and the generator's
// health, each checked from outside: the shapes at the server (a recording
// server of the test's own, which notes when each connection opened and
// closed and when each frame came), the search against the reference
// server scripted to break at a rate.
#include <gtest/gtest.h>

#include <fstream>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "CliRun.h"
#include "RecordingServer.h"
#include "Summary.h"

namespace {

// A shape as the test expects it: the clients and records a second at t
// seconds from the traffic's start, written out by hand.
struct Shape {
  const char* name;
  std::vector<std::string> stages;
  double seconds;
  std::function<double(double)> clients;
  std::function<double(double)> interval;  // seconds
};

double Linear(double t, double t0, double t1, double a, double b) {
  if (t <= t0) return a;
  if (t >= t1) return b;
  return a + (b - a) * (t - t0) / (t1 - t0);
}

// Each shape's clients and frames a second at the server follow the
// stages within 10 % (or a client, or 3 % of the shape's peak rate, for
// the seconds near zero), second by second.
TEST(Stages, EachShapeIsWhatTheServerSees) {
  const Shape shapes[] = {
      {"ramp up", {"3s:60"}, 3, [](double t) { return Linear(t, 0, 3, 0, 60); }, [](double) { return 0.02; }},
      {"ramp down", {"0s:60", "3s:0"}, 3, [](double t) { return Linear(t, 0, 3, 60, 0); }, [](double) { return 0.02; }},
      {"step", {"0s:20", "1s:20", "0s:60", "2s:60"}, 3, [](double t) { return t < 1 ? 20 : 60; },
       [](double) { return 0.02; }},
      {"spike", {"0s:20", "1s:20", "0s:80", "1s:80", "0s:20", "1s:20"}, 3,
       [](double t) { return t >= 1 && t < 2 ? 80 : 20; }, [](double) { return 0.02; }},
      {"rate up at 40 clients", {"0s:40@40ms", "3s:40@10ms"}, 3, [](double) { return 40; },
       [](double t) { return Linear(t, 0, 3, 0.04, 0.01); }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    RecordingServer server(0);
    const std::string report = Scratch(std::string("stage-") + shape.name + ".json");
    std::vector<std::string> args{"run", "--target", "127.0.0.1:" + std::to_string(server.Port()), "--interval",
                                  "20ms", "--pattern", "spread", "--report", report, "-q"};
    for (const std::string& s : shape.stages) args.insert(args.end(), {"--stage", s});
    const CliResult r = Cli(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const Report figures = Load(report);
    ASSERT_EQ(figures.runs.size(), 1u);
    const double start = figures.runs.front().startedAt;
    ASSERT_GT(start, 0) << "the report says when the traffic started";
    EXPECT_EQ(figures.runs.front().stages, shape.stages);

    const std::vector<RecordingServer::Connection> connections = server.Connections();
    const std::vector<int64_t> frames = server.FrameTimes();
    double peak = 0;
    for (double t = 0; t < shape.seconds; t += 0.01) peak = std::max(peak, shape.clients(t) / shape.interval(t));
    for (int second = 0; second < static_cast<int>(shape.seconds); ++second) {
      const double mid = start + second + 0.5;
      int open = 0;
      for (const auto& c : connections) {
        const double opened = static_cast<double>(c.openedAt) / 1e9;
        const double closed = c.closedAt == 0 ? 1e18 : static_cast<double>(c.closedAt) / 1e9;
        open += opened <= mid && mid < closed;
      }
      const double wanted = std::floor(shape.clients(second + 0.5) + 0.5);
      EXPECT_LE(std::abs(open - wanted), std::max(1.0, 0.1 * wanted))
          << "second " << second << ": " << open << " connections, " << wanted << " wanted";
      double expected = 0;
      for (int i = 0; i < 1000; ++i) {
        const double t = second + (i + 0.5) / 1000;
        expected += std::floor(shape.clients(t) + 0.5) / shape.interval(t) / 1000;
      }
      const int64_t from = static_cast<int64_t>((start + second) * 1e9), to = from + 1'000'000'000;
      const auto seen = std::count_if(frames.begin(), frames.end(), [&](int64_t f) { return f >= from && f < to; });
      EXPECT_LE(std::abs(static_cast<double>(seen) - expected), std::max(0.1 * expected, 0.03 * peak))
          << "second " << second << ": " << seen << " frames, " << expected << " asked";
    }
    for (size_t s = 0; s + 1 < figures.perSecond.size(); ++s) {
      const SecondSample& sample = figures.perSecond[s];
      EXPECT_NEAR(sample.targetRate, shape.clients(sample.t - 0.5) / shape.interval(sample.t - 0.5),
                  0.1 * peak + 1)
          << "the report's target rate, second " << s;
    }
    EXPECT_EQ(figures.totals.lost, 0u) << "a client that leaves waits for its echoes";
  }
}

// A generator asked for far more than one thread can send is marked
// invalid, in the report and the summary, and is never the server's fault.
TEST(Generator, AnOverloadedGeneratorIsFlagged) {
  ReferenceServer server;
  const std::string report = Scratch("overloaded.json");
  const CliResult r = Cli({"run", "--target", Target(server), "--clients", "2000", "--interval", "100us",
                           "--threads", "1", "--duration", "1.5", "--pattern", "spread", "--report", report, "-q",
                           "--threshold", "p99<20ms"});
  ASSERT_EQ(r.code, 6) << "the generator's limit has an exit code of its own, apart from a server's failure: " << r.err;
  const Report figures = Load(report);
  EXPECT_FALSE(figures.generatorValid);
  EXPECT_FALSE(figures.pass) << "no verdict was earned";
  EXPECT_NE(r.err.find("result       INVALID"), std::string::npos) << r.err;
  EXPECT_NE(figures.generatorNote.find("the generator could not keep up"), std::string::npos) << figures.generatorNote;
  EXPECT_NE(r.err.find("generator    INVALID"), std::string::npos) << r.err;
  EXPECT_EQ(ProblemsText(figures).find("generator"), std::string::npos) << "not listed among the server's problems";

  const CliResult easy = Cli({"run", "--target", Target(server), "--clients", "10", "--interval", "20ms",
                              "--duration", "1", "--report", report, "-q"});
  ASSERT_EQ(easy.code, 0) << easy.err;
  EXPECT_TRUE(Load(report).generatorValid);
  EXPECT_NE(easy.err.find("generator    ok"), std::string::npos) << easy.err;
}

// Runs a search judged from due up to three times, again only when a stall
// of the generator alone (a step's note that begins "it stalled") ended it:
// a pause of the whole machine, which a shared host takes now and then,
// stalls the generator as surely as its limit does, and is rightly called
// so; these tests are about the server. (A step's note names its late sends
// and busy thread first, so one that begins with the stall has nothing else.)
CliResult SearchOnASteadyMachine(const std::vector<std::string>& args) {
  CliResult r;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    r = Cli(args);
    if (r.err.find("INVALID: it stalled") == std::string::npos) break;
    std::fprintf(stderr, "attempt %d: the generator stalled; the search again\n%s", attempt, r.err.c_str());
  }
  return r;
}

// Against a server that drops the echoes over 2000 frames a second, the
// search brackets that rate within one step (10 %), and says why the first
// rate above it failed. (A rate low enough for a sanitizer's build on a
// busy machine: a step whose generator cannot keep up ends the search.
// From 1200/s the steps are 1200, 2400, 1697, 2018 and 1851: the highest
// that held is well below the break, where a short pause of the machine
// cannot crowd a second of the server's past it.)
TEST(Search, FindsTheRateWhereTheServerBreaks) {
  ReferenceServer server({"--break-at", "2000"});
  const std::string report = Scratch("search.json"), html = Scratch("search.html");
  const CliResult r =
      SearchOnASteadyMachine({"search", "--target", Target(server), "--clients", "30", "--from", "25ms", "--step-time",
                              "3s", "--settle", "0.5s", "--slo", "lost==0", "--slo", "p99<200ms", "--report", report,
                              "--html", html});
  ASSERT_EQ(r.code, 0) << r.err;
  const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(ReadFile(report))).object();
  ASSERT_EQ(json["frameload_search"].toInt(), 1) << ReadFile(report);
  const double held = json["highest_held"].toObject()["rate"].toDouble();
  const double failed = json["first_failed"].toObject()["rate"].toDouble();
  ASSERT_FALSE(json["generator_limit"].toBool()) << "the generator could not keep up: " << r.err;
  EXPECT_LE(held, 2000 * 1.01);
  EXPECT_GE(failed, 2000 * 0.99);
  EXPECT_LE(failed / held, 1.1 + 1e-9) << "within one step";
  EXPECT_GE(json["steps"].toArray().size(), 4);
  EXPECT_NE(r.err.find("first rate that failed"), std::string::npos);
  EXPECT_NE(r.err.find("lost==0 (measured"), std::string::npos) << r.err;
  EXPECT_NE(ReadFile(html).find("\"frameload_search\":1"), std::string::npos);

  const CliResult first = Cli({"search", "--target", Target(server), "--clients", "30", "--from", "2ms",
                               "--step-time", "1s", "--settle", "0.2s", "--slo", "lost==0"});
  EXPECT_EQ(first.code, 1) << "even the first step failed\n" << first.err;
  EXPECT_NE(first.err.find("highest rate that held  none"), std::string::npos) << first.err;

  // A generator that cannot keep up with the first step leaves no answer:
  // not the server's failure, and no pass either.
  const CliResult overloaded = Cli({"search", "--target", Target(server), "--clients", "2000", "--from", "100us", "--to", "100us",
                                    "--threads", "1", "--step-time", "1s", "--settle", "0.2s", "--slo", "lost==0"});
  EXPECT_EQ(overloaded.code, 6) << overloaded.err;
  EXPECT_NE(overloaded.err.find("highest rate that held  none"), std::string::npos) << overloaded.err;
  EXPECT_NE(overloaded.err.find("stopped: the generator could not keep up with the first step"), std::string::npos)
      << overloaded.err;
}

// A server that never answers fails lost==0 at once: what is still awaited
// when a step's clients leave is lost, not forgotten.
TEST(Search, AServerThatNeverAnswersLosesEveryRecord) {
  ReferenceServer sink({"--mode", "sink"});
  const CliResult r = Cli({"search", "--target", Target(sink), "--clients", "10", "--step-time", "1s", "--settle",
                           "0.2s", "--slo", "lost==0"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("FAILED (latency from due): lost==0 (measured"), std::string::npos) << r.err;
}

// A scenario's step is judged from due as the run is: against a server
// that holds each reply 50 ms, a step that waits for it (so iterations
// queue) reads about 50 ms from its write and far more from its due time,
// and fails an SLO of 200 ms; a search cut short by --max-steps says so on
// its verdict's line.
TEST(Search, AStepsSloIsJudgedFromDueAsTheRunsIs) {
  ReferenceServer server({"--delay", "50"});
  const std::string file = Scratch("search-waits.yaml");
  std::ofstream(file) << "types:\n"
                         "  test: {code: 0xBFCF, fields: [{name: stamp, type: stamp}, {name: pad, type: padding, size: 8}]}\n"
                         "loop: [{step: echo, send: test, expect: {type: test, match: stamp, timeout: 5s}}]\n";
  const CliResult r =
      SearchOnASteadyMachine({"search", "--target", Target(server), "--scenario", file, "--clients", "4", "--from",
                              "10ms", "--step-time", "2s", "--settle", "0.5s", "--max-steps", "1", "--slo",
                              "p99{step=echo}<200ms"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("FAILED (latency from due): p99{step=echo}<200ms"), std::string::npos) << r.err;
  ReferenceServer quick;
  const CliResult held = Cli({"search", "--target", Target(quick), "--clients", "4", "--from", "50ms", "--step-time",
                              "1s", "--settle", "0.2s", "--max-steps", "1", "--slo", "lost==0"});
  EXPECT_EQ(held.code, 0) << held.err;
  EXPECT_NE(held.err.find("(stopped at --max-steps: the limit was not found)"), std::string::npos) << held.err;
}

}  // namespace
