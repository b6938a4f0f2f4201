// What frameload-cli writes on standard error: the live line once a second
// and the summary at the end. Formatting only; the terminal is asked for
// its width and whether it takes colour (never when NO_COLOR is set or the
// output is not a terminal).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "Recorder.h"
#include "Compare.h"
#include "Report.h"

// How a stream is shown: its width in columns (0: no limit), and whether
// FAIL and the figures that point at a fault are drawn red.
struct Screen {
  int width = 0;
  bool color = false;
  bool terminal = false;
  static Screen Of(FILE* out);
};

// One live line: elapsed seconds, `phase` when not empty ("warm-up",
// "connecting 412/1000"), connected clients, frames sent and echoes
// matched per second, p99 and p50 of that second, and the second's faults,
// lost and misrouted echoes; with `pushes` (a scenario's server sends
// records unasked), the frames received a second too. Fields are left
// out, least important first, until it fits the width.
std::string LiveLineText(const std::string& phase, double elapsed, int connected, int clients,
                         const SecondSample& second, const Screen& screen, bool pushes = false);
// On a terminal the line redraws itself in place; otherwise one line a call.
void LiveLine(FILE* out, const std::string& phase, double elapsed, int connected, int clients,
              const SecondSample& second, bool pushes = false);

// The summary of a report: target and load, the figures that point at a
// server fault (first, when there are any), rates, frames, latencies with
// their distribution, faults, echo accounting, connects, ticks, thresholds
// and the verdict ("pass", "FAIL", or "no thresholds" when none was
// given), each line wrapped to the screen's width.
void PrintSummary(FILE* out, const Report& report);
std::string SummaryText(const Report& report, const Screen& screen);

// What a report's figures earned. A run that was interrupted, or whose
// generator could not keep up, earned no verdict on the server.
enum class VerdictKind { Pass, Fail, NoThresholds, Interrupted, Invalid };
struct Verdict {
  VerdictKind kind;
  std::string text;  // "pass", "FAIL (server faults: lost 3)", "no verdict (interrupted)", ...
};
Verdict VerdictOf(const Report& report);

// The figures of a report that point at a server fault, as "lost 12,
// closed by the server 3", or "no echo came back"; empty when none does.
std::string ProblemsText(const Report& report);
// The same, one item each.
std::vector<std::string> Problems(const Report& report);

// A threshold's measured value as the summary shows it ("3.456 ms", "12").
std::string ThresholdValueText(const ThresholdResult& t);
// "threshold failed: EXPR (measured VALUE)", or with its note.
std::string ThresholdFailureText(const ThresholdResult& t);

// printf into a string of at most 255 characters.
template <class... Values>
std::string Format(const char* format, Values... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// Microseconds as milliseconds with three decimals: "1.234 ms".
std::string Ms(uint64_t micros);
// `n` per second of `seconds`, one decimal ("1428.6"; "0" for no time).
std::string PerSecond(uint64_t n, double seconds);
// Bytes per second of `seconds` as "12.34 MB/s".
std::string MegabytesPerSecond(uint64_t bytes, double seconds);

// A comparison's cells: a value of the row's metric ("1.234 ms", "12",
// "1428.6") and its change ("+0.250 ms (+25.0 %)").
std::string CompareValue(const CompareRow& row, double value);
std::string CompareChange(const CompareRow& row);
// A comparison as a table: each metric, base beside new, the change and
// the tolerance that holds it with its verdict, the runs' differences and
// the result; a failed tolerance in red on a screen that takes colour.
std::string CompareText(const Comparison& c, const std::string& baseName, const std::string& newName,
                        const Screen& screen);
// "tolerance failed: EXPR (p99 1.000 ms -> 1.250 ms)", for each failed row.
std::vector<std::string> ToleranceFailures(const Comparison& c);
