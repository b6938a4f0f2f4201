// frameload-cli, the built program, against the reference server on
// loopback: its command line, its reports, exit codes, log, merge and
// /metrics.
#include <gtest/gtest.h>

#include <QXmlStreamReader>

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "CliRun.h"
#include "EventLoop.h"
#include "HdrLog.h"
#include "Desktop.h"
#include "Loopback.h"
#include "ReferenceServer.h"
#include "Report.h"
#include "Thresholds.h"
#include "Wait.h"

namespace {

using namespace std::chrono_literals;

// Each row is one command line, run as a program of its own and judged by its exit code and by one
// piece of text it must print. The server is started first because the rows that really run need a
// live target; the usage errors end before any traffic.
TEST(CliCommandLine, GoodAndBadArguments) {
  ReferenceServer server;
  const std::string target = Target(server);
  // The loop a run takes: the ring where the kernel offers it, epoll where
  // FRAMELOAD_IO says so.
  const char* named = std::getenv("FRAMELOAD_IO");
  // FRAMELOAD_IO counts here just when it says epoll; with another value, or unset, the answer
  // depends on whether this machine offers the ring. The expected text is worked out at run time
  // so that one table serves both kinds of machine.
  const std::string io = (named != nullptr && std::string(named) == "epoll") || !UringAvailable() ? "epoll" : "uring";
  // A row of the table keeps a bare pointer into this string (gathering.c_str()), so it must be
  // declared before the table, live as long as it and stay unchanged.
  const std::string gathering = "(gathering 0 us, " + io + ")";
  // Two rows rest on arithmetic. Offset 4294967290 with 10 clients would number the last one
  // 4294967299, past 4294967295. Offset 195 with 10 clients asks for rows 195 to 204 of a file of
  // 200, so the message must name that span. A change to the login example's row count breaks the
  // second.
  const struct {
    std::vector<std::string> args;
    // The codes these tests expect: 0 for a run that passed or was not judged, 1 for a failed
    // threshold or tolerance, 2 for a usage error, 3 when the target cannot be resolved or
    // reached, 4 after an interruption, 6 when the generator itself fell behind.
    int code;
    const char* says;  // in standard error, or in standard output for --help
  } cases[] = {
      {{"--help"}, 0, "usage: frameload-cli run"},
      {{"--version"}, 0, "frameload-cli " FRAMELOAD_VERSION},
      {{"run", "--help"}, 0, "exit codes: 0"},
      {{"run", "--target", target, "--clients", "2", "--interval", "10", "--duration", "0.3", "--warmup", "0.1",
        "--size", "40-40", "--connect-rate", "100/s", "--max-frame", "4096", "--connect-timeout", "1", "--log",
        "none", "--log-encoding", "cp949", "--threshold", "lost==0", "--threshold", "max<10s", "--threshold",
        "closed_by_server==0", "--threshold", "corrupt==0", "--threshold", "blocked==0", "--threshold", "skipped==0"},
       0, "result       pass"},
      {{"run", "--target", target, "--clients", "1", "--duration", "0.2"}, 0, "threshold    no-server-faults"},
      {{"run", "--target", target, "--clients", "1", "--duration", "0.2", "--threshold", "none"}, 0,
       "result       no thresholds"},
      {{"run", "--threshold", "none", "--threshold", "lost==0"}, 2, "--threshold none judges nothing"},
      {{"run", "--report", "/nonexistent-dir/x.json"}, 2, "--report: cannot write /nonexistent-dir/x.json"},
      {{"run", "--target", target, "--clients", "1", "--duration", "0.2", "--start-at", "1765790000.250"}, 0,
       "--start-at was "},
      {{"run", "--start-at", "99999999999"}, 2, "more than a day ahead"},
      {{}, 2, "say what to do: run, merge, html, compare, search or scenario"},
      {{"walk"}, 2, "unknown command \"walk\""},
      {{"run", "extra"}, 2, "unexpected argument \"extra\""},
      {{"run", "--bogus"}, 2, "unknown option --bogus"},
      {{"run", "--clients", "0"}, 2, "--clients \"0\""},
      {{"run", "--clients", "many"}, 2, "--clients \"many\""},
      {{"run", "--interval", "0"}, 2, "--interval \"0\""},
      {{"run", "--size", "10-20"}, 2, "expected MIN-MAX body bytes, 40 <= MIN <= MAX"},
      {{"run", "--size", "2000-1000"}, 2, "expected MIN-MAX"},
      {{"run", "--size", "1500"}, 2, "expected MIN-MAX"},
      {{"run", "--duration", "-1"}, 2, "--duration \"-1\""},
      {{"run", "--warmup", "soon"}, 2, "--warmup \"soon\""},
      {{"run", "--connect-rate", "fast"}, 2, "--connect-rate \"fast\""},
      {{"run", "--start-at", "yesterday"}, 2, "--start-at \"yesterday\""},
      {{"run", "--target", "nowhere"}, 2, "expected HOST:PORT"},
      {{"run", "--target", "no-such-host.invalid:6400"}, 3, "cannot resolve \"no-such-host.invalid\""},
      {{"run", "--target", "tls://no-such-host.invalid:6400"}, 3, "cannot resolve \"no-such-host.invalid\""},
      {{"run", "--target", "https://127.0.0.1:6400"}, 2, "the one scheme is tls://"},
      {{"run", "--tls-ca", "ca.pem"}, 2, "--tls-ca is for --tls (or a tls:// target)"},
      {{"run", "--tls", "--tls-min", "1.1"}, 2, "--tls-min \"1.1\": 1.2 or 1.3"},
      {{"run", "--tls", "--tls-cert", "c.pem"}, 2, "--tls-cert and --tls-key go together"},
      {{"run", "--tls", "--tls-ca", "/no/such/ca.pem", "-t", target}, 2, "--tls-ca \"/no/such/ca.pem\": No such file"},
      {{"run", "--threshold", "handshake_p99{step=login}<30ms"}, 2, "step"},
      {{"run", "--run-id", "night 7"}, 2, "--run-id \"night 7\": 1 to 64 letters"},
      {{"run", "--run-id", "a\"b"}, 2, "--run-id \"a\"b\": 1 to 64 letters"},
      {{"run", "--client-offset", "-1"}, 2, "--client-offset"},
      {{"run", "-c", "10", "--client-offset", "4294967290"}, 2, "client numbers would pass 4294967295"},
      {{"run", "--metrics-hold", "10s"}, 2, "--metrics-hold needs --metrics"},
      {{"run", "--scenario", FRAMELOAD_SOURCE_DIR "/examples/login/scenario.yaml", "-c", "10", "--client-offset",
        "195", "-t", target},
       2, "200 rows, fewer than the 10 clients (client k takes row k): this machine's are clients 195-204 of the "
          "whole run, from its client offset 195"},
      // The forms people bring from other load tools.
      {{"run", "-t", target, "-c", "2", "-i", "10ms", "-d", "0.3s", "--warmup", "100MS", "--connect-timeout", "1s",
        "--threshold", "lost>=0", "--threshold", "matched>0", "--threshold", "p99<10S"},
       0, "result       pass"},
      {{"run", "--target=" + target, "-c2", "--duration=300ms", "-q", "--threshold", "no-server-faults",
        "--threshold", "p99<10s"},
       0, "result       pass"},
      {{"run", "--clients", "--duration", "1"}, 2, "--clients needs a value"},
      {{"run", "-c"}, 2, "-c needs a value"},
      {{"run", "--client", "10"}, 2, "unknown option --client (did you mean --clients?)"},
      {{"run", "--durration", "10"}, 2, "(did you mean --duration?)"},
      {{"run", "--duration", "30x"}, 2, "--duration \"30x\": expected a duration"},
      {{"run", "--interval", "50us"}, 2, "--interval \"50us\""},
      {{"run", "--pattern", "burst"}, 2, "--pattern \"burst\": tick, spread or poisson"},
      {{"run", "--threads", "0"}, 2, "--threads \"0\""},
      // (an interval a loaded machine under a sanitizer still keeps: the
      // generator's own limit would end it 6)
      {{"run", "-t", target, "-c", "3", "-i", "2ms", "-d", "0.3", "--pattern", "poisson", "--threads", "2",
        "--threshold", "matched>0"},
       0, "2 ms, poisson"},
      {{"run", "--report", "-", "--log", "faults"}, 2, "would share standard output"},
      {{"run", "--gather", "20ms"}, 2, "--gather \"20ms\""},
      {{"run", "-t", target, "-c", "2", "-d", "0.3", "--gather", "0", "--threshold", "matched>0"}, 0, gathering.c_str()},
      {{"run", "--io", "poll"}, 2, "--io \"poll\": uring or epoll"},
      {{"run", "--log-format", "xml"}, 2, "expected text or json"},
      {{"run", "--source", "127.0.0.9-127.0.0.2"}, 2, "--source \"127.0.0.9-127.0.0.2\": expected"},
      {{"run", "--source", "192.0.2.1"}, 2, "--source 192.0.2.1: not an address to connect from here"},
      {{"run", "--help"}, 0, "usage: frameload-cli run [options]"},
      {{"merge", "--help"}, 0, "usage: frameload-cli merge REPORT.json"},
      {{"run", "--max-frame", "5"}, 2, "--max-frame \"5\""},
      {{"run", "--log", "some"}, 2, "expected none, faults or all"},
      {{"run", "--log-encoding", "latin1"}, 2, "expected utf-8 or cp949"},
      {{"run", "--threshold", "p99<20"}, 2, "the value needs a unit"},
      {{"run", "--threshold", "p99>20ms"}, 2, "a latency takes < or <="},
      {{"run", "--threshold", "lost=0"}, 2, "a count takes ==, <, <=, > or >="},
      {{"run", "--threshold", "speed<1"}, 2, "unknown metric \"speed\""},
      {{"run", "--metrics", "localhost:9464"}, 2, "not an IP address"},
      {{"run", "--report", ""}, 2, "--report needs a file name"},
      {{"merge"}, 2, "merge needs at least one report"},
      {{"merge", Scratch("no-such-report.json")}, 2, "cannot read"},
      {{"html", "--help"}, 0, "usage: frameload-cli html REPORT.json"},
      {{"compare", "--help"}, 0, "p99+10%"},
      {{"html", Scratch("no-such-report.json")}, 2, "html needs -o PAGE.html"},
      {{"html", "-o", Scratch("x.html")}, 2, "html takes one report"},
      {{"html", Scratch("no-such-report.json"), "-o", Scratch("x.html")}, 2, "cannot read"},
      {{"html", "a.json", "-o", Scratch("x.html"), "--baselin", "b.json"}, 2, "(did you mean --baseline?)"},
      {{"compare", "a.json", "b.json", "--tolerance", "lost+1ms"}, 2, "the amount is a number or a share"},
      {{"run", "--hlog", ""}, 2, "--hlog needs a file name"},
      {{"run", "--stage", "30s"}, 2, "--stage \"30s\": expected"},
      {{"run", "--stage", "1s:10", "--duration", "5"}, 2, "--stage and --duration exclude each other"},
      {{"run", "--stage", "1s:10", "-c", "5"}, 2, "--stage and --clients exclude each other"},
      {{"run", "--stage", "1s:0"}, 2, "no stage asks for a client"},
      {{"run", "--stage", "1s:5", "--warmup", "2s"}, 2, "the stages end before the warm-up does"},
      {{"search"}, 2, "search needs at least one --slo"},
      {{"search", "--slo", "lost==0", "--from", "1ms", "--to", "10ms"}, 2, "--to is the shortest interval"},
      {{"search", "--slo", "lost==0", "--step-time", "1s", "--settle", "2s"}, 2, "--settle must be shorter"},
      {{"search", "--help"}, 0, "search: raises the rate"},
      {{"run", "--html", "/nonexistent-dir/x.html"}, 2, "--html: cannot write /nonexistent-dir/x.html"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    // Puts the whole command line into each failure message of this turn of the loop; without it a
    // failure would not tell which row it came from.
    SCOPED_TRACE(line);
    CliResult r = Cli(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    // The text is looked for in standard output just when the program ended with 0 and left
    // standard error empty, as --help does. A run writes its summary to standard error, so there,
    // and for each nonzero code, standard error is searched.
    EXPECT_NE((c.code == 0 && r.err.empty() ? r.out : r.err).find(c.says), std::string::npos)
        << "stdout: " << r.out << "\nstderr: " << r.err;
    if (c.code == 2 || c.code == 3) {
      // rfind with position 0 can match at the very start alone, so this is a prefix test: the
      // program's name must be the first thing said, with no other output before it.
      EXPECT_EQ(r.err.rfind("frameload-cli: ", 0), 0u) << r.err;
      // A run announces itself with "N clients to TARGET" (AnIPv6Target looks for that line), so
      // its absence shows that the program stopped before it began.
      EXPECT_EQ(r.err.find("clients to"), std::string::npos) << "nothing runs after a usage error";
    }
  }
}

// Every metric a threshold or an SLO may name is listed in the help of the
// commands that take one, each on a line of its own, its meaning whole.
TEST(CliCommandLine, TheHelpListsEveryMetricWhole) {
  for (const char* command : {"run", "search"}) {
    SCOPED_TRACE(command);
    const CliResult r = Cli({command, "--help"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Takes whichever stream the help was written to, so the test is about the text and not about
    // where it goes.
    const std::string& help = r.out.empty() ? r.err : r.out;
    // The list comes from ThresholdMetrics() and not from a copy here, so a metric added to it is
    // checked against both help texts with no change to this test.
    for (const ThresholdMetric& m : ThresholdMetrics()) {
      std::string line = std::string("  ") + m.name;
      // Pads the two spaces and the name to 20 columns: "p99" gives 5 characters and gets 15
      // spaces, then one more before its meaning. The max keeps resize from cutting a name that is
      // already longer than that.
      line.resize(std::max<size_t>(line.size(), 20), ' ');
      // The line break belongs to the text searched for: a meaning that was wrapped, cut short or
      // followed by something else on its line would not match.
      line += std::string(" ") + m.meaning + "\n";
      EXPECT_NE(help.find(line), std::string::npos) << line;
    }
  }
}

// The server returns each frame, so the figures must agree with one another exactly, whatever the
// machine's speed; just the amount of traffic is given a loose lower bound.
TEST(CliRun, ACleanEchoGivesAReportOfTheDocumentedShape) {
  ReferenceServer server;
  const std::string path = Scratch("clean.json");
  CliResult r = Cli({"run", "--target", Target(server), "--clients", "5", "--interval", "20", "--duration", "1.5",
                  "--report", path, "--threshold", "p99<1s", "--threshold", "unanswered==0"});
  ASSERT_EQ(r.code, 0) << r.err;
  QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(ReadFile(path))).object();
  // The keys are looked up in the raw JSON, before Load is used, so the names themselves are fixed
  // here. A key renamed in both the writer and the loader would still load well, but would break
  // whoever reads the file.
  for (const char* key : {"frameload_report", "target", "clients", "interval_ms", "duration_s", "sent", "received",
                          "faults", "echoes", "connect_failures", "latency_us", "latency_from_due_us",
                          "per_second", "per_client", "thresholds", "pass", "runs", "interrupted"}) {
    EXPECT_TRUE(json.contains(key)) << key;
  }
  // The report's schema version. It is expected again in the test of --report -, and compare
  // refuses a file of version 1, so a new version has to be changed in each of these places.
  EXPECT_EQ(json["frameload_report"].toInt(), 3);
  EXPECT_EQ(json["target"].toString().toStdString(), Target(server));
  EXPECT_EQ(json["clients"].toInt(), 5);
  EXPECT_EQ(json["interval_ms"].toInt(), 20);
  Report report = Load(path);
  // Five clients at 50 records a second for 1.5 s make about 375 frames; asking for more than 150
  // leaves room for a slow machine.
  EXPECT_GT(report.totals.framesSent, 150u);
  EXPECT_EQ(report.totals.framesReceived, report.totals.framesSent) << "every frame came back";
  EXPECT_EQ(report.totals.matched, report.totals.framesSent);
  // Each matched echo is timed once: a lower count here would mean echoes left out of the
  // percentiles, a higher one echoes timed twice.
  EXPECT_EQ(report.latency.Count(), report.totals.matched);
  // The counts are unsigned and cannot cancel out, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(report.totals.Faults() + report.totals.lost + report.totals.unanswered, 0u);
  EXPECT_EQ(report.perClient.size(), 5u);
  EXPECT_GE(report.perSecond.size(), 1u);
  EXPECT_TRUE(report.pass);
  EXPECT_NE(r.err.find("[    1s]"), std::string::npos) << "a live line once a second";
  // Standard output is where the fault log goes, while the live lines and the summary go to
  // standard error. A clean run therefore leaves it empty.
  EXPECT_TRUE(r.out.empty()) << "no fault, no line (and not the run's own disconnects)";
}

// Two servers with different faults, each in a block of its own so that the first is gone before
// the second starts. The first shows that a delay appears in the latency and loses nothing, the
// second that a dropped echo is counted as lost.
TEST(CliRun, DelayedAndDroppedEchoesAreMeasured) {
  {
    ReferenceServer server({"--delay", "20"});
    const std::string path = Scratch("delay.json");
    CliResult r = Cli({"run", "--target", Target(server), "--clients", "5", "--interval", "20", "--duration", "1",
                    "--report", path});
    ASSERT_EQ(r.code, 0) << r.err;
    Report report = Load(path);
    // Every echo was held 20 ms: none came sooner, and every one is timed.
    // (How close to 20 ms they come depends on the machine's load: the
    // bench measures that, not this test.)
    EXPECT_GE(report.latency.Min(), 20000u);
    // Five clients at 50 a second make about 250 records in the second; the bound of 100 keeps the
    // equalities below from passing on next to no traffic.
    EXPECT_GT(report.totals.matched, 100u);
    EXPECT_EQ(report.latency.Count(), report.totals.matched);
    // Echoes held for 20 ms are still on their way when the traffic stops. The two counts agree
    // just because the run waits for them before it closes.
    EXPECT_EQ(report.totals.matched, report.totals.awaitedSent) << "the last echoes were awaited";
  }
  {
    ReferenceServer server({"--fault", "drop-every=10"});
    const std::string path = Scratch("drop.json");
    // One threshold that must fail and one that must hold, so that the checks below can tell that
    // the failed one alone is named.
    CliResult r = Cli({"run", "--target", Target(server), "--clients", "5", "--interval", "10", "--duration", "2",
                    "--report", path, "--threshold", "lost==0", "--threshold", "misrouted==0"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("threshold failed: lost==0"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("threshold failed: misrouted"), std::string::npos) << r.err;
    Report report = Load(path);
    // The 10th, 20th, ... record of each client's one connection: exactly.
    ASSERT_EQ(report.perClient.size(), 5u);
    for (const ClientRow& row : report.perClient) {
      // Whole-number division follows the server's count: of 57 records sent, the 10th, 20th,
      // 30th, 40th and 50th are dropped, which is 57 / 10 = 5, and the 7 after them come back.
      EXPECT_EQ(row.totals.lost, row.totals.awaitedSent / 10) << "client " << row.index;
      EXPECT_EQ(row.totals.matched + row.totals.lost, row.totals.awaitedSent) << "client " << row.index;
    }
    // Clients that had sent fewer than 10 records each would satisfy the equalities above with 0
    // lost; this makes sure that something was dropped at all.
    EXPECT_GT(report.totals.lost, 0u);
    ASSERT_EQ(report.thresholds.size(), 2u);
    // The report keeps the thresholds in the order of the command line, so index 0 is lost==0. One
    // that fails is enough to fail the whole report.
    EXPECT_FALSE(report.thresholds[0].pass);
    EXPECT_FALSE(report.pass);
  }
}

// Every record due before the traffic stops is sent, blocked, skipped or
// unsent: on one I/O thread with every client due at each round (tick),
// the report's rounds times the clients. A round of 1,000 is sent in
// passes of 256, so the stop may fall between them; one thread cannot
// keep up with 2,000 clients every millisecond, so the stop finds sends
// still owed: the generator's limit (exit 6), however idle its thread
// seemed.
TEST(CliRun, EveryRecordDueIsSentOrCounted) {
  ReferenceServer server;
  for (const char* interval : {"50ms", "1ms"}) {
    SCOPED_TRACE(interval);
    // Wrapping one side in std::string compares the text; two const char* would compare addresses.
    // The loads are far apart: 1,000 clients each 50 ms are 20,000 records a second, 2,000 clients
    // each 1 ms are 2,000,000.
    const int clients = interval == std::string("1ms") ? 2000 : 1000;
    const std::string path = Scratch(std::string("due-") + interval + ".json");
    CliResult r = Cli({"run", "-t", Target(server), "-c", std::to_string(clients), "-i", interval, "-d", "1",
                       "--pattern", "tick", "--threads", "1", "-q", "--report", path});
    // Read before the exit code is looked at: the report must be there after exit 6 as well, since
    // the accounting below is checked for both loads.
    const Report report = Load(path);
    const ClientTotals& t = report.totals;
    if (clients == 2000) {  // two million records a second: far beyond one thread
      // More than a twentieth must be left over: of 2,000,000 records intended, more than 100,000
      // unsent. A handful would not show that the thread was really behind.
      EXPECT_GT(t.unsent, t.Intended() / 20);
      EXPECT_EQ(r.code, 6) << r.err;
      EXPECT_NE(r.err.find("were not yet sent when the traffic stopped"), std::string::npos) << r.err;
    } else {
      // A busy machine may fall behind even at the light load, so 6 is accepted too; the sums
      // below have to hold in either case.
      EXPECT_TRUE(r.code == 0 || r.code == 6) << r.err;
    }
    // With 0 rounds both sides of the next check would be 0 and it would prove nothing.
    EXPECT_GT(report.ticks, 0u);
    // Twenty rounds of 1,000 clients, for example, must give 20,000 over the four outcomes
    // together. A record that is dropped without being counted, or counted under two outcomes,
    // breaks the equality.
    EXPECT_EQ(t.awaitedSent + t.blocked + t.skipped + t.unsent, report.ticks * clients)
        << "sent " << t.awaitedSent << ", blocked " << t.blocked << ", skipped " << t.skipped << ", unsent "
        << t.unsent << ", rounds " << report.ticks;
    // Intended() must give the same total as the four outcomes added by hand above, since the
    // bound on the unsent share is taken from it.
    EXPECT_EQ(t.Intended(), report.ticks * clients);
    EXPECT_EQ(t.matched + t.lost, t.awaitedSent) << "every one sent was answered or counted lost";
  }
}

// An IPv6 address in brackets, as other network tools take it.
TEST(CliRun, AnIPv6Target) {
  ReferenceServer server({"--listen", "::1"});
  // The brackets mark where the address ends: without them the colon before the port could not be
  // told from the colons of the address.
  const std::string path = Scratch("ipv6.json"), target = "[::1]:" + std::to_string(server.Port());
  // Three clients at 100 a second for half a second make about 150 records, so matched>100 has the
  // run itself fail if the traffic hardly flowed.
  CliResult r = Cli({"run", "-t", target, "-c", "3", "-i", "10", "-d", "0.5", "--report", path, "--threshold",
                     "lost==0", "--threshold", "matched>100"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("3 clients to " + target), std::string::npos) << r.err;
  Report report = Load(path);
  // The report must keep the target as it was typed, brackets included, and not a form rebuilt
  // from the resolved address.
  EXPECT_EQ(report.target, target);
  EXPECT_EQ(report.totals.connectFailures, 0u);
  EXPECT_EQ(report.totals.matched, report.totals.awaitedSent);
}

// Nobody connected: said in the reader's words (the target and why), the
// generator left out (it had nothing to keep up with), with or without
// stages.
TEST(CliRun, NoServerEndsWithThreeAndStillReports) {
  const std::string path = Scratch("none.json");
  const RefusingPort nobody;
  const std::string target = "127.0.0.1:" + std::to_string(nobody.Port());
  // The first of two runs against the same refusing port: here the number of clients comes from
  // stages, below from --clients. Both must end with the same code and the same sentence.
  CliResult staged = Cli({"run", "--target", target, "--stage", "0s:2", "--stage", "1s:2", "-q"});
  EXPECT_EQ(staged.code, 3) << staged.err;
  EXPECT_NE(staged.err.find("no client could connect to " + target + " (connection refused)"), std::string::npos)
      << staged.err;
  EXPECT_EQ(staged.err.find("generator"), std::string::npos) << staged.err;
  CliResult r = Cli({"run", "--target", target, "--clients", "3", "--report", path});
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("no client could connect to " + target + " (connection refused)"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("generator"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("of run "), std::string::npos) << "no internal number: " << r.err;
  // Compared whole, so each of the 3 clients logs its failure exactly once and nothing else is
  // written. 111 is Linux's number for a refused connection, which ties this text to that
  // platform.
  EXPECT_EQ(r.out,
            "TClient::Connect() Socket Error # 111 Connection refused\n"
            "TClient::Connect() Socket Error # 111 Connection refused\n"
            "TClient::Connect() Socket Error # 111 Connection refused\n");
  Report report = Load(path);
  // The report is written though nobody connected, and its count agrees with the three lines
  // logged: one failure for each client.
  EXPECT_EQ(report.totals.connectFailures, 3u);
  EXPECT_FALSE(report.pass);
}

TEST(CliRun, CtrlCEndsTheRunAndStillWritesTheReport) {
  ReferenceServer server;
  const std::string path = Scratch("interrupted.json"), output = Scratch("interrupted.txt");
  // Clears a report that an earlier run of the tests may have left under this name; otherwise Load
  // could read that one and hide that none was written.
  std::remove(path.c_str());
  // Started as a Process and not through Cli, because the test has to act while the program runs;
  // what it prints goes to a file that can be read meanwhile.
  Process program({FRAMELOAD_CLI, "run", "--target", Target(server), "--clients", "3", "--duration", "60",
                   "--report", path},
                  {}, output);
  // The live line of the first second shows that traffic is flowing. A signal sent straight after
  // the start could arrive before there was a run to interrupt, and matched could then be 0.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(output).find("[    1s]") != std::string::npos; }, 20s));
  kill(program.Pid(), SIGINT);
  EXPECT_EQ(program.Wait(20), 4) << ReadFile(output);
  EXPECT_NE(ReadFile(output).find("stopping early"), std::string::npos);
  EXPECT_NE(ReadFile(output).find("frameload-cli: interrupted"), std::string::npos);
  Report report = Load(path);
  EXPECT_TRUE(report.interrupted);
  // Sixty seconds were asked for. The report must give the time that really passed, or the rates
  // worked out from it would be far too low.
  EXPECT_LT(report.durationS, 30);
  EXPECT_GT(report.totals.matched, 0u);
  // An interrupted run closes as an ordinary one does: it stops sending, waits for the echoes
  // under way and then writes its figures.
  EXPECT_EQ(report.totals.unanswered, 0u) << "the last echoes were awaited";
}

TEST(CliRun, TheLogInEachEncodingAndLevel) {
  ReferenceServer server({"--fault", "short-header"});
  const std::string line = "TClient::Execute() 남아있는 패킷량이 부족함 #1. 0, 11\n";
  // Runs the same faulty exchange with a few options added and returns standard output, where the
  // log goes. --threshold none keeps the faults from turning into exit code 1, so that 0 can be
  // expected each time.
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"run", "--target", Target(server), "--clients", "2", "--interval", "20",
                                     "--duration", "0.3", "--threshold", "none"};
    args.insert(args.end(), extra.begin(), extra.end());
    CliResult r = Cli(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  };
  // Each of the two clients logs the fault once. The two lines are the same, so it does not matter
  // which client comes first.
  EXPECT_EQ(run({}), line + line) << "fault lines in UTF-8";
  EXPECT_EQ(run({"--log-encoding", "cp949"}), Cp949(line + line)) << "the exact bytes";
  EXPECT_EQ(run({"--log", "none"}), "");
  const std::string all = run({"--log", "all"});
  EXPECT_NE(all.find(line), std::string::npos);
  EXPECT_NE(all.find("TClient::Disconnect()\n"), std::string::npos);
  size_t ticks = 0;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\n', at);
    const std::string l = all.substr(at, end - at);
    // A tick line holds nothing but digits and minus signs. The check for an empty line is needed
    // because find_first_not_of gives npos for it too, and it would be counted.
    ticks += !l.empty() && l.find_first_not_of("-0123456789") == std::string::npos;
    at = end + 1;
  }
  // There are 15 rounds of 20 ms in 0.3 s; asking for 10 lines leaves room for a loaded machine.
  EXPECT_GE(ticks, 10u) << "tick lines: " << all;
}

// The interval log's seconds add up to the report's histograms exactly,
// both tags; the HTML page is written beside them and carries the report.
TEST(CliRun, TheIntervalLogAddsUpToTheReport) {
  ReferenceServer server({"--delay", "2"});
  const std::string report = Scratch("hlog.json"), hlog = Scratch("run.hlog"), html = Scratch("run.html");
  CliResult r = Cli({"run", "--target", Target(server), "--clients", "4", "--interval", "10", "--duration", "2.5",
                     "--warmup", "0.5", "--pattern", "spread", "--report", report, "--hlog", hlog, "--html", html, "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  const Report figures = Load(report);
  std::string error;
  auto log = hdrlog::ReadLog(ReadFile(hlog), &error);
  ASSERT_TRUE(log) << error;
  // One sum for each tag, as the report keeps two histograms: latency from the write and latency
  // from the due time. Adding them into one would hide lines written under the wrong tag.
  HistogramCounts write, due;
  double end = 0;
  size_t writes = 0;
  for (const hdrlog::Interval& i : log->intervals) {
    ASSERT_TRUE(i.tag == "from-write" || i.tag == "from-due") << i.tag;
    (i.tag == "from-write" ? write : due).Add(i.histogram);
    if (i.tag == "from-write") {
      // The end starts at 0, so the first interval must begin there and each later one where the
      // last ended. The 1.1 ms allowed covers times rounded to a millisecond, while a missing line
      // would leave a far larger gap. One tag is enough to follow the time.
      EXPECT_NEAR(i.startS, end, 0.0011) << "the intervals follow each other";
      end = i.startS + i.lengthS;
      ++writes;
    }
  }
  EXPECT_GE(writes, 3u) << "a line a second, and the last part";
  EXPECT_GT(figures.latency.Count(), 500u);
  // The buckets are compared and not the whole histograms, since operator== would also ask for the
  // same min, max and over-range count. Equal buckets mean that no value was lost, counted twice
  // or moved between the log and the report.
  EXPECT_EQ(write.Buckets(), figures.latency.Buckets()) << "the warm-up is left out, as from the report";
  EXPECT_EQ(due.Buckets(), figures.latencyFromDue.Buckets());
  // The log's start is wall-clock time in Unix seconds. Half a minute either way allows for the
  // run itself, yet catches a time taken from a clock that counts from the machine's start.
  EXPECT_NEAR(log->startTime, static_cast<double>(time(nullptr)), 30);
  const std::string page = ReadFile(html);
  // The page carries its figures as JSON in a script element of this id, so the exact tag is
  // checked.
  EXPECT_NE(page.find("<script type=\"application/json\" id=\"report-data\">"), std::string::npos);
  EXPECT_NE(page.find(Target(server)), std::string::npos);

  CliResult bad = Cli({"run", "--target", Target(server), "--duration", "1", "--hlog", Scratch("no/such/dir/x.hlog")});
  EXPECT_EQ(bad.code, 2) << "an interval log that cannot be written stops the run before it starts";
  EXPECT_NE(bad.err.find("--hlog"), std::string::npos) << bad.err;
}

// compare on pairs of reports: the exit code each gives, the failed
// tolerance named on standard error, the JSON of the comparison.
TEST(CliCompare, EachPairGivesItsExitCode) {
  // The reports are built by hand and not measured, so that the difference between two of them is
  // known exactly and does not depend on the machine.
  Report base;
  base.target = "127.0.0.1:6400";
  base.clients = 10;
  base.durationS = 10;
  base.runs.push_back(RunInfo{});
  base.totals.framesSent = base.totals.awaitedSent = base.totals.matched = 7000;
  // One thousand values from 5,000 to 14,990 µs, 7 times each, are the 7,000 echoes the totals
  // claim. At p50 the rank is 3,500, which the 500th value, 9,990, reaches; its bucket ends at
  // 10,047, and that is the percentile read.
  for (uint64_t us = 5000; us < 15000; us += 10) base.latency.Record(us, 7);
  base.latencyFromDue = base.latency;
  // Returns the path it wrote to, so that a row of the table below can create its report and name
  // it in one expression.
  auto write = [](const Report& r, const std::string& name) {
    std::string error;
    EXPECT_TRUE(WriteReport(r, Scratch(name), &error)) << error;
    return Scratch(name);
  };
  // Stretches the latency from the write alone; the one from the due time stays as in the base. By
  // 1.2 the p50 goes from 10,047 to 12,031 µs, while 10 % and 500 µs on top of the base reach
  // about 11,552, so the default tolerance fails.
  auto slower = [&base](double factor) {
    Report r = base;
    r.latency = HistogramCounts();
    for (uint64_t us = 5000; us < 15000; us += 10) {
      // Why 0.5 % passes at +0%: the p99 value 14,890 becomes 14,964, which moves it from the
      // bucket ending at 14,911 to the next one, ending at 14,975. One bucket's width, 64 µs here,
      // is as finely as the histogram can tell two values apart.
      r.latency.Record(static_cast<uint64_t>(static_cast<double>(us) * factor), 7);
    }
    return r;
  };
  Report lost = base;
  lost.totals.lost = 1;
  const std::string basePath = write(base, "compare-base.json");
  {
    // The block closes the stream, and so writes the file out, before the program opens it. The
    // version alone is what gets this report refused.
    std::ofstream old(Scratch("compare-v1.json"));
    old << "{\"frameload_report\": 1, \"target\": \"127.0.0.1:6400\"}";
  }
  // The order of the rows matters: compare-worse.json is written while the second row is built and
  // a later row just names it again. Braced lists are evaluated from first to last, so that row
  // must stay after the one that writes.
  const struct {
    const char* what;
    std::vector<std::string> args;
    int code;
    std::string said;  // on standard error
  } cases[] = {
      {"equal", {basePath, basePath}, 0, ""},
      {"p99 20 % worse", {basePath, write(slower(1.2), "compare-worse.json")}, 1, "tolerance failed: p50+10%+500us"},
      {"0.5 % worse, within the resolution", {basePath, write(slower(1.005), "compare-same.json"), "--tolerance", "p99+0%"},
       0, ""},
      {"20 % worse, allowed", {basePath, Scratch("compare-worse.json"), "--tolerance", "p50+25%", "--tolerance",
                               "p99+25%", "--tolerance", "p999+25%"}, 0, ""},
      {"one more lost", {basePath, write(lost, "compare-lost.json")}, 1, "tolerance failed: lost+0"},
      {"another schema version", {Scratch("compare-v1.json"), basePath}, 2, "schema version 1"},
      {"no such report", {basePath, Scratch("compare-none.json")}, 2, "compare-none.json"},
      {"a bad tolerance", {basePath, basePath, "--tolerance", "p99*2"}, 2, "p99*2"},
      {"one report", {basePath}, 2, "two reports"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"compare"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliResult r = Cli(args);
    EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.err;
    if (!c.said.empty()) {
      EXPECT_NE(r.err.find(c.said), std::string::npos) << c.what << "\n" << r.err;
    }
    if (c.code == 0) {
      // A passing comparison prints its result in a table on standard output; the spaces are part
      // of the text, so a change to the column width shows up here.
      EXPECT_NE(r.out.find("result             pass"), std::string::npos) << c.what << "\n" << r.out;
    }
  }
  const CliResult json = Cli({"compare", basePath, Scratch("compare-lost.json"), "--report", "-"});
  EXPECT_EQ(json.code, 1);
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).object();
  EXPECT_EQ(o["frameload_comparison"].toInt(), 1) << json.out;
  // The default given is true, so a comparison without a "pass" key fails here as well, and not
  // just one that says true.
  EXPECT_FALSE(o["pass"].toBool(true));
  EXPECT_NE(json.err.find("result"), std::string::npos) << "the table goes to standard error when the JSON takes standard output";
}

TEST(CliMerge, ThreeRunsMergedAreTheirSumsAndExactPercentiles) {
  ReferenceServer server({"--delay", "2"});
  std::vector<std::string> paths;
  std::vector<Report> runs;
  for (int k = 0; k < 3; ++k) {
    paths.push_back(Scratch("machine" + std::to_string(k) + ".json"));
    // The runs have 2, 3 and 4 clients, so they weigh differently: averaging their percentiles, or
    // adding up just one of them three times, would not give the expected figures.
    CliResult r = Cli({"run", "--target", Target(server), "--clients", std::to_string(2 + k), "--interval", "10",
                    "--duration", "1", "--report", paths.back()});
    ASSERT_EQ(r.code, 0) << r.err;
    runs.push_back(Load(paths.back()));
  }
  const std::string merged = Scratch("merged.json");
  // The server holds each echo for 2 ms, so a p50 under 1 ms cannot be met. The merge must judge
  // the threshold on the merged figures, exit with 1 and still write its report.
  CliResult r = Cli({"merge", paths[0], paths[1], paths[2], "--report", merged, "--threshold", "p50<1ms"});
  EXPECT_EQ(r.code, 1) << "every echo took 2 ms or more: " << r.err;
  Report m = Load(merged);
  HistogramCounts all;
  uint64_t sent = 0, matched = 0;
  for (const Report& run : runs) {
    all.Add(run.latency);
    sent += run.totals.framesSent;
    matched += run.totals.matched;
  }
  EXPECT_EQ(m.machines, 3);
  EXPECT_EQ(m.clients, 2 + 3 + 4);
  EXPECT_EQ(m.totals.framesSent, sent);
  EXPECT_EQ(m.totals.matched, matched);
  // Compares the whole histogram: each bucket, the total, the smallest and largest value and the
  // over-range count.
  EXPECT_EQ(m.latency, all) << "the merged histogram is the union's";
  for (double p : {50.0, 90.0, 99.0, 99.9}) EXPECT_EQ(m.latency.Percentile(p), all.Percentile(p)) << p;
  EXPECT_EQ(m.perClient.size(), 9u);
  ASSERT_EQ(m.thresholds.size(), 1u);
  // The measured value is kept in microseconds, the histogram's own unit, though the threshold was
  // written in milliseconds.
  EXPECT_EQ(m.thresholds[0].value, static_cast<double>(all.Percentile(50)));
}

// The live line on an 80-column terminal: every redraw fits (no wrapped
// line), clears what the last one left, and colours a fault red unless
// NO_COLOR says otherwise.
TEST(CliLiveLine, FitsAnEightyColumnTerminal) {
  ReferenceServer server({"--fault", "drop-every=5"});
  for (const bool noColor : {false, true}) {
    SCOPED_TRACE(noColor ? "NO_COLOR" : "colour");
    int terminal = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    // The program gets a terminal of its own as standard input, output and error, 80 columns wide
    // from its first moment; with a pipe, as a plain child would have, there would be no terminal
    // to fit.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (noColor) setenv("NO_COLOR", "1", 1);
      execl(FRAMELOAD_CLI, FRAMELOAD_CLI, "run", "--target", Target(server).c_str(), "--clients", "3", "--interval",
            "10", "--duration", "2.5", "--log", "none", "--threshold", "lost>=0", nullptr);
      // Reached just when the program could not be started. _exit leaves at once, without running
      // the test program's own clean-up a second time in the child; the 127 then shows up in the
      // status check.
      _exit(127);
    }
    std::string screen;
    char chunk[4096];
    // Read to the end before waiting for the child: a full terminal buffer would block its writes
    // and waitpid would never return. On Linux the read fails once the child's side is closed,
    // which ends the loop just as 0 does.
    for (ssize_t n; (n = read(terminal, chunk, sizeof chunk)) > 0;) screen.append(chunk, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    close(terminal);
    // The threshold lost>=0 holds whatever is dropped, so the lost echoes colour the line without
    // changing the exit code.
    EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
    size_t redraws = 0;
    // A redraw begins with a carriage return and runs up to the next one or to a line break. The
    // terminal turns each line break into CR LF, so such a CR is followed by an empty piece, which
    // the test for "[" passes over.
    for (size_t at = screen.find('\r'); at != std::string::npos; at = screen.find('\r', at + 1)) {
      const size_t end = screen.find_first_of("\r\n", at + 1);
      std::string line = screen.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      if (line.rfind("[", 0) != 0) continue;  // the terminal's own CR of a line break
      ++redraws;
      // ESC [ K erases from the cursor to the end of the line. Without it a shorter redraw would
      // leave the tail of the longer one before it on the screen.
      EXPECT_TRUE(line.ends_with("\x1b[K")) << "clears the rest of the old line: " << line;
      size_t visible = 0;
      for (size_t i = 0; i < line.size(); ++i) {
        // Escape sequences take no room on the screen. The inner loop stops at the letter that
        // ends one and the outer ++i steps over it, so a red 5 with its colour codes counts as 1.
        if (line[i] == '\x1b') {
          while (i < line.size() && line[i] != 'm' && line[i] != 'K') ++i;
          continue;
        }
        ++visible;
      }
      EXPECT_LT(visible, 80u) << line;
    }
    // A run of 2.5 s redraws about once a second; without this check a live line that never
    // appeared would pass the loop above.
    EXPECT_GE(redraws, 2u) << screen;
    // Checked both ways: the red code must be there when colour is allowed and absent when
    // NO_COLOR is set.
    EXPECT_EQ(screen.find("\x1b[31m") != std::string::npos, !noColor) << "lost echoes in red: " << screen;
    // Every line of the summary fits too (the generator's among them).
    const size_t summary = screen.find("\nframeload-cli: ");
    ASSERT_NE(summary, std::string::npos) << screen;
    bool generator = false;
    for (size_t at = summary + 1; at < screen.size();) {
      const size_t end = screen.find('\n', at);
      std::string line = screen.substr(at, end - at);
      generator |= line.find("  generator ") == 0;
      size_t visible = 0;
      for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b') {
          while (i < line.size() && line[i] != 'm') ++i;
          continue;
        }
        // Counts characters and not bytes: a UTF-8 continuation byte has the form 10xxxxxx and is
        // left out, so "µ", two bytes long, counts as 1. The CR the terminal adds before each line
        // break takes no column either.
        visible += line[i] != '\r' && (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
      }
      // A summary line may fill all 80 columns, since a line break follows it. The live line is
      // held to 79, as it is redrawn in place and must not reach the edge.
      EXPECT_LT(visible, 81u) << line;
      at = end == std::string::npos ? screen.size() : end + 1;
    }
    // Shows that the loop really met the generator's line, so its width was among those measured.
    EXPECT_TRUE(generator) << screen;
  }
}

// What a CI job reads: the thresholds as JUnit XML (each a test case, a
// failure with its measured value, the problems as the suite's output),
// and the summary as Markdown for the job's step summary.
TEST(CliOutput, JUnitAndMarkdownForCi) {
  // Every 5th echo is dropped: with about 50 records from each client some are lost and most come
  // back, so lost==0 fails while matched>0 holds. The files then have one of each kind to show.
  ReferenceServer server({"--fault", "drop-every=5"});
  const std::string junit = Scratch("junit.xml"), md = Scratch("summary.md");
  CliResult r = Cli({"run", "-t", Target(server), "-c", "2", "-i", "10ms", "-d", "500ms", "--threshold", "lost==0",
                     "--threshold", "matched>0", "--junit", junit, "--summary-md", md, "-q", "--log", "none"});
  ASSERT_EQ(r.code, 1) << r.err;
  QXmlStreamReader xml(QByteArray::fromStdString(ReadFile(junit)));
  std::vector<std::string> path, cases;
  std::map<std::string, std::string> failures;
  std::string out, suites, suite;
  while (!xml.atEnd()) {
    xml.readNext();
    if (xml.isStartElement()) {
      const std::string name = xml.name().toString().toStdString();
      const auto a = xml.attributes();
      // Joins the two counts, so that "2/1" below means 2 thresholds judged and 1 failed.
      if (name == "testsuites") suites = a.value("tests").toString().toStdString() + "/" + a.value("failures").toString().toStdString();
      if (name == "testsuite") {
        EXPECT_FALSE(a.value("name").isEmpty());
        // The suite's errors, expected to be 0: a threshold that is not met is a failure in
        // JUnit's terms, not an error of the test run.
        suite = a.value("errors").toString().toStdString();
      }
      if (name == "testcase") {
        cases.push_back(a.value("name").toString().toStdString());
        EXPECT_FALSE(a.value("classname").isEmpty());
      }
      // A failure element stands inside its testcase, so the case read last is the one that
      // failed. It relies on that order: a failure before the first testcase would find the list
      // empty.
      if (name == "failure") failures[cases.back()] = a.value("message").toString().toStdString();
      if (name == "system-out") out = xml.readElementText().toStdString();
    }
  }
  // atEnd() is true after a parse error as well, so the loop would end quietly on a broken file;
  // this is what tells the two apart.
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  EXPECT_EQ(suites, "2/1");
  EXPECT_EQ(suite, "0");
  EXPECT_EQ(cases, (std::vector<std::string>{"lost==0", "matched>0"}));
  ASSERT_EQ(failures.count("lost==0"), 1u);
  EXPECT_NE(failures["lost==0"].find("measured "), std::string::npos) << failures["lost==0"];
  EXPECT_NE(out.find("problems: lost "), std::string::npos) << out;
  const std::string summary = ReadFile(md);
  EXPECT_NE(summary.find("## frameload-cli: FAIL"), std::string::npos) << summary;
  EXPECT_NE(summary.find("| `lost==0` | "), std::string::npos) << summary;
  EXPECT_NE(summary.find("| **FAIL** |"), std::string::npos) << summary;
  // The table's head and the start of its separator row are checked together, since Markdown shows
  // a table just when the one directly follows the other.
  EXPECT_NE(summary.find("| latency | p50 | p90 | p99 | p99.9 | max | echoes |\n|---|"), std::string::npos) << summary;
}

TEST(CliOutput, TheReportAndAJsonFaultLogOnStandardOutput) {
  {
    ReferenceServer server;
    CliResult r = Cli({"run", "-t", Target(server), "-c", "2", "-d", "300ms", "--report", "-"});
    ASSERT_EQ(r.code, 0) << r.err;
    QJsonParseError error;
    const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(r.out), &error).object();
    // The parser reports an error for anything after the object too, so this shows that standard
    // output holds the report and nothing else; the live lines and the summary must go elsewhere.
    EXPECT_EQ(error.error, QJsonParseError::NoError) << r.out;
    EXPECT_EQ(json["frameload_report"].toInt(), 3);
    EXPECT_EQ(json["clients"].toInt(), 2);
  }
  {
    ReferenceServer server({"--fault", "inconsistent"});
    CliResult r = Cli({"run", "-t", Target(server), "-c", "2", "-d", "300ms", "--log-format", "json", "--threshold",
                       "none"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::set<int64_t> clients;
    size_t lines = 0;
    // One JSON object on each line, each parsed by itself. A line that does not parse gives an
    // empty object, which the check of its kind then fails.
    for (size_t at = 0; at < r.out.size(); ++lines) {
      const size_t end = r.out.find('\n', at);
      const QJsonObject line = QJsonDocument::fromJson(QByteArray::fromStdString(r.out.substr(at, end - at))).object();
      EXPECT_EQ(line["kind"].toString(), "inconsistent_header") << r.out;
      EXPECT_EQ(line["connection"].toInteger(), 1);
      EXPECT_EQ(line["position"].toInteger(), 12) << "as the text line gives it";
      EXPECT_EQ(line["size"].toInteger(), 20);
      EXPECT_EQ(line["length"].toInt(), 8);
      EXPECT_EQ(line["length_check"].toInt(), 8);
      // The Z marks the time as UTC, so the logs of machines in different time zones can be put
      // side by side.
      EXPECT_TRUE(line["time"].toString().endsWith("Z"));
      EXPECT_FALSE(line["message"].toString().isEmpty());
      clients.insert(line["client"].toInteger());
      at = end + 1;
    }
    EXPECT_EQ(lines, 2u) << r.out;
    // A set, because the two clients may log in either order. Numbers 0 and 1 with 2 lines in all
    // mean one line from each client.
    EXPECT_EQ(clients, (std::set<int64_t>{0, 1}));
  }
}

// In a Kubernetes Indexed Job, pod k's clients follow pod k-1's: its index
// times --clients is its client offset. An index that is not one is
// refused, not taken as 0 (two pods would send as the same clients).
TEST(CliCommandLine, AnIndexedJobsIndexIsTheClientOffset) {
  ReferenceServer server;
  const std::string login = FRAMELOAD_SOURCE_DIR "/examples/login/scenario.yaml";
  // The last two rows are numbers that go wrong for different reasons. 5000000 times 1,000 clients
  // is 5,000,000,000, past the highest client number, 4294967295. 2 times 100 gives offset 200, a
  // valid one, but the login example has just 200 rows, so clients 200 to 299 find none.
  const struct {
    const char* index;
    int clients;
    const char* says;
  } cases[] = {
      {"x7", 1, "JOB_COMPLETION_INDEX \"x7\": not an index"},
      {"-1", 1, "JOB_COMPLETION_INDEX \"-1\": not an index"},
      {"5000000", 1000, "JOB_COMPLETION_INDEX \"5000000\": not an index"},
      {"2", 100, "this machine's are clients 200-299 of the whole run, from its client offset 200 "
                 "(JOB_COMPLETION_INDEX times --clients)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    // Set in the test's own environment, which the programs it starts inherit; the last argument
    // replaces the value of the row before.
    setenv("JOB_COMPLETION_INDEX", c.index, 1);
    const CliResult r =
        Cli({"run", "--scenario", login, "-t", Target(server), "-c", std::to_string(c.clients), "-d", "200ms"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  setenv("JOB_COMPLETION_INDEX", "1", 1);
  const std::string report = Scratch("indexed-job.json");
  // Index 1 times 3 clients is offset 3. No scenario is given, so there are no rows to run out of
  // and the run can go through.
  const CliResult r = Cli({"run", "-t", Target(server), "-c", "3", "-d", "200ms", "--report", report});
  // Removed as soon as the run is over, before the checks: the tests that follow in this process
  // would otherwise start their runs with an offset too.
  unsetenv("JOB_COMPLETION_INDEX");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(ReadFile(report).find("\"client_offset\": 3"), std::string::npos) << ReadFile(report);
}

// --metrics 0 says where it listens; a taken port is one line of ours.
TEST(CliMetrics, APortChosenIsSaidAndATakenOneIsOneLine) {
  ReferenceServer server;
  CliResult r = Cli({"run", "-t", Target(server), "-c", "1", "-d", "200ms", "--metrics", "0"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("/metrics at http://127.0.0.1:"), std::string::npos) << r.err;
  // Port 0 asks the system to choose a free one. The message must name the port chosen; repeating
  // the 0 would leave nobody able to connect.
  EXPECT_EQ(r.err.find("/metrics at http://127.0.0.1:0/"), std::string::npos) << r.err;
  // The reference server holds this port for as long as the test runs, so it is certain to be
  // taken.
  r = Cli({"run", "-t", Target(server), "-c", "1", "-d", "200ms", "--metrics", std::to_string(server.Port())});
  EXPECT_EQ(r.code, 2);
  // The whole of standard error is compared, so the run must not have started and no text of the
  // system or of a library may be added to the line.
  EXPECT_EQ(r.err, "frameload-cli: --metrics: cannot listen on 127.0.0.1:" + std::to_string(server.Port()) + "\n");
}

// /metrics of a running test, fetched over HTTP and read by the Prometheus
// client library's own parser: every sample carries the run id. With
// --metrics-hold it stays up after the run with the final figures, which
// are the report's, until the time is up or a signal comes.
TEST(CliMetrics, TheEndpointSpeaksThePrometheusTextFormat) {
  ReferenceServer server;
  const std::string output = Scratch("metrics-run.txt"), report = Scratch("metrics-report.json");
  Process program({FRAMELOAD_CLI, "run", "--target", Target(server), "--clients", "4", "--interval", "10",
                   "--duration", "30", "--metrics", "0", "--run-id", "night-7", "--metrics-hold", "60s", "--report",
                   report},
                  {}, output);
  const uint16_t port = MetricsPortSaid(output);
  // A port of 0 means that none was found in the output; there is nothing to fetch from then, so
  // the test stops here.
  ASSERT_NE(port, 0) << ReadFile(output);
  std::string text;
  // The first fetches may come before an echo has returned, so it asks again until the count is
  // there and is not 0. The text fetched last is kept: it shows the run with its clients
  // connected, and the parser reads it further down.
  ASSERT_TRUE(WaitFor([&] {
    text = HttpGet(port, "/metrics");
    return text.find("frameload_echo_latency_seconds_count") != std::string::npos &&
           text.find("frameload_echo_latency_seconds_count{run_id=\"night-7\"} 0\n") == std::string::npos;
  }, 20s)) << text;
  // Ends the 30 s run early, and with it begins the hold, during which the final figures are
  // served.
  kill(program.Pid(), SIGINT);
  std::string last;
  ASSERT_TRUE(WaitFor([&] {
    // The report comes first and the fetch after it, so the figures fetched cannot be older than
    // the file. No client connected is the sign that the run is over and its counts stand still.
    if (!std::ifstream(report).good()) return false;
    last = HttpGet(port, "/metrics");
    return last.find("frameload_connected_clients{run_id=\"night-7\"} 0\n") != std::string::npos;
  }, 20s)) << ReadFile(output) << last;
  const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(ReadFile(report))).object();
  const qint64 matched = json["echoes"].toObject()["matched"].toInteger();
  EXPECT_GT(matched, 0);
  // The line break after the number matters: without it a count of 12 would also be found in 120.
  EXPECT_NE(last.find("frameload_echoes_total{result=\"matched\",run_id=\"night-7\"} " + std::to_string(matched) +
                      "\n"),
            std::string::npos)
      << "the last scrape has the report's figures: " << matched << "\n" << last;
  EXPECT_EQ(json["run_id"].toString(), "night-7");
  // A second signal, apart from the first (one within 500 ms is the same
  // key held), ends the hold at once.
  std::this_thread::sleep_for(600ms);
  kill(program.Pid(), SIGINT);
  // Waits 20 s for a hold of 60 s, so the second signal must really have cut it short. The code is
  // still 4: the run was interrupted, and the hold does not change that.
  EXPECT_EQ(program.Wait(20), 4) << ReadFile(output);
  EXPECT_NE(ReadFile(output).find("/metrics stays up 60 s more (--metrics-hold)"), std::string::npos)
      << ReadFile(output);
  const std::string scraped = Scratch("metrics.txt");
  // The temporary stream is closed at the end of this statement, so the file is complete when
  // Python opens it. It holds the fetch made during the run, as the script expects 4 connected
  // clients and the last fetch has 0.
  std::ofstream(scraped) << text;
  // Each family with its type, every histogram's buckets rising to +Inf,
  // the run id on every sample.
  const std::string check =
      "/usr/bin/python3 -c '"
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families as parse\n"
      "families = {f.name: f for f in parse(open(sys.argv[1]).read())}\n"
      "h = families[\"frameload_echo_latency_seconds\"]\n"
      "assert h.type == \"histogram\", h.type\n"
      "buckets = [s.value for s in h.samples if s.name.endswith(\"_bucket\")]\n"
      "assert buckets == sorted(buckets) and len(buckets) == 19, buckets\n"
      "count = [s.value for s in h.samples if s.name.endswith(\"_count\")][0]\n"
      "assert buckets[-1] == count > 0\n"
      "assert families[\"frameload_sent_frames\"].type == \"counter\"\n"
      "assert families[\"frameload_connected_clients\"].samples[0].value == 4\n"
      "assert families[\"frameload_io_thread_busy_seconds\"].samples[0].value > 0\n"
      "ids = {s.labels.get(\"run_id\") for f in families.values() for s in f.samples}\n"
      "assert ids == {\"night-7\"}, ids\n"
      "print(len(families), \"families\")' " + scraped + " 2>&1";
  // The command ends in 2>&1, so a failed assert's message comes through the same pipe and is
  // shown with the test's failure.
  FILE* pipe = popen(check.c_str(), "r");
  std::string said;
  char chunk[512];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) said.append(chunk, n);
  // pclose waits for the script and gives its exit status. A failed assert, a page that does not
  // parse or a missing Python module each make it nonzero.
  EXPECT_EQ(pclose(pipe), 0) << said;
  EXPECT_NE(said.find("families"), std::string::npos) << said;
}

}  // namespace
