/*
 * Turns a run's Report, a live SecondSample and a Comparison into the text a terminal or a log
 * shows. Most functions build and return strings; LiveLine and PrintSummary write them to a
 * stream. A Screen, asked of that stream, carries the width and whether to colour down to the
 * helpers, and a width of 0 turns wrapping and shortening off. SummaryText joins five blocks in a
 * fixed order: heading, movement, accounts, steps, judgement. Most blocks collect items in a
 * vector and hand them to Wrapped, which breaks lines between items and measures them without
 * their colour codes.
 */
#include "Summary.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "Figures.h"

namespace {

constexpr char kRed[] = "\x1b[31m";
constexpr char kPlain[] = "\x1b[0m";
// The labels written out by hand in Judgement (log, over range, threshold, result) are padded to
// these same 15 columns, so a new value here has to be carried into those strings as well.
constexpr int kLabel = 15;  // the summary's label column

// The reset at the end returns the terminal to plain rather than to an earlier colour, so a text
// put in red should hold no coloured part of its own.
std::string Red(const std::string& text, bool color) { return color ? kRed + text + kPlain : text; }

// Columns a text takes on screen: escape sequences take none, a character
// of several UTF-8 bytes one.
size_t Visible(const std::string& text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape sequence is taken to end at its 'm', as the two colour codes above do. The inner
    // loop stops on that 'm' and the outer ++i steps over it; a sequence with no 'm' swallows the
    // rest of the text.
    if (text[i] == '\x1b') {
      while (i < text.size() && text[i] != 'm') ++i;
      continue;
    }
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: a character stored as
    // C3 A9 adds one, for its first byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The type behind uint64_t differs between platforms, while %llu needs exactly unsigned long long;
// the cast makes the two agree everywhere.
unsigned long long N(uint64_t v) { return static_cast<unsigned long long>(v); }

// A labelled line of items, wrapped at item boundaries to `width`, the
// continuation lines indented under the first item.
std::string Wrapped(const std::string& label, const std::vector<std::string>& items, int width,
                    const std::string& separator = "  ") {
  // At least one space follows the label. "rates" gets 15 - 2 - 5 = 8 spaces, but a label of 13 or
  // more characters gets one, and its first item then starts past the label column; hence the
  // column is measured rather than assumed.
  std::string out = "  " + label + std::string(static_cast<size_t>(std::max<int>(1, kLabel - 2 - static_cast<int>(label.size()))), ' ');
  size_t column = Visible(out);
  bool first = true;
  for (const std::string& item : items) {
    const size_t needed = (first ? 0 : separator.size()) + Visible(item);
    // The first item stays beside its label however wide it is, and an item wider than the screen
    // is left whole. At width 80 and column 70, a 9-column item with a 2-column separator needs 81
    // and goes to a new line, where the separator is dropped.
    if (!first && width > 0 && column + needed > static_cast<size_t>(width)) {
      out += "\n" + std::string(kLabel, ' ');
      column = kLabel;
    } else if (!first) {
      out += separator;
      column += separator.size();
    }
    out += item;
    column += Visible(item);
    first = false;
  }
  return out + "\n";
}


// The percentiles of both latencies side by side, each with a bar as long
// as its share of the largest value shown.
std::string Distribution(const Report& r, int width) {
  const std::pair<const char*, double> rows[] = {{"p50", 50}, {"p90", 90}, {"p99", 99}, {"p99.9", 99.9}, {"max", 100}};
  // Both columns are scaled by one maximum, so their bars can be compared with each other.
  // Returning early when it is 0 also keeps the division below from dividing by zero.
  uint64_t largest = std::max(r.latency.Max(), r.latencyFromDue.Max());
  if (largest == 0) return "";
  // A row takes 41 columns plus two bars. At width 80 a bar is 80 / 2 - 22 = 18, so the row takes
  // 77; the bar stays at 4 for narrow screens and stops growing at 30, reached at width 104.
  const int bar = std::clamp((width > 0 ? width : 80) / 2 - 22, 4, 30);
  auto column = [&](const HistogramCounts& h, double p) {
    const uint64_t v = p >= 100 ? h.Max() : h.Percentile(p);
    // Rounded up, so that a small value still shows one mark: with bar 18 and largest 1000, a
    // value of 1 gives (18 + 999) / 1000 = 1 and 500 gives 9. No percentile may exceed its
    // histogram's Max, or bar - length below would go negative.
    const int length = static_cast<int>((v * static_cast<uint64_t>(bar) + largest - 1) / largest);
    return Format("%12s ", Ms(v).c_str()) + std::string(static_cast<size_t>(length), '#') +
           std::string(static_cast<size_t>(bar - length), ' ');
  };
  // Bars are padded with spaces to keep the columns in line, which leaves blanks at the end of a
  // row. For a line of blanks alone, npos + 1 is 0 and the whole line is erased.
  auto trimmed = [](std::string line) {
    line.erase(line.find_last_not_of(' ') + 1);
    return line + "\n";
  };
  // The headings are right-aligned over the numbers, not the bars: bar + 3 spans the first bar,
  // the space before it and the two spaces between the columns.
  std::string out = trimmed(Format("%-13s%12s%*s%12s", "  percentiles", "from write", bar + 3, "", "from due"));
  for (auto [name, p] : rows) {
    out += trimmed(Format("    %-9s", name) + column(r.latency, p) + "  " + column(r.latencyFromDue, p));
  }
  return out;
}

}  // namespace

Screen Screen::Of(FILE* out) {
  Screen s;
  const int fd = fileno(out);
  s.terminal = isatty(fd);
  if (!s.terminal) return s;
  winsize size{};
  // A terminal that cannot tell its size, or says it has 0 columns, is taken as 80 wide; a 0 let
  // through would switch off wrapping.
  s.width = ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  const char* noColor = std::getenv("NO_COLOR");
  // NO_COLOR turns colour off when it has a value; set but empty, it counts as not set.
  s.color = noColor == nullptr || *noColor == '\0';
  return s;
}

std::string Ms(uint64_t micros) { return Format("%.3f ms", static_cast<double>(micros) / 1000.0); }

// A run with no measured time gives "0" instead of dividing by zero.
std::string PerSecond(uint64_t n, double seconds) {
  return seconds > 0 ? Format("%.1f", static_cast<double>(n) / seconds) : std::string("0");
}

// A megabyte here is 1,000,000 bytes: 5,000,000 bytes in 2 seconds read 2.50 MB/s.
std::string MegabytesPerSecond(uint64_t bytes, double seconds) {
  return seconds > 0 ? Format("%.2f MB/s", static_cast<double>(bytes) / seconds / 1e6) : std::string("0 MB/s");
}

std::string LiveLineText(const std::string& phase, double elapsed, int connected, int clients,
                         const SecondSample& s, const Screen& screen, bool pushes) {
  struct Field {
    int rank;  // lower is kept longer
    std::string text;
  };
  auto warn = [&screen](const std::string& text, bool bad) { return bad ? Red(text, screen.color) : text; };
  // The list's order is the order on screen, while the rank decides what goes when room is short:
  // misrouted (8) first, then p50, lost, faults, p99 and so on down to connected (1). Time and
  // phase (0) stay to the end.
  std::vector<Field> fields = {
      {0, Format("[%5.0fs]", elapsed) + (phase.empty() ? "" : " " + phase)},
      {1, Format("connected %d/%d", connected, clients)},
      {3, Format("sent %llu/s", N(s.sent))},
      {2, Format("echoed %llu/s", N(s.echoed))},
      {4, "p99 " + Ms(s.p99)},
      {7, "p50 " + Ms(s.p50)},
      {5, warn(Format("faults %llu", N(s.faults)), s.faults > 0)},
      {6, warn(Format("lost %lld", static_cast<long long>(s.lost)), s.lost > 0)},
      {8, warn(Format("misrouted %llu", N(s.misrouted)), s.misrouted > 0)},
  };
  // Index 4 places it right after "echoed". The two share rank 2, and max_element returns the
  // first of equals, so on a narrow screen "echoed" is dropped before "received".
  if (pushes) fields.insert(fields.begin() + 4, {2, Format("received %llu/s", N(s.received))});
  auto join = [&fields] {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) line += (i == 0 ? "" : i == 1 ? " " : " | ") + fields[i].text;
    return line;
  };
  std::string line = join();
  // One column is left free: a terminal wraps a line that fills its last.
  while (screen.width > 0 && Visible(line) >= static_cast<size_t>(screen.width) && fields.size() > 1) {
    // One field goes per round and the line is joined anew, so no more is dropped than the width
    // demands. The loop leaves at least one field.
    fields.erase(std::max_element(fields.begin(), fields.end(),
                                  [](const Field& a, const Field& b) { return a.rank < b.rank; }));
    line = join();
  }
  // What is left by now is the time and phase, which this function does not colour, so cutting by
  // bytes does not split one of its own escape sequences.
  if (screen.width > 0 && Visible(line) >= static_cast<size_t>(screen.width)) {
    line = line.substr(0, static_cast<size_t>(screen.width - 1));
  }
  return line;
}

