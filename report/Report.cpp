/*
 * Builds a report from two readings of a traffic, turns it into JSON and back, merges the reports
 * of several machines, and writes and reads them as files. MakeReport subtracts the start reading
 * from the end one; ToJson and FromJson then mirror each other key by key, so a field added to one
 * needs its counterpart in the other. Histograms travel as their bucket counts, which lets Merge
 * add them and take percentiles of the whole. Merge does not call CheckMerge or ClientOverlaps: a
 * caller who wants those checks runs them on the same reports first. Functions that can fail
 * return false or nullopt and put the reason in `error`.
 */
#include "Report.h"

#include <algorithm>
#include <cstdio>

#include "Figures.h"
#include "Settings.h"
#include "Stamp.h"
#include "Thresholds.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <map>

namespace {

// --- histograms ------------------------------------------------------------

QJsonObject HistogramJson(const HistogramCounts& h) {
  // Empty buckets are skipped, and a filled one is written as [lowest value, count]. The
  // percentiles and the mean beside them are for people and other tools: HistogramFrom takes the
  // counts from the buckets, and of the summary figures only min, max and over_range.
  QJsonArray buckets;
  const auto& counts = h.Buckets();
  for (size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    buckets.append(QJsonArray{static_cast<qint64>(hdr::LowestEquivalent(i)), static_cast<qint64>(counts[i])});
  }
  return {
      {"count", static_cast<qint64>(h.Count())},
      {"min", static_cast<qint64>(h.Min())},
      {"mean", h.Mean()},
      {"p50", static_cast<qint64>(h.Percentile(50))},
      {"p90", static_cast<qint64>(h.Percentile(90))},
      {"p99", static_cast<qint64>(h.Percentile(99))},
      {"p999", static_cast<qint64>(h.Percentile(99.9))},
      {"max", static_cast<qint64>(h.Max())},
      {"over_range", static_cast<qint64>(h.OverRange())},
      {"histogram", QJsonObject{{"unit", "us"},
                                {"lowest", 1},
                                {"highest", static_cast<qint64>(hdr::kHighestTrackable)},
                                {"significant_digits", 2},
                                {"buckets", buckets}}},
  };
}

// Adds to `h`, so it expects an empty histogram, and a failure halfway leaves the buckets read so
// far in it. A missing value reads as an empty object and fails the layout test, which is why
// FromJson checks for an optional histogram's key before calling this.
bool HistogramFrom(const QJsonValue& value, HistogramCounts* h, std::string* error, const char* name) {
  const QJsonObject o = value.toObject();
  const QJsonObject layout = o["histogram"].toObject();
  if (layout["unit"].toString() != "us" || layout["lowest"].toInteger() != 1 ||
      layout["highest"].toInteger() != static_cast<qint64>(hdr::kHighestTrackable) ||
      layout["significant_digits"].toInt() != 2 || !layout["buckets"].isArray()) {
    *error = std::string(name) + ": a histogram of another layout (this frameload-cli reads unit us, lowest 1, "
             "highest " + std::to_string(hdr::kHighestTrackable) + ", 2 significant digits)";
    return false;
  }
  for (const QJsonValue& b : layout["buckets"].toArray()) {
    const QJsonArray pair = b.toArray();
    const qint64 value = pair[0].toInteger(-1), count = pair[1].toInteger(-1);
    // A missing or non-numeric entry reads as -1 and is refused with the negative ones. The trip
    // through IndexOf and LowestEquivalent accepts a value only when it is the lowest of its
    // bucket; another value would be quietly filed under a bucket the report did not name.
    if (pair.size() != 2 || value < 0 || count < 0 ||
        hdr::LowestEquivalent(hdr::IndexOf(static_cast<uint64_t>(value))) != static_cast<uint64_t>(value)) {
      *error = std::string(name) + ": a bucket that is not one of the layout's";
      return false;
    }
    h->AddToBucket(hdr::IndexOf(static_cast<uint64_t>(value)), static_cast<uint64_t>(count));
  }
  // The exact extremes (the buckets alone give them within 1%).
  if (h->Count() > 0) h->SetExtremes(o["min"].toInteger(), o["max"].toInteger());
  // Clamped before the cast, as a negative number would turn into a huge unsigned one.
  h->SetOverRange(static_cast<uint64_t>(std::max<qint64>(0, o["over_range"].toInteger())));
  return true;
}

// --- counters --------------------------------------------------------------

// A count as a JSON integer, and one read back (never negative).
qint64 Int(uint64_t v) { return static_cast<qint64>(v); }
// Without the clamp a -1 in a file would become 18446744073709551615. A missing key or a value
// that is no number gives 0, which is how fields absent from a report are read.
uint64_t Count(const QJsonValue& v) { return static_cast<uint64_t>(std::max<qint64>(0, v.toInteger())); }

// Each figure of the totals under its group and key (Figures.h), each group
// built whole and set once (the table keeps a group's rows together).
void TotalsInto(QJsonObject& o, const ClientTotals& t) {
  // A group is stored when the next row names a different one, and the last is stored after the
  // loop. If rows of a group were scattered through the table, the later batch would replace the
  // earlier one under the same key.
  QJsonObject group;
  const char* name = nullptr;
  for (const Figure& f : Figures()) {
    if (name != nullptr && std::strcmp(name, f.group) != 0) {
      o[name] = group;
      group = QJsonObject();
    }
    name = f.group;
    group[f.key] = Int(t.*f.total);
  }
  if (name != nullptr) o[name] = group;
  o["connect_failures"] = Int(t.connectFailures);  // also at the top, where a reader looks first
}

// A report from before "sent.awaited" counted what awaits a reply as
// "sent.stamped" (the built-in traffic's stamped records, each awaiting its
// echo; a scenario's requests).
ClientTotals TotalsFrom(const QJsonObject& o) {
  ClientTotals t;
  for (const Figure& f : Figures()) t.*f.total = Count(o[f.group].toObject()[f.key]);
  // Tests whether the key is there, not whether its value is 0: a report that does say 0 awaited
  // records must keep that 0.
  if (!o["sent"].toObject().contains("awaited")) t.awaitedSent = t.stampedSent;
  return t;
}

// The generator's stalls: how many, how long in all, the sends due during
// them, and the longest with when each began (s from the figures' start).
QJsonObject StallsJson(const Stalls& s) {
  // Times are kept in nanoseconds and written in units people read: a stall of 1,500,000 ns at
  // 2,000,000,000 ns becomes ms 1.5 and at_s 2. StallsFrom multiplies by the same factors to get
  // back.
  QJsonArray longest;
  for (const Stall& st : s.longest) {
    longest.append(QJsonObject{{"at_s", static_cast<double>(st.at) / 1e9},
                               {"ms", static_cast<double>(st.ns) / 1e6},
                               {"busy", st.busy}});
  }
  return {{"count", Int(s.count)}, {"total_ms", static_cast<double>(s.totalNs) / 1e6},
          {"delayed_sends", Int(s.delayedSends)}, {"longest", longest}};
}

// A time in a report (`units` of it a nanosecond) as nanoseconds: below 0
// or not a number is 0, beyond 64 bits the most (a report read from a file
// is no reason for a cast out of range).
uint64_t Nanoseconds(const QJsonValue& v, double units) {
  const double ns = v.toDouble() * units;
  // Written as a negated comparison so that NaN, for which each comparison is false, ends up here
  // as well.
  if (!(ns > 0)) return 0;
  // The limit is 2^64 itself, as UINT64_MAX has no exact double and would round up to it.
  // Converting a double that large to uint64_t is undefined behaviour, hence the test before the
  // cast.
  return ns >= 0x1p64 ? UINT64_MAX : static_cast<uint64_t>(ns);
}

Stalls StallsFrom(const QJsonObject& o) {
  Stalls s;
  s.count = Count(o["count"]);
  s.totalNs = Nanoseconds(o["total_ms"], 1e6);
  s.delayedSends = Count(o["delayed_sends"]);
  for (const QJsonValue& v : o["longest"].toArray()) {
    const QJsonObject st = v.toObject();
    s.longest.push_back({Nanoseconds(st["at_s"], 1e9), Nanoseconds(st["ms"], 1e6), st["busy"].toBool()});
  }
  // A file may list more stalls than a run keeps. The first kKept in the file's order stay,
  // without sorting, so this counts on the list having been written in the order wanted.
  if (s.longest.size() > Stalls::kKept) s.longest.resize(Stalls::kKept);
  return s;
}

// --- rows ------------------------------------------------------------------

QJsonObject SecondJson(const SecondSample& s) {
  // Holds percentiles and not histograms, so seconds of several machines can later be combined
  // only roughly; see AddSeconds.
  return {{"t", s.t},           {"connected", s.connected},      {"sent", Int(s.sent)},
          {"received", Int(s.received)}, {"echoed", Int(s.echoed)}, {"faults", Int(s.faults)},
          {"lost", static_cast<qint64>(s.lost)}, {"misrouted", Int(s.misrouted)},
          {"p50_us", Int(s.p50)}, {"p99_us", Int(s.p99)},         {"max_us", Int(s.max)},
          {"p50_due_us", Int(s.p50Due)}, {"p99_due_us", Int(s.p99Due)}, {"max_due_us", Int(s.maxDue)},
          {"target_clients", s.targetClients}, {"target_rate", s.targetRate}};
}

SecondSample SecondFrom(const QJsonObject& o) {
  SecondSample s;
  s.t = o["t"].toDouble();
  s.connected = o["connected"].toInt();
  s.sent = Count(o["sent"]);
  s.received = Count(o["received"]);
  s.echoed = Count(o["echoed"]);
  s.faults = Count(o["faults"]);
  // Signed, and read without the clamp of Count, so that a negative figure for a second survives
  // being written and read back.
  s.lost = o["lost"].toInteger();
  s.misrouted = Count(o["misrouted"]);
  s.p50 = Count(o["p50_us"]);
  s.p99 = Count(o["p99_us"]);
  s.max = Count(o["max_us"]);
  s.p50Due = Count(o["p50_due_us"]);  // absent from reports written before they were kept
  s.p99Due = Count(o["p99_due_us"]);
  s.maxDue = Count(o["max_due_us"]);
  s.targetClients = o["target_clients"].toDouble();
  s.targetRate = o["target_rate"].toDouble();
  return s;
}

// A client's latency is reduced to its count, p50, p99 and max. Its histogram is not written, so
// nothing finer can be worked out for a client from a stored report.
QJsonObject ClientJson(const ClientRow& c) {
  QJsonObject o{{"machine", c.machine}, {"client", static_cast<qint64>(c.index)}};
  TotalsInto(o, c.totals);
  o["latency_us"] = QJsonObject{{"count", Int(c.latencyCount)},
                                {"p50", Int(c.p50)},
                                {"p99", Int(c.p99)},
                                {"max", Int(c.max)}};
  QJsonArray from;
  for (uint32_t sender : c.misroutedFrom) from.append(static_cast<qint64>(sender));
  o["misrouted_from"] = from;
  return o;
}

// The counterpart of ClientJson. The totals go through TotalsFrom, so the rule for reports without
// sent.awaited holds for clients' rows too.
ClientRow ClientFrom(const QJsonObject& o) {
  ClientRow c;
  c.machine = o["machine"].toInt();
  c.index = static_cast<uint32_t>(o["client"].toInteger());
  c.totals = TotalsFrom(o);
  const QJsonObject l = o["latency_us"].toObject();
  c.latencyCount = Count(l["count"]);
  c.p50 = Count(l["p50"]);
  c.p99 = Count(l["p99"]);
  c.max = Count(l["max"]);
  for (const QJsonValue& v : o["misrouted_from"].toArray()) c.misroutedFrom.push_back(static_cast<uint32_t>(v.toInteger()));
  return c;
}

// RunFrom reads these keys back by the same names. A key renamed here alone would not fail there:
// the field would silently take its default.
QJsonObject RunJson(const RunInfo& r) {
  return {{"run", static_cast<qint64>(r.run)},
          {"run_id", QString::fromStdString(r.runId)},
          {"run_id_from", QString::fromStdString(r.runIdFrom)},
          {"client_offset", static_cast<qint64>(r.clientOffset)},
          {"target", QString::fromStdString(r.target)},
          {"clients", r.clients},
          {"interval_ms", r.intervalMs},
          {"pattern", QString::fromStdString(r.pattern)},
          {"size_min", r.minBody},
          {"size_max", r.maxBody},
          {"warmup_s", r.warmupS},
          {"duration_s", r.durationS},
          {"connect_s", r.connectS},
          {"connected", r.connected},
          {"interrupted", r.interrupted},
          {"started_at", r.startedAt},
          {"program", QString::fromStdString(r.program)},
          {"nodelay", r.noDelay},
          {"gather_us", r.gatherUs},
          {"io", QString::fromStdString(r.io)},
          {"scenario", QString::fromStdString(r.scenario)},
          {"tls", QString::fromStdString(r.tls)},
          {"stages", QJsonArray::fromStringList([&r] {
             QStringList list;
             for (const std::string& s : r.stages) list << QString::fromStdString(s);
             return list;
           }())}};
}

RunInfo RunFrom(const QJsonObject& o) {
  RunInfo r;
  r.run = static_cast<uint32_t>(o["run"].toInteger());
  r.runId = o["run_id"].toString().toStdString();
  r.runIdFrom = o["run_id_from"].toString().toStdString();
  r.clientOffset = static_cast<uint64_t>(std::max<qint64>(0, o["client_offset"].toInteger()));
  r.target = o["target"].toString().toStdString();
  r.clients = o["clients"].toInt();
  r.intervalMs = o["interval_ms"].toDouble();
  // Assigned only when present, so that a report without the key keeps RunInfo's default pattern
  // in place of an empty name.
  if (o.contains("pattern")) r.pattern = o["pattern"].toString().toStdString();
  r.minBody = o["size_min"].toInt();
  r.maxBody = o["size_max"].toInt();
  r.warmupS = o["warmup_s"].toDouble();
  r.durationS = o["duration_s"].toDouble();
  r.connectS = o["connect_s"].toDouble();
  // A report that does not say counts as connected, while `interrupted` and `nodelay` fall back to
  // false.
  r.connected = o["connected"].toBool(true);
  r.interrupted = o["interrupted"].toBool(false);
  r.startedAt = o["started_at"].toDouble();
  r.program = o["program"].toString().toStdString();
  r.noDelay = o["nodelay"].toBool(false);
  r.gatherUs = o["gather_us"].toDouble();
  r.io = o["io"].toString().toStdString();
  r.scenario = o["scenario"].toString().toStdString();
  r.tls = o["tls"].toString().toStdString();
  for (const QJsonValue& v : o["stages"].toArray()) r.stages.push_back(v.toString().toStdString());
  return r;
}

// What a report says of echoes: every stamped record that never got its
// echo is lost, skipped by a later echo or left unanswered.
ClientTotals Reported(ClientTotals t) {
  // Must run once on a set of totals. With 2 skipped and 3 unanswered, lost becomes 5 and
  // unanswered stays 3, so a second pass would make it 8. MakeReport applies it; FromJson and
  // Merge take lost as already complete.
  t.lost += t.unanswered;
  return t;
}

// --- a scenario's steps ----------------------------------------------------

// Counts by name; by record type only the types that counted something
// (every declared type is listed while a run counts, none needs a 0).
QJsonObject CountsJson(const std::vector<std::pair<std::string, uint64_t>>& counts, bool zeros = true) {
  // Names are the object's keys, so if a name came twice the later count would replace the
  // earlier.
  QJsonObject o;
  for (const auto& [name, n] : counts) {
    if (zeros || n > 0) o[QString::fromStdString(name)] = Int(n);
  }
  return o;
}

std::vector<std::pair<std::string, uint64_t>> CountsFrom(const QJsonValue& v) {
  // QJsonObject holds its keys sorted, so the counts come back in order of name, whatever order
  // they had before they were written.
  std::vector<std::pair<std::string, uint64_t>> counts;
  const QJsonObject o = v.toObject();
  for (auto it = o.begin(); it != o.end(); ++it) counts.emplace_back(it.key().toStdString(), Count(it.value()));
  return counts;
}

QJsonObject StepJson(const StepFigures& s) {
  QJsonObject o{{"name", QString::fromStdString(s.name)}};
  // Written only when true; StepFrom reads a missing key as false.
  if (s.once) o["once"] = true;
  TotalsInto(o, s.totals);
  // TotalsInto writes connection counters for any totals, but connections belong to the run and
  // not to one step. What is taken out here reads back as 0.
  o.remove("connect_failures");
  o.remove("connects");
  o.remove("reconnects");
  o["latency_us"] = HistogramJson(s.latency);
  o["latency_from_due_us"] = HistogramJson(s.latencyFromDue);
  o["checks"] = CountsJson(s.checks);
  if (!s.failures.empty()) o["failures"] = CountsJson(s.failures);
  o["unexpected"] = CountsJson(s.unexpected, false);
  o["unparsable"] = CountsJson(s.unparsable, false);
  o["pushes"] = CountsJson(s.pushes, false);
  return o;
}

bool StepFrom(const QJsonObject& o, StepFigures* s, std::string* error) {
  s->name = o["name"].toString().toStdString();
  s->once = o["once"].toBool(false);
  s->totals = TotalsFrom(o);
  // Prefixes the reason with the step, as in steps/login/latency_us, so that a bad histogram among
  // many steps can be found.
  const std::string where = "steps/" + s->name + "/";
  if (!HistogramFrom(o["latency_us"], &s->latency, error, (where + "latency_us").c_str()) ||
      !HistogramFrom(o["latency_from_due_us"], &s->latencyFromDue, error, (where + "latency_from_due_us").c_str())) {
    return false;
  }
  s->checks = CountsFrom(o["checks"]);
  s->failures = CountsFrom(o["failures"]);
  s->unexpected = CountsFrom(o["unexpected"]);
  s->unparsable = CountsFrom(o["unparsable"]);
  s->pushes = CountsFrom(o["pushes"]);
  return true;
}

// --- TLS ---------------------------------------------------------------------

QJsonObject TlsJson(const Report& r) {
  // The mode comes from the report and the rest from its TLS figures. The handshake count is there
  // for readers of the file; TlsFrom gets it from the histogram instead.
  const TlsFigures& t = r.tlsFigures;
  QJsonObject failures;
  for (size_t i = 0; i < t.failures.size(); ++i) failures[TlsFigures::kFailures[i]] = Int(t.failures[i]);
  return {{"mode", QString::fromStdString(r.tls)},
          {"protocol", QString::fromStdString(t.protocol)},
          {"cipher", QString::fromStdString(t.cipher)},
          {"handshakes", Int(t.handshake.Count())},
          {"handshake_latency_us", HistogramJson(t.handshake)},
          {"failures", failures},
          {"resumed", Int(t.resumed)},
          {"not_resumed", Int(t.notResumed)}};
}

bool TlsFrom(const QJsonObject& o, Report* r, std::string* error) {
  TlsFigures& t = r->tlsFigures;
  r->tls = o["mode"].toString().toStdString();
  // ToJson writes the tls block only when a mode is set, so a block that is present must name one
  // of these two. Anything else fails the whole report.
  if (r->tls != "verified" && r->tls != "insecure") {
    *error = "tls.mode: \"" + r->tls + "\" is neither verified nor insecure";
    return false;
  }
  t.protocol = o["protocol"].toString().toStdString();
  t.cipher = o["cipher"].toString().toStdString();
  if (!HistogramFrom(o["handshake_latency_us"], &t.handshake, error, "tls.handshake_latency_us")) return false;
  const QJsonObject failures = o["failures"].toObject();
  // Looks up the known reasons by name, so their order in the file does not matter. A reason the
  // file lacks reads as 0, and one this table lacks is ignored.
  for (size_t i = 0; i < t.failures.size(); ++i) t.failures[i] = Count(failures[TlsFigures::kFailures[i]]);
  t.resumed = Count(o["resumed"]);
  t.notResumed = Count(o["not_resumed"]);
  return true;
}

}  // namespace

