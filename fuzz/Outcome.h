// What a fuzz target's input came to, as text: the log lines it wrote and
// every figure that is not 0, the run's and each step's. The targets fill
// it only when asked (the corpus tests compare it with what the same
// input came to before, byte for byte); fuzzing leaves it null.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "Counters.h"
#include "Figures.h"
#include "LogSink.h"
#include "StepFigures.h"

// The log lines, kept when an outcome is asked for.
class OutcomeLog final : public LogSink {
 public:
  explicit OutcomeLog(std::string* lines) : lines_(lines) {}
  void Write(const char* text, size_t n) noexcept override {
    if (lines_ != nullptr) lines_->append(text, n);
  }

 private:
  std::string* lines_;
};

inline std::string FiguresText(const ClientTotals& totals, const std::vector<StepFigures>& steps) {
  std::string out;
  const auto counts = [&out](const ClientTotals& t) {
    for (const Figure& f : Figures()) {
      if (const uint64_t n = t.*f.total; n != 0) {
        char item[96];
        std::snprintf(item, sizeof item, " %s.%s=%" PRIu64, f.group, f.key, n);
        out += item;
      }
    }
  };
  out += "run:";
  counts(totals);
  out += "\n";
  for (const StepFigures& s : steps) {
    out += "step " + s.name + ":";
    counts(s.totals);
    for (const auto* list : {&s.checks, &s.failures, &s.unexpected, &s.unparsable, &s.pushes}) {
      for (const auto& [name, n] : *list) {
        if (n != 0) out += " [" + name + "]=" + std::to_string(n);
      }
    }
    if (s.latency.Count() != 0) out += " timed=" + std::to_string(s.latency.Count());
    out += "\n";
  }
  return out;
}
