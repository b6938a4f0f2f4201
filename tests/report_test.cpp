// The run report on plain values: JSON round trip, exact merging, and
// thresholds.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <fstream>
#include <random>
#include <set>

#include <zlib.h>

#include "Compare.h"
#include "Figures.h"
#include "HdrLog.h"
#include "Report.h"
#include "Thresholds.h"
#include "Scratch.h"

namespace {

// A report as one machine's run would give it, with `n` latencies.
Report MachineReport(uint32_t seed, int n) {
  // The seed fixes the random sequence, so two calls with the same seed and `n` give equal
  // reports. The seed also sets many of the counts below, which lets the merge tests write their
  // sums out by hand: seeds 1, 2 and 3 add up to 6 wherever a figure is the plain seed.
  std::mt19937 random(seed);
  Report r;
  r.target = "10.0.0.1:6400";
  r.clients = 30;
  r.durationS = 60;
  // `n` must be at least 3, because `matched` is an unsigned `n - 3`. With n = 10 the report has
  // 20 frames sent, 10 received and 7 matched, and the version 2 test below counts on that 7.
  r.totals.framesSent = r.totals.awaitedSent = static_cast<uint64_t>(n) + 10;
  r.totals.bytesSent = r.totals.framesSent * 1516;
  r.totals.framesReceived = r.totals.records = static_cast<uint64_t>(n);
  r.totals.matched = static_cast<uint64_t>(n) - 3;
  r.totals.lost = 3 + seed;
  r.totals.misrouted = seed;
  r.totals.shortBody = seed % 2;
  r.totals.connectFailures = 1;
  r.totals.unanswered = 7;
  std::lognormal_distribution<double> latency(std::log(2000.0), 0.8);
  for (int i = 0; i < n; ++i) {
    uint64_t us = static_cast<uint64_t>(latency(random));
    // Both histograms get one sample per record, the second 500 us later, so they hold equal
    // counts in different places. A mix-up of the two on the way through JSON or a merge would
    // therefore show.
    r.latency.Record(us);
    r.latencyFromDue.Record(us + 500);
  }
  r.tickLateness.Record(120);
  r.tickCost.Record(900);
  // The number of connects depends on the seed as well: 31, 32 and 33 for seeds 1 to 3, the sum
  // the merge test expects. For seed 1 the values climb from 150 us in steps of 40 to 1350.
  for (uint32_t i = 0; i < 30 + seed; ++i) r.connectLatency.Record(150 + 40 * i * seed);
  r.totals.reconnectsClosed = seed;
  r.totals.reconnectsChurn = 10 * seed;
  r.totals.awayMs = 1000 * seed;
  r.ticks = 857;
  r.missedTicks = seed;
  // Three identical seconds with t = 1, 2 and 3, 30 clients connected and 420 frames sent. The
  // merge tests tell how rows were lined up by whether a merged second holds 420 or a multiple of
  // it, so these numbers must stay the same for each seed.
  for (int s = 1; s <= 3; ++s) r.perSecond.push_back({static_cast<double>(s), 30, 420, 420, 419, 0, 0, 1, 1800, 4000, 9000});
  for (uint32_t c = 0; c < 3; ++c) r.perClient.push_back({0, c, r.totals, 10, 1900, 4000, 5000, {c + 1}});
  // The first value is the run's number, by which CheckMerge knows a run again: seed 1 is run
  // 1001. Two reports from the same seed therefore count as the same run, while different seeds
  // are different runs.
  r.runs.push_back({1000 + seed, r.target, r.clients, 70, 1000, 1999, 0, 60, 0.1, true, false});
  // A scenario's figures: a step, and the records nobody asked for.
  StepFigures login;
  // The step's sums follow the seed too: of 30 awaited, `30 - seed` matched and `seed` timed out.
  // The subtraction is unsigned, here and in the loop that records the latencies, so a seed has to
  // stay at 30 or below.
  login.name = "login";
  login.totals.framesSent = login.totals.awaitedSent = 30;
  login.totals.matched = 30 - seed;
  login.totals.timeouts = login.totals.lost = seed;
  login.totals.checkFailures = seed + 1;
  login.checks = {{"status == 0", seed + 1}};
  // One latency per matched record, rising by 100 us. A smaller seed has more samples and so the
  // higher maximum: seed 1 ends at 1500 + 28 * 100 = 4300 us, seed 2 at 4200.
  for (uint32_t i = 0; i < 30 - seed; ++i) login.latency.Record(1500 + 100 * i), login.latencyFromDue.Record(1600 + 100 * i);
  StepFigures unasked;
  unasked.name = kUnaskedStep;
  unasked.pushes = {{"news", 100 * seed}};
  unasked.unexpected = {{"reply", seed}};
  unasked.totals.unexpected = seed;
  r.steps = {login, unasked};
  return r;
}

// One report is filled with values that differ from the defaults, then goes out and back in three
// ways: through JSON text, through a QJsonObject with the whole figure table numbered, and through
// a file. A new report field should get a value here, or its loss would look like a default.
TEST(ReportJson, ARoundTripKeepsEveryFigure) {
  Report r = MachineReport(1, 5000);
  r.latency.Record(90'000'000);  // over the range: the same before and after
  r.totals.corrupt = 4;
  r.totals.blocked = 6;
  r.totals.skipped = 8;
  r.interrupted = true;
  r.thresholds.push_back({"p99<20ms", 6100, true, true, ""});
  // The second number is the stall's length in nanoseconds and the flag says whether it was busy.
  // The two differ in both, so the checks on LongestNs and on the flag can tell one from the other
  // after the round trip.
  r.stalls.Note({2'000'000'000, 400'000'000, false});
  r.stalls.Note({3'000'000'000, 60'000'000, true});
  r.stalls.delayedSends = 41;
  Report every = r;  // every figure of the table a value of its own
  uint64_t n = 1000;
  // The figures get 1000, 1001, 1002 and so on through their member pointers. Were two keys
  // swapped between writing and reading, or two figures stored under one key, the loop further
  // down would find a wrong number and name its group and key.
  for (const Figure& f : Figures()) every.totals.*f.total = n++;
  QJsonObject json = ToJson(r);
  for (const char* key : {"frameload_report", "target", "clients", "interval_ms", "duration_s", "sent", "received",
                          "faults", "echoes", "connect_failures", "latency_us", "latency_from_due_us",
                          "per_second", "per_client", "thresholds", "pass"}) {
    EXPECT_TRUE(json.contains(key)) << key;
  }
  for (const char* key : {"count", "p50", "p90", "p99", "p999", "max", "histogram"}) {
    EXPECT_TRUE(json["latency_us"].toObject().contains(key)) << key;
  }
  std::string error;
  // Through text, as a file would carry it.
  auto back = FromJson(QJsonDocument::fromJson(QJsonDocument(json).toJson()).object(), &error);
  // ASSERT rather than EXPECT, because the lines below dereference the result. With an EXPECT, a
  // failed read would go on into an empty optional.
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->latency, r.latency) << "the histogram is stored losslessly";
  EXPECT_EQ(back->latencyFromDue, r.latencyFromDue);
  EXPECT_EQ(back->connectLatency, r.connectLatency);
  EXPECT_EQ(back->totals.reconnectsChurn, 10u);
  EXPECT_EQ(back->totals.awayMs, 1000u);
  EXPECT_EQ(back->totals.lost, r.totals.lost);
  EXPECT_EQ(back->totals.bytesSent, r.totals.bytesSent);
  // The sample of 90,000,000 us lies past the 60 s the histogram covers. It counts at the highest
  // trackable value and is noted as over the range, and both facts have to survive, since the
  // buckets alone could not tell it from a sample of exactly 60 s.
  EXPECT_EQ(back->latency.Max(), hdr::kHighestTrackable);
  EXPECT_EQ(back->latency.OverRange(), 1u);
  EXPECT_EQ(back->totals.corrupt, 4u);
  EXPECT_EQ(back->totals.blocked, 6u);
  EXPECT_EQ(back->totals.skipped, 8u);
  EXPECT_TRUE(back->interrupted);
  ASSERT_EQ(back->runs.size(), 1u);
  EXPECT_EQ(back->runs[0].run, 1001u);
  EXPECT_EQ(back->runs[0].maxBody, 1999);
  // Serialising the result again covers the fields that have no line of their own here. It cannot
  // notice a field that ToJson leaves out on both sides, which is why the single figures are
  // checked against the report as well.
  EXPECT_EQ(ToJson(*back), json) << "nothing is lost or added on the way";
  EXPECT_EQ(back->stalls.count, 2u);
  EXPECT_EQ(back->stalls.delayedSends, 41u);
  ASSERT_EQ(back->stalls.longest.size(), 2u);
  EXPECT_EQ(back->stalls.LongestNs(), 400'000'000u);
  EXPECT_TRUE(back->stalls.longest[1].busy);
  const auto everyBack = FromJson(ToJson(every), &error);
  ASSERT_TRUE(everyBack) << error;
  for (const Figure& f : Figures()) {
    EXPECT_EQ(everyBack->totals.*f.total, every.totals.*f.total) << f.group << "/" << f.key;
  }

  // Written to a file in pieces (the per-client rows one at a time), it
  // reads back as the same document, with rows and without.
  Report none = r;
  none.perClient.clear();
  // The two reports take the two paths through the per-client array, with rows and empty, where
  // the separators between pieces differ. Comparing parsed documents instead of file text leaves
  // the writer free in its spacing and line breaks.
  for (const Report* written : {&r, &none}) {
    const std::string path = Scratch("report-pieces.json");
    ASSERT_TRUE(WriteReport(*written, path, &error)) << error;
    auto read = ReadReport(path, &error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(ToJson(*read), ToJson(*written));
  }
}

// A threshold read back is a latency by its metric, however it was spelled.
TEST(ReportJson, AThresholdReadBackKnowsItsMetricsKind) {
  Report r = MachineReport(1, 100);
  std::vector<Threshold> list;
  for (const char* text : {" max_due < 2s", "matched>0", "p99<1s"}) {
    std::string error;
    // The parse result is dereferenced unchecked, so each text in the list has to be a valid
    // threshold. A latency with a leading space, a count and a plain latency cover the ways the
    // kind has to be worked out from the metric's name.
    list.push_back(*ParseThreshold(text, &error));
  }
  Evaluate(list, &r);
  std::string error;
  auto back = FromJson(ToJson(r), &error);
  ASSERT_TRUE(back) << error;
  ASSERT_EQ(back->thresholds.size(), 3u);
  EXPECT_TRUE(back->thresholds[0].latency) << "spaces before the name";
  EXPECT_FALSE(back->thresholds[1].latency);
  EXPECT_TRUE(back->thresholds[2].latency);
}

// Refusals come in three sorts: a schema version that is too old, an object without a version, and
// a report whose histogram does not fit the bucket layout. An accepted version 2 report stands
// between them to mark where the line is drawn.
TEST(ReportJson, WhatIsNotAReportIsRefused) {
  std::string error;
  EXPECT_FALSE(FromJson(QJsonObject{{"frameload_report", 1}}, &error));
  EXPECT_NE(error.find("a report of schema version 1; this frameload-cli reads versions 2 and 3"), std::string::npos)
      << error;
  // A report of version 2, from before scenarios, is still read.
  QJsonObject older = ToJson(MachineReport(1, 10));
  older.remove("steps");
  older["frameload_report"] = 2;
  // Before "sent.awaited", what awaited a reply was "sent.stamped".
  QJsonObject sent = older["sent"].toObject();
  sent.remove("awaited");
  // The figure is 9 on purpose: MachineReport(1, 10) has 20 awaited frames, so a 9 in the result
  // can have come from nowhere but the old key. It must fill both `awaitedSent` and `stampedSent`.
  sent["stamped"] = 9;
  older["sent"] = sent;
  const auto read = FromJson(older, &error);
  ASSERT_TRUE(read) << error;
  EXPECT_TRUE(read->steps.empty());
  EXPECT_EQ(read->totals.matched, 7u);
  EXPECT_EQ(read->totals.awaitedSent, 9u);
  EXPECT_EQ(read->totals.stampedSent, 9u);
  EXPECT_FALSE(FromJson(QJsonObject{{"clients", 3}}, &error));
  EXPECT_EQ(error, "not a frameload report");
  QJsonObject json = ToJson(MachineReport(1, 10));
  // Qt hands out nested JSON objects by value, so changing one does not change its parent. The
  // layout goes back into the latency and the latency into the report, from the inside out, or
  // FromJson would see the untouched histogram.
  QJsonObject latency = json["latency_us"].toObject();
  QJsonObject layout = latency["histogram"].toObject();
  QJsonArray buckets;
  buckets.append(QJsonArray{257, 1});  // 257 is inside the bucket 256..257
  layout["buckets"] = buckets;
  latency["histogram"] = layout;
  json["latency_us"] = latency;
  EXPECT_FALSE(FromJson(json, &error));
  // The message has to name the histogram at fault, since a report carries several of the same
  // form.
  EXPECT_NE(error.find("latency_us"), std::string::npos) << error;
}

// A TLS run's handshakes go through the report and add up in a merge; a
// run that did not check its server's certificate makes the merge say so.
TEST(ReportJson, TlsFiguresGoThroughAndMerge) {
  Report verified = MachineReport(1, 10), insecure = MachineReport(2, 10);
  verified.tls = "verified";
  insecure.tls = "insecure";
  // Three handshakes here and one in the other report make the 4 the merge must count, and the 45
  // ms one is the maximum of both. The failures are put under two different causes, so that their
  // total of 3 + 1 = 4 needs a sum over causes as well as over reports.
  for (uint64_t us : {800, 1200, 45'000}) verified.tlsFigures.handshake.Record(us);
  insecure.tlsFigures.handshake.Record(2000);
  verified.tlsFigures.failures[0] = 3;  // not_trusted
  insecure.tlsFigures.failures[7] = 1;  // timeout
  verified.tlsFigures.resumed = 2;
  // The protocol is the same in both runs and the ciphers are not. That shows both outcomes of
  // merging a text: a value the runs share is kept, and differing values become "(several)".
  verified.tlsFigures.protocol = insecure.tlsFigures.protocol = "TLSv1.3";
  verified.tlsFigures.cipher = "TLS_AES_256_GCM_SHA384";
  insecure.tlsFigures.cipher = "TLS_AES_128_GCM_SHA256";
  std::string error;
  const auto back = FromJson(QJsonDocument::fromJson(QJsonDocument(ToJson(verified)).toJson()).object(), &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->tls, "verified");
  EXPECT_EQ(back->tlsFigures.handshake, verified.tlsFigures.handshake);
  EXPECT_EQ(back->tlsFigures.failures, verified.tlsFigures.failures);
  EXPECT_EQ(back->tlsFigures.resumed, 2u);
  EXPECT_EQ(back->tlsFigures.cipher, "TLS_AES_256_GCM_SHA384");
  EXPECT_FALSE(ToJson(MachineReport(3, 10)).contains("tls")) << "plain TCP says nothing of TLS";
  const Report m = Merge({verified, insecure});
  EXPECT_EQ(m.tls, "insecure");
  EXPECT_EQ(m.tlsFigures.handshake.Count(), 4u);
  EXPECT_EQ(m.tlsFigures.handshake.Max(), 45'000u);
  EXPECT_EQ(m.tlsFigures.Failures(), 4u);
  EXPECT_EQ(m.tlsFigures.protocol, "TLSv1.3");
  EXPECT_EQ(m.tlsFigures.cipher, "(several)");
  QJsonObject bad = ToJson(verified);
  QJsonObject tls = bad["tls"].toObject();
  // The mode is a closed set of words. An unknown one fails the whole read, and the error gives
  // the path of the field, instead of the report passing as one of the known modes.
  tls["mode"] = "maybe";
  bad["tls"] = tls;
  EXPECT_FALSE(FromJson(bad, &error));
  EXPECT_NE(error.find("tls.mode"), std::string::npos) << error;
}

TEST(ReportMerge, ThreeMachinesAddUpExactly) {
  // The three machines have 4000, 7000 and 1000 samples. With such unequal sizes, a merge that
  // averaged the machines' percentiles would give another answer than one that adds their buckets.
  std::vector<Report> machines = {MachineReport(1, 4000), MachineReport(2, 7000), MachineReport(3, 1000)};
  // The expected result is built apart from Merge, by adding the histograms and counts directly.
  // Equal buckets then imply the equal percentiles checked below.
  HistogramCounts all;
  uint64_t lost = 0, sent = 0;
  for (const Report& m : machines) {
    all.Add(m.latency);
    lost += m.totals.lost;
    sent += m.totals.framesSent;
  }
  Report merged = Merge(machines);
  EXPECT_EQ(merged.machines, 3);
  EXPECT_EQ(merged.clients, 90);
  EXPECT_EQ(merged.totals.lost, lost);
  EXPECT_EQ(merged.totals.framesSent, sent);
  EXPECT_EQ(merged.latency, all);
  // Connects and reconnects add up too: their latency bucket by bucket.
  HistogramCounts connects;
  for (const Report& m : machines) connects.Add(m.connectLatency);
  EXPECT_EQ(merged.connectLatency, connects);
  EXPECT_EQ(merged.connectLatency.Count(), 31u + 32u + 33u);
  EXPECT_EQ(merged.totals.reconnectsClosed, 6u);
  EXPECT_EQ(merged.totals.reconnectsChurn, 60u);
  EXPECT_EQ(merged.totals.awayMs, 6000u);
  for (double p : {50.0, 90.0, 99.0, 99.9, 100.0}) {
    EXPECT_EQ(merged.latency.Percentile(p), all.Percentile(p)) << p;
  }
  ASSERT_EQ(merged.perClient.size(), 9u);
  // Rows keep the order of the reports given, three clients to a machine, so row 3 is the first of
  // the second machine. Each source calls its own machine 0; the merge has to renumber it to 1.
  EXPECT_EQ(merged.perClient[3].machine, 1);
  ASSERT_EQ(merged.perSecond.size(), 3u);
  // These reports do not say when they started, so their seconds are added by position: 3 * 420
  // frames and 3 * 30 clients in the first.
  EXPECT_EQ(merged.perSecond[0].sent, 3u * 420);
  EXPECT_EQ(merged.perSecond[0].connected, 90);
  // A scenario's steps add up by name, their latencies exactly.
  ASSERT_EQ(merged.steps.size(), 2u);
  const StepFigures& login = merged.steps[0];
  EXPECT_EQ(login.name, "login");
  EXPECT_EQ(login.totals.matched, 29u + 28u + 27u);
  EXPECT_EQ(login.totals.timeouts, 6u);
  EXPECT_EQ(login.latency.Count(), 84u);
  // The first machine ran with the smallest seed, so its step holds the highest latency, 4300 us
  // against 4200 and 4100. The merged maximum has to be that one.
  EXPECT_EQ(login.latency.Max(), machines[0].steps[0].latency.Max());
  // Entries with the same text are joined into one and their counts added: (1 + 1) + (2 + 1) + (3
  // + 1) = 9 failed checks, and for the pushes below 100 + 200 + 300 = 600.
  EXPECT_EQ(login.checks, (std::vector<std::pair<std::string, uint64_t>>{{"status == 0", 9}}));
  EXPECT_EQ(merged.steps[1].pushes, (std::vector<std::pair<std::string, uint64_t>>{{"news", 600}}));
  EXPECT_EQ(merged.steps[1].totals.unexpected, 6u);
}

// Machines keep distinct numbers through any depth of merging, and a run
// is merged once.
TEST(ReportMerge, AMergeOfAMergeNumbersMachinesOnceAndARunCountsOnce) {
  const Report a = MachineReport(1, 100), b = MachineReport(2, 100), c = MachineReport(3, 100);
  const Report ab = Merge({a, b});
  // `ab` already holds machines 0 and 1, while `c` calls itself machine 0. The shift for `c` must
  // be the number of machines merged so far, 2, and not the number of reports, 1, or two machines
  // would share a number.
  const Report abc = Merge({ab, c});
  EXPECT_EQ(abc.machines, 3);
  std::set<int> numbers;
  for (const ClientRow& row : abc.perClient) numbers.insert(row.machine);
  EXPECT_EQ(numbers, (std::set<int>{0, 1, 2}));
  ASSERT_EQ(abc.runs.size(), 3u);
  EXPECT_EQ(abc.runs[2].run, c.runs[0].run);

  std::string error;
  EXPECT_TRUE(CheckMerge({ab, c}, {"ab.json", "c.json"}, &error)) << error;
  // CheckMerge takes the file names in the same order as the reports and uses them in its message.
  // The refused cases are the same report twice, a report whose run is already inside an earlier
  // merge, and one report that holds a run twice.
  EXPECT_FALSE(CheckMerge({a, a}, {"a.json", "again.json"}, &error));
  EXPECT_NE(error.find("again.json: run 1001 is already in a.json"), std::string::npos) << error;
  EXPECT_FALSE(CheckMerge({ab, b}, {"ab.json", "b.json"}, &error));
  EXPECT_NE(error.find("b.json"), std::string::npos) << error;
  // Merge adds what it is given, the same run twice included, and reports no error. Keeping a run
  // from counting double is left to CheckMerge, so a caller has to ask it before merging.
  EXPECT_FALSE(CheckMerge({Merge({a, a})}, {"twice.json"}, &error));
  EXPECT_NE(error.find("already in this report"), std::string::npos) << error;

  Report other = MachineReport(4, 100);
  other.runs[0].intervalMs = 10;
  other.runs[0].warmupS = 2;
  // The differences are read from the list of runs inside the merged report, so they can still be
  // told after the merge. Each line gives the setting and its values in the order of the runs: 70
  // ms from `a`, then 10 ms from `other`.
  const auto differences = SettingDifferences(Merge({a, other}));
  EXPECT_EQ(differences, (std::vector<std::string>{"interval (70 ms, 10 ms)", "warm-up (0 s, 2 s)"}));
  EXPECT_TRUE(SettingDifferences(abc).empty());
}

// One load test of several machines: its run id goes through the file and
// a merge keeps it; runs of two tests are not merged (older reports, with
// no id, still are). Scenario runs that numbered their clients alike are
// named, a line for each pair.
TEST(ReportMerge, RunIdsAndClientNumbersOfSeveralMachines) {
  Report a = MachineReport(1, 100), b = MachineReport(2, 100), c = MachineReport(3, 100);
  for (Report* r : {&a, &b, &c}) r->runs[0].runId = "test-7";
  // With 30 clients to a run, `a` has the numbers 0 to 29, `b` 30 to 59 and `c` 50 to 79. The
  // first two touch without sharing a number, and the last two share ten.
  a.runs[0].clientOffset = 0;
  b.runs[0].clientOffset = 30;
  c.runs[0].clientOffset = 50;  // overlaps b's 30..59 at 50..59
  const Report back = *FromJson(ToJson(b), nullptr);
  EXPECT_EQ(back.runs[0].runId, "test-7");
  EXPECT_EQ(back.runs[0].clientOffset, 30u);
  const Report merged = Merge({a, b});
  EXPECT_EQ(ToJson(merged)["run_id"].toString(), "test-7");
  EXPECT_EQ(RunIdOf(Merge({a, MachineReport(4, 100)})), "") << "a run without an id: no id said for the whole";

  std::string error;
  // A merged report is checked by the runs inside it, so `c` fits beside it by the same run id.
  // The third report has no id at all and is let through.
  EXPECT_TRUE(CheckMerge({merged, c, MachineReport(5, 100)}, {"ab.json", "c.json", "old.json"}, &error)) << error;
  c.runs[0].runId = "test-8";
  EXPECT_FALSE(CheckMerge({merged, c}, {"ab.json", "c.json"}, &error));
  EXPECT_NE(error.find("c.json: a run of run id test-8 beside one of test-7 (ab.json)"), std::string::npos) << error;
  // What decides is where the id came from. An id made up at random or from the start time differs
  // between any two runs and says nothing about belonging together, whereas one given as an
  // option, or with no origin noted, as just above, is held to.
  for (const char* made : {"random", "start"}) {  // no test declared: merged with any
    c.runs[0].runIdFrom = made;
    EXPECT_TRUE(CheckMerge({merged, c}, {"ab.json", "c.json"}, &error)) << made << ": " << error;
  }
  c.runs[0].runIdFrom = "option";
  EXPECT_FALSE(CheckMerge({merged, c}, {"ab.json", "c.json"}, &error));
  // Merge still joins the runs CheckMerge refused. With two ids inside, the whole has none, so the
  // result is not taken for a part of either test.
  EXPECT_EQ(RunIdOf(Merge({merged, c})), "");

  const std::vector<std::string> names = {"a.json", "b.json", "c.json"};
  EXPECT_TRUE(ClientOverlaps({a, b, c}, names).empty()) << "the test records: no client numbers to share";
  // Setting a scenario is what makes client numbers matter. The same three reports gave no line
  // just before, although their ranges overlapped then too.
  for (Report* r : {&a, &b, &c}) r->runs[0].scenario = "login.yaml";
  const auto lines = ClientOverlaps({a, b, c}, names);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("c.json: clients 50-59 of its scenario run are also b.json's"), std::string::npos) << lines[0];
  // At offset 60 the run starts right after `b`'s last number, 59, so the overlap is gone. An end
  // taken as inclusive by mistake would still report it here.
  c.runs[0].clientOffset = 60;
  EXPECT_TRUE(ClientOverlaps({a, b, c}, names).empty());
  EXPECT_EQ(ClientOverlaps({a, a}, {"a.json", "again.json"}).size(), 1u);
  // Four equal runs form six pairs but give three lines, one for each run that has an earlier one
  // to clash with. That keeps the output in step with the number of files.
  EXPECT_EQ(ClientOverlaps({a, a, a, a}, {"a", "b", "c", "d"}).size(), 3u) << "a line a run, not a pair";

  // The length limit is tested from both sides, 64 characters accepted and 65 refused. Among the
  // refused are an empty id, a space, a quote, braces and a letter outside ASCII.
  for (const std::string& good : std::vector<std::string>{"test-7", "2026-12-18T04:00:00Z", "a.b_c", std::string(64, 'x')}) {
    EXPECT_TRUE(ValidRunId(good)) << good;
  }
  for (const std::string& bad : std::vector<std::string>{"", "a b", "a\"b", "x{y}", "\xc3\xa9", std::string(65, 'x')}) {
    EXPECT_FALSE(ValidRunId(bad)) << bad;
  }
}

// Runs that started a second apart: their samples are added second by
// second of the wall clock, not by position; a run that does not say when
// it started is added by position. The window's runs and frameload-cli's
// are not merged (they time lateness per tick and per record).
TEST(ReportMerge, SecondsOfRunsThatStartedApartAreLinedUp) {
  Report a = MachineReport(1, 100), b = MachineReport(2, 100);
  // Start times are in seconds, so the second run's first sample falls on the first run's second
  // one. The merged seconds are a1, a2 + b1, a3 + b2 and b3, that is 420, 840, 840 and 420 frames,
  // with t counted from the earliest start.
  a.runs[0].startedAt = 1000.0;
  b.runs[0].startedAt = 1001.0;
  const Report merged = Merge({a, b});
  ASSERT_EQ(merged.perSecond.size(), 4u) << "three seconds each, one second apart";
  const uint64_t one = a.perSecond[0].sent;
  EXPECT_EQ(merged.perSecond[0].sent, one) << "only the first run in its first second";
  EXPECT_EQ(merged.perSecond[1].sent, 2 * one);
  EXPECT_EQ(merged.perSecond[3].sent, one) << "only the second run in its last second";
  EXPECT_DOUBLE_EQ(merged.perSecond[3].t, 4);
  // A start of 0 stands for not known. One such run is enough to put the whole merge back to
  // adding by position, which gives three rows again.
  b.runs[0].startedAt = 0;
  EXPECT_EQ(Merge({a, b}).perSecond.size(), 3u) << "by position when a start is not known";

  std::string error;
  a.runs[0].program = "frameload-cli";
  b.runs[0].program = "frameload";
  EXPECT_FALSE(CheckMerge({a, b}, {"cli.json", "window.json"}, &error));
  EXPECT_NE(error.find("window.json: a run of frameload beside one of frameload-cli (cli.json)"), std::string::npos)
      << error;
  b.runs[0].program = "frameload-cli";
  EXPECT_TRUE(CheckMerge({a, b}, {"a.json", "b.json"}, &error)) << error;
}

// The accepted texts show the unit a limit is kept in: microseconds for a latency, so 20 ms is
// 20000 and 1 s is 1e6, and the bare number for a count. Spaces and the case of the unit do not
// matter.
TEST(Thresholds, ParsedAndRefused) {
  const struct {
    const char* text;
    const char* metric;
    const char* op;
    double limit;
  } good[] = {{"p99<20ms", "p99", "<", 20000}, {"p50 <= 1.5 ms", "p50", "<=", 1500},
              {"max<1s", "max", "<", 1e6},     {"p999<=250us", "p999", "<=", 250},
              {"lost==0", "lost", "==", 0},    {"faults<5", "faults", "<", 5},
              {"connect_failures<=3", "connect_failures", "<=", 3},
              {"p99<20MS", "p99", "<", 20000},  {"lost>=0", "lost", ">=", 0},
              {"matched>100", "matched", ">", 100}};
  for (const auto& g : good) {
    std::string error;
    auto t = ParseThreshold(g.text, &error);
    ASSERT_TRUE(t) << g.text << ": " << error;
    EXPECT_EQ(t->metric, g.metric);
    EXPECT_EQ(t->op, g.op);
    EXPECT_DOUBLE_EQ(t->limit, g.limit) << g.text;
  }
  // Each refused text comes with a piece of the message it must produce. A latency needs a unit
  // and an upper limit, a count takes a whole number without one, and p98 shows that percentiles
  // are a fixed list and not any number after a p.
  const std::pair<const char*, const char*> bad[] = {
      {"p99<20", "unit"},         {"p99==20ms", "< or <="},    {"lost<1ms", "whole number"},
      {"lost=0", "==, <, <=, > or >="}, {"p99>1ms", "a latency takes < or <="},  {"p98<20ms", "unknown metric"}, {"<5", "expected METRIC"},
      {"lost<-1", "whole number"}, {"lost==1.5", "whole number"}, {"p99<", "unit"}};
  for (auto [text, says] : bad) {
    std::string error;
    EXPECT_FALSE(ParseThreshold(text, &error)) << text;
    EXPECT_NE(error.find(says), std::string::npos) << text << ": " << error;
  }
}

TEST(Thresholds, EvaluatedOnTheWholeRun) {
  // Of 5010 awaited frames 5 are lost, about 0.1 %, which is under the 1 % from which a latency
  // threshold fails for want of samples. So the two latency thresholds are judged on their values
  // here.
  Report r = MachineReport(2, 5000);  // lost 5, misrouted 2, one short body
  std::vector<Threshold> list;
  for (const char* text : {"lost==5", "misrouted<2", "faults<=1", "max<10000s", "p50<1us"}) {
    std::string error;
    list.push_back(*ParseThreshold(text, &error));
  }
  Evaluate(list, &r);
  ASSERT_EQ(r.thresholds.size(), 5u);
  const bool expected[] = {true, false, true, true, false};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(r.thresholds[i].pass, expected[i]) << r.thresholds[i].expr;
  // The measured value is stored whether the threshold passed or not, so a failing line can say
  // what it found. One failing threshold is enough to fail the report.
  EXPECT_EQ(r.thresholds[1].value, 2);
  EXPECT_EQ(r.thresholds[4].value, static_cast<double>(r.latency.Percentile(50)));
  EXPECT_FALSE(r.pass);
}

// A latency limit is not met where there is nothing honest to measure it
// on: no echo at all (the value would read 0 and pass), or more than 1 %
// of the intended records without a latency (lost, blocked or skipped:
// the worse a stall, the better the percentiles of what is left would
// look).
TEST(Thresholds, ALatencyWithNothingHonestToMeasureFails) {
  const struct {
    const char* what;
    uint64_t echoes, lost, blocked, skipped;
    bool pass;
    const char* note;
  } cases[] = {
      {"no echo", 0, 10, 0, 0, false, "no echoes"},
      {"4 % lost", 480, 20, 0, 0, false, "4.0 % of the intended records have no latency"},
      {"3 % blocked or skipped", 970, 0, 10, 20, false, "3.0 % of the intended records have no latency"},
      {"0.5 % lost", 995, 5, 0, 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Report r;
    // The latencies run from 100 us to about 1.1 ms, far below both latency limits. Where echoes
    // exist, a failure can then have no other cause than the share of records without a latency.
    for (uint64_t i = 0; i < c.echoes; ++i) r.latency.Record(100 + i);
    r.latencyFromDue = r.latency;
    // The intended records are the awaited ones plus those blocked or skipped, which were not sent
    // and so are not in this sum. The third case has 970 + 10 + 20 = 1000 intended and 30 without
    // a latency, the 3.0 % of its note.
    r.totals.awaitedSent = c.echoes + c.lost;
    r.totals.matched = c.echoes;
    r.totals.lost = c.lost;
    r.totals.blocked = c.blocked;
    r.totals.skipped = c.skipped;
    std::vector<Threshold> list;
    for (const char* text : {"p99<20ms", "max_due<=1s", "lost<100"}) {
      std::string error;
      list.push_back(*ParseThreshold(text, &error));
    }
    Evaluate(list, &r);
    ASSERT_EQ(r.thresholds.size(), 3u);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(r.thresholds[i].pass, c.pass) << r.thresholds[i].expr;
      EXPECT_EQ(r.thresholds[i].note, c.note);
    }
    EXPECT_TRUE(r.thresholds[2].pass) << "counts are measured as they are";
    EXPECT_EQ(r.pass, c.pass);
  }
}

// Every threshold metric is named in the command line's reference, whose
// list is this table's.
TEST(Thresholds, ReadmeListsEveryMetric) {
  std::ifstream in(FRAMELOAD_SOURCE_DIR "/docs/cli.md");
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened also reads as empty, so this stops the test with one clear
  // failure instead of one for each metric.
  ASSERT_FALSE(readme.empty());
  for (const ThresholdMetric& m : ThresholdMetrics()) {
    // The name must stand in backticks as the whole first cell of a table row. A metric mentioned
    // in running text, or as part of a longer name such as p99 in p99_due, does not count.
    EXPECT_NE(readme.find(std::string("| `") + m.name + "` |"), std::string::npos) << m.name;
  }
}

// --- HdrHistogram encoding and interval logs ---------------------------------

std::vector<uint8_t> Payload(const std::vector<uint8_t>& encoding) {
  // The header takes the first 40 bytes and the rest are the counts. The encoding has to be at
  // least that long, since the iterator is moved without a check.
  return {encoding.begin() + 40, encoding.end()};
}

// The words of the format's description, on histograms small enough to
// write out by hand: a count is its ZigZag LEB128, a run of empty buckets
// one negative number (a single empty bucket a 0), nothing past the last
// count.
TEST(HdrLog, TheEncodingIsTheFormatsOwn) {
  HistogramCounts h;
  h.Record(3, 5);  // buckets 0..2 empty, then 5
  const std::vector<uint8_t> e = hdrlog::Encode(h);
  ASSERT_EQ(e.size(), 42u);
  // Numbers in the header are big-endian: the last four of these bytes are the payload length, 2,
  // which with the 40 header bytes gives the size of 42 checked above.
  EXPECT_EQ((std::vector<uint8_t>(e.begin(), e.begin() + 8)), (std::vector<uint8_t>{0x1c, 0x84, 0x93, 0x13, 0, 0, 0, 2}))
      << "cookie, then the payload's length";
  EXPECT_EQ(e[15], 2) << "2 significant digits";
  EXPECT_EQ(e[23], 1) << "lowest discernible value 1";
  EXPECT_EQ((std::vector<uint8_t>(e.begin() + 24, e.begin() + 32)),
            (std::vector<uint8_t>{0, 0, 0, 0, 0x03, 0x93, 0x87, 0x00}))
      << "highest trackable 60,000,000";
  // This is the first byte of the double 1.0, whose big-endian form starts with 3f f0.
  // Little-endian output would have a 0 here.
  EXPECT_EQ(e[32], 0x3f) << "conversion ratio 1.0";
  EXPECT_EQ(Payload(e), (std::vector<uint8_t>{0x05, 0x0a})) << "-3 zigzagged is 5, 5 is 10";

  HistogramCounts single;
  single.Record(1);
  // ZigZag doubles a positive count, so 64 becomes 128, one more than seven bits can hold. It is
  // written as 80 01, and those being the last two bytes also shows that no empty buckets follow
  // the last count.
  single.Record(1000, 64);  // a count of 64 takes two bytes
  EXPECT_EQ(Payload(hdrlog::Encode(single))[0], 0x00) << "one empty bucket is a count of 0";
  EXPECT_EQ(Payload(hdrlog::Encode(single))[1], 0x02);
  const std::vector<uint8_t> tail = Payload(hdrlog::Encode(single));
  EXPECT_EQ((std::vector<uint8_t>(tail.end() - 2, tail.end())), (std::vector<uint8_t>{0x80, 0x01}));

  const std::vector<uint8_t> c = hdrlog::EncodeCompressed(h);
  EXPECT_EQ((std::vector<uint8_t>(c.begin(), c.begin() + 4)), (std::vector<uint8_t>{0x1c, 0x84, 0x93, 0x14}));
  // The buffer only has to be larger than the 42 bytes expected. `uncompress` takes its capacity
  // in `size` and leaves the real length there, to which the vector is then cut for the
  // comparison.
  std::vector<uint8_t> inflated(100);
  uLongf size = inflated.size();
  ASSERT_EQ(uncompress(inflated.data(), &size, c.data() + 8, static_cast<uLong>(c.size() - 8)), Z_OK)
      << "a zlib stream follows the 8-byte header";
  inflated.resize(size);
  EXPECT_EQ(inflated, e);
}

TEST(HdrLog, EveryHistogramDecodesToTheSameCounts) {
  std::mt19937 random(7);
  std::lognormal_distribution<double> spread(std::log(3000.0), 1.5);
  HistogramCounts wide, edges, huge, empty;
  for (int i = 0; i < 200'000; ++i) wide.Record(static_cast<uint64_t>(spread(random)));
  // The values sit where the layout changes: 0 is the first bucket, 255 and 256 lie on either side
  // of the step from one-wide to two-wide buckets, and the highest trackable value is in the last
  // bucket in use.
  for (uint64_t v : {uint64_t{0}, uint64_t{255}, uint64_t{256}, uint64_t{65'535}, hdr::kHighestTrackable}) edges.Record(v);
  // ZigZag turns 2^62 into 2^63, which needs all 64 bits. Eight bytes of seven bits carry 56 of
  // them, and the ninth has to carry a full eight, without a continuation bit.
  huge.Record(42, uint64_t{1} << 62);  // a count that needs the ninth byte of a word
  for (const HistogramCounts* h : {&wide, &edges, &huge, &empty}) {
    for (const auto& bytes : {hdrlog::Encode(*h), hdrlog::EncodeCompressed(*h)}) {
      std::string error;
      auto back = hdrlog::Decode(bytes, &error);
      ASSERT_TRUE(back) << error;
      EXPECT_EQ(back->Buckets(), h->Buckets());
      EXPECT_EQ(back->Count(), h->Count());
    }
  }
}

TEST(HdrLog, WhatIsNotAnEncodingIsRefused) {
  HistogramCounts h;
  h.Record(500, 3);
  const std::vector<uint8_t> good = hdrlog::Encode(h);
  const std::vector<uint8_t> packed = hdrlog::EncodeCompressed(h);
  // The bytes are taken by value, so each case is a changed copy and `good` and `packed` stay
  // valid for the next one. Each case should break one thing, so that the refusal can be put down
  // to it.
  auto with = [](std::vector<uint8_t> bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
  };
  // 16 MiB of zeros: inflates far past any histogram of ours.
  std::vector<uint8_t> zeros(16 << 20, 0), bomb{0x1c, 0x84, 0x93, 0x14, 0, 0, 0, 0};
  // `compressBound` gives the most room the stream might need, and `compress2` puts the real
  // length in its place. The vector is therefore sized twice, and the header's length field is
  // filled last, from the real one.
  uLongf length = compressBound(static_cast<uLong>(zeros.size()));
  bomb.resize(8 + length);
  compress2(bomb.data() + 8, &length, zeros.data(), static_cast<uLong>(zeros.size()), 9);
  bomb.resize(8 + length);
  // The length goes in big-endian, the highest byte first: i = 0 shifts by 24 and i = 3 by 0. It
  // has to be right, or the case would be refused for a wrong length before the inflated size came
  // into play.
  for (int i = 0; i < 4; ++i) bomb[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * (3 - i)));
  std::vector<uint8_t> beyond = good;  // a run of empty buckets past 60 s
  beyond.resize(40);
  for (uint8_t b : {0xff, 0xff, 0x01, 0x02}) beyond.push_back(b);  // -(2^15) zeros, then a count
  // The low byte of the payload length is set to the four bytes just added, so the header agrees
  // with the data and the decoder gets as far as the buckets.
  beyond[7] = 4;
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"nothing", {}},
      {"another cookie", with(good, 3, 0x12)},
      {"cut in its header", {good.begin(), good.begin() + 20}},
      {"cut in its payload", {good.begin(), good.end() - 1}},
      {"3 significant digits", with(good, 15, 3)},
      {"a compressed length past the end", with(packed, 7, 0xff)},
      {"a stream that does not inflate", with(packed, 12, static_cast<uint8_t>(packed[12] ^ 0x55))},
      {"a stream that inflates without end", bomb},
      {"buckets past 60 s", beyond},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(hdrlog::Decode(c.bytes, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

// Two intervals are written, then read back in two ways: as text, to pin the format other tools
// read, and through ReadLog, to get the same buckets again.
TEST(HdrLog, AWrittenLogReadsBackLineByLine) {
  HistogramCounts first, second;
  first.Record(1200, 10);
  first.Record(80'000);
  second.Record(900, 4);
  const std::string path = Scratch("report-test.hlog");
  HdrLogWriter writer;
  std::string error;
  ASSERT_TRUE(writer.Open(path, 1'765'790'000.25, &error)) << error;
  writer.Write("from-write", 0, 1.0005, first);
  writer.Write("from-due", 1.0005, 0.9995, second);
  // The log is closed before the file is read, as lines may still be in the writer's buffer until
  // then. Closing also reports a write that failed on the way.
  ASSERT_TRUE(writer.Close(&error)) << error;

  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("#[Histogram log format version 1.3]\n"), std::string::npos);
  EXPECT_NE(text.find("\"StartTimestamp\",\"Interval_Length\",\"Interval_Max\",\"Interval_Compressed_Histogram\"\n"),
            std::string::npos);
  // The columns after the tag are start, length and highest value, the last in milliseconds:
  // 80,000 us is written as 80.000. The start of the second interval, 1.0005, loses its fourth
  // decimal the same way and is read as 1.0.
  EXPECT_NE(text.find("\nTag=from-write,0.000,1.000,80.000,HISTF"), std::string::npos) << text;
  auto log = hdrlog::ReadLog(text, &error);
  ASSERT_TRUE(log) << error;
  EXPECT_DOUBLE_EQ(log->startTime, 1'765'790'000.25);
  ASSERT_EQ(log->intervals.size(), 2u);
  EXPECT_EQ(log->intervals[0].tag, "from-write");
  EXPECT_EQ(log->intervals[0].histogram.Buckets(), first.Buckets());
  EXPECT_EQ(log->intervals[1].tag, "from-due");
  EXPECT_DOUBLE_EQ(log->intervals[1].startS, 1.0);  // written with three decimals
  EXPECT_DOUBLE_EQ(log->intervals[1].maxMs, 0.9);
  EXPECT_EQ(log->intervals[1].histogram.Buckets(), second.Buckets());
  EXPECT_FALSE(hdrlog::ReadLog(text + "Tag=from-write\n" + text.substr(text.find("Tag=")), &error))
      << "a line cut after its tag is refused, not the log taken as ending there";
  EXPECT_NE(error.find("line 8: expected Tag=TAG,START"), std::string::npos) << error;

  HdrLogWriter nowhere;
  EXPECT_FALSE(nowhere.Open(Scratch("no/such/folder/x.hlog"), 0, &error));
}

// --- comparison -----------------------------------------------------------------

// Pairs of reports and the verdict each must get, on the default tolerances
// or the ones given.
TEST(Compare, EachPairGetsItsVerdict) {
  const Report base = MachineReport(1, 20'000);
  // Rebuilds the histogram with each bucket's lowest value multiplied and its count kept, so the
  // number of samples does not change. The latency from due stays as it was, which keeps the
  // `_due` rows out of these cases.
  auto scaled = [&base](double factor) {
    Report r = base;
    r.latency = HistogramCounts();
    for (size_t i = 0; i < base.latency.Buckets().size(); ++i) {
      const uint64_t n = base.latency.Buckets()[i];
      if (n > 0) r.latency.Record(static_cast<uint64_t>(static_cast<double>(hdr::LowestEquivalent(i)) * factor), n);
    }
    return r;
  };
  auto more = [&base](uint64_t ClientTotals::*field, uint64_t n) {
    Report r = base;
    r.totals.*field += n;
    return r;
  };
  auto dueScaled = [&base](double factor) {
    Report r = base;
    r.latencyFromDue = HistogramCounts();
    for (size_t i = 0; i < base.latencyFromDue.Buckets().size(); ++i) {
      const uint64_t n = base.latencyFromDue.Buckets()[i];
      if (n > 0) r.latencyFromDue.Record(static_cast<uint64_t>(static_cast<double>(hdr::LowestEquivalent(i)) * factor), n);
    }
    return r;
  };
  Report noEchoes = base;
  noEchoes.latency = HistogramCounts();
  Report fewer = base, slightlyFewer = base;
  // Dividing the duration by 0.9 leaves the counts alone and lowers the rate to 90 %, a drop of 10
  // % against the 5 % allowed. The other report drops by 2 % and stays inside.
  fewer.durationS *= 1.0 / 0.9;  // the same echoes over more time
  slightlyFewer.durationS *= 1.0 / 0.98;
  std::string error;
  auto tolerance = [&error](const char* text) { return *ParseTolerance(text, &error); };
  const struct {
    const char* what;
    Report now;
    std::vector<Tolerance> given;
    bool pass;
    std::string failing;  // the metric whose tolerance fails
  } cases[] = {
      {"the same run", base, {}, true, ""},
      {"p99 25 % worse", scaled(1.25), {}, false, "p99"},
      {"everything 0.8 % slower: within the resolution", scaled(1.008), {tolerance("p99+0%")}, true, ""},
      {"5 % worse under p99+10%", scaled(1.05), {}, true, ""},
      {"5 % worse under p99+2%: more than 20,000 samples of this spread can tell", scaled(1.05),
       {tolerance("p99+2%")}, true, ""},
      {"20 % worse under p99+2%", scaled(1.20), {tolerance("p99+2%")}, false, "p99"},
      {"worse by 1 ms under p50+2ms", scaled(1.3), {tolerance("p50+2ms"), tolerance("p99+1s"), tolerance("p999+1s")},
       true, ""},
      {"more lost", more(&ClientTotals::lost, 1), {}, false, "lost"},
      {"more misrouted", more(&ClientTotals::misrouted, 2), {}, false, "misrouted"},
      {"more lost, allowed", more(&ClientTotals::lost, 1), {tolerance("lost+1")}, true, ""},
      {"10 % fewer echoes a second under echoed_per_s-5%", fewer, {tolerance("echoed_per_s-5%")}, false,
       "echoed_per_s"},
      {"2 % fewer echoes a second under echoed_per_s-5%", slightlyFewer, {tolerance("echoed_per_s-5%")}, true, ""},
      {"no echo in the new run", noEchoes, {}, false, "p50"},
      {"p99 from due 25 % worse", dueScaled(1.25), {}, false, "p99_due"},
  };
  for (const auto& c : cases) {
    // TolerancesWith starts from the defaults and puts the given ones in place of those for the
    // same metric. A case that passes has therefore passed the untouched defaults too.
    const Comparison result = Compare(base, c.now, TolerancesWith(c.given));
    EXPECT_EQ(result.pass, c.pass) << c.what;
    // The table names one metric that has to fail. Others may fail beside it, since a scaled
    // histogram moves its percentiles together.
    for (const CompareRow& row : result.rows) {
      if (row.metric == c.failing) {
        EXPECT_FALSE(row.pass) << c.what;
      }
    }
  }
  Report other = base;
  other.clients = 1000;
  EXPECT_EQ(Compare(base, other, TolerancesWith({})).differences, (std::vector<std::string>{"clients (30, 1000)"}));

  // A count that grew from nothing has no share of its base to show.
  Report clean = base, corrupted = base;
  clean.totals.corrupt = 0;
  corrupted.totals.corrupt = 3;
  const QJsonObject json = ToJson(Compare(clean, corrupted, TolerancesWith({})), "a", "b");
  for (const QJsonValue& row : json["rows"].toArray()) {
    if (row["metric"].toString() == "corrupt") {
      EXPECT_TRUE(row["change_percent"].isNull());
    }
    if (row["metric"].toString() == "stale") {
      EXPECT_EQ(row["change_percent"].toDouble(-1), 0);
    }
  }
}

// A scenario's runs are compared step by step: the defaults hold each
// declared step, a tolerance naming a step holds it alone, and a step in
// one run only is said.
// connect_* tolerances are judged on the connects, whether or not echoes
// came back, and a base with no connects timed (an older report) says so.
TEST(Compare, ConnectLatencyOnTheConnects) {
  std::string error;
  const auto tolerance = ParseTolerance("connect_p99+10%", &error);
  ASSERT_TRUE(tolerance) << error;
  Report base = MachineReport(1, 100);
  base.connectLatency = HistogramCounts();
  // Ten connects at each value from 150 to 2149 us, enough for p99 to be judged. The slower run
  // has them all at 5000, more than twice the base's p99.
  for (int i = 0; i < 20000; ++i) base.connectLatency.Record(150 + i / 10);
  auto row = [](const Comparison& c) {
    for (const CompareRow& r : c.rows) {
      if (r.metric == "connect_p99") return r;
    }
    // The lambda must return something, so a missing row is reported as a failure here and an
    // empty row handed back.
    ADD_FAILURE() << "no connect_p99 row";
    return CompareRow{};
  };
  Report slower = base, silent = base, older = base;
  slower.connectLatency = HistogramCounts();
  for (int i = 0; i < 20000; ++i) slower.connectLatency.Record(5000);
  silent.latency = silent.latencyFromDue = HistogramCounts();  // no echo came back
  older.connectLatency = HistogramCounts();
  // The list holds the one tolerance and no defaults, so the result does not hang on the echo
  // latencies, which the silent run has cleared.
  EXPECT_FALSE(row(Compare(base, slower, {*tolerance})).pass);
  const CompareRow same = row(Compare(base, silent, {*tolerance}));
  EXPECT_TRUE(same.pass) << same.note;
  const CompareRow fromOlder = row(Compare(older, base, {*tolerance}));
  EXPECT_FALSE(fromOlder.pass);
  EXPECT_EQ(fromOlder.note, "no connects in the base run");
}

TEST(Compare, AScenarioStepByStep) {
  Report base = MachineReport(1, 5'000);
  base.steps[0].latency = HistogramCounts();
  // The step's few dozen samples are replaced by 29,000, from 1500 to 4399 us, because a
  // percentile with too few samples is not held against the new run. The slower step runs from
  // 3000 to 8799, about twice as slow at each percentile.
  for (uint32_t i = 0; i < 29000; ++i) base.steps[0].latency.Record(1500 + i / 10);
  Report slowLogin = base;
  StepFigures& login = slowLogin.steps[0];
  HistogramCounts slower;
  for (uint32_t i = 0; i < 29000; ++i) slower.Record(3000 + i / 5);
  login.latency = slower;
  std::string error;
  auto tolerance = [&error](const char* text) { return *ParseTolerance(text, &error); };

  Comparison c = Compare(base, slowLogin, TolerancesWith({}));
  EXPECT_FALSE(c.pass);
  auto row = [](const Comparison& c, const std::string& metric) {
    const auto at = std::find_if(c.rows.begin(), c.rows.end(), [&](const CompareRow& r) { return r.metric == metric; });
    return at == c.rows.end() ? CompareRow{} : *at;
  };
  EXPECT_FALSE(row(c, "p99{step=login}").pass);
  EXPECT_EQ(row(c, "p99{step=login}").tolerance, "p99+10%+1ms");
  EXPECT_EQ(row(c, "p99{step=login}").step, "login");
  EXPECT_TRUE(row(c, "p99").pass) << "the run as a whole did not move";

  // The step doubled, which is +100 % and inside the +200 % given. All three percentiles have to
  // be named, because one left out would still be held to its default and fail.
  c = Compare(base, slowLogin, TolerancesWith({tolerance("p99{step=login}+200%"), tolerance("p50{step=login}+200%"),
                                               tolerance("p999{step=login}+200%")}));
  EXPECT_TRUE(c.pass) << "the step's own tolerances replace the defaults for it";
  EXPECT_EQ(row(c, "p99{step=login}").tolerance, "p99{step=login}+200%");

  Report moreChecks = base;
  moreChecks.steps[0].totals.checkFailures += 1;
  EXPECT_FALSE(Compare(base, moreChecks, TolerancesWith({})).pass) << "check_failures+0 holds each step";
  Report moreUnexpected = base;
  // Index 1 is the step for records nobody asked for. One more of them passes under the defaults
  // and fails once a tolerance names that step in braces.
  moreUnexpected.steps[1].totals.unexpected += 1;
  EXPECT_TRUE(Compare(base, moreUnexpected, TolerancesWith({})).pass) << "(unasked) is judged on what names it";
  EXPECT_FALSE(Compare(base, moreUnexpected, TolerancesWith({tolerance("unexpected{step=(unasked)}+0")})).pass);

  Report renamed = base;
  renamed.steps[0].name = "signin";
  c = Compare(base, renamed, TolerancesWith({}));
  EXPECT_NE(std::find(c.differences.begin(), c.differences.end(), "step login (in the base run only)"),
            c.differences.end());
  EXPECT_NE(std::find(c.differences.begin(), c.differences.end(), "step signin (in the new run only)"),
            c.differences.end());
  EXPECT_FALSE(c.pass) << "a step with no echoes in one run fails its latency tolerances";
}

// Two runs of one server differ by chance: a percentile is judged only
// where its samples can tell, and a change of microseconds at a
// sub-millisecond median is no regression.
TEST(Compare, APercentileIsJudgedOnWhatItsSamplesCanTell) {
  // The runs draw from one generator, so two calls with the same median give different samples, as
  // two real runs would. Adding or moving a call changes the samples of those after it.
  std::mt19937 random(3);
  auto run = [&random](double median, int n) {
    Report r;
    std::lognormal_distribution<double> latency(std::log(median), 0.3);
    for (int i = 0; i < n; ++i) {
      const uint64_t us = static_cast<uint64_t>(latency(random));
      r.latency.Record(us);
      r.latencyFromDue.Record(us);
    }
    r.totals.matched = r.totals.framesSent = r.totals.awaitedSent = static_cast<uint64_t>(n);
    return r;
  };
  // The interval holds the percentile, and is not known past what the
  // samples reach.
  const Report many = run(1000, 100'000);
  const QuantileBounds p99 = QuantileInterval(many.latency, 99);
  ASSERT_TRUE(p99.known);
  EXPECT_LE(p99.low, many.latency.Percentile(99));
  EXPECT_GE(p99.high, many.latency.Percentile(99));
  EXPECT_LT(p99.high - p99.low, many.latency.Percentile(99) / 10) << "100,000 samples bound p99 closely";
  EXPECT_FALSE(QuantileInterval(run(1000, 1500).latency, 99.9).known) << "p99.9 of 1,500: 1.5 samples beyond it";

  const auto verdict = [](const Report& base, const Report& now, const std::string& metric) {
    const Comparison c = Compare(base, now, TolerancesWith({}));
    for (const CompareRow& r : c.rows) {
      if (r.metric == metric) return r;
    }
    return CompareRow{};
  };
  // 0.148 -> 0.167 ms at the median (+13 %, 19 us): under the floor.
  EXPECT_TRUE(verdict(run(148, 20'000), run(167, 20'000), "p50").pass);
  // p99.9 from 1,500 samples each, 0.88 -> 3.31 ms: too few to tell.
  Report fewBase = run(300, 1500), fewNow = fewBase;
  // `fewNow` was copied before these lines, so the two runs differ in three samples alone. They go
  // into the latency from due, hence the p999_due row, while the other latencies are identical.
  fewBase.latencyFromDue.Record(880, 3);
  fewNow.latencyFromDue.Record(3310, 3);
  const CompareRow few = verdict(fewBase, fewNow, "p999_due");
  EXPECT_TRUE(few.pass);
  EXPECT_EQ(few.note, "too few samples");
  // A server 20 % slower, from as many samples, fails.
  const CompareRow slower = verdict(run(10'000, 20'000), run(12'000, 20'000), "p50");
  EXPECT_FALSE(slower.pass) << slower.note;
  // 400 samples spread evenly over 10 ms, then the same 1.8 ms later: the
  // median moved past its 10 % (1 ms), but its intervals (about +-0.64 ms
  // each) lie only 0.5 ms apart, less than the tolerance.
  Report spreadBase, spreadNow;
  for (uint64_t i = 0; i < 400; ++i) {
    // The middle sample is 5000 + 199 * 25 = 9975 us here and 11,775 in the other run. That is 18
    // % more, so the difference alone would fail the 10 % and the pass must come from the
    // intervals.
    spreadBase.latency.Record(5'000 + 25 * i);
    spreadNow.latency.Record(6'800 + 25 * i);
  }
  const CompareRow near = verdict(spreadBase, spreadNow, "p50");
  EXPECT_TRUE(near.pass) << "intervals apart by less than the tolerance";
  EXPECT_EQ(near.note, "within what the samples can tell");
}

// Percentages are kept as written, so 10 % is 10, and latencies are kept in microseconds, so 2 ms
// is 2000. A minus sign gives a tolerance for a figure that is worse when it falls, shown by `up`
// being false.
TEST(Compare, TolerancesParsedAndRefused) {
  std::string error;
  auto t = ParseTolerance("p99.9 + 10%", &error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(t->metric, "p999");
  EXPECT_TRUE(t->share && t->up);
  EXPECT_DOUBLE_EQ(t->amount, 10);
  t = ParseTolerance("p50+2ms", &error);
  ASSERT_TRUE(t);
  EXPECT_DOUBLE_EQ(t->amount, 2000);
  EXPECT_FALSE(t->share);
  t = ParseTolerance("echoed_per_s-5%", &error);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->up);
  // The step's name holds both a minus and a plus. The braces have to be read before the sign is
  // looked for, or the amount would be taken from the middle of the name.
  t = ParseTolerance("p99{step=log-in+1}+5%", &error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(t->metric, "p99");
  EXPECT_EQ(t->step, "log-in+1");
  EXPECT_DOUBLE_EQ(t->amount, 5);
  t = ParseTolerance("p99+10%+200us", &error);
  ASSERT_TRUE(t) << error;
  EXPECT_DOUBLE_EQ(t->amount, 10);
  // The second amount is the least change that counts, in microseconds. It needs a unit and is
  // refused for a count, as the last of the bad texts shows.
  EXPECT_DOUBLE_EQ(t->floor, 200);
  for (const char* bad : {"p99", "+10%", "p99+", "p99+10", "p99+2parsecs", "lost+1ms", "nosuch+0", "lost+-1",
                          "p99{step=}+5%", "p99{stage=a}+5%", "p99+10%+200", "p99+10%+", "lost+10%+1ms"}) {
    EXPECT_FALSE(ParseTolerance(bad, &error)) << bad;
  }
  const std::vector<Tolerance> all = TolerancesWith({*ParseTolerance("p99+50%", &error)});
  // Exactly one p99 entry means the default was replaced and not left beside the new one, where
  // the stricter of the two would still decide. The default for `lost` must remain.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Tolerance& x) { return x.metric == "p99"; }), 1)
      << "a tolerance given replaces its metric's default";
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Tolerance& x) { return x.metric == "lost"; }), 1);
}

}  // namespace