// The figures are differences between the two readings, which is what keeps a warm-up out of them.
// Connects, handshakes and once steps are the exceptions, taken whole from the end reading. Both
// readings must be of the same traffic, `start` first.
Report MakeReport(const TrafficSettings& settings, int clients, const TrafficReading& start,
                  const TrafficReading& end, const std::vector<SecondSample>& perSecond, const char* program) {
  Report r;
  r.target = HostPort(settings.host, settings.port);
  r.clients = clients;
  r.intervalMs = static_cast<double>(settings.interval.count()) / 1000.0;
  // Gives 0 when the start was not recorded or the end is not after it, so the subtraction cannot
  // go below zero. Otherwise nanoseconds become seconds: 2,500,000,000 gives 2.5.
  r.durationS = start.at && end.at > start.at ? static_cast<double>(end.at - start.at) / 1e9 : 0;
  r.totals = Reported(end.totals.MeasuredSince(start.totals));
  r.latency = end.latency.Since(start.latency);
  r.latencyFromDue = end.latencyFromDue.Since(start.latencyFromDue);
  r.tickLateness = end.tickLateness.Since(start.tickLateness);
  r.tickCost = end.tickCost.Since(start.tickCost);
  r.connectLatency = end.connectLatency;  // every connect counts, those before the traffic too
  r.tlsFigures = end.tls;                  // and every handshake
  r.ticks = end.ticks - start.ticks;
  r.missedTicks = end.missedTicks - start.missedTicks;
  r.perSecond = perSecond;
  // Steps are paired by position, not by name, so both readings must list them in the same order.
  // A step beyond the end of the start's list has nothing to subtract and is taken whole.
  for (size_t i = 0; i < end.steps.size(); ++i) {
    // A once step is a connection's set-up, counted whole as connects are,
    // whatever the warm-up.
    StepFigures step = i < start.steps.size() && !end.steps[i].once ? end.steps[i].Since(start.steps[i]) : end.steps[i];
    step.totals = Reported(step.totals);
    r.steps.push_back(std::move(step));
  }
  // Finds a client's start reading by its number, since the two readings may hold different
  // clients. The pointers refer into `start`, which outlives the map.
  std::map<uint32_t, const ClientReading*> before;
  for (const ClientReading& c : start.clients) before[c.index] = &c;
  for (const ClientReading& c : end.clients) {
    ClientRow row;
    row.index = c.index;
    auto earlier = before.find(c.index);
    // A client missing from the start reading joined later, so its whole totals and its ready
    // percentiles belong to the measured time.
    if (earlier == before.end()) {
      row.totals = Reported(c.totals);
      row.latencyCount = c.latencyCount;
      row.p50 = c.p50;
      row.p99 = c.p99;
      row.max = c.max;
    } else {
      row.totals = Reported(c.totals.MeasuredSince(earlier->second->totals));
      // Percentiles cannot be subtracted, so the bucket counts are, and the percentiles are taken
      // from what is left. With 100 values at the start and 150 at the end, p50 and p99 describe
      // the 50 in between.
      const HistogramCounts latency = c.latency.Counts().Since(earlier->second->latency.Counts());
      row.latencyCount = latency.Count();
      row.p50 = latency.Percentile(50);
      row.p99 = latency.Percentile(99);
      row.max = latency.Max();
    }
    // Taken whole from the end reading, with nothing subtracted, unlike the counts beside it.
    row.misroutedFrom = c.misroutedFrom;
    r.perClient.push_back(std::move(row));
  }
  // One entry for this process's run; Merge later gathers the entries of several. Fields not set
  // here, such as runId, startedAt and scenario, keep their defaults until a caller fills them in.
  RunInfo run;
  run.run = ThisRun();
  run.target = r.target;
  run.clients = clients;
  run.intervalMs = r.intervalMs;
  run.pattern = r.pattern;
  run.minBody = settings.minBody;
  run.maxBody = settings.maxBody;
  run.durationS = r.durationS;
  run.program = program;
  run.noDelay = settings.noDelay;
  r.runs.push_back(run);
  return r;
}

