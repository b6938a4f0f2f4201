#include "Compare.h"

#include <QJsonArray>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <span>

#include "Figures.h"

namespace {

constexpr double kResolution = 0.01;  // the histograms' relative bucket width

// "p99.9" is p999's usual spelling.
std::string MetricName(std::string name) {
  for (auto [from, to] : {std::pair{"p99.9", "p999"}, std::pair{"p99.9_due", "p999_due"}}) {
    if (name == from) return to;
  }
  return name;
}

// The defaults: the percentiles of both latencies within 10 %, no more of
// any server fault (the figures the default gate holds, Figures.h).
std::vector<std::string> Defaults() {
  std::vector<std::string> d = {"p50+10%", "p99+10%", "p999+10%", "p50_due+10%", "p99_due+10%", "p999_due+10%",
                                "faults+0"};
  for (const Figure& f : Figures()) {
    if (f.gate == Gate::Alone && f.threshold != nullptr) d.push_back(std::string(f.threshold) + "+0");
  }
  return d;
}

// The change in percent of the base; none when the base is 0 and the new
// figure is not (it is new, not infinitely more).
QJsonValue ChangePercent(double base, double now) {
  if (base == 0) return now == 0 ? QJsonValue(0.0) : QJsonValue(QJsonValue::Null);
  return (now - base) / base * 100;
}

}  // namespace

std::optional<Tolerance> ParseTolerance(const std::string& text, std::string* error) {
  std::string s;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) s += c;
  }
  // The sign comes after the metric (and a step's name, which may hold one).
  const size_t close = s.find('}');
  const size_t sign = s.find_first_of("+-", close == std::string::npos ? 0 : close);
  Tolerance t;
  t.expr = text;
  if (sign == std::string::npos || sign == 0) {
    *error = "tolerance \"" + text + "\": expected METRIC+AMOUNT or METRIC-AMOUNT, e.g. p99+10%, p50+2ms, lost+0";
    return std::nullopt;
  }
  t.metric = s.substr(0, sign);
  if (!SplitStep(&t.metric, &t.step)) {
    *error = "tolerance \"" + text + "\": a metric names a step as METRIC{step=NAME}, e.g. p99{step=login}+10%";
    return std::nullopt;
  }
  t.metric = MetricName(t.metric);
  t.up = s[sign] == '+';
  const ThresholdMetric* metric = FindThresholdMetric(t.metric);
  if (metric == nullptr) {
    *error = "tolerance \"" + text + "\": unknown metric \"" + t.metric + "\" (" + ThresholdMetricNames() + ")";
    return std::nullopt;
  }
  const std::string value = s.substr(sign + 1);
  char* end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  std::string unit = end ? end : "";
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double scale = 0;
  if (unit == "%") {
    t.share = true;
    scale = 1;
  } else if (metric->kind == MetricKind::Latency) {
    scale = unit == "us" ? 1 : unit == "ms" ? 1e3 : unit == "s" ? 1e6 : 0;
  } else {
    scale = unit.empty() ? 1 : 0;
  }
  if (value.empty() || end == value.c_str() || scale == 0 || !(number >= 0) || !std::isfinite(number)) {
    *error = "tolerance \"" + text + "\": " +
             (metric->kind == MetricKind::Latency ? "the amount needs % or a unit: us, ms or s (e.g. +10% or +2ms)"
                                                  : "the amount is a number or a share (e.g. +0 or +5%)");
    return std::nullopt;
  }
  t.amount = number * scale;
  return t;
}

std::vector<Tolerance> TolerancesWith(const std::vector<Tolerance>& given) {
  std::vector<Tolerance> all;
  std::string error;
  for (const std::string& d : Defaults()) {
    Tolerance t = *ParseTolerance(d, &error);
    const bool replaced = std::any_of(given.begin(), given.end(), [&t](const Tolerance& g) {
      return g.metric == t.metric && g.up == t.up && g.step.empty();
    });
    if (!replaced) all.push_back(t);
  }
  all.insert(all.end(), given.begin(), given.end());
  return all;
}

