/*
 * Turns threshold texts into conditions, checks them against a scenario's steps and record types,
 * and judges a report by them. ParseThreshold, CheckSelectors and Evaluate meet in one table of
 * metrics, built at first use and unchanged afterwards, which says how a name is measured, which
 * operators and units suit it and whether a step has it. The calls go in that order: parsing
 * refuses unknown metrics, selectors are checked before the run starts, and Evaluate then looks
 * metrics up without testing for null. A threshold on a step is judged on a smaller report made by
 * StepReport; the results and the verdict go back into the report itself.
 */
#include "Thresholds.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Figures.h"

namespace {

// The pushes of `type` (empty: of every type) a scenario's run counted.
uint64_t Pushes(const Report& r, const std::string& type) {
  uint64_t n = 0;
  for (const StepFigures& s : r.steps) {
    // Other figures use `pushes` for tallies of their own: Flow::FanOut counts there what became
    // of the stamps it read. Without this test those would be added to the pushes.
    if (s.name != kUnaskedStep) continue;
    for (const auto& [name, count] : s.pushes) n += type.empty() || name == type ? count : 0;
  }
  return n;
}

// A run with no measured time has a rate of 0, not a division by zero, so a floor such as
// sent_per_s>100 fails on it. 500 frames in 10 s give 50.
double PerSecond(const Report& r, uint64_t n) { return r.durationS > 0 ? static_cast<double>(n) / r.durationS : 0; }

double Percentile(const Report& r, double p) { return static_cast<double>(r.latency.Percentile(p)); }
double FromDue(const Report& r, double p) { return static_cast<double>(r.latencyFromDue.Percentile(p)); }

// The lambdas capture nothing, which lets them convert to the plain function pointer `measure`.
// Rows ending in `nullptr, false` are the run's alone: for connects and handshakes, StepReport
// copies no such figures, so a step would be measured on empty ones. The last rows are counts, and
// so take a bare whole number and no unit.
constexpr ThresholdMetric kLatencies[] = {
    {"p50", "echo latency from the record's write: median", MetricKind::Latency, [](const Report& r) { return Percentile(r, 50); }},
    {"p90", "90th percentile", MetricKind::Latency, [](const Report& r) { return Percentile(r, 90); }},
    {"p99", "99th percentile", MetricKind::Latency, [](const Report& r) { return Percentile(r, 99); }},
    {"p999", "99.9th percentile", MetricKind::Latency, [](const Report& r) { return Percentile(r, 99.9); }},
    {"max", "the largest", MetricKind::Latency, [](const Report& r) { return static_cast<double>(r.latency.Max()); }},
    {"p50_due", "echo latency from the record's due time: median", MetricKind::Latency,
     [](const Report& r) { return FromDue(r, 50); }},
    {"p99_due", "99th percentile from due time", MetricKind::Latency, [](const Report& r) { return FromDue(r, 99); }},
    {"p999_due", "99.9th percentile from due time", MetricKind::Latency,
     [](const Report& r) { return FromDue(r, 99.9); }},
    {"max_due", "the largest from due time", MetricKind::Latency,
     [](const Report& r) { return static_cast<double>(r.latencyFromDue.Max()); }},
    {"connect_p50", "connect latency (a connect's start to its connection): median", MetricKind::Latency,
     [](const Report& r) { return static_cast<double>(r.connectLatency.Percentile(50)); }, nullptr, false},
    {"connect_p99", "99th percentile", MetricKind::Latency,
     [](const Report& r) { return static_cast<double>(r.connectLatency.Percentile(99)); }, nullptr, false},
    {"connect_max", "the largest", MetricKind::Latency,
     [](const Report& r) { return static_cast<double>(r.connectLatency.Max()); }, nullptr, false},
    {"handshake_p50", "TLS handshake latency (from the TCP connect's end): median", MetricKind::Latency,
     [](const Report& r) { return static_cast<double>(r.tlsFigures.handshake.Percentile(50)); }, nullptr, false},
    {"handshake_p99", "99th percentile", MetricKind::Latency,
     [](const Report& r) { return static_cast<double>(r.tlsFigures.handshake.Percentile(99)); }, nullptr, false},
    {"handshake_max", "the largest", MetricKind::Latency,
     [](const Report& r) { return static_cast<double>(r.tlsFigures.handshake.Max()); }, nullptr, false},
    {"handshake_failures", "TLS handshakes that failed, every reason", MetricKind::Count,
     [](const Report& r) { return static_cast<double>(r.tlsFigures.Failures()); }, nullptr, false},
    {"faults", "fault lines of the log (records and connections)", MetricKind::Count,
     [](const Report& r) { return static_cast<double>(r.totals.Faults()); }, nullptr, false},
};

// Counts that add figures up, and rates; after the table's own.
constexpr ThresholdMetric kDerived[] = {
    {"reconnects", "connects again after a connection ended (--reconnect, --churn), every cause", MetricKind::Count,
     [](const Report& r) { return static_cast<double>(r.totals.Reconnects()); }, nullptr, false},
    {"pushes", "records a scenario's server sent unasked (pushes{type=NAME}: of that type)", MetricKind::Count,
     [](const Report& r) { return static_cast<double>(Pushes(r, "")); }, nullptr, false},
    {"failed", "a scenario's failures: time-outs, checks failed and replies that said they failed, added (an error reply that fails a check too counts twice)",
     MetricKind::Count,
     [](const Report& r) { return static_cast<double>(r.totals.timeouts + r.totals.checkFailures + r.totals.failed); }},
    {"without_latency", "intended records with no latency: lost, blocked or skipped", MetricKind::Count,
     [](const Report& r) { return static_cast<double>(r.totals.WithoutLatency()); }},
    {"sent_per_s", "frames sent per second of the measured time", MetricKind::Rate,
     [](const Report& r) { return PerSecond(r, r.totals.framesSent); }},
    {"echoed_per_s", "echoes matched per second of the measured time", MetricKind::Rate,
     [](const Report& r) { return PerSecond(r, r.totals.matched); }},
};

// The run's own figures, not a step's: connects, closes, the log's fault
// lines, reconnects.
bool PerStep(const Figure& f) {
  const std::string group = f.group;
  // A figure of a group not named here refuses {step=NAME} in CheckSelectors. A new group that
  // steps count too has to be added, or its metrics stay the run's alone.
  return group == "echoes" || group == "sent" || group == "replies";
}

// Built once, on the first call, and never changed after: the pointers and spans handed out below
// point into this vector and would dangle if it grew later. The order is the one
// ThresholdMetricNames lists, and a name given twice would be found at its first place.
const std::vector<ThresholdMetric>& Metrics() {
  static const std::vector<ThresholdMetric> metrics = [] {
    std::vector<ThresholdMetric> all(std::begin(kLatencies), std::end(kLatencies));
    for (const Figure& f : Figures()) {
      // A figure with no threshold name stays out of the table. The null `measure` makes Measure
      // read the counter through `field`, here f.total.
      if (f.threshold != nullptr) all.push_back({f.threshold, f.meaning, MetricKind::Count, nullptr, f.total, PerStep(f)});
    }
    all.insert(all.end(), std::begin(kDerived), std::end(kDerived));
    return all;
  }();
  return metrics;
}

std::string WithoutSpaces(const std::string& text) {
  std::string s;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) s += c;
  }
  return s;
}


}  // namespace