QJsonObject ToJson(const Report& r) { return ToJson(r, true); }

// With `perClient` false the per_client key is still written, as an empty array; WriteInPieces
// replaces it with a marker and streams the rows itself.
QJsonObject ToJson(const Report& r, bool perClient) {
  QJsonObject o{{"frameload_report", ReportVersion},
                {"target", QString::fromStdString(r.target)},
                {"clients", r.clients},
                {"interval_ms", r.intervalMs},
                {"pattern", QString::fromStdString(r.pattern)},
                {"duration_s", r.durationS},
                {"warmup_s", r.warmupS},
                {"machines", r.machines},
                {"run_id", QString::fromStdString(RunIdOf(r))},
                {"interrupted", r.interrupted}};
  TotalsInto(o, r.totals);
  o["latency_us"] = HistogramJson(r.latency);
  o["latency_from_due_us"] = HistogramJson(r.latencyFromDue);
  o["ticks"] = QJsonObject{{"count", Int(r.ticks)},
                           {"missed", Int(r.missedTicks)},
                           {"lateness_us", HistogramJson(r.tickLateness)},
                           {"cost_us", HistogramJson(r.tickCost)}};
  o["connect_latency_us"] = HistogramJson(r.connectLatency);
  if (!r.tls.empty()) o["tls"] = TlsJson(r);
  QJsonArray runs, seconds, clients, thresholds;
  for (const RunInfo& run : r.runs) runs.append(RunJson(run));
  o["runs"] = runs;
  for (const SecondSample& s : r.perSecond) seconds.append(SecondJson(s));
  if (perClient) {
    for (const ClientRow& c : r.perClient) clients.append(ClientJson(c));
  }
  for (const ThresholdResult& t : r.thresholds) {
    QJsonObject one{{"expr", QString::fromStdString(t.expr)}, {"value", t.value}, {"pass", t.pass}};
    if (!t.note.empty()) one["note"] = QString::fromStdString(t.note);
    thresholds.append(one);
  }
  o["per_second"] = seconds;
  o["per_client"] = clients;
  if (!r.steps.empty()) {
    QJsonArray steps;
    for (const StepFigures& step : r.steps) steps.append(StepJson(step));
    o["steps"] = steps;
  }
  o["thresholds"] = thresholds;
  o["pass"] = r.pass;
  o["valid"] = r.generatorValid;  // false: the figures are the generator's limit; no verdict
  o["generator"] = QJsonObject{{"valid", r.generatorValid},
                               {"note", QString::fromStdString(r.generatorNote)},
                               {"late_over_interval", Int(r.lateOverInterval)},
                               {"busiest_thread", r.busiestThread},
                               {"window_s", r.generatorWindowS},
                               {"wakes", Int(r.wakes)},
                               {"syscalls", Int(r.syscalls)},
                               {"stalls", StallsJson(r.stalls)}};
  o["log_lines_dropped"] = Int(r.logLinesDropped);
  return o;
}

