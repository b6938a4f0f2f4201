// The HTML report in a real browser (Debian's chromium, headless, with no
// network where the test may take it away): every chart drawn, every table
// with the report's numbers as the summary writes them, text from the
// report shown as text, and no request made by the page. A screenshot of a
// report with a baseline is left in the build folder (html-report.png).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "CliRun.h"
#include "HtmlReport.h"
#include "Desktop.h"
#include "Report.h"
#include "Summary.h"
#include "Thresholds.h"

namespace {

constexpr char kChromium[] = "/usr/bin/chromium";

// A machine's report: `seconds` samples, three clients of which client 1
// was sent other clients' echoes and lost some.
Report MachineReport(uint32_t run, uint64_t scale, const std::string& target) {
  Report r;
  r.target = target;
  r.clients = 3;
  r.intervalMs = 70;
  r.pattern = "spread";
  r.durationS = 6;
  r.totals.framesSent = r.totals.awaitedSent = 500 * scale;  // lost under 1 %: the latency is judged
  r.totals.framesReceived = r.totals.records = 248 * scale;
  r.totals.matched = 246 * scale;
  r.totals.lost = 4;
  r.totals.misrouted = 2;
  r.totals.connectAttempts = 3;
  for (uint64_t us = 900; us < 900 + 246 * scale; ++us) {
    r.latency.Record(us * scale);
    r.latencyFromDue.Record(us * scale + 300);
  }
  for (int s = 1; s <= 6; ++s) {
    SecondSample sample;
    sample.t = s;
    sample.connected = 3;
    sample.sent = sample.received = sample.echoed = 40 * scale + static_cast<uint64_t>(s);
    sample.p50 = 1000 * scale;
    sample.p99 = 1100 * scale + static_cast<uint64_t>(s) * 10;
    sample.max = sample.p99 + 500;
    sample.p50Due = sample.p50 + 300;
    sample.p99Due = sample.p99 + 300;
    sample.maxDue = sample.max + 300;
    sample.targetClients = 3;
    sample.targetRate = 42.9;
    r.perSecond.push_back(sample);
  }
  for (uint32_t c = 0; c < 3; ++c) {
    ClientRow row;
    row.index = c;
    row.totals.framesSent = 80 * scale;
    row.totals.matched = 80 * scale;
    row.p50 = 1000 * scale;
    row.p99 = 1200 * scale + c;
    row.max = 1700 * scale;
    if (c == 1) {
      row.totals.lost = 4;
      row.totals.misrouted = 2;
      row.misroutedFrom = {3, 7};
    }
    r.perClient.push_back(row);
  }
  RunInfo info;
  info.run = run;
  info.target = target;
  info.clients = 3;
  info.intervalMs = 70;
  info.pattern = "spread";
  info.durationS = 6;
  r.runs.push_back(info);
  return r;
}

struct Browser {
  int code;
  std::string dom;
  std::vector<std::string> requests;  // every http(s) URL in the browser's network log but its own services'
};

// Opens `page` in headless chromium, in a network namespace of its own when
// the test may make one; the page's DOM once its scripts ran, and what it
// asked of the network. A screenshot goes to `screenshot` if not empty.
Browser Open(const std::string& page, const std::string& screenshot = "") {
  const std::string base = Scratch("browser-" + std::to_string(getpid()));
  std::vector<std::string> argv;
  if (geteuid() == 0) argv = {"/usr/bin/unshare", "--net"};
  argv.insert(argv.end(), {kChromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                           "--user-data-dir=" + base + ".profile", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-default-apps",
                           "--disable-features=SpellcheckService,OptimizationHints,MediaRouter,Translate",
                           "--virtual-time-budget=5000", "--log-net-log=" + base + ".netlog.json",
                           "--window-size=1280,3000"});
  argv.push_back(screenshot.empty() ? "--dump-dom" : "--screenshot=" + screenshot);
  argv.push_back("file://" + page);
  int code;
  {
    Process chromium(argv, {}, base + ".out", base + ".err");
    code = chromium.Wait(120);
  }
  Browser b{code, ReadFile(base + ".out"), {}};
  const std::string log = ReadFile(base + ".netlog.json");
  const std::string key = "\"url\":\"";
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    const size_t from = at + key.size(), to = log.find('"', from);
    const std::string u = log.substr(from, to == std::string::npos ? std::string::npos : to - from);
    if (!u.starts_with("http://") && !u.starts_with("https://")) continue;
    // The browser's own update and clock checks, whatever page is open.
    if (u.find(".google.com/") != std::string::npos || u.find(".googleapis.com/") != std::string::npos ||
        u.find(".gvt1.com/") != std::string::npos) {
      continue;
    }
    b.requests.push_back(u);
  }
  return b;
}