void LiveLine(FILE* out, const std::string& phase, double elapsed, int connected, int clients,
              const SecondSample& second, bool pushes) {
  // Asked anew for each line, so a window resized during the run is followed from the next line
  // on.
  const Screen screen = Screen::Of(out);
  const std::string text = LiveLineText(phase, elapsed, connected, clients, second, screen, pushes);
  if (screen.terminal) {
    std::fprintf(out, "\r%s\x1b[K", text.c_str());  // redrawn in place, the rest of the old line cleared
  } else {
    std::fprintf(out, "%s\n", text.c_str());
  }
  // The terminal form ends without a newline, so a line-buffered stream would hold it back until
  // something else forced it out.
  std::fflush(out);
}

std::string ThresholdValueText(const ThresholdResult& t) {
  // A note takes the place of the number. Otherwise a latency is in microseconds, and a plain
  // value shows a decimal just when it has a fraction: 3 reads "3", 2.5 reads "2.5". The value has
  // to fit an int64_t for that test.
  if (!t.note.empty()) return t.note;
  if (t.latency) return Ms(static_cast<uint64_t>(t.value));
  return t.value == static_cast<double>(static_cast<int64_t>(t.value)) ? Format("%.0f", t.value)
                                                                        : Format("%.1f", t.value);
}