// Strict where a wrong reading would spoil the figures: the schema version, the histograms' layout
// and the TLS mode. Other missing keys take a default, so reports that lack later additions still
// load.
std::optional<Report> FromJson(const QJsonObject& o, std::string* error) {
  if (!o.contains("frameload_report")) {
    *error = "not a frameload report";
    return std::nullopt;
  }
  if (o["frameload_report"].toInt() != ReportVersion && o["frameload_report"].toInt() != 2) {
    *error = "a report of schema version " + std::to_string(o["frameload_report"].toInt()) +
             "; this frameload-cli reads versions 2 and " + std::to_string(ReportVersion);
    return std::nullopt;
  }
  Report r;
  r.target = o["target"].toString().toStdString();
  r.clients = o["clients"].toInt();
  r.intervalMs = o["interval_ms"].toDouble();
  if (o.contains("pattern")) r.pattern = o["pattern"].toString().toStdString();
  r.durationS = o["duration_s"].toDouble();
  r.warmupS = o["warmup_s"].toDouble();
  // At least 1, because Merge numbers machines by adding these up. A 0 would give the next
  // report's clients the same machine numbers as this one's.
  r.machines = std::max(1, o["machines"].toInt(1));
  r.interrupted = o["interrupted"].toBool(false);
  for (const QJsonValue& v : o["runs"].toArray()) r.runs.push_back(RunFrom(v.toObject()));
  r.totals = TotalsFrom(o);
  const QJsonObject ticks = o["ticks"].toObject();
  if (!HistogramFrom(o["latency_us"], &r.latency, error, "latency_us") ||
      !HistogramFrom(o["latency_from_due_us"], &r.latencyFromDue, error, "latency_from_due_us") ||
      !HistogramFrom(ticks["lateness_us"], &r.tickLateness, error, "ticks.lateness_us") ||
      !HistogramFrom(ticks["cost_us"], &r.tickCost, error, "ticks.cost_us")) {
    return std::nullopt;
  }
  // Optional, unlike the four histograms above: without the key the connect latency stays empty,
  // but one that is present must be readable.
  if (o.contains("connect_latency_us") &&
      !HistogramFrom(o["connect_latency_us"], &r.connectLatency, error, "connect_latency_us")) {
    return std::nullopt;
  }
  if (o.contains("tls") && !TlsFrom(o["tls"].toObject(), &r, error)) return std::nullopt;
  r.ticks = Count(ticks["count"]);
  r.missedTicks = Count(ticks["missed"]);
  for (const QJsonValue& s : o["per_second"].toArray()) r.perSecond.push_back(SecondFrom(s.toObject()));
  for (const QJsonValue& c : o["per_client"].toArray()) r.perClient.push_back(ClientFrom(c.toObject()));
  for (const QJsonValue& v : o["steps"].toArray()) {
    StepFigures step;
    if (!StepFrom(v.toObject(), &step, error)) return std::nullopt;
    r.steps.push_back(std::move(step));
  }
  for (const QJsonValue& v : o["thresholds"].toArray()) {
    const QJsonObject t = v.toObject();
    const std::string expr = t["expr"].toString().toStdString();
    // The expression is parsed again only to learn whether its metric is a latency, which the JSON
    // does not store. One that no longer parses is kept with its value and verdict, as not a
    // latency, and the parser's reason is dropped.
    std::string ignored;
    const auto parsed = ParseThreshold(expr, &ignored);
    const ThresholdMetric* metric = parsed ? FindThresholdMetric(parsed->metric) : nullptr;
    r.thresholds.push_back({expr, t["value"].toDouble(), t["pass"].toBool(),
                            metric != nullptr && metric->kind == MetricKind::Latency, t["note"].toString().toStdString()});
  }
  r.pass = o["pass"].toBool(true);
  const QJsonObject generator = o["generator"].toObject();
  // A report that says nothing of its generator counts as valid, with no note.
  r.generatorValid = generator["valid"].toBool(true);
  r.generatorNote = generator["note"].toString().toStdString();
  r.lateOverInterval = Count(generator["late_over_interval"]);
  r.busiestThread = generator["busiest_thread"].toDouble();
  r.generatorWindowS = generator["window_s"].toDouble();
  r.wakes = Count(generator["wakes"]);
  r.syscalls = Count(generator["syscalls"]);
  r.stalls = StallsFrom(generator["stalls"].toObject());
  r.logLinesDropped = Count(o["log_lines_dropped"]);
  return r;
}