namespace {

// The rows of one pair of figures (the runs', or a step's), judged on the
// tolerances that hold them.
void CompareFigures(const Report& base, const Report& now, const std::string& step,
                    const std::vector<Tolerance>& tolerances, Comparison* c) {
  const size_t first = c->rows.size();
  for (const ThresholdMetric& m : ThresholdMetrics()) {
    const std::string name = step.empty() ? m.name : std::string(m.name) + "{step=" + step + "}";
    c->rows.push_back({name, step, m.kind, m.Measure(base), m.Measure(now), "", true, ""});
  }
  const auto rows = std::span(c->rows).subspan(first);
  for (const Tolerance& t : tolerances) {
    if (!t.step.empty() && t.step != step) continue;
    // "(flow)" and "(unasked)" sum up the steps' own figures: judged only
    // on tolerances that name them.
    if (t.step.empty() && step.starts_with('(')) continue;
    // A step's own tolerance takes the place of the one with no step.
    if (t.step.empty() && !step.empty() && std::any_of(tolerances.begin(), tolerances.end(), [&](const Tolerance& o) {
          return o.step == step && o.metric == t.metric && o.up == t.up;
        })) {
      continue;
    }
    auto row = std::find_if(rows.begin(), rows.end(), [&](const CompareRow& r) {
      return r.metric.substr(0, r.metric.find('{')) == t.metric;
    });
    if (row == rows.end()) continue;
    const double allowed = t.share ? row->base * t.amount / 100 : t.amount;
    const double moved = t.up ? row->now - row->base : row->base - row->now;
    bool pass = moved <= allowed + 1e-9 * std::max(1.0, std::abs(row->base));
    if (row->kind == MetricKind::Latency) {
      const bool dueMetric = t.metric.ends_with("_due"), connectMetric = t.metric.starts_with("connect_");
      const HistogramCounts& b = connectMetric ? base.connectLatency : dueMetric ? base.latencyFromDue : base.latency;
      const HistogramCounts& n = connectMetric ? now.connectLatency : dueMetric ? now.latencyFromDue : now.latency;
      if (b.Count() == 0 && n.Count() == 0 && !step.empty() && t.step.empty()) {
        continue;  // a step that times nothing (pushes, a request with no reply) in either run
      }
      if (b.Count() == 0 || n.Count() == 0) {
        pass = false;
        const char* what = connectMetric ? "connects" : "echoes";
        row->note = std::string("no ") + what + (b.Count() == 0 ? " in the base run" : " in the new run");
      } else if (std::abs(row->now - row->base) <= kResolution * row->base) {
        pass = true;  // within what the histograms can tell apart
      }
    }
    row->tolerance += (row->tolerance.empty() ? "" : ", ") + t.expr;
    row->pass &= pass;
    c->pass &= pass;
  }
}

}  // namespace

Comparison Compare(const Report& base, const Report& now, const std::vector<Tolerance>& tolerances) {
  Comparison c;
  CompareFigures(base, now, "", tolerances, &c);
  // Each step of either run, in the base's order and then the new one's.
  std::vector<std::string> steps;
  for (const Report* r : {&base, &now}) {
    for (const StepFigures& s : r->steps) {
      if (std::find(steps.begin(), steps.end(), s.name) == steps.end()) steps.push_back(s.name);
    }
  }
  for (const std::string& step : steps) {
    const Report none;
    const std::optional<Report> b = StepReport(base, step), n = StepReport(now, step);
    CompareFigures(b ? *b : none, n ? *n : none, step, tolerances, &c);
    if (!b || !n) c.differences.push_back("step " + step + " (" + (b ? "in the base run only" : "in the new run only") + ")");
  }
  auto differ = [&c](const std::string& name, const std::string& a, const std::string& b) {
    if (a != b) c.differences.push_back(name + " (" + a + ", " + b + ")");
  };
  auto number = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return std::string(text);
  };
  differ("target", base.target, now.target);
  differ("clients", std::to_string(base.clients), std::to_string(now.clients));
  differ("interval", number(base.intervalMs) + " ms", number(now.intervalMs) + " ms");
  differ("pattern", base.pattern, now.pattern);
  differ("machines", std::to_string(base.machines), std::to_string(now.machines));
  return c;
}

QJsonObject ToJson(const Comparison& c, const std::string& baseName, const std::string& newName) {
  QJsonArray rows, differences;
  for (const CompareRow& r : c.rows) {
    QJsonObject row{{"metric", QString::fromStdString(r.metric)},
                    {"unit", r.kind == MetricKind::Latency ? "us" : r.kind == MetricKind::Rate ? "per_s" : "count"},
                    {"base", r.base},
                    {"new", r.now},
                    {"change", r.now - r.base},
                    {"change_percent", ChangePercent(r.base, r.now)},
                    {"pass", r.pass}};
    if (!r.tolerance.empty()) row["tolerance"] = QString::fromStdString(r.tolerance);
    if (!r.note.empty()) row["note"] = QString::fromStdString(r.note);
    rows.append(row);
  }
  for (const std::string& d : c.differences) differences.append(QString::fromStdString(d));
  return {{"frameload_comparison", 1},
          {"base", QString::fromStdString(baseName)},
          {"new", QString::fromStdString(newName)},
          {"rows", rows},
          {"differences", differences},
          {"pass", c.pass}};
}
