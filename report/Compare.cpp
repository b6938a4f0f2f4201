#include "Compare.h"

#include <QJsonArray>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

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
// any server fault.
constexpr const char* kDefaults[] = {"p50+10%",      "p99+10%",          "p999+10%",           "p50_due+10%",
                                     "p99_due+10%",  "p999_due+10%",     "faults+0",           "lost+0",
                                     "duplicated+0", "reordered+0",      "misrouted+0",        "stale+0",
                                     "corrupt+0",    "connect_failures+0", "closed_by_server+0", "blocked+0",
                                     "timeouts+0",   "check_failures+0",   "unexpected+0",       "unparsable+0"};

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
  const size_t sign = s.find_first_of("+-");
  Tolerance t;
  t.expr = text;
  if (sign == std::string::npos || sign == 0) {
    *error = "tolerance \"" + text + "\": expected METRIC+AMOUNT or METRIC-AMOUNT, e.g. p99+10%, p50+2ms, lost+0";
    return std::nullopt;
  }
  t.metric = MetricName(s.substr(0, sign));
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
  for (const char* d : kDefaults) {
    Tolerance t = *ParseTolerance(d, &error);
    const bool replaced = std::any_of(given.begin(), given.end(), [&t](const Tolerance& g) {
      return g.metric == t.metric && g.up == t.up;
    });
    if (!replaced) all.push_back(t);
  }
  all.insert(all.end(), given.begin(), given.end());
  return all;
}

Comparison Compare(const Report& base, const Report& now, const std::vector<Tolerance>& tolerances) {
  Comparison c;
  for (const ThresholdMetric& m : ThresholdMetrics()) {
    c.rows.push_back({m.name, m.kind, m.measure(base), m.measure(now), "", true, ""});
  }
  for (const Tolerance& t : tolerances) {
    auto row = std::find_if(c.rows.begin(), c.rows.end(), [&t](const CompareRow& r) { return r.metric == t.metric; });
    if (row == c.rows.end()) continue;
    row->tolerance += (row->tolerance.empty() ? "" : ", ") + t.expr;
    const double allowed = t.share ? row->base * t.amount / 100 : t.amount;
    const double moved = t.up ? row->now - row->base : row->base - row->now;
    bool pass = moved <= allowed + 1e-9 * std::max(1.0, std::abs(row->base));
    if (row->kind == MetricKind::Latency) {
      const bool dueMetric = t.metric.ends_with("_due");
      const HistogramCounts& b = dueMetric ? base.latencyFromDue : base.latency;
      const HistogramCounts& n = dueMetric ? now.latencyFromDue : now.latency;
      if (b.Count() == 0 || n.Count() == 0) {
        pass = false;
        row->note = b.Count() == 0 ? "no echoes in the base run" : "no echoes in the new run";
      } else if (std::abs(row->now - row->base) <= kResolution * row->base) {
        pass = true;  // within what the histograms can tell apart
      }
    }
    row->pass &= pass;
    c.pass &= pass;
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