std::string ThresholdFailureText(const ThresholdResult& t) {
  if (!t.note.empty()) return "threshold failed: " + t.expr + " (" + t.note + ")";
  return "threshold failed: " + t.expr + " (measured " + ThresholdValueText(t) + ")";
}

std::vector<std::string> Problems(const Report& r) { return ServerFaults(r); }

Verdict VerdictOf(const Report& r) {
  // The order of these tests is the precedence. An overloaded generator makes the figures say
  // nothing of the server, so it outranks both an interruption and a pass, and an interrupted run
  // is given no verdict even if its thresholds held.
  if (!r.generatorValid) {
    return {VerdictKind::Invalid, "INVALID: the generator could not keep up (its limit, not the server's)"};
  }
  if (r.interrupted) return {VerdictKind::Interrupted, "no verdict (interrupted)"};
  // A pass with nothing to judge has a kind of its own, so callers can tell it from thresholds
  // that were met.
  if (r.pass) return r.thresholds.empty() ? Verdict{VerdictKind::NoThresholds, "no thresholds"} : Verdict{VerdictKind::Pass, "pass"};
  // A failed server-fault threshold is named with its note in the verdict; other failures give a
  // bare FAIL, their measured values being in the threshold lines of the summary.
  for (const ThresholdResult& t : r.thresholds) {
    if (t.expr == kNoServerFaults && !t.pass) return {VerdictKind::Fail, "FAIL (server faults: " + t.note + ")"};
  }
  return {VerdictKind::Fail, "FAIL"};
}

std::string ProblemsText(const Report& r) {
  std::string text;
  for (const std::string& item : Problems(r)) text += (text.empty() ? "" : ", ") + item;
  return text;
}

