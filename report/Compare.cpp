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
  std::vector<std::string> d = {"p50+10%+500us",     "p99+10%+1ms",     "p999+10%+2ms",
                                "p50_due+10%+500us", "p99_due+10%+1ms", "p999_due+10%+2ms", "faults+0"};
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

// "10%", "2ms", "5": the number and its unit, lower-cased. False when no
// number leads it, or it is negative or not finite.
bool SplitAmount(const std::string& text, double* number, std::string* unit) {
  char* end = nullptr;
  *number = std::strtod(text.c_str(), &end);
  unit->assign(end);
  for (char& c : *unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !text.empty() && end != text.c_str() && *number >= 0 && std::isfinite(*number);
}

// A latency's unit in µs; 0 for any other.
double Microseconds(const std::string& unit) { return unit == "us" ? 1 : unit == "ms" ? 1e3 : unit == "s" ? 1e6 : 0; }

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
  std::string value = s.substr(sign + 1);
  // A share of a latency with a floor: 10%+200us.
  if (const size_t plus = value.find('+'); plus != std::string::npos && metric->kind == MetricKind::Latency &&
                                           plus > 0 && value[plus - 1] == '%') {
    double f = 0;
    std::string floorUnit;
    const bool read = SplitAmount(value.substr(plus + 1), &f, &floorUnit);
    const double floorScale = Microseconds(floorUnit);
    if (!read || floorScale == 0) {
      *error = "tolerance \"" + text + "\": a floor is a latency with a unit: us, ms or s (e.g. p99+10%+200us)";
      return std::nullopt;
    }
    t.floor = f * floorScale;
    value.resize(plus);
  }
  double number = 0;
  std::string unit;
  const bool read = SplitAmount(value, &number, &unit);
  double scale = 0;
  if (unit == "%") {
    t.share = true;
    scale = 1;
  } else if (metric->kind == MetricKind::Latency) {
    scale = Microseconds(unit);
  } else {
    scale = unit.empty() ? 1 : 0;
  }
  if (!read || scale == 0) {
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

// The percentile a latency metric names (100: max), and its histograms.
struct LatencyOf {
  double percentile = 0;
  const HistogramCounts* base = nullptr;
  const HistogramCounts* now = nullptr;
};

LatencyOf Latency(const std::string& metric, const Report& base, const Report& now) {
  const bool due = metric.ends_with("_due"), connect = metric.starts_with("connect_");
  const std::string p = metric.substr(connect ? 8 : 0, metric.size() - (connect ? 8 : 0) - (due ? 4 : 0));
  LatencyOf l;
  l.percentile = p == "p50" ? 50 : p == "p90" ? 90 : p == "p99" ? 99 : p == "p999" ? 99.9 : 100;
  l.base = connect ? &base.connectLatency : due ? &base.latencyFromDue : &base.latency;
  l.now = connect ? &now.connectLatency : due ? &now.latencyFromDue : &now.latency;
  return l;
}

// The rows of one pair of figures (the runs', or a step's), judged on the
// tolerances that hold them. A step has the metrics a step has.
void CompareFigures(const Report& base, const Report& now, const std::string& step, bool once,
                    const std::vector<Tolerance>& tolerances, Comparison* c) {
  const size_t first = c->rows.size();
  for (const ThresholdMetric& m : ThresholdMetrics()) {
    if (!step.empty() && !m.perStep) continue;
    const std::string name = step.empty() ? m.name : std::string(m.name) + "{step=" + step + "}";
    c->rows.push_back({name, step, m.kind, m.Measure(base), m.Measure(now), "", true, ""});
  }
  const auto rows = std::span(c->rows).subspan(first);
  for (const Tolerance& t : tolerances) {
    if (!t.step.empty() && t.step != step) continue;
    // "(flow)" and "(unasked)" sum up the steps' own figures, and a once
    // step is a connection's set-up, like its connect: judged only on
    // tolerances that name them.
    if (t.step.empty() && (step.starts_with('(') || once)) continue;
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
    const double allowed = std::max(t.share ? row->base * t.amount / 100 : t.amount, t.floor);
    const double moved = t.up ? row->now - row->base : row->base - row->now;
    bool pass = moved <= allowed + 1e-9 * std::max(1.0, std::abs(row->base));
    if (row->kind == MetricKind::Latency) {
      const LatencyOf l = Latency(t.metric, base, now);
      if (l.base->Count() == 0 && l.now->Count() == 0 && !step.empty() && t.step.empty()) {
        continue;  // a step that times nothing (pushes, a request with no reply) in either run
      }
      if (l.base->Count() == 0 || l.now->Count() == 0) {
        pass = false;
        const char* what = t.metric.starts_with("connect_") ? "connects" : "echoes";
        row->note = std::string("no ") + what + (l.base->Count() == 0 ? " in the base run" : " in the new run");
      } else if (std::abs(row->now - row->base) <= kResolution * row->base) {
        pass = true;  // within what the histograms can tell apart
      } else if (!pass && l.percentile < 100) {
        // Past the tolerance: a regression only if the samples can tell,
        // that is, where the two runs' intervals for the percentile lie
        // further apart than the tolerance allows.
        const QuantileBounds b = QuantileInterval(*l.base, l.percentile), n = QuantileInterval(*l.now, l.percentile);
        if (!b.known || !n.known) {
          pass = true;
          row->note = "too few samples";
        } else {
          const double apart = t.up ? static_cast<double>(n.low) - static_cast<double>(b.high)
                                    : static_cast<double>(b.low) - static_cast<double>(n.high);
          pass = apart <= allowed;
          if (pass) row->note = "within what the samples can tell";
        }
      }
    }
    row->tolerance += (row->tolerance.empty() ? "" : ", ") + t.expr;
    row->pass &= pass;
    c->pass &= pass;
  }
}

}  // namespace

QuantileBounds QuantileInterval(const HistogramCounts& h, double percentile) {
  constexpr double kZ = 2.576;  // 99 %, both sides
  // A percentile with fewer samples beyond it than this is decided by a
  // few rare ones (a pause of the machine in either run), not by the
  // distribution: it is not judged.
  constexpr double kLeastBeyond = 100;
  const double n = static_cast<double>(h.Count());
  const double p = percentile / 100;
  const double spread = kZ * std::sqrt(n * p * (1 - p));
  const double lowRank = std::floor(n * p - spread), highRank = std::ceil(n * p + spread) + 1;
  QuantileBounds b;
  if (lowRank < 1 || highRank > n || n * (1 - p) < kLeastBeyond) return b;
  // The values of those ranks: the low one's bucket from its lowest value,
  // the high one's to its highest.
  const auto& buckets = h.Buckets();
  uint64_t seen = 0;
  bool low = false;
  for (size_t i = 0; i < buckets.size(); ++i) {
    seen += buckets[i];
    if (!low && static_cast<double>(seen) >= lowRank) {
      b.low = hdr::LowestEquivalent(i);
      low = true;
    }
    if (static_cast<double>(seen) >= highRank) {
      b.high = hdr::HighestEquivalent(i);
      b.known = true;
      return b;
    }
  }
  return b;
}

Comparison Compare(const Report& base, const Report& now, const std::vector<Tolerance>& tolerances) {
  Comparison c;
  CompareFigures(base, now, "", false, tolerances, &c);
  // Each step of either run, in the base's order and then the new one's.
  std::vector<std::pair<std::string, bool>> steps;  // name, a once step
  for (const Report* r : {&base, &now}) {
    for (const StepFigures& s : r->steps) {
      const auto seen = std::find_if(steps.begin(), steps.end(), [&](const auto& st) { return st.first == s.name; });
      if (seen == steps.end()) steps.emplace_back(s.name, s.once);
    }
  }
  for (const auto& [step, once] : steps) {
    const Report none;
    const std::optional<Report> b = StepReport(base, step), n = StepReport(now, step);
    CompareFigures(b ? *b : none, n ? *n : none, step, once, tolerances, &c);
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