// The text of the element with `id`, up to its closing tag (for elements
// with no element of the same kind within).
std::string Element(const std::string& dom, const std::string& tag, const std::string& id) {
  const size_t attribute = dom.find(" id=\"" + id + "\"");
  if (attribute == std::string::npos) return "";
  const size_t at = dom.rfind("<" + tag, attribute);
  if (at == std::string::npos) return "";
  const size_t end = dom.find("</" + tag + ">", at);
  return dom.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HtmlReport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kChromium, X_OK) != 0) GTEST_FAIL() << "chromium is needed (scripts/deps test installs it)";
  }
};

TEST_F(HtmlReport, EveryChartAndTableInARealBrowser) {
  // Text from the report is shown as text: a target that holds markup
  // makes no element of its own.
  const std::string target = "srv</script><b id=\"injected\">x</b>:6400";
  Report merged = Merge({MachineReport(11, 1, target), MachineReport(12, 1, target)});
  std::string error;
  Evaluate({*ParseThreshold("p99<1ms", &error), *ParseThreshold("misrouted==0", &error),
            *ParseThreshold("matched>0", &error)},
           &merged);
  const std::string now = Scratch("html-new.json"), base = Scratch("html-base.json"), page = Scratch("html.html");
  ASSERT_TRUE(WriteReport(merged, now, &error)) << error;
  ASSERT_TRUE(WriteReport(MachineReport(10, 2, "10.0.0.9:6400"), base, &error)) << error;
  const CliResult made = Cli({"html", now, "--baseline", base, "-o", page});
  ASSERT_EQ(made.code, 0) << made.err;

  const Browser b = Open(page);
  ASSERT_EQ(b.code, 0);
  const std::string& dom = b.dom;
  ASSERT_NE(dom.find("data-ready=\"yes\""), std::string::npos) << "the page's script ran to its end";
  for (const char* chart : {"chart-rates", "chart-latency", "chart-latency-due", "chart-spectrum"}) {
    const std::string canvas = Element(dom, "canvas", chart);
    EXPECT_NE(canvas.find("data-drawn=\"yes\""), std::string::npos) << chart << ": Chart.js drew it";
  }
  EXPECT_NE(Element(dom, "canvas", "chart-rates").find("data-points=\"6\""), std::string::npos);
  EXPECT_NE(Element(dom, "canvas", "chart-rates").find("target rate,target clients"), std::string::npos)
      << "what the load asked for beside what was achieved";
  EXPECT_NE(Element(dom, "canvas", "chart-spectrum").find("base: from write"), std::string::npos)
      << "the baseline beside the run";

  EXPECT_NE(Element(dom, "table", "table-run").find("srv&lt;/script&gt;&lt;b id=\"injected\"&gt;x&lt;/b&gt;:6400"),
            std::string::npos);
  EXPECT_EQ(dom.find("<b id=\"injected\">"), std::string::npos) << "markup in a report stays text";
  EXPECT_NE(Element(dom, "td", "result").find("FAIL"), std::string::npos);
  const std::string thresholds = Element(dom, "table", "table-thresholds");
  EXPECT_NE(thresholds.find("p99&lt;1ms</td><td class=\"n\">" + Ms(merged.latency.Percentile(99)) +
                            "</td><td class=\"fail\">FAIL"),
            std::string::npos)
      << thresholds;
  EXPECT_NE(thresholds.find("misrouted==0</td><td class=\"n\">4</td><td class=\"fail\">FAIL"), std::string::npos);
  EXPECT_NE(thresholds.find("matched&gt;0</td><td class=\"n\">492</td><td class=\"pass\">pass"), std::string::npos);

  // The totals as the summary writes them, a server's fault in red.
  EXPECT_NE(dom.find("class=\"n fault\" data-total=\"echoes: lost\">8<"), std::string::npos);
  EXPECT_NE(dom.find("class=\"n\" data-total=\"echoes: matched\">492<"), std::string::npos);
  EXPECT_NE(dom.find("data-total=\"latency from write: p99\">" + Ms(merged.latency.Percentile(99)) + "<"),
            std::string::npos);
  EXPECT_NE(dom.find("data-total=\"latency from due: p50\">" + Ms(merged.latencyFromDue.Percentile(50)) + "<"),
            std::string::npos);
  EXPECT_NE(dom.find("id=\"problems\" class=\"fault\">problems: lost 8, misrouted 4<"), std::string::npos);

  // Six clients of two machines, the two with problems first.
  const std::string clients = Element(dom, "table", "table-clients");
  EXPECT_EQ(Count(clients, "<tr>"), 7u) << "a heading and six clients";
  const size_t firstRow = clients.find("<tbody><tr>");
  ASSERT_NE(firstRow, std::string::npos);
  EXPECT_EQ(clients.substr(firstRow + 11, 40).find("<td class=\"\">m"), 0u);
  EXPECT_NE(clients.find("#1</td><td class=\"n fault\">6</td>"), std::string::npos)
      << "client 1 of each machine: 4 lost and 2 misrouted, first";
  EXPECT_NE(Element(dom, "table", "table-misrouted").find("3, 7"), std::string::npos) << "the senders";
  EXPECT_EQ(Count(Element(dom, "table", "table-machines"), "<tr>"), 3u) << "a heading and two machines";
  EXPECT_TRUE(b.requests.empty()) << "the page asked the network for " << b.requests.front();

  const Browser shot = Open(page, Scratch("html-report.png"));
  EXPECT_EQ(shot.code, 0);
  EXPECT_GT(ReadFile(Scratch("html-report.png")).size(), 50'000u);
}

// A scenario's report: a row and a chart for each step, the records the
// server sent unasked by type, a step's name from the file shown as text.
TEST_F(HtmlReport, AScenarioReportHasAChartPerStep) {
  Report r = MachineReport(21, 1, "10.0.0.1:6400");
  auto step = [](const std::string& name, uint64_t sent, uint64_t from) {
    StepFigures s;
    s.name = name;
    s.totals.framesSent = s.totals.awaitedSent = sent;
    s.totals.matched = sent;
    for (uint64_t i = 0; i < sent; ++i) s.latency.Record(from + i), s.latencyFromDue.Record(from + 2 * i);
    return s;
  };
  StepFigures login = step("login <i id=\"stepinjected\">", 3, 2000), order = step("order", 400, 500);
  order.totals.timeouts = order.totals.lost = 2;
  order.totals.checkFailures = 5;
  order.checks = {{"status == 0", 5}};
  StepFigures flow = step(kFlowStep, 400, 700), unasked;
  unasked.name = kUnaskedStep;
  unasked.pushes = {{"fill", 396}};
  unasked.unexpected = {{"ack", 1}};
  r.steps = {login, order, flow, unasked};
  std::string error;
  const std::string report = Scratch("html-steps.json"), page = Scratch("html-steps.html");
  ASSERT_TRUE(WriteReport(r, report, &error)) << error;
  const CliResult made = Cli({"html", report, "-o", page});
  ASSERT_EQ(made.code, 0) << made.err;

  const Browser b = Open(page);
  ASSERT_EQ(b.code, 0);
  const std::string& dom = b.dom;
  ASSERT_NE(dom.find("data-ready=\"yes\""), std::string::npos) << "the page's script ran to its end";
  for (const char* chart : {"chart-step-0", "chart-step-1", "chart-step-2"}) {
    const std::string canvas = Element(dom, "canvas", chart);
    EXPECT_NE(canvas.find("data-drawn=\"yes\""), std::string::npos) << chart << ": Chart.js drew it";
    EXPECT_EQ(canvas.find("data-points=\"0\""), std::string::npos) << chart;
  }
  EXPECT_EQ(Element(dom, "canvas", "chart-step-3"), "") << "(unasked) times nothing";
  const std::string steps = Element(dom, "table", "table-steps");
  EXPECT_EQ(Count(steps, "<tr>"), 4u) << "a heading, two steps and the flow";
  EXPECT_NE(steps.find("login &lt;i id=\"stepinjected\"&gt;"), std::string::npos) << steps;
  EXPECT_EQ(dom.find("<i id=\"stepinjected\">"), std::string::npos) << "a step's name stays text";
  EXPECT_NE(steps.find("<td class=\"\">order</td><td class=\"n\">400</td><td class=\"n\">400</td>"
                       "<td class=\"n fault\">2</td><td class=\"n fault\">5</td>"),
            std::string::npos)
      << steps;
  EXPECT_NE(steps.find(Ms(order.latency.Percentile(99))), std::string::npos);
  EXPECT_NE(steps.find("status == 0 5"), std::string::npos);
  const std::string unaskedTable = Element(dom, "table", "table-unasked");
  EXPECT_NE(unaskedTable.find("fill 396"), std::string::npos) << unaskedTable;
  EXPECT_NE(unaskedTable.find("ack 1"), std::string::npos) << unaskedTable;
  EXPECT_TRUE(b.requests.empty());
}

// The network check sees what a page asks for: a page that loads an image
// and fetches is caught.
TEST_F(HtmlReport, ARequestingPageIsCaught) {
  const std::string page = Scratch("requesting.html");
  {
    std::ofstream out(page);
    out << "<!DOCTYPE html><img src=\"http://192.0.2.1/x.png\"><script>fetch('https://example.org/a')"
           ".catch(() => {});</script>";
  }
  const Browser b = Open(page);
  EXPECT_EQ(b.requests.size() >= 2, true) << "seen: " << b.requests.size();
}

}  // namespace

