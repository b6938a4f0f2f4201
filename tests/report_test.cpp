// The run report on plain values: JSON round trip, exact merging, and
// thresholds.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <fstream>
#include <random>
#include <set>

#include "Report.h"
#include "Thresholds.h"

namespace {

// A report as one machine's run would give it, with `n` latencies.
Report MachineReport(uint32_t seed, int n) {
  std::mt19937 random(seed);
  Report r;
  r.target = "10.0.0.1:6400";
  r.clients = 30;
  r.durationS = 60;
  r.totals.framesSent = r.totals.stampedSent = static_cast<uint64_t>(n) + 10;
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
    r.latency.Record(us);
    r.latencyFromDue.Record(us + 500);
  }
  r.tickLateness.Record(120);
  r.tickCost.Record(900);
  r.ticks = 857;
  r.missedTicks = seed;
  for (int s = 1; s <= 3; ++s) r.perSecond.push_back({static_cast<double>(s), 30, 420, 420, 419, 0, 0, 1, 1800, 4000, 9000});
  for (uint32_t c = 0; c < 3; ++c) r.perClient.push_back({0, c, r.totals, 10, 1900, 4000, 5000, {c + 1}});
  r.runs.push_back({1000 + seed, r.target, r.clients, 70, 1000, 1999, 0, 60, 0.1, true, false});
  return r;
}

TEST(ReportJson, ARoundTripKeepsEveryFigure) {
  Report r = MachineReport(1, 5000);
  r.latency.Record(90'000'000);  // over the range: the same before and after
  r.totals.corrupt = 4;
  r.totals.blocked = 6;
  r.totals.skipped = 8;
  r.interrupted = true;
  r.thresholds.push_back({"p99<20ms", 6100, true, true, ""});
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
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->latency, r.latency) << "the histogram is stored losslessly";
  EXPECT_EQ(back->latencyFromDue, r.latencyFromDue);
  EXPECT_EQ(back->totals.lost, r.totals.lost);
  EXPECT_EQ(back->totals.bytesSent, r.totals.bytesSent);
  EXPECT_EQ(back->latency.Max(), hdr::kHighestTrackable);
  EXPECT_EQ(back->latency.OverRange(), 1u);
  EXPECT_EQ(back->totals.corrupt, 4u);
  EXPECT_EQ(back->totals.blocked, 6u);
  EXPECT_EQ(back->totals.skipped, 8u);
  EXPECT_TRUE(back->interrupted);
  ASSERT_EQ(back->runs.size(), 1u);
  EXPECT_EQ(back->runs[0].run, 1001u);
  EXPECT_EQ(back->runs[0].maxBody, 1999);
  EXPECT_EQ(ToJson(*back), json) << "nothing is lost or added on the way";
}

TEST(ReportJson, WhatIsNotAReportIsRefused) {
  std::string error;
  EXPECT_FALSE(FromJson(QJsonObject{{"frameload_report", 1}}, &error));
  EXPECT_NE(error.find("a report of schema version 1; this frameload-cli reads version 2"), std::string::npos)
      << error;
  EXPECT_FALSE(FromJson(QJsonObject{{"clients", 3}}, &error));
  EXPECT_EQ(error, "not a frameload report");
  QJsonObject json = ToJson(MachineReport(1, 10));
  QJsonObject latency = json["latency_us"].toObject();
  QJsonObject layout = latency["histogram"].toObject();
  QJsonArray buckets;
  buckets.append(QJsonArray{257, 1});  // 257 is inside the bucket 256..257
  layout["buckets"] = buckets;
  latency["histogram"] = layout;
  json["latency_us"] = latency;
  EXPECT_FALSE(FromJson(json, &error));
  EXPECT_NE(error.find("latency_us"), std::string::npos) << error;
}