namespace {

// The Unix time the merged per-second samples count from: the earliest
// start of any report's figures, or 0 when some report does not say.
double SecondsOrigin(const std::vector<Report>& reports) {
  // 0 stands for not known throughout. One run without a start time, or one report without runs,
  // makes the answer 0 for the whole set, and AddSeconds then lines up all samples by position:
  // clock times for some reports and positions for others would not fit together.
  double origin = 0;
  for (const Report& r : reports) {
    double start = 0;
    for (const RunInfo& run : r.runs) {
      if (run.FiguresStart() == 0) return 0;
      start = start == 0 ? run.FiguresStart() : std::min(start, run.FiguresStart());
    }
    if (start == 0) return 0;
    origin = origin == 0 ? start : std::min(origin, start);
  }
  return origin;
}

// The Unix time `r`'s per-second samples count from (0: not known).
double SecondsStart(const Report& r) {
  // Does not stop at an unknown start as SecondsOrigin does. AddSeconds asks for it only when the
  // origin is above 0, and by then each run is known to have a start.
  double start = 0;
  for (const RunInfo& run : r.runs) start = start == 0 ? run.FiguresStart() : std::min(start, run.FiguresStart());
  return start;
}

// Adds `r`'s samples into `into`: each into the second of the wall clock
// it ends in, counted from `origin`, or (origin 0) by position.
void AddSeconds(const Report& r, double origin, std::vector<SecondSample>* into) {
  // How far this report's start lies after the earliest one. With an origin of 1000 and a start of
  // 1002 the offset is 2, and its sample at t 1 is moved to t 3.
  const double offset = origin > 0 ? SecondsStart(r) - origin : 0;
  for (size_t i = 0; i < r.perSecond.size(); ++i) {
    const SecondSample& o = r.perSecond[i];
    const double t = offset + o.t;
    // A sample is stamped with the end of its second, so t 3 belongs in slot 2, the third second.
    // Rounding absorbs timer jitter: 2.98 and 3.02 land in the same slot. The clamp keeps a t that
    // rounds to 0 from giving index -1.
    const size_t at = origin > 0 ? static_cast<size_t>(std::max(0L, std::lround(t) - 1)) : i;
    while (into->size() <= at) into->push_back(SecondSample{});
    SecondSample& s = (*into)[at];
    // The slot keeps the latest end time among its samples. Without an origin, t is the report's
    // own and is not shifted.
    s.t = origin > 0 ? std::max(s.t, t) : std::max(s.t, o.t);
    s.connected += o.connected;
    s.sent += o.sent;
    s.received += o.received;
    s.echoed += o.echoed;
    s.faults += o.faults;
    s.misrouted += o.misrouted;
    s.lost += o.lost;
    // Percentiles cannot be added without their histograms, so the worst machine's stands for the
    // second. With p99 of 800 and 1200 µs the slot says 1200; the p99 of both together would not
    // be higher. Counts and targets are summed, as the machines share the load.
    s.p50 = std::max(s.p50, o.p50);
    s.p99 = std::max(s.p99, o.p99);
    s.max = std::max(s.max, o.max);
    s.p50Due = std::max(s.p50Due, o.p50Due);
    s.p99Due = std::max(s.p99Due, o.p99Due);
    s.maxDue = std::max(s.maxDue, o.maxDue);
    s.targetClients += o.targetClients;
    s.targetRate += o.targetRate;
  }
}

}  // namespace

