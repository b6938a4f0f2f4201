// What frameload-cli writes on standard error: the live line once a second
// and the summary table at the end. Pure formatting.
#pragma once

#include <cstdio>
#include <string>

#include "Recorder.h"
#include "Report.h"

// One live line: elapsed seconds, connected clients, frames sent and
// echoes matched per second, p50 and p99 of that second, and the second's
// faults, lost and misrouted echoes. On a terminal it redraws itself in
// place; otherwise it is one line per call. `phase` is shown before the
// figures when not empty ("warm-up", "connecting").
void LiveLine(FILE* out, const std::string& phase, double elapsed, int connected, int clients,
              const SecondSample& second);
std::string LiveLineText(const std::string& phase, double elapsed, int connected, int clients,
                         const SecondSample& second);

// The summary of a report: target and load, the figures that point at a
// server fault (first, when there are any), frames, latencies, faults,
// echo accounting, connects, ticks, thresholds and the verdict ("pass",
// "FAIL", or "no thresholds" when none was given).
void PrintSummary(FILE* out, const Report& report);

// The figures of a report that point at a server fault, as "lost 12,
// closed by the server 3", or "no echo came back"; empty when none does.
std::string ProblemsText(const Report& report);

// A threshold's measured value as the summary shows it ("3.456 ms", "12").
std::string ThresholdValueText(const ThresholdResult& t);
// "threshold failed: EXPR (measured VALUE)", or with its note.
std::string ThresholdFailureText(const ThresholdResult& t);

// Microseconds as milliseconds with three decimals: "1.234 ms".
std::string Ms(uint64_t micros);