std::span<const ThresholdMetric> ThresholdMetrics() { return Metrics(); }

// Cuts a selector off the metric's name. For "p99{step=login}" the brace is at 3 and the selector
// is 12 long; past the 6 characters of "{step=" and without the closing brace, 12 - 6 - 1 = 5 are
// left: "login". On false nothing has been written, so the caller can still quote the metric
// whole.
bool SplitSelector(std::string* metric, std::string* step, std::string* type) {
  const size_t brace = metric->find('{');
  if (brace == std::string::npos) return true;
  const std::string selector = metric->substr(brace);
  for (auto [key, into] : {std::pair{"{step=", step}, std::pair{"{type=", type}}) {
    const size_t n = std::strlen(key);
    // A null `into` means the caller does not take that kind of selector, which is how SplitStep
    // refuses {type=...}. The size test refuses an empty name: "{step=}" is 7 long, just the key
    // and the brace.
    if (into == nullptr || !selector.starts_with(key) || !selector.ends_with("}") || selector.size() <= n + 1) continue;
    *into = selector.substr(n, selector.size() - n - 1);
    metric->resize(brace);
    return true;
  }
  return false;
}

bool SplitStep(std::string* metric, std::string* step) { return SplitSelector(metric, step, nullptr); }

// The name must match exactly, case included. The pointer stays good for the rest of the program;
// null is also the answer for "no-server-faults", which is a gate and has no row in the table.
const ThresholdMetric* FindThresholdMetric(const std::string& name) {
  for (const ThresholdMetric& m : Metrics()) {
    if (name == m.name) return &m;
  }
  return nullptr;
}

