// The HTML report: one self-contained page that opens from disk with no
// network. It carries the report's figures as JSON (every number already
// formatted as the summary formats it, beside the raw values the charts
// need), the charting library (Chart.js, with its license) and the page's
// own script, which draws:
//   - the run: target, load, machines, the result and every threshold;
//   - frames sent and echoed per second and the connected clients;
//   - echo latency per second (p50, p99, max) from write and from due time;
//   - the percentile spectrum of the whole run (x = 1/(1-p), log), both
//     latencies, a baseline's beside them when given;
//   - the totals, the figures that point at a server fault in red;
//   - the clients, sortable by any column, worst first, and the senders of
//     misrouted echoes; a merged report's machines side by side;
//   - a comparison's table and verdict, when drawn for `compare --html`.
// The page's policy forbids it any request; what it shows is written into
// the page as text, never as markup. Pure: builds a string.
#pragma once

#include <QJsonObject>

#include <string>

#include "Compare.h"
#include "Report.h"

struct HtmlInput {
  const Report* report = nullptr;      // required
  std::string name;                    // the report's file, as the page names it
  const Report* baseline = nullptr;    // drawn beside, when given
  std::string baselineName;
  const Comparison* comparison = nullptr;  // `compare --html`
};

// What the page's script draws from.
QJsonObject HtmlData(const HtmlInput& input);
// The whole page.
std::string HtmlPage(const HtmlInput& input);
// Writes the page to `path`; false and a reason on failure.
bool WriteHtml(const HtmlInput& input, const std::string& path, std::string* error);
// A search (Search.h's JSON) drawn: its answer, its steps, rate against p99.
bool WriteSearchHtml(const QJsonObject& search, const std::string& path, std::string* error);
