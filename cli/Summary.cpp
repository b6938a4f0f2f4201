#include "Summary.h"

#include <unistd.h>

std::string Ms(uint64_t micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(micros) / 1000.0);
  return text;
}

std::string LiveLineText(const std::string& phase, double elapsed, int connected, int clients,
                         const SecondSample& s) {
  char text[256];
  std::snprintf(text, sizeof text,
                "[%5.0fs]%s%s connected %d/%d | sent %llu/s | echoed %llu/s | p50 %s p99 %s | faults %llu | "
                "lost %lld | misrouted %llu",
                elapsed, phase.empty() ? "" : " ", phase.c_str(), connected, clients,
                static_cast<unsigned long long>(s.sent), static_cast<unsigned long long>(s.echoed),
                Ms(s.p50).c_str(), Ms(s.p99).c_str(), static_cast<unsigned long long>(s.faults),
                static_cast<long long>(s.lost), static_cast<unsigned long long>(s.misrouted));
  return text;
}

void LiveLine(FILE* out, const std::string& phase, double elapsed, int connected, int clients,
              const SecondSample& second) {
  const std::string text = LiveLineText(phase, elapsed, connected, clients, second);
  if (isatty(fileno(out))) {
    std::fprintf(out, "\r%s\x1b[K", text.c_str());  // redrawn in place
  } else {
    std::fprintf(out, "%s\n", text.c_str());
  }
  std::fflush(out);
}

std::string ThresholdValueText(const ThresholdResult& t) {
  if (!t.note.empty()) return t.note;
  if (t.latency) return Ms(static_cast<uint64_t>(t.value));
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", t.value);
  return text;
}

std::string ThresholdFailureText(const ThresholdResult& t) {
  if (!t.note.empty()) return "threshold failed: " + t.expr + " (" + t.note + " to measure)";
  return "threshold failed: " + t.expr + " (measured " + ThresholdValueText(t) + ")";
}

std::string ProblemsText(const Report& r) {
  const ClientTotals& t = r.totals;
  std::string text;
  auto add = [&text](const std::string& item) { text += (text.empty() ? "" : ", ") + item; };
  for (const RunInfo& run : r.runs) {
    if (!run.connected) add("no client of run " + std::to_string(run.run) + " connected");
  }
  if (t.stampedSent > 0 && t.matched == 0) add("no echo came back");
  const std::pair<const char*, uint64_t> figures[] = {
      {"faults", t.Faults()},       {"connect failures", t.connectFailures}, {"closed by the server", t.closedByServer},
      {"lost", t.lost},             {"corrupt", t.corrupt},                  {"misrouted", t.misrouted},
      {"duplicated", t.duplicated}, {"reordered", t.reordered},              {"stale", t.stale},
      {"blocked", t.blocked},       {"skipped", t.skipped}};
  for (auto [name, n] : figures) {
    if (n > 0) add(std::string(name) + " " + std::to_string(n));
  }
  return text;
}

void PrintSummary(FILE* out, const Report& r) {
  const ClientTotals& t = r.totals;
  auto n = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  std::fprintf(out, "frameload-cli: %s, %d clients, %d ms, %.1f s of figures", r.target.c_str(), r.clients,
               r.intervalMs, r.durationS);
  if (r.warmupS > 0) std::fprintf(out, " after %.1f s of warm-up", r.warmupS);
  if (r.machines > 1) std::fprintf(out, ", %d machines", r.machines);
  std::fprintf(out, "\n");
  if (const std::string problems = ProblemsText(r); !problems.empty()) {
    std::fprintf(out, "  problems     %s\n", problems.c_str());
  }
  std::fprintf(out, "  frames       sent %llu  received %llu  records %llu  (not of this run %llu); not sent: "
               "blocked %llu, skipped %llu\n",
               n(t.framesSent), n(t.framesReceived), n(t.records), n(t.unstamped), n(t.blocked), n(t.skipped));
  for (auto [name, h] : {std::pair{"latency", &r.latency}, std::pair{"from due", &r.latencyFromDue}}) {
    std::fprintf(out, "  %-12s p50 %s  p90 %s  p99 %s  p99.9 %s  max %s  (%llu echoes)\n", name,
                 Ms(h->Percentile(50)).c_str(), Ms(h->Percentile(90)).c_str(), Ms(h->Percentile(99)).c_str(),
                 Ms(h->Percentile(99.9)).c_str(), Ms(h->Max()).c_str(), n(h->Count()));
  }
  std::fprintf(out,
               "  faults       %llu: short header %llu, inconsistent header %llu, short body %llu, foreign "
               "record %llu, connection %llu, receive %llu, unknown %llu\n",
               n(t.Faults()), n(t.shortHeader), n(t.inconsistentHeader), n(t.shortBody), n(t.foreignRecord),
               n(t.connectionFailures), n(t.receiveFailures), n(t.unknownFailures));
  std::fprintf(out,
               "  echoes       matched %llu  lost %llu (unanswered %llu)  duplicated %llu  reordered %llu  "
               "misrouted %llu  stale %llu  corrupt %llu\n",
               n(t.matched), n(t.lost), n(t.unanswered), n(t.duplicated), n(t.reordered), n(t.misrouted),
               n(t.stale), n(t.corrupt));
  std::fprintf(out, "  connects     %llu tried, %llu failed; %llu closed by the server\n", n(t.connectAttempts),
               n(t.connectFailures), n(t.closedByServer));
  std::fprintf(out, "  ticks        %llu, %llu missed; lateness p99 %s; sending p50 %s p99 %s\n", n(r.ticks),
               n(r.missedTicks), Ms(r.tickLateness.Percentile(99)).c_str(), Ms(r.tickCost.Percentile(50)).c_str(),
               Ms(r.tickCost.Percentile(99)).c_str());
  for (const ThresholdResult& th : r.thresholds) {
    std::fprintf(out, "  threshold    %-20s %-12s %s\n", th.expr.c_str(), ThresholdValueText(th).c_str(),
                 th.pass ? "pass" : "FAIL");
  }
  if (r.latency.OverRange() > 0) {
    std::fprintf(out, "  over range   %llu echoes took over 60 s (counted as 60 s)\n", n(r.latency.OverRange()));
  }
  std::fprintf(out, "  result       %s%s\n", !r.pass ? "FAIL" : r.thresholds.empty() ? "no thresholds" : "pass",
               r.interrupted ? " (interrupted)" : "");
}