std::string ThresholdMetricNames() {
  std::string names;
  for (const ThresholdMetric& m : Metrics()) names += std::string(names.empty() ? "" : " ") + m.name;
  return names;
}

// The operator and limit stay blank because Evaluate recognizes the gate by its metric's name and
// goes to ServerFaults before it would read them.
Threshold NoServerFaults() { return {.expr = kNoServerFaults, .metric = kNoServerFaults, .step = "", .type = "", .op = "", .limit = 0}; }

std::vector<std::string> ServerFaults(const Report& r) {
  const ClientTotals& t = r.totals;
  std::vector<std::string> items;
  for (size_t k = 0; k < r.runs.size(); ++k) {
    // One item for each run that never connected. The machine's number is added only where there
    // are several runs, as a lone target needs none.
    if (r.runs[k].connected) continue;
    items.push_back(r.runs.size() == 1 ? "no client could connect to " + r.runs[k].target
                                       : "no client of machine " + std::to_string(k) + " could connect to " +
                                             r.runs[k].target);
  }
  // Silence counts against the server only if something sent was awaiting an echo; a run that
  // awaits none may match none.
  if (t.awaitedSent > 0 && t.matched == 0) items.push_back("no echo came back");
  if (t.Faults() > 0) items.push_back("faults " + std::to_string(t.Faults()));
  for (const Figure& f : Figures()) {
    // Figures with another gate value get no item of their own here. A new figure joins the
    // default gate by being marked Gate::Alone in its table, with no change to this function.
    if (f.gate == Gate::Alone && t.*f.total > 0) items.push_back(std::string(f.label) + " " + std::to_string(t.*f.total));
  }
  return items;
}

// Works on a copy without spaces, while `expr` and the messages keep the text as typed. The tests
// go from the outside in: gate, operator, selector, metric, then the operator and the value that
// the metric's kind allows. `error` is written only on failure.
std::optional<Threshold> ParseThreshold(const std::string& text, std::string* error) {
  const std::string s = WithoutSpaces(text);
  if (s == kNoServerFaults) return NoServerFaults();
  // The operator comes after the name (and a step selector, which holds an =).
  size_t op = s.find_first_of("<=>", s.find('}') == std::string::npos ? 0 : s.find('}'));
  if (op == std::string::npos || op == 0) {
    *error = "threshold \"" + text + "\": expected METRIC OP VALUE, e.g. p99<20ms or lost==0";
    return std::nullopt;
  }
  Threshold t;
  t.expr = text;
  t.metric = s.substr(0, op);
  if (!SplitSelector(&t.metric, &t.step, &t.type)) {
    *error = "threshold \"" + text + "\": a metric names a step as METRIC{step=NAME}, e.g. p99{step=login}<50ms "
             "(or pushes a type: pushes{type=NAME})";
    return std::nullopt;
  }
  // Evaluate counts pushes whenever a type is set, whatever the metric, so a type on another
  // metric would be judged on the wrong figure.
  if (!t.type.empty() && t.metric != "pushes") {
    *error = "threshold \"" + text + "\": only pushes take a type: pushes{type=NAME}";
    return std::nullopt;
  }
  size_t opEnd = s.find_first_not_of("<=>", op);
  // The whole run of operator characters is taken, so that "<=" is not read as "<" with a value of
  // "=20ms", and an odd one such as "=<" is refused below as a whole.
  t.op = s.substr(op, opEnd == std::string::npos ? std::string::npos : opEnd - op);
  std::string value = opEnd == std::string::npos ? "" : s.substr(opEnd);

  const ThresholdMetric* metric = FindThresholdMetric(t.metric);
  if (metric == nullptr) {
    *error = "threshold \"" + text + "\": unknown metric \"" + t.metric + "\" (" + ThresholdMetricNames() + ")";
    return std::nullopt;
  }
  const bool latency = metric->kind == MetricKind::Latency;
  const bool countOp = t.op == "==" || t.op == "<=" || t.op == "<" || t.op == ">=" || t.op == ">";
  // Latencies take upper bounds only; rates share the operators of counts.
  if (latency ? (t.op != "<" && t.op != "<=") : !countOp) {
    *error = "threshold \"" + text + "\": " +
             (latency ? "a latency takes < or <=" : "a count takes ==, <, <=, > or >=");
    return std::nullopt;
  }
  char* end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  std::string unit = end ? std::string(end) : "";
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // 0 stands for a unit or number that does not suit the metric, and is refused below. A latency
  // without a unit ends there, as does a count with one or with a fraction (lost==0.5); a rate may
  // have a fraction.
  double scale = 0;
  if (latency) {
    scale = unit == "us" ? 1 : unit == "ms" ? 1e3 : unit == "s" ? 1e6 : 0;
  } else {
    scale = unit.empty() && (metric->kind == MetricKind::Rate || number == std::floor(number)) ? 1 : 0;
  }
  // Written as !(number >= 0) so that NaN, which compares false with everything, is refused along
  // with negative numbers. `end` still at the start means that no number was read.
  if (value.empty() || end == value.c_str() || scale == 0 || !(number >= 0) || !std::isfinite(number)) {
    *error = "threshold \"" + text + "\": " +
             (latency ? "the value needs a unit: us, ms or s (e.g. 20ms)" : "the value must be a whole number");
    return std::nullopt;
  }
  // Latencies are held in µs, as the report measures them: 20ms becomes 20 * 1000 = 20000.
  t.limit = number * scale;
  return t;
}