// An empty list gives a default Report. Thresholds and their verdict are not carried over, since a
// verdict on one machine's figures says nothing of the sum; they have to be judged anew on the
// result.
Report Merge(const std::vector<Report>& reports) {
  Report m;
  if (reports.empty()) return m;
  const double origin = SecondsOrigin(reports);
  m.target = reports.front().target;
  m.intervalMs = reports.front().intervalMs;
  m.pattern = reports.front().pattern;
  // Starts at 0 so that the loop's sum counts just the machines of the reports given.
  m.machines = 0;
  for (size_t k = 0; k < reports.size(); ++k) {
    const Report& r = reports[k];
    // Read before this report's machines are added. If the first report has 2 machines, a row of
    // machine 0 in the second becomes machine 2.
    const int firstMachine = m.machines;  // this report's machines follow the ones before
    if (r.target != m.target) m.target = "(several)";
    m.clients += r.clients;
    m.durationS = std::max(m.durationS, r.durationS);
    m.warmupS = std::max(m.warmupS, r.warmupS);
    m.machines += r.machines;
    m.interrupted |= r.interrupted;
    // One invalid generator makes the merged figures invalid, and the notes of the invalid ones
    // are joined with semicolons.
    if (!r.generatorValid) {
      m.generatorValid = false;
      m.generatorNote += (m.generatorNote.empty() ? "" : "; ") + r.generatorNote;
    }
    m.lateOverInterval += r.lateOverInterval;
    m.busiestThread = std::max(m.busiestThread, r.busiestThread);
    m.logLinesDropped += r.logLinesDropped;
    m.wakes += r.wakes;
    m.syscalls += r.syscalls;
    m.stalls.Add(r.stalls);
    m.runs.insert(m.runs.end(), r.runs.begin(), r.runs.end());
    m.totals.Add(r.totals);
    m.latency.Add(r.latency);
    m.latencyFromDue.Add(r.latencyFromDue);
    m.tickLateness.Add(r.tickLateness);
    m.tickCost.Add(r.tickCost);
    m.connectLatency.Add(r.connectLatency);
    // The weaker mode wins: once insecure is seen, a later verified does not replace it. An unset
    // mode gives way to whatever the next report has, so plain and verified together read as
    // verified.
    if (r.tls == "insecure" || m.tls.empty()) m.tls = r.tls;
    m.tlsFigures.Add(r.tlsFigures);
    m.ticks += r.ticks;
    m.missedTicks += r.missedTicks;
    AddSeconds(r, origin, &m.perSecond);
    for (const StepFigures& step : r.steps) {
      // Steps are matched by name here, not by position, so the reports may list them in different
      // orders. The result has them in order of first appearance.
      auto at = std::find_if(m.steps.begin(), m.steps.end(), [&](const StepFigures& s) { return s.name == step.name; });
      if (at == m.steps.end()) {
        m.steps.push_back(step);
      } else {
        at->Add(step);
      }
    }
    // Takes each row by value, because its machine number changes and the source reports are
    // const.
    for (ClientRow row : r.perClient) {
      row.machine = firstMachine + row.machine;
      m.perClient.push_back(std::move(row));
    }
  }
  return m;
}