TEST(ReportMerge, ThreeMachinesAddUpExactly) {
  std::vector<Report> machines = {MachineReport(1, 4000), MachineReport(2, 7000), MachineReport(3, 1000)};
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
  for (double p : {50.0, 90.0, 99.0, 99.9, 100.0}) {
    EXPECT_EQ(merged.latency.Percentile(p), all.Percentile(p)) << p;
  }
  ASSERT_EQ(merged.perClient.size(), 9u);
  EXPECT_EQ(merged.perClient[3].machine, 1);
  ASSERT_EQ(merged.perSecond.size(), 3u);
  EXPECT_EQ(merged.perSecond[0].sent, 3u * 420);
  EXPECT_EQ(merged.perSecond[0].connected, 90);
}

// Machines keep distinct numbers through any depth of merging, and a run
// is merged once.
TEST(ReportMerge, AMergeOfAMergeNumbersMachinesOnceAndARunCountsOnce) {
  const Report a = MachineReport(1, 100), b = MachineReport(2, 100), c = MachineReport(3, 100);
  const Report ab = Merge({a, b});
  const Report abc = Merge({ab, c});
  EXPECT_EQ(abc.machines, 3);
  std::set<int> numbers;
  for (const ClientRow& row : abc.perClient) numbers.insert(row.machine);
  EXPECT_EQ(numbers, (std::set<int>{0, 1, 2}));
  ASSERT_EQ(abc.runs.size(), 3u);
  EXPECT_EQ(abc.runs[2].run, c.runs[0].run);

  std::string error;
  EXPECT_TRUE(CheckMerge({ab, c}, {"ab.json", "c.json"}, &error)) << error;
  EXPECT_FALSE(CheckMerge({a, a}, {"a.json", "again.json"}, &error));
  EXPECT_NE(error.find("again.json: run 1001 is already in a.json"), std::string::npos) << error;
  EXPECT_FALSE(CheckMerge({ab, b}, {"ab.json", "b.json"}, &error));
  EXPECT_NE(error.find("b.json"), std::string::npos) << error;
  EXPECT_FALSE(CheckMerge({Merge({a, a})}, {"twice.json"}, &error));
  EXPECT_NE(error.find("already in this report"), std::string::npos) << error;

  Report other = MachineReport(4, 100);
  other.runs[0].intervalMs = 10;
  other.runs[0].warmupS = 2;
  const auto differences = SettingDifferences(Merge({a, other}));
  EXPECT_EQ(differences, (std::vector<std::string>{"interval (70 ms, 10 ms)", "warm-up (0 s, 2 s)"}));
  EXPECT_TRUE(SettingDifferences(abc).empty());
}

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
  EXPECT_EQ(r.thresholds[1].value, 2);
  EXPECT_EQ(r.thresholds[4].value, static_cast<double>(r.latency.Percentile(50)));
  EXPECT_FALSE(r.pass);
}

// A latency limit met by no echo at all is not met: with nothing measured
// the value would read 0 and pass.
TEST(Thresholds, ALatencyOverNoEchoFails) {
  Report r = MachineReport(1, 10);
  r.latency = HistogramCounts();
  std::vector<Threshold> list;
  for (const char* text : {"p99<20ms", "max<=1s", "lost<100"}) {
    std::string error;
    list.push_back(*ParseThreshold(text, &error));
  }
  Evaluate(list, &r);
  ASSERT_EQ(r.thresholds.size(), 3u);
  EXPECT_FALSE(r.thresholds[0].pass);
  EXPECT_EQ(r.thresholds[0].note, "no echoes");
  EXPECT_FALSE(r.thresholds[1].pass);
  EXPECT_TRUE(r.thresholds[2].pass) << "counts are measured as they are";
  EXPECT_FALSE(r.pass);
}

// Every threshold metric is named in README, whose list is this table's.
TEST(Thresholds, ReadmeListsEveryMetric) {
  std::ifstream in(FRAMELOAD_SOURCE_DIR "/README.md");
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(readme.empty());
  for (const ThresholdMetric& m : ThresholdMetrics()) {
    EXPECT_NE(readme.find(std::string("| `") + m.name + "` |"), std::string::npos) << m.name;
  }
}

}  // namespace
