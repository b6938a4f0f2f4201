#include "Thresholds.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>

namespace {

const std::map<std::string, double> kLatencies = {
    {"p50", 50}, {"p90", 90}, {"p99", 99}, {"p999", 99.9}, {"max", 100}};
const char* const kCounts[] = {"faults", "lost",  "duplicated",       "reordered",
                               "misrouted", "stale", "connect_failures", "unanswered"};

std::string WithoutSpaces(const std::string& text) {
  std::string s;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) s += c;
  }
  return s;
}

double Measured(const Threshold& t, const Report& r) {
  if (auto p = kLatencies.find(t.metric); p != kLatencies.end()) {
    return static_cast<double>(t.metric == "max" ? r.latency.Max() : r.latency.Percentile(p->second));
  }
  const ClientTotals& c = r.totals;
  const std::map<std::string, uint64_t> counts = {
      {"faults", c.Faults()},        {"lost", c.lost},
      {"duplicated", c.duplicated},  {"reordered", c.reordered},
      {"misrouted", c.misrouted},    {"stale", c.stale},
      {"connect_failures", c.connectFailures}, {"unanswered", c.unanswered}};
  return static_cast<double>(counts.at(t.metric));
}

}  // namespace

std::optional<Threshold> ParseThreshold(const std::string& text, std::string* error) {
  const std::string s = WithoutSpaces(text);
  size_t op = s.find_first_of("<=");
  if (op == std::string::npos || op == 0) {
    *error = "threshold \"" + text + "\": expected METRIC OP VALUE, e.g. p99<20ms or lost==0";
    return std::nullopt;
  }
  Threshold t;
  t.expr = text;
  t.metric = s.substr(0, op);
  size_t opEnd = s.find_first_not_of("<=", op);
  t.op = s.substr(op, opEnd == std::string::npos ? std::string::npos : opEnd - op);
  std::string value = opEnd == std::string::npos ? "" : s.substr(opEnd);

  const bool latency = kLatencies.count(t.metric) > 0;
  bool count = false;
  for (const char* c : kCounts) count |= t.metric == c;
  if (!latency && !count) {
    *error = "threshold \"" + text + "\": unknown metric \"" + t.metric +
             "\" (p50 p90 p99 p999 max faults lost duplicated reordered misrouted stale "
             "connect_failures unanswered)";
    return std::nullopt;
  }
  if (latency ? (t.op != "<" && t.op != "<=") : (t.op != "==" && t.op != "<=" && t.op != "<")) {
    *error = "threshold \"" + text + "\": " + (latency ? "a latency takes < or <=" : "a count takes ==, <= or <");
    return std::nullopt;
  }
  char* end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  const std::string unit = end ? std::string(end) : "";
  double scale = 0;
  if (latency) {
    scale = unit == "us" ? 1 : unit == "ms" ? 1e3 : unit == "s" ? 1e6 : 0;
  } else {
    scale = unit.empty() && number == std::floor(number) ? 1 : 0;
  }
  if (value.empty() || end == value.c_str() || scale == 0 || !(number >= 0) || !std::isfinite(number)) {
    *error = "threshold \"" + text + "\": " +
             (latency ? "the value needs a unit: us, ms or s (e.g. 20ms)" : "the value must be a whole number");
    return std::nullopt;
  }
  t.limit = number * scale;
  return t;
}

void Evaluate(const std::vector<Threshold>& thresholds, Report* report) {
  report->thresholds.clear();
  report->pass = true;
  for (const Threshold& t : thresholds) {
    const double v = Measured(t, *report);
    const bool pass = t.op == "<" ? v < t.limit : t.op == "<=" ? v <= t.limit : v == t.limit;
    report->thresholds.push_back({t.expr, v, pass, kLatencies.count(t.metric) > 0});
    report->pass &= pass;
  }
}