// `names` runs parallel to `reports` and must be at least as long. Stops at the first conflict;
// the run numbers, program and run id seen so far are held across all the reports, so two runs
// inside one file are checked against each other too.
bool CheckMerge(const std::vector<Report>& reports, const std::vector<std::string>& names, std::string* error) {
  std::map<uint32_t, std::string> seen;  // run number -> the file that had it
  std::pair<std::string, std::string> program;  // the first named program, and its file
  std::pair<std::string, std::string> test;     // the first run id, and its file
  for (size_t k = 0; k < reports.size(); ++k) {
    for (const RunInfo& run : reports[k].runs) {
      // Ids made up (from --start-at or at random) declare nothing: runs
      // started apart without --run-id still merge.
      const bool declared = !run.runId.empty() && (run.runIdFrom == "option" || run.runIdFrom.empty());
      // The first declared id sets the one the others must equal. An id with no recorded origin
      // counts as declared; one marked with an origin other than "option" is passed over.
      if (declared && test.first.empty()) test = {run.runId, names[k]};
      if (declared && run.runId != test.first) {
        *error = names[k] + ": a run of run id " + run.runId + " beside one of " + test.first + " (" + test.second +
                 "): merge the reports of one run (--run-id)";
        return false;
      }
      // A run that names no program is compared with nothing and does not become the reference
      // either.
      if (!run.program.empty() && program.first.empty()) program = {run.program, names[k]};
      if (!run.program.empty() && run.program != program.first) {
        *error = names[k] + ": a run of " + run.program + " beside one of " + program.first + " (" + program.second +
                 "): the window times each tick's lateness and frameload-cli each record's; merge each program's "
                 "runs apart";
        return false;
      }
      // emplace leaves an existing entry alone, so on a duplicate at->second still names the file
      // that brought the run first.
      auto [at, fresh] = seen.emplace(run.run, names[k]);
      if (!fresh) {
        *error = names[k] + ": run " + std::to_string(run.run) + " is already in " +
                 (at->second == names[k] ? "this report" : at->second) + "; a run is merged once";
        return false;
      }
    }
  }
  return true;
}

// Gives warnings and not a refusal: a line for a run whose client numbers meet those of an earlier
// one. `names` runs parallel to `reports` here as well.
std::vector<std::string> ClientOverlaps(const std::vector<Report>& reports, const std::vector<std::string>& names) {
  struct Span {
    uint64_t first, end;  // client numbers [first, end)
    size_t file;
  };
  std::vector<Span> spans;
  std::vector<std::string> lines;
  for (size_t k = 0; k < reports.size(); ++k) {
    for (const RunInfo& run : reports[k].runs) {
      // Runs without a scenario are left out, and so are runs without clients, whose range would
      // be empty.
      if (run.scenario.empty() || run.clients <= 0) continue;
      const Span mine{run.clientOffset, run.clientOffset + static_cast<uint64_t>(run.clients), k};
      for (const Span& other : spans) {
        // The overlap goes from the later start to the earlier end. Runs of 100 clients at offsets
        // 0 and 50 are [0,100) and [50,150), which share [50,100), reported as clients 50-99. At
        // offsets 0 and 100 both bounds are 100, so ranges that merely touch do not count.
        const uint64_t first = std::max(mine.first, other.first), end = std::min(mine.end, other.end);
        if (first >= end) continue;
        lines.push_back(names[k] + ": clients " + std::to_string(first) + "-" + std::to_string(end - 1) +
                        " of its scenario run are also " +
                        (other.file == k ? std::string("another of its runs'") : names[other.file] + "'s") +
                        ": those machines sent as the same clients, with the same CSV rows (--client-offset)");
        break;  // a line a run: enough to say which to mend
      }
      // Kept even when it overlapped, so that later runs are compared with this one too.
      spans.push_back(mine);
    }
  }
  return lines;
}

// Accepts 1 to 64 characters. The ranges are spelled out so that the answer does not depend on the
// locale, and a byte outside ASCII is refused.
bool ValidRunId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
  });
}

// Gives an id only when each run has the same one. No runs, a run without an id, or two ids such
// as a and b give an empty string, which is what ToJson then writes for run_id.
std::string RunIdOf(const Report& report) {
  std::string id;
  for (const RunInfo& run : report.runs) {
    if (run.runId.empty() || (!id.empty() && run.runId != id)) return "";
    id = run.runId;
  }
  return id;
}