namespace {

// The run and the figures that point at a server fault, first.
std::string Heading(const Report& r, const Screen& screen) {
  std::string out = Format("frameload-cli: %s, %d clients, %g ms, %s, %.1f s of figures", r.target.c_str(), r.clients,
                           r.intervalMs, r.pattern.c_str(), r.durationS);
  if (r.warmupS > 0) out += Format(" after %.1f s of warm-up", r.warmupS);
  if (r.machines > 1) out += Format(", %d machines", r.machines);
  out += "\n";
  // Stages are shown for a single run; with several there is no one list that would speak for all
  // of them.
  if (r.runs.size() == 1 && !r.runs.front().stages.empty()) out += Wrapped("stages", r.runs.front().stages, screen.width);
  if (std::vector<std::string> items = Problems(r); !items.empty()) {
    // The comma belongs to the item, inside the colour, so that a wrapped line ends with it
    // instead of the next line starting with it. That is why Wrapped gets a bare space as
    // separator here.
    for (size_t i = 0; i < items.size(); ++i) items[i] = Red(items[i] + (i + 1 < items.size() ? "," : ""), screen.color);
    out += Wrapped("problems", items, screen.width, " ");
  }
  return out;
}

// Rates, frames and the latencies with what they leave out.
std::string Movement(const Report& r, int w) {
  const ClientTotals& t = r.totals;
  const double d = r.durationS;
  // Sends the traffic's stop found still owed by a sender that was behind.
  const std::string unsent = t.unsent > 0 ? Format(", unsent %llu", N(t.unsent)) : "";
  std::string out = Wrapped("rates", {"sent " + PerSecond(t.framesSent, d) + " frames/s " + MegabytesPerSecond(t.bytesSent, d),
                                      "received " + PerSecond(t.framesReceived, d) + " frames/s " +
                                          MegabytesPerSecond(t.bytesReceived, d)},
                            w);
  out += Wrapped("frames", {Format("sent %llu", N(t.framesSent)), Format("received %llu", N(t.framesReceived)),
                            Format("records %llu (not of this run %llu)", N(t.records), N(t.unstamped)),
                            Format("not sent: blocked %llu, skipped %llu", N(t.blocked), N(t.skipped)) + unsent,
                            Format("late %llu", N(t.late))},
                 w);
  for (auto [name, h] : {std::pair{"latency", &r.latency}, std::pair{"from due", &r.latencyFromDue}}) {
    out += Wrapped(name, {"p50 " + Ms(h->Percentile(50)), "p90 " + Ms(h->Percentile(90)), "p99 " + Ms(h->Percentile(99)),
                          "p99.9 " + Ms(h->Percentile(99.9)), "max " + Ms(h->Max()),
                          Format("(%llu echoes)", N(h->Count()))},
                   w);
  }
  // The percentiles above cover just the records that got a latency, so this says how many they
  // are silent about: 50 of 1000 intended reads 5.0 %.
  if (const uint64_t without = t.WithoutLatency(); without > 0) {
    const std::string share = Format("%.1f %%", 100.0 * static_cast<double>(without) / static_cast<double>(t.Intended()));
    out += Wrapped("left out", {Format("%llu of %llu intended records have no latency (%s):", N(without), N(t.Intended()),
                                       share.c_str()),
                                Format("lost %llu, blocked %llu, skipped %llu", N(t.lost), N(t.blocked), N(t.skipped)) +
                                    unsent},
                   w, " ");
  }
  return out + Distribution(r, w);
}

// "label N" of each figure of the table's `group`, with `after` behind
// every item but the last.
std::vector<std::string> GroupItems(const ClientTotals& t, const char* group, const char* after = "") {
  std::vector<std::string> items;
  for (const Figure& f : Figures()) {
    // The group is compared as a std::string because both sides are C strings, where == would
    // compare addresses. inFlight and awayMs are kept out of the lists; Accounts shows awayMs
    // itself, as seconds a client.
    if (std::string(f.group) == group && f.total != &ClientTotals::inFlight && f.total != &ClientTotals::awayMs) {
      items.push_back(Format("%s %llu", f.label, N(t.*f.total)));
    }
  }
  // Written as i + 1 < size() because size() - 1 would wrap around to a huge number for an empty
  // list.
  for (size_t i = 0; i + 1 < items.size(); ++i) items[i] += after;
  return items;
}

// The handshakes: protocol and cipher, their latency, the resumed share,
// the failed ones by why; a run that did not check the server's
// certificate says so first, in capitals.
std::string TlsLine(const Report& r, int w) {
  const TlsFigures& t = r.tlsFigures;
  std::vector<std::string> items;
  if (r.tls == "insecure") items.push_back("INSECURE: the server's certificate was not checked;");
  if (!t.protocol.empty()) items.push_back(t.protocol + " " + t.cipher + ";");
  const uint64_t n = t.handshake.Count();
  // The punctuation is added to the last item as it becomes known what follows: a comma if
  // handshakes were timed, then a semicolon to close the group. The pushes and the back() edits
  // therefore depend on their order.
  items.push_back(Format("%llu handshakes", N(n)));
  // With no handshake there are no percentiles worth showing, and the resumed share would divide
  // by zero.
  if (n > 0) {
    items.back() += ",";
    items.insert(items.end(), {"p50 " + Ms(t.handshake.Percentile(50)), "p99 " + Ms(t.handshake.Percentile(99)),
                               "max " + Ms(t.handshake.Max()) + ",",
                               Format("resumed %.0f %%", 100.0 * static_cast<double>(t.resumed) / static_cast<double>(n))});
    if (t.notResumed > 0) items.back() += Format(" (%llu offered and not taken)", N(t.notResumed));
  }
  items.back() += ";";
  items.push_back(Format("%llu failed", N(t.Failures())));
  // Counts and names are matched by index, so TlsFigures::kFailures has to keep the order of
  // `failures` and be at least as long.
  for (size_t i = 0; i < t.failures.size(); ++i) {
    if (t.failures[i] > 0) {
      items.back() += ",";
      items.push_back(Format("%s %llu", TlsFigures::kFailures[i], N(t.failures[i])));
    }
  }
  return Wrapped("tls", items, w, " ");
}

// Faults, echoes, a scenario's replies, connects and ticks, every count.
std::string Accounts(const Report& r, int w) {
  const ClientTotals& t = r.totals;
  std::vector<std::string> faults = GroupItems(t, "faults", ",");
  // Put in front after GroupItems has added its commas, so the total ends in its own colon: "3:
  // ..., ...".
  faults.insert(faults.begin(), Format("%llu:", N(t.Faults())));
  std::string out = Wrapped("faults", faults, w, " ");
  out += Wrapped("echoes", GroupItems(t, "echoes"), w);
  if (!r.steps.empty()) out += Wrapped("replies", GroupItems(t, "replies"), w);
  std::vector<std::string> connects = {Format("%llu tried, %llu failed;", N(t.connectAttempts), N(t.connectFailures)),
                                       Format("%llu closed by the server", N(t.closedByServer))};
  if (t.connectsUnfinished > 0) {
    // The unfinished count slips in behind the first item, whose closing semicolon turns into a
    // comma: "10 tried, 2 failed, 1 unfinished; ...".
    connects.front().back() = ',';
    connects.insert(connects.begin() + 1, Format("%llu unfinished;", N(t.connectsUnfinished)));
  }
  if (r.connectLatency.Count() > 0) {
    connects.back() += ";";
    connects.insert(connects.end(), {"connect p50 " + Ms(r.connectLatency.Percentile(50)),
                                     "p99 " + Ms(r.connectLatency.Percentile(99)),
                                     "max " + Ms(r.connectLatency.Max())});
  }
  out += Wrapped("connects", connects, w, " ");
  if (!r.tls.empty()) out += TlsLine(r, w);
  if (t.Reconnects() > 0 || t.awayMs > 0) {
    std::vector<std::string> items = GroupItems(t, "reconnects", ",");
    // back() needs an item to be there, so the figure table must keep at least one listed figure
    // in its "reconnects" group.
    items.back() += ";";
    items.insert(items.begin(), Format("%llu:", N(t.Reconnects())));
    // The time away is averaged over all clients, not just those that reconnected: 30,000 ms among
    // 10 clients reads 3.0 s.
    items.push_back(Format("away %.1f s a client", r.clients > 0 ? static_cast<double>(t.awayMs) / 1000.0 / r.clients : 0.0));
    out += Wrapped("reconnects", items, w, " ");
  }
  out += Wrapped("ticks", {Format("%llu, %llu missed;", N(r.ticks), N(r.missedTicks)),
                           "lateness p99 " + Ms(r.tickLateness.Percentile(99)) + ";",
                           "sending p50 " + Ms(r.tickCost.Percentile(50)), "p99 " + Ms(r.tickCost.Percentile(99))},
                 w, " ");
  return out;
}

// "event 1260, chat 3", the counts that are not 0 (empty: none).
std::string NonZero(const std::vector<std::pair<std::string, uint64_t>>& counts) {
  std::string text;
  for (const auto& [name, n] : counts) {
    if (n > 0) text += (text.empty() ? "" : ", ") + name + " " + std::to_string(n);
  }
  return text;
}

// A scenario's steps, each with what it sent and what came back, then the
// iterations as a whole and what no step awaited.
std::string Steps(const Report& r, const Screen& screen) {
  std::string out;
  for (const StepFigures& s : r.steps) {
    const ClientTotals& t = s.totals;
    // This entry is no step of the flow: it holds what arrived without being awaited, so it gets a
    // line of its own kind, and none at all if its counts are all 0.
    if (s.name == kUnaskedStep) {
      std::vector<std::string> items;
      for (auto [label, counts] : {std::pair{"pushes", &s.pushes}, std::pair{"unexpected", &s.unexpected},
                                   std::pair{"unparsable", &s.unparsable}, std::pair{"push checks failed", &s.checks}}) {
        const std::string text = NonZero(*counts);
        if (!text.empty()) items.push_back(std::string(label) + ": " + text + ";");
      }
      if (!items.empty()) out += Wrapped("unasked", items, screen.width, " ");
      continue;
    }
    const bool flow = s.name == kFlowStep;
    if (IsFanOut(s.name)) {  // pushes timed from the stamps they carry
      std::vector<std::string> items = {s.name + ":", Format("pushes timed %llu", N(t.matched)),
                                        "p50 " + Ms(s.latency.Percentile(50)), "p99 " + Ms(s.latency.Percentile(99)),
                                        "from due p99 " + Ms(s.latencyFromDue.Percentile(99))};
      for (const auto& [what, n] : s.pushes) {
        // The timed pushes have their item above already; the remaining entries say what became of
        // the others.
        if (n > 0 && what != kFanOutTimed) items.push_back(Format("%s %llu", what.c_str(), N(n)));
      }
      out += Wrapped("step", items, screen.width);
      continue;
    }
    // For the whole-flow entry, `matched` is a count of iterations; for an ordinary step it is a
    // count of answers.
    std::vector<std::string> items = {
        flow ? Format("iterations %llu", N(t.matched)) : Format("sent %llu, answered %llu", N(t.framesSent), N(t.matched))};
    if (s.latency.Count() > 0 || s.latencyFromDue.Count() > 0) {
      items.insert(items.end(), {"p50 " + Ms(s.latency.Percentile(50)), "p99 " + Ms(s.latency.Percentile(99)),
                                 "from due p99 " + Ms(s.latencyFromDue.Percentile(99))});
    } else {
      items.push_back("none timed");  // a step that awaits nothing, or whose replies never came
    }
    // What went wrong with it, or late: each figure of the table that
    // points at a fault, or is counted by step, and is not 0.
    for (const Figure& f : Figures()) {
      const uint64_t n = t.*f.total;
      // Sent and matched are in the first item already, under wording that fits the entry.
      if (n == 0 || f.total == &ClientTotals::framesSent || f.total == &ClientTotals::matched) continue;
      // A figure with neither a gate nor a step metric says nothing about a single step. Of those
      // that pass, the gated ones are put in red and the rest stay plain.
      if (f.gate == Gate::None && f.stepMetric == nullptr) continue;
      items.push_back(Red(Format("%s %llu", f.label, N(n)), screen.color && f.gate != Gate::None));
    }
    items.insert(items.begin(), s.name + ":");
    if (const std::string failed = NonZero(s.checks); !failed.empty()) {
      items.push_back(Red("checks failed: " + failed, screen.color));
    }
    if (const std::string failed = NonZero(s.failures); !failed.empty()) {
      items.push_back(Red("failed by reason: " + failed, screen.color));
    }
    out += Wrapped("step", items, screen.width);
  }
  return out;
}

// The generator's health, what was left out, the thresholds and the result.
std::string Judgement(const Report& r, const Screen& screen) {
  std::string out;
  // An invalid generator is always reported. A valid one gets its line if a thread's load was
  // measured; with busiestThread at 0 nothing is said.
  if (!r.generatorValid) {
    out += Wrapped("generator", {Red("INVALID", screen.color) + ":", r.generatorNote,
                                 "(these figures are the generator's limit, not the server's)"},
                   screen.width, " ");
  } else if (r.busiestThread > 0) {
    std::vector<std::string> items = {Format("ok: busiest I/O thread %.0f %%,", 100 * r.busiestThread),
                                      Format("%llu sends more than an interval late", N(r.lateOverInterval))};
    // Per echo; in a scenario, per record received (a broker's pushes are
    // most of what it reads).
    const bool scenario = !r.steps.empty();
    // The divisor fits the kind of run, and the unit named in the text below must change along
    // with it: 500 wakes for 1000 echoes read 0.50 wakes an echo.
    const double per = static_cast<double>(scenario ? r.totals.records : r.totals.matched);
    if (per > 0 && r.wakes > 0) {
      items.back() += ";";
      items.push_back(Format(scenario ? "%.2f wakes and %.2f system calls a record received"
                                      : "%.2f wakes and %.2f system calls an echo",
                             static_cast<double>(r.wakes) / per, static_cast<double>(r.syscalls) / per));
      // The gathering time and I/O kind belong to one run, so they are left out when several were
      // merged.
      if (r.runs.size() == 1) {
        const RunInfo& run = r.runs.front();
        items.push_back(run.io.empty() ? Format("(gathering %g us)", run.gatherUs)
                                       : Format("(gathering %g us, %s)", run.gatherUs, run.io.c_str()));
      }
    }
    out += Wrapped("generator", items, screen.width, " ");
  }
  if (const Stalls& s = r.stalls; s.count > 0) {
    // The reason given is that of the first entry in `longest`, so the list has to start with the
    // longest stall for the text to be true.
    const char* kind = s.longest.empty() ? "" : s.longest.front().busy ? " (its own work)" : " (a pause of the machine)";
    std::vector<std::string> items = {Format("%llu, %.0f ms in all, the longest %.0f ms%s;", N(s.count),
                                             static_cast<double>(s.totalNs) / 1e6, static_cast<double>(s.LongestNs()) / 1e6,
                                             kind),
                                      Format("%llu sends were due during them", N(s.delayedSends))};
    out += Wrapped("stalls", items, screen.width, " ");
  }
  if (r.logLinesDropped > 0) {
    out += Format("  log          %llu lines dropped: the log's reader did not take them in time (the run did not wait)\n",
                  N(r.logLinesDropped));
  }
  if (r.latency.OverRange() > 0) {
    out += Format("  over range   %llu echoes took over 60 s (counted as 60 s)\n", N(r.latency.OverRange()));
  }
  for (const ThresholdResult& th : r.thresholds) {
    // The coloured word comes last, after the padded columns: printf padding counts escape bytes
    // as width and would shift anything aligned after them.
    out += Format("  threshold    %-20s %-12s ", th.expr.c_str(), ThresholdValueText(th).c_str()) +
           (th.pass ? std::string("pass") : Red("FAIL", screen.color)) + "\n";
  }
  // A scenario's server that ends its connections and answers nothing may
  // be one that could not read what the file makes it send.
  const ClientTotals& t = r.totals;
  // One answered request is enough to hold the hint back, as it shows that the server could read
  // at least some frames.
  if (!r.steps.empty() && t.matched == 0 && t.framesSent > 0 && t.closedByServer + t.connectionFailures > 0) {
    out += Wrapped("hint", {"the server answered no request and ended connections (closed or reset):",
                            "if it could not read the frames, the file's wire may be what is wrong (a length's",
                            "kind, what it counts, its adjust); `frameload-cli scenario show FILE` shows each",
                            "frame's bytes"},
                   screen.width, " ");
  }
  const Verdict verdict = VerdictOf(r);
  // An interrupted run and one without thresholds are not failures, so their result stays
  // uncoloured.
  const bool red = verdict.kind == VerdictKind::Fail || verdict.kind == VerdictKind::Invalid;
  return out + "  result       " + (red ? Red(verdict.text, screen.color) : verdict.text) + "\n";
}

}  // namespace