namespace {

// The run's result as the page colours it: a run that earned no verdict
// (interrupted, or its generator could not keep up) amber, one that asked
// for no gate neutral, never green.
TEST(HtmlResult, EachVerdictHasItsColour) {
  const Report base = MachineReport(1, 1, "10.0.0.1:6400");
  Report interrupted = base, invalid = base, unjudged = base, failed = base, passed = base;
  interrupted.interrupted = true;
  interrupted.pass = false;
  invalid.generatorValid = false;
  invalid.pass = false;
  std::string error;
  Evaluate({*ParseThreshold("misrouted==0", &error)}, &failed);
  Evaluate({*ParseThreshold("matched>0", &error)}, &passed);
  Evaluate({}, &unjudged);
  const struct {
    const Report* report;
    const char* state;
    const char* text;
  } cases[] = {{&interrupted, "amber", "no verdict (interrupted)"},
               {&invalid, "amber", "INVALID"},
               {&unjudged, "neutral", "no thresholds"},
               {&failed, "fail", "FAIL"},
               {&passed, "pass", "pass"}};
  for (const auto& c : cases) {
    HtmlInput input;
    input.report = c.report;
    const QJsonObject result = HtmlData(input)["result"].toObject();
    EXPECT_EQ(result["state"].toString().toStdString(), c.state) << c.text;
    EXPECT_TRUE(result["text"].toString().startsWith(c.text)) << result["text"].toString().toStdString();
  }
}

}  // namespace