namespace {

// "70 ms", "0.1 ms": an interval as a person writes it.
std::string Milliseconds(double ms) {
  char text[32];
  // %g drops trailing zeros and keeps six significant digits, so 70.0 becomes "70 ms".
  // SettingDifferences compares these texts, so intervals that differ only beyond the sixth digit
  // count as equal.
  std::snprintf(text, sizeof text, "%g ms", ms);
  return text;
}

}  // namespace

std::vector<std::string> SettingDifferences(const Report& report) {
  struct Setting {
    const char* name;
    std::string (*text)(const RunInfo&);
  };
  // A setting is compared through the text it is shown as, so adding one takes a single row here.
  // The lambdas capture nothing, which lets them be stored as plain function pointers. The number
  // of clients is not in the table, so runs that differ only in that yield no line.
  static const Setting kSettings[] = {
      {"target", [](const RunInfo& r) { return r.target; }},
      {"interval", [](const RunInfo& r) { return Milliseconds(r.intervalMs); }},
      {"pattern", [](const RunInfo& r) { return r.pattern; }},
      {"size", [](const RunInfo& r) { return std::to_string(r.minBody) + "-" + std::to_string(r.maxBody); }},
      {"warm-up", [](const RunInfo& r) { return QString::number(r.warmupS).toStdString() + " s"; }},
  };
  std::vector<std::string> differences;
  for (const Setting& s : kSettings) {
    std::vector<std::string> values;
    for (const RunInfo& run : report.runs) {
      const std::string v = s.text(run);
      if (std::find(values.begin(), values.end(), v) == values.end()) values.push_back(v);
    }
    // Fewer than two distinct texts means that the runs agree, or that there are none. Otherwise
    // the values follow in the order they were first met, as in "interval (70 ms, 100 ms)".
    if (values.size() < 2) continue;
    std::string line = std::string(s.name) + " (";
    for (size_t i = 0; i < values.size(); ++i) line += (i ? ", " : "") + values[i];
    differences.push_back(line + ")");
  }
  return differences;
}

namespace {

// Writes the report in pieces: the document without its per-client rows,
// and the rows one at a time where it names them, so that a report of
// tens of thousands of clients is never one document in memory. The text
// is the one QJsonDocument writes of the whole.
template <class Write>
bool WriteInPieces(const Report& report, Write&& write) {
  // Stands in for the rows while the rest is serialized, with the quotes it will have in the text.
  // Quotes inside a JSON string are escaped, so it cannot match in the middle of some other value.
  constexpr char kRows[] = "\"frameload per_client rows\"";
  QJsonObject o = ToJson(report, false);
  // Strips the quotes, which the JSON writer adds again. The literal has 27 characters, and sizeof
  // counts the closing null as the 28th, so 28 - 3 leaves the 25 between the quotes.
  o["per_client"] = QString(kRows).mid(1, static_cast<qsizetype>(sizeof kRows) - 3);
  const QByteArray whole = QJsonDocument(o).toJson(QJsonDocument::Indented);
  const qsizetype at = whole.indexOf(kRows);
  if (at < 0) return false;
  if (!write(whole.left(at) + (report.perClient.empty() ? "[" : "[\n"))) return false;
  // Each client becomes a small document on one line, freed before the next is made. The comma
  // follows every row but the last, since JSON allows none before the closing bracket.
  for (size_t i = 0; i < report.perClient.size(); ++i) {
    QByteArray row = "        " + QJsonDocument(ClientJson(report.perClient[i])).toJson(QJsonDocument::Compact);
    if (i + 1 < report.perClient.size()) row += ",";
    if (!write(row + "\n")) return false;
  }
  // Resumes right after the marker: sizeof less the closing null is its length in the text, quotes
  // included.
  return write((report.perClient.empty() ? QByteArray("]") : QByteArray("    ]")) +
               whole.mid(at + static_cast<qsizetype>(sizeof kRows) - 1));
}

}  // namespace

bool WriteReport(const Report& report, const std::string& path, std::string* error) {
  if (path == "-") {
    const auto write = [](const QByteArray& text) {
      // write(2) may take just part of the buffer, to a pipe for instance, so it is repeated from
      // where it stopped. A call interrupted by a signal is tried again, while a return of 0
      // counts as failure, as repeating it could loop without end.
      for (qsizetype done = 0; done < text.size();) {
        const ssize_t n = ::write(STDOUT_FILENO, text.constData() + done, static_cast<size_t>(text.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += n;
      }
      return true;
    };
    if (!WriteInPieces(report, write)) {
      *error = std::string("cannot write the report to standard output: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  // QSaveFile writes to a temporary file and puts it in place of `path` on commit. If a step
  // before that fails, the commit is not reached and an earlier report at `path` stays as it was.
  QSaveFile file(QString::fromStdString(path));
  const auto write = [&file](const QByteArray& text) { return file.write(text) == text.size(); };
  if (!file.open(QIODevice::WriteOnly) || !WriteInPieces(report, write) || !file.commit()) {
    *error = "cannot write " + path + ": " + file.errorString().toStdString();
    return false;
  }
  return true;
}

// Tries the opening that WriteReport will do and then discards it, so an existing report is not
// touched. It answers for this moment alone: a disk that fills up later still makes WriteReport
// fail. Standard output is accepted without a test.
bool CanWriteReport(const std::string& path, std::string* error) {
  if (path == "-") return true;
  QSaveFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::WriteOnly)) {
    *error = "cannot write " + path + ": " + file.errorString().toStdString();
    return false;
  }
  file.cancelWriting();
  return true;
}

std::optional<Report> ReadReport(const std::string& path, std::string* error) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) {
    *error = "cannot read " + path + ": " + file.errorString().toStdString();
    return std::nullopt;
  }
  QJsonParseError parse;
  QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parse);
  // Catches text that does not parse as well as valid JSON whose top level is an array.
  if (doc.isNull() || !doc.isObject()) {
    *error = path + ": not JSON: " + parse.errorString().toStdString();
    return std::nullopt;
  }
  std::string why;
  auto report = FromJson(doc.object(), &why);
  // FromJson does not know the file, so its reason gets the path in front here. `error` is left
  // alone when the report is read.
  if (!report) *error = path + ": " + why;
  return report;
}