// Levenshtein's distance with one row in place of the full table: before pass i, row[j] is the
// distance from the first i - 1 characters of `a` to the first j of `b`. "logn" to "login" is 1,
// and an empty string is as far off as the other is long.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Kept before row[j] is overwritten: the next column needs it as its diagonal, the value of
      // the previous row one column back.
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

namespace {

// The name of `names` nearest to `name` by edit distance, if near enough
// to be what was meant.
std::string Nearest(const std::string& name, const std::vector<std::string>& names) {
  std::string best;
  // One more than the largest distance accepted, as the test below is strict. A name of 5
  // characters may be 2 edits off, one of 12 may be 4. On a tie the earlier candidate stays; with
  // none near enough the result is empty and nothing is suggested.
  size_t bestDistance = std::max<size_t>(2, name.size() / 3) + 1;
  for (const std::string& candidate : names) {
    if (const size_t d = EditDistance(name, candidate); d < bestDistance) {
      bestDistance = d;
      best = candidate;
    }
  }
  return best;
}

}  // namespace

// Stops at the first threshold that does not fit. The order of the tests picks the most basic
// reason: a run without a scenario is told so, not that the step's name is unknown.
bool CheckSelectors(const std::vector<Threshold>& thresholds, const std::vector<std::string>& steps,
                    const std::vector<std::string>& types, std::string* error) {
  for (const Threshold& t : thresholds) {
    const ThresholdMetric* metric = FindThresholdMetric(t.metric);
    if (metric == nullptr) continue;  // the gate
    std::string why;
    if (!t.step.empty() && steps.empty()) {
      why = "names a step, but the run has no --scenario";
    } else if (!t.step.empty() && !metric->perStep) {
      why = t.metric + " is the run's alone, not a step's (name no step)";
    } else if (!t.step.empty() && std::find(steps.begin(), steps.end(), t.step) == steps.end()) {
      const std::string near = Nearest(t.step, steps);
      why = "the scenario has no step \"" + t.step + "\"" + (near.empty() ? "" : " (did you mean \"" + near + "\"?)");
    } else if (t.metric == "pushes" && types.empty()) {
      why = "pushes are a scenario's: the run has no --scenario";
    } else if (!t.type.empty() && std::find(types.begin(), types.end(), t.type) == types.end()) {
      const std::string near = Nearest(t.type, types);
      why = "the scenario has no record type \"" + t.type + "\"" + (near.empty() ? "" : " (did you mean \"" + near + "\"?)");
    }
    if (!why.empty()) {
      *error = "threshold \"" + t.expr + "\": " + why;
      return false;
    }
  }
  return true;
}

