/*
 * Turns a report into one self-contained HTML page. HtmlData gathers the figures into a JSON
 * object, mostly as text already formatted for display, with numbers kept for the chart series.
 * Page puts that JSON into a fixed page shell together with the style sheet and scripts taken from
 * the program's Qt resources, and the script draws the page from the data when it is opened.
 * HtmlPage returns the result as a string and WriteHtml stores it in a file; WriteSearchHtml sends
 * a search's JSON through the same shell. Keys, column names and the order of values in each row
 * are therefore a contract with the page's script.
 */
#include "HtmlReport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <span>

#include "Figures.h"
#include "Summary.h"

namespace {

// Reads the string as UTF-8, which is what fromStdString expects.
QString Q(const std::string& s) { return QString::fromStdString(s); }
// The digits go out as a string, so a 64-bit count stays exact; a JavaScript number is exact only
// up to 2^53.
QString Count(uint64_t n) { return QString::number(static_cast<qulonglong>(n)); }
// Microseconds to milliseconds with the fraction kept: 1500 gives 1.5.
double MsValue(uint64_t micros) { return static_cast<double>(micros) / 1000.0; }

// Label first, value second: a row is told apart by position, not by key.
QJsonArray Pair(const std::string& label, const std::string& value) { return {Q(label), Q(value)}; }

// The run's settings and how it went, a row each.
QJsonArray RunRows(const Report& r) {
  QJsonArray rows{Pair("target", r.target), Pair("clients", std::to_string(r.clients)),
                  Pair("interval", Format("%g ms", r.intervalMs)), Pair("pattern", r.pattern),
                  Pair("figures", Format("%.1f s", r.durationS) +
                                      (r.warmupS > 0 ? Format(" after %.1f s of warm-up", r.warmupS) : ""))};
  if (r.machines > 1) rows.append(Pair("machines", std::to_string(r.machines)));
  // The size test comes first because front() needs a run to be there. A single run gets either
  // its connect time or its stages; a report of several runs gets neither row.
  if (r.runs.size() == 1 && r.runs.front().stages.empty()) {
    rows.append(Pair("connects took", Format("%.3f s", r.runs.front().connectS)));
  }
  if (r.runs.size() == 1 && !r.runs.front().stages.empty()) {
    std::string stages;
    for (const std::string& st : r.runs.front().stages) stages += (stages.empty() ? "" : "  ") + st;
    rows.append(Pair("stages", stages));
  }
  if (r.interrupted) rows.append(Pair("interrupted", "yes: ended early by a signal"));
  if (!r.generatorValid) rows.append(Pair("generator", "INVALID: " + r.generatorNote));
  // Stalls are listed whenever there were some, also when the generator was judged valid. The
  // longest is held in nanoseconds: 42,000,000 is written as 42 ms.
  if (const Stalls& s = r.stalls; s.count > 0) {
    rows.append(Pair("generator stalls", Format("%llu, the longest %.0f ms; %llu sends were due during them",
                                                static_cast<unsigned long long>(s.count), static_cast<double>(s.LongestNs()) / 1e6,
                                                static_cast<unsigned long long>(s.delayedSends))));
  }
  return rows;
}

// `fault` only marks the item; the value is written the same way either way.
QJsonObject Item(const std::string& label, const std::string& value, bool fault = false) {
  return {{"label", Q(label)}, {"value", Q(value)}, {"fault", fault}};
}

QJsonObject Group(const std::string& name, std::span<const QJsonObject> items) {
  QJsonArray a;
  for (const QJsonObject& i : items) a.append(i);
  return {{"name", Q(name)}, {"items", a}};
}
// Lets callers write the items as a braced list. The span points into the list's own array, which
// lives until the call has returned, and the items are copied into the JSON before that.
QJsonObject Group(const std::string& name, std::initializer_list<QJsonObject> items) {
  return Group(name, std::span<const QJsonObject>(items.begin(), items.size()));
}

std::string N(uint64_t n) { return std::to_string(n); }

// A latency's percentiles, and the intended records they leave out
// (marked when there are too many to judge the latency on).
QJsonObject LatencyGroup(const std::string& name, const HistogramCounts& h, const Report& r) {
  // Which latency is judged is told by address, not by content: `h` has to be the report's own
  // latencyFromDue member to be judged as the one from due. A copy of it would be judged as the
  // latency from write.
  return Group(name, {Item("p50", Ms(h.Percentile(50))), Item("p90", Ms(h.Percentile(90))),
                      Item("p99", Ms(h.Percentile(99))), Item("p99.9", Ms(h.Percentile(99.9))),
                      Item("max", Ms(h.Max())), Item("echoes", N(h.Count())),
                      Item("intended, no latency", N(r.totals.WithoutLatency()),
                           !LatencyUnjudgeable(r, &h == &r.latencyFromDue).empty())});
}

// A group of the figures' table (Figures.h) after `first`: each figure
// under its label, marked when it points at a server fault and is not 0.
QJsonObject TableGroup(const char* group, const ClientTotals& t, std::vector<QJsonObject> first) {
  QJsonArray items;
  for (const QJsonObject& i : first) items.append(i);
  for (const Figure& f : Figures()) {
    // Compared as strings because both sides are char pointers, whose addresses may differ for
    // equal text. inFlight is left out whatever its group.
    if (std::string(f.group) != group || f.total == &ClientTotals::inFlight) continue;
    // An item the caller put in `first` takes the place of the table's figure with the same label.
    // That is how Totals gives `matched` a fault rule of its own without showing it twice.
    const bool shown = std::any_of(first.begin(), first.end(), [&](const QJsonObject& i) { return i["label"] == f.label; });
    // `unanswered` is marked when above 0 even if it has no gate; other figures need one.
    if (!shown) items.append(Item(f.label, N(t.*f.total), (f.gate != Gate::None || f.total == &ClientTotals::unanswered) && t.*f.total > 0));
  }
  return {{"name", Q(group)}, {"items", items}};
}

// The totals as the summary groups them; a figure that points at a server
// fault is marked once it is not 0.
QJsonArray Totals(const Report& r) {
  const ClientTotals& t = r.totals;
  const double d = r.durationS;
  auto fault = [](const char* label, uint64_t n) { return Item(label, N(n), n > 0); };
  // Most counts are marked when above 0, but `matched` is marked in the opposite case: frames that
  // await an echo were sent and none was matched, say 500 awaited and 0 matched. In the frames
  // group `unsent` and `late` are never marked, whatever their value.
  QJsonArray groups = {
      Group("rates", {Item("sent frames/s", PerSecond(t.framesSent, d)), Item("sent", MegabytesPerSecond(t.bytesSent, d)),
                      Item("received frames/s", PerSecond(t.framesReceived, d)),
                      Item("received", MegabytesPerSecond(t.bytesReceived, d))}),
      Group("frames", {Item("sent", N(t.framesSent)), Item("received", N(t.framesReceived)),
                       Item("records", N(t.records)), Item("not of this run", N(t.unstamped)),
                       fault("blocked", t.blocked), fault("skipped", t.skipped), Item("unsent", N(t.unsent)),
                       Item("late", N(t.late))}),
      LatencyGroup("latency from write", r.latency, r),
      LatencyGroup("latency from due", r.latencyFromDue, r),
      TableGroup("faults", t, {fault("all", t.Faults())}),
      TableGroup("echoes", t, {Item("matched", N(t.matched), t.awaitedSent > 0 && t.matched == 0)}),
      Group("connects", {Item("tried", N(t.connectAttempts)), fault("failed", t.connectFailures),
                         Item("unfinished", N(t.connectsUnfinished)),
                         fault("closed by the server", t.closedByServer),
                         Item("connect p50", Ms(r.connectLatency.Percentile(50))),
                         Item("connect p99", Ms(r.connectLatency.Percentile(99))),
                         Item("connect max", Ms(r.connectLatency.Max()))}),
      TableGroup("reconnects", t, {}),
      Group("ticks", {Item("ticks", N(r.ticks)), Item("missed", N(r.missedTicks)),
                      Item("lateness p99", Ms(r.tickLateness.Percentile(99))),
                      Item("sending p50", Ms(r.tickCost.Percentile(50))),
                      Item("sending p99", Ms(r.tickCost.Percentile(99)))}),
  };
  // Only a report with steps has this group; the others leave it out rather than show zeros.
  if (!r.steps.empty()) groups.append(TableGroup("replies", t, {}));
  if (!r.tls.empty()) {
    const TlsFigures& tls = r.tlsFigures;
    std::vector<QJsonObject> items = {
        Item("certificate", r.tls == "insecure" ? "NOT CHECKED (--tls-insecure)" : "verified", r.tls == "insecure"),
        Item("protocol", tls.protocol + " " + tls.cipher), Item("handshakes", N(tls.handshake.Count())),
        Item("handshake p50", Ms(tls.handshake.Percentile(50))), Item("handshake p99", Ms(tls.handshake.Percentile(99))),
        Item("handshake max", Ms(tls.handshake.Max())), Item("resumed", N(tls.resumed)),
        Item("not resumed", N(tls.notResumed))};
    // The counts and kFailures run in parallel: the name at index i belongs to the count at index
    // i, so a new kind of failure must be added at the same place in both.
    for (size_t i = 0; i < tls.failures.size(); ++i) {
      // The joined label is a temporary that lives until the end of this statement; Item copies it
      // before then, so the pointer from c_str() is not kept.
      items.push_back(fault((std::string("failed: ") + TlsFigures::kFailures[i]).c_str(), tls.failures[i]));
    }
    groups.append(Group("tls", items));
  }
  return groups;
}

// One array per series instead of one object per second. Each sample appends to all of them, so
// index i means the same second in each; a series that skipped a sample would shift against the
// time axis.
QJsonObject Seconds(const std::vector<SecondSample>& samples) {
  QJsonArray t, connected, sent, echoed, p50, p99, max, p50Due, p99Due, maxDue, targetClients, targetRate;
  double previous = 0;
  for (const SecondSample& s : samples) {
    // Counts become rates over the time since the sample before, as a sample need not span a full
    // second: 600 frames between t = 1.0 and t = 1.5 are 1200 per second. If the time did not
    // advance, the length is taken as 1, which avoids a division by zero and leaves the count as
    // it is.
    const double length = s.t - previous > 0 ? s.t - previous : 1;
    previous = s.t;
    t.append(std::round(s.t * 1000) / 1000);
    connected.append(s.connected);
    // Rounded to one decimal, which keeps the page's data short.
    sent.append(std::round(static_cast<double>(s.sent) / length * 10) / 10);
    echoed.append(std::round(static_cast<double>(s.echoed) / length * 10) / 10);
    p50.append(MsValue(s.p50));
    p99.append(MsValue(s.p99));
    max.append(MsValue(s.max));
    p50Due.append(MsValue(s.p50Due));
    p99Due.append(MsValue(s.p99Due));
    maxDue.append(MsValue(s.maxDue));
    targetClients.append(std::round(s.targetClients * 10) / 10);
    targetRate.append(std::round(s.targetRate * 10) / 10);
  }
  return {{"t", t},     {"connected", connected}, {"sent", sent},        {"echoed", echoed},  {"p50", p50},
          {"p99", p99}, {"max", max},             {"p50_due", p50Due}, {"p99_due", p99Due}, {"max_due", maxDue},
          {"target_clients", targetClients}, {"target_rate", targetRate}};
}

// The percentiles of the whole run as HdrHistogram plots them: x is
// 1/(1-p) (10 is p90, 100 p99), up to the nines the echoes can tell, then
// the largest.
QJsonArray Spectrum(const HistogramCounts& h) {
  QJsonArray points;
  // Without this an empty histogram would go on to take the logarithm of 0.
  if (h.Count() == 0) return points;
  // n echoes can tell log10(n) nines: 1000 echoes give 3, so the curve ends at p99.9. Above a
  // million echoes it stops at 6 nines, p99.9999.
  const double top = std::min(6.0, std::log10(static_cast<double>(h.Count())));
  // Twenty points per nine. Adding 0.05 over and over gathers rounding error, and the 1e-9 keeps
  // the last point from being lost to it. At nines = 2 the percentile is 100 * (1 - 0.01) = 99 and
  // x is 100.
  for (double nines = 0; nines <= top + 1e-9; nines += 0.05) {
    const double p = 100.0 * (1.0 - std::pow(10.0, -nines));
    points.append(QJsonArray{std::pow(10.0, nines), MsValue(h.Percentile(p))});
  }
  // The maximum is drawn a little to the right of the last percentile: with 1000 echoes at
  // 10^3.05, about 1122. A single echo has top = 0 and gets two points, at x = 1 and at 10^0.1,
  // about 1.26.
  points.append(QJsonArray{std::pow(10.0, std::max(top, 0.05) + 0.05), MsValue(h.Max())});
  return points;
}

QJsonObject SpectrumOf(const Report& r) {
  return {{"write", Spectrum(r.latency)}, {"due", Spectrum(r.latencyFromDue)}};
}

// Every client, its server-fault figures summed as "problems" (the table
// starts with the most), counts as numbers, latencies as the summary
// writes them.
QJsonObject Clients(const Report& r) {
  QJsonArray rows, misrouted;
  const bool merged = r.machines > 1;
  // The rows keep the report's order; nothing is sorted here. Their values must stay in the order
  // of the column names below.
  for (const ClientRow& c : r.perClient) {
    const ClientTotals& t = c.totals;
    const uint64_t problems = t.Faults() + t.lost + t.duplicated + t.reordered + t.misrouted + t.stale + t.corrupt +
                              t.connectFailures + t.closedByServer + t.blocked;
    // In a merged report the index alone need not name one client, so the machine goes before it:
    // client 5 of machine 1 is "m1 #5".
    const QString name = merged ? QString("m%1 #%2").arg(c.machine).arg(c.index) : QString::number(c.index);
    rows.append(QJsonArray{name, Count(problems), Count(t.framesSent), Count(t.framesReceived), Count(t.matched),
                           Count(t.Faults()), Count(t.lost), Count(t.duplicated), Count(t.reordered),
                           Count(t.misrouted), Count(t.stale), Count(t.corrupt), Count(t.closedByServer),
                           Q(Ms(c.p50)), Q(Ms(c.p99)), Q(Ms(c.max))});
    // The senders get a list of their own, with entries only for clients that have some, so the
    // main table keeps a fixed width.
    if (!c.misroutedFrom.empty()) {
      std::string from;
      for (uint32_t sender : c.misroutedFrom) from += (from.empty() ? "" : ", ") + std::to_string(sender);
      misrouted.append(QJsonArray{name, Count(t.misrouted), Q(from)});
    }
  }
  return {{"columns", QJsonArray{"client", "problems", "sent", "received", "matched", "faults", "lost", "duplicated",
                                 "reordered", "misrouted", "stale", "corrupt", "closed by server", "p50", "p99",
                                 "max"}},
          {"rows", rows},
          {"misrouted", misrouted}};
}

// A scenario's steps: a row each (its counts, its latency's percentiles
// as the summary writes them) and the points of its chart; what the server
// sent unasked, by type. Names from the file go to the page as text.
QJsonObject Steps(const Report& r) {
  QJsonArray rows, charts, unasked;
  // Joins names and counts as "a 3, b 1" and skips those that are 0; a list of zeros gives empty
  // text.
  auto counts = [](const std::vector<std::pair<std::string, uint64_t>>& list) {
    std::string text;
    for (const auto& [name, n] : list) {
      if (n > 0) text += (text.empty() ? "" : ", ") + name + " " + std::to_string(n);
    }
    return text;
  };
  for (const StepFigures& s : r.steps) {
    const ClientTotals& t = s.totals;
    // This entry stands for no step of the scenario: it gets neither a row nor a chart, only its
    // four lists, each left out when its text is empty.
    if (s.name == kUnaskedStep) {
      for (const auto& [label, list] : {std::pair{"pushes", &s.pushes}, std::pair{"unexpected", &s.unexpected},
                                        std::pair{"unparsable", &s.unparsable}, std::pair{"failed checks", &s.checks}}) {
        const std::string text = counts(*list);
        if (!text.empty()) unasked.append(QJsonArray{label, Q(text)});
      }
      continue;
    }
    const bool flow = s.name == kFlowStep;
    rows.append(QJsonArray{Q(s.name), Count(t.framesSent), Count(t.matched), Count(t.timeouts), Count(t.checkFailures),
                           Count(t.lost), Count(t.late), Q(Ms(s.latency.Percentile(50))),
                           Q(Ms(s.latency.Percentile(99))), Q(Ms(s.latencyFromDue.Percentile(99))),
                           Q(Ms(s.latency.Max())), Q(counts(s.checks)), Q(counts(s.failures))});
    // The flow entry always has its row, but a chart only when it recorded latencies from due.
    // Other steps get a chart even when both curves are empty.
    if (!flow || s.latencyFromDue.Count() > 0) {
      charts.append(QJsonObject{{"name", Q(s.name)}, {"write", Spectrum(s.latency)}, {"due", Spectrum(s.latencyFromDue)}});
    }
  }
  return {{"columns", QJsonArray{"step", "sent", "answered", "time-outs", "check failures", "lost", "late", "p50",
                                 "p99", "p99 from due", "max", "failed checks", "failed by reason"}},
          {"rows", rows},
          {"charts", charts},
          {"unasked", unasked}};
}

// A merged report's machines side by side: each run's settings and the
// sums of its clients' rows.
QJsonObject Machines(const Report& r) {
  QJsonArray rows;
  // A machine's number is its index in `runs`, and a client's `machine` refers to it, so the two
  // must be kept in step. A machine without client rows shows zeros.
  for (size_t k = 0; k < r.runs.size(); ++k) {
    const RunInfo& run = r.runs[k];
    ClientTotals sum;
    uint64_t worstP99 = 0;
    int clients = 0;
    for (const ClientRow& c : r.perClient) {
      if (c.machine != static_cast<int>(k)) continue;
      sum.Add(c.totals);
      // Percentiles cannot be summed as counts can, so the slowest client stands for the machine:
      // clients with a p99 of 3 ms and 8 ms give 8 ms. This is not the p99 of all its echoes
      // together.
      worstP99 = std::max(worstP99, c.p99);
      ++clients;
    }
    rows.append(QJsonArray{static_cast<int>(k), Count(run.run), Q(run.target), run.clients, Q(Format("%g ms", run.intervalMs)),
                           Q(run.pattern), Q(Format("%.1f s", run.durationS)), run.connected ? "yes" : "no",
                           Count(sum.framesSent), Count(sum.matched), Count(sum.lost), Count(sum.Faults()),
                           Count(sum.misrouted), Q(Ms(worstP99))});
  }
  return {{"columns", QJsonArray{"machine", "run", "target", "clients", "interval", "pattern", "figures", "connected",
                                 "sent", "matched", "lost", "faults", "misrouted", "worst client p99"}},
          {"rows", rows}};
}

QJsonObject ComparisonJson(const Comparison& c, const std::string& baseName, const std::string& newName) {
  QJsonArray rows, differences;
  for (const CompareRow& r : c.rows) {
    // Values and change are formatted here with the row at hand, so the page receives finished
    // text and does not need to know a metric's unit.
    rows.append(QJsonObject{{"metric", Q(r.metric)},      {"base", Q(CompareValue(r, r.base))},
                            {"new", Q(CompareValue(r, r.now))}, {"change", Q(CompareChange(r))},
                            {"tolerance", Q(r.tolerance)}, {"pass", r.pass},
                            {"note", Q(r.note)}});
  }
  for (const std::string& d : c.differences) differences.append(Q(d));
  return {{"base", Q(baseName)}, {"new", Q(newName)}, {"rows", rows}, {"differences", differences}, {"pass", c.pass}};
}

// A name that cannot be opened gives empty bytes and no error, and the page is built without that
// part. A renamed resource must be renamed in Page as well.
QByteArray Resource(const char* name) {
  QFile file(QString(":/html/") + name);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Text that goes inside a <script> element: nothing in it may close the
// element or open a comment there.
QByteArray ScriptSafe(QByteArray text) {
  // In JSON and in JavaScript strings an escaped slash reads as a plain slash, so the text keeps
  // its meaning while the HTML parser no longer sees an end tag. The JSON writer does not escape
  // "<" itself, and names from a scenario can contain it.
  text.replace("</", "<\\/");
  text.replace("<!--", "<\\!--");
  return text;
}

}  // namespace

// `report` must be set, as it is dereferenced at once; `baseline` and `comparison` may be null,
// and their keys are then absent.
QJsonObject HtmlData(const HtmlInput& in) {
  const Report& r = *in.report;
  QJsonArray thresholds, problems;
  for (const ThresholdResult& t : r.thresholds) {
    thresholds.append(QJsonObject{{"expr", Q(t.expr)}, {"value", Q(ThresholdValueText(t))}, {"pass", t.pass}});
  }
  for (const std::string& p : Problems(r)) problems.append(Q(p));
  const Verdict verdict = VerdictOf(r);
  // Any verdict other than pass, fail or no thresholds falls through to "amber", and so would a
  // kind added later.
  const char* state = verdict.kind == VerdictKind::Pass           ? "pass"
                      : verdict.kind == VerdictKind::Fail         ? "fail"
                      : verdict.kind == VerdictKind::NoThresholds ? "neutral"
                                                                  : "amber";
  QJsonObject data{{"name", Q(in.name)},
                   {"run", RunRows(r)},
                   {"result", QJsonObject{{"text", Q(verdict.text)}, {"pass", r.pass}, {"state", state}}},
                   {"problems", problems},
                   {"thresholds", thresholds},
                   {"totals", Totals(r)},
                   {"seconds", Seconds(r.perSecond)},
                   {"spectrum", SpectrumOf(r)},
                   {"clients", Clients(r)}};
  if (r.machines > 1) data["machines"] = Machines(r);
  if (!r.steps.empty()) data["steps"] = Steps(r);
  // Only the baseline's curves are passed on, to be drawn against the run's; its totals and
  // clients stay out.
  if (in.baseline != nullptr) {
    data["baseline"] = QJsonObject{{"name", Q(in.baselineName)}, {"spectrum", SpectrumOf(*in.baseline)},
                                   {"seconds", Seconds(in.baseline->perSecond)}};
  }
  // The base's name comes from `baselineName` even when no baseline report is given, so it has to
  // be set for a comparison alone too.
  if (in.comparison != nullptr) data["comparison"] = ComparisonJson(*in.comparison, in.baselineName, in.name);
  return data;
}

namespace {

std::string Page(const QJsonObject& json) {
  const QByteArray data = ScriptSafe(QJsonDocument(json).toJson(QJsonDocument::Compact));
  QByteArray page;
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          // The page asks for nothing: no script, style, image or connection from anywhere.
          "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'unsafe-inline'; "
          "style-src 'unsafe-inline'; img-src data:\">\n"
          "<meta name=\"generator\" content=\"frameload-cli " FRAMELOAD_VERSION "\">\n<title>frameload report</title>\n<style>\n";
  // Style and scripts are written into the page because its policy allows inline ones only; a link
  // to a separate file would be blocked.
  page += Resource("report.css");
  page += "</style>\n</head>\n<body>\n<noscript>This report draws its charts and tables with the script within it; "
          "allow scripts for this file.</noscript>\n<div id=\"page\"></div>\n"
          "<script type=\"application/json\" id=\"report-data\">";
  // A script element of type application/json is not run by the browser, only kept as text. It
  // comes before the scripts because inline scripts run as soon as they are parsed and could not
  // find an element further down.
  page += data;
  page += "</script>\n<script type=\"text/plain\" id=\"chartjs-license\">\n";
  page += ScriptSafe(Resource("chart.js-copyright"));
  page += "</script>\n<script>\n";
  // The chart library goes before report.js: inline scripts run in document order, so what it
  // defines is there when the page's own script starts.
  page += ScriptSafe(Resource("chart.min.js"));
  page += "\n</script>\n<script>\n";
  page += ScriptSafe(Resource("report.js"));
  page += "</script>\n</body>\n</html>\n";
  return page.toStdString();
}

bool Write(const std::string& page, const std::string& path, std::string* error) {
  // Binary mode keeps the bytes as they are; text mode would turn line ends into CR LF on Windows.
  // A file already at this path is emptied.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(page.data(), static_cast<std::streamsize>(page.size()));
  // Closed before the check because the stream buffers: a full disk may show only when the rest is
  // flushed. A failure can leave a partial file behind.
  out.close();
  if (!out) {
    *error = path + ": cannot be written";
    return false;
  }
  return true;
}

}  // namespace

std::string HtmlPage(const HtmlInput& in) { return Page(HtmlData(in)); }

// Returns false with `error` naming the path when the file cannot be written; on success `error`
// is left untouched.
bool WriteHtml(const HtmlInput& input, const std::string& path, std::string* error) {
  return Write(HtmlPage(input), path, error);
}

// The data has "search" as its only key, with none of those HtmlData sets, so the page's script
// has to cope with both shapes.
bool WriteSearchHtml(const QJsonObject& search, const std::string& path, std::string* error) {
  return Write(Page(QJsonObject{{"search", search}}), path, error);
}