std::string SummaryText(const Report& r, const Screen& screen) {
  return Heading(r, screen) + Movement(r, screen.width) + Accounts(r, screen.width) + Steps(r, screen) +
         Judgement(r, screen);
}

void PrintSummary(FILE* out, const Report& report) {
  std::fputs(SummaryText(report, Screen::Of(out)).c_str(), out);
}

std::string CompareValue(const CompareRow& r, double v) {
  // Latencies are whole microseconds, so a fraction in the double is cut off, not rounded.
  if (r.kind == MetricKind::Latency) return Ms(static_cast<uint64_t>(v));
  if (r.kind == MetricKind::Rate) return Format("%.1f", v);
  return Format("%.0f", v);
}

std::string CompareChange(const CompareRow& r) {
  const double change = r.now - r.base;
  std::string text;
  if (r.kind == MetricKind::Latency) {
    // Ms takes an unsigned number, so the size is formatted first and the sign put in front. From
    // 1000 to 1250 microseconds gives "+0.250 ms (+25.0 %)"; no change gives "+0.000 ms" with no
    // share.
    text = Ms(static_cast<uint64_t>(std::abs(change)));
    text.insert(text.begin(), change < 0 ? '-' : '+');
  } else {
    text = Format("%+.*f", r.kind == MetricKind::Rate ? 1 : 0, change);
  }
  if (r.base != 0 && change != 0) text += Format(" (%+.1f %%)", change / r.base * 100);
  if (r.base == 0 && change != 0) text += " (new)";  // no share of nothing
  return text;
}

