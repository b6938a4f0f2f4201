// frameload-cli search: the highest rate at which a server meets its SLOs.
// Each step (after a second's rest from the one before) connects the
// clients, sends at one interval for the step's time, leaves out its settling time and judges the SLOs (the threshold
// language) on its own figures, latencies from due time, so that a server
// that falls behind is seen as such. The interval halves from --from until
// a step fails (or --to is reached), then the rate is bisected between
// the highest that held and the lowest that failed until they are within
// 10 % of each other. A step in which the generator could not keep up
// (Generator.h) is never counted against the server: the search stops
// there and says so. It stops by itself after --max-steps steps or
// --max-time.
//
// Runs on the calling thread, blocking (the engine has threads of its
// own); SIGINT or SIGTERM ends it after the step in progress is cut short.
#pragma once

#include <QJsonObject>

#include <optional>
#include <string>
#include <vector>

#include "CliOptions.h"
#include "Report.h"

struct SearchStep {
  int number = 0;
  double rate = 0;          // records a second asked for: clients / interval
  uint64_t intervalUs = 0;
  Report figures;           // the step's own, after its settling time
  bool pass = false;        // every SLO held (on latencies from due time)
  std::vector<ThresholdResult> slos;
};

struct SearchResult {
  std::vector<SearchStep> steps;
  const SearchStep* held = nullptr;    // the highest rate that held
  const SearchStep* failed = nullptr;  // the lowest rate that failed
  bool generatorLimit = false;         // stopped: the generator could not go faster
  bool reachedEnd = false;             // held at --to, the fastest asked for
  bool stoppedEarly = false;           // --max-steps or --max-time came before the answer
  bool outOfTime = false;              // of those, --max-time
  bool interrupted = false;
  bool noConnection = false;
};

// The search's JSON (what --report writes) and its text.
QJsonObject SearchJson(const SearchOptions& options, const SearchResult& result);
std::string SearchStepLine(const SearchStep& step);
std::string SearchSummary(const SearchOptions& options, const SearchResult& result);

// Runs the search; its exit code (see --help).
int RunSearch(const SearchOptions& options);