// Connect and TLS figures, runs and the steps themselves are left at their defaults, so metrics
// that read them must have perStep false. The duration is the whole run's: a step's rate is its
// frames over all the measured time, not over the time spent in that step.
std::optional<Report> StepReport(const Report& r, const std::string& name) {
  for (const StepFigures& s : r.steps) {
    if (s.name != name) continue;
    Report step;
    step.target = r.target;
    step.clients = r.clients;
    step.intervalMs = r.intervalMs;
    step.durationS = r.durationS;
    step.totals = s.totals;
    step.latency = s.latency;
    step.latencyFromDue = s.latencyFromDue;
    return step;
  }
  return std::nullopt;
}

// With 1000 records intended, 25 without a latency are over the share of 0.01 (10 records) and
// give "2.5 %". The percentiles themselves are not looked at.
std::string LatencyUnjudgeable(const Report& r, bool fromDue) {
  if ((fromDue ? r.latencyFromDue : r.latency).Count() == 0) return "no echoes";
  const uint64_t intended = r.totals.Intended(), without = r.totals.WithoutLatency();
  if (intended == 0 || static_cast<double>(without) <= kMostWithoutLatency * static_cast<double>(intended)) return "";
  char text[96];
  std::snprintf(text, sizeof text, "%.1f %% of the intended records have no latency",
                100.0 * static_cast<double>(without) / static_cast<double>(intended));
  return text;
}

// Starts afresh, so a report may be evaluated again. A failed threshold does not end the loop: the
// results stand in the order of the thresholds, and `pass` is true only if they were all met, as
// it is when there are none.
void Evaluate(const std::vector<Threshold>& thresholds, Report* report) {
  report->thresholds.clear();
  report->pass = true;
  for (const Threshold& t : thresholds) {
    if (t.metric == kNoServerFaults) {
      const std::vector<std::string> items = ServerFaults(*report);
      std::string text;
      for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
      // The value shown for the gate is how many items were found, and the note lists them.
      report->thresholds.push_back({t.expr, static_cast<double>(items.size()), items.empty(), false, text});
      report->pass &= items.empty();
      continue;
    }
    const ThresholdMetric& metric = *FindThresholdMetric(t.metric);
    std::optional<Report> step;
    // The assignment inside the condition is meant: it fills `step` for use below. A step missing
    // from the report fails its threshold, since a zero measured in its place could meet a limit
    // such as failed==0.
    if (!t.step.empty() && !(step = StepReport(*report, t.step))) {
      report->thresholds.push_back({t.expr, 0, false, metric.kind == MetricKind::Latency, "no step " + t.step});
      report->pass = false;
      continue;
    }
    const Report& judged = step ? *step : *report;
    // A type bypasses the table, whose "pushes" row adds up every type.
    const double v = t.type.empty() ? metric.Measure(judged) : static_cast<double>(Pushes(judged, t.type));
    bool pass = t.op == "<"    ? v < t.limit
                : t.op == "<=" ? v <= t.limit
                : t.op == ">"  ? v > t.limit
                : t.op == ">=" ? v >= t.limit
                               : v == t.limit;
    const bool latency = metric.kind == MetricKind::Latency;
    std::string note;
    // Connects and handshakes are judged by their own number of samples, as they can exist in a
    // run without echoes. Testing `latency` first keeps handshake_failures out: it is a count, and
    // 0 is a real answer for it.
    if (latency && t.metric.starts_with("connect_")) {
      if (judged.connectLatency.Count() == 0) note = "no connects";
    } else if (latency && t.metric.starts_with("handshake_")) {
      if (judged.tlsFigures.handshake.Count() == 0) note = "no TLS handshakes";
    } else if (latency) {
      note = LatencyUnjudgeable(judged, t.metric.ends_with("_due"));
    }
    if (!note.empty()) pass = false;  // nothing it could honestly be met on
    report->thresholds.push_back({t.expr, v, pass, latency, note});
    report->pass &= pass;
  }
}