std::string CompareText(const Comparison& c, const std::string& baseName, const std::string& newName,
                        const Screen& screen) {
  std::string out = "frameload-cli compare: " + baseName + " -> " + newName + "\n";
  for (const std::string& d : c.differences) out += "  the runs differ in " + d + "\n";
  // A step's rows where both runs measured nothing and nothing failed are
  // left out of the text (the JSON has them all).
  const auto shown = [](const CompareRow& r) { return r.step.empty() || r.base != 0 || r.now != 0 || !r.pass; };
  // The first column starts at 18 and grows to the longest metric among the rows shown; skipped
  // rows must not widen it.
  int width = 18;
  for (const CompareRow& r : c.rows) {
    if (shown(r)) width = std::max(width, static_cast<int>(r.metric.size()));
  }
  out += Format("  %-*s %14s %14s %24s  %s\n", width, "metric", "base", "new", "change", "tolerance");
  for (const CompareRow& r : c.rows) {
    if (!shown(r)) continue;
    std::string verdict;
    // A row without a tolerance is there for information and gets no verdict; the blanks this
    // leaves at its end are trimmed below.
    if (!r.tolerance.empty()) {
      verdict = r.tolerance + "  " + (r.pass ? std::string("pass") : Red("FAIL", screen.color));
      if (!r.note.empty()) verdict += " (" + r.note + ")";
    }
    std::string line = Format("  %-*s %14s %14s %24s  ", width, r.metric.c_str(), CompareValue(r, r.base).c_str(),
                              CompareValue(r, r.now).c_str(), CompareChange(r).c_str()) + verdict;
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  out += Format("  %-*s ", width, "result") + (c.pass ? std::string("pass") : Red("FAIL", screen.color)) + "\n";
  return out;
}

std::vector<std::string> ToleranceFailures(const Comparison& c) {
  std::vector<std::string> lines;
  // Rows come in the table's order. CompareText does not hide a failed row, so each line given
  // here can be found in its table too.
  for (const CompareRow& r : c.rows) {
    if (r.pass) continue;
    lines.push_back("tolerance failed: " + r.tolerance + " (" + r.metric + " " + CompareValue(r, r.base) + " -> " +
                    CompareValue(r, r.now) + (r.note.empty() ? "" : ", " + r.note) + ")");
  }
  return lines;
}
