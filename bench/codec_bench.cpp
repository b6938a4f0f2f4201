// codec-bench (Google Benchmark, 5 repetitions each; prints table rows for
// scripts/bench):
// - the record walk over a 1 MiB payload of 1000..1999-byte records,
//   against a memcpy of the same bodies into a 32 KiB area;
// - what measuring adds per record: stamping one record (a clock read and
//   the stamp) plus recording its echo (a clock read, the stamp read back,
//   the accounting and two histogram records), against the walk of one
//   1500-byte record.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "Echo.h"
#include "Histogram.h"
#include "Packet.h"
#include "Stamp.h"

namespace {

// Times the codec's record walk and its stamp and echo path, then prints two table rows from the
// results. One shared payload feeds both Walk and MemcpyBodies, so their rates describe the same
// bytes. Collect gathers each repetition's figures while the benchmarks run, and main afterwards
// looks them up by benchmark function name, so the strings there must match the registered
// functions.
struct Payload {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, size_t>> bodies;  // offset, length
};

const Payload& OneMiB() {
  static const Payload payload = [] {
    Payload p;
    // The fixed seed gives the same record lengths in every run, which keeps results comparable
    // between runs.
    std::mt19937 random(42);
    // The size is tested before a record is added, so the last record stays whole and the payload
    // may end a little past 1 MiB.
    while (p.bytes.size() < (1u << 20)) {
      int32_t length = 1000 + static_cast<int32_t>(random() % 1000);
      auto header = EncodeRecordHeader(TestPacketType, length);
      p.bytes.insert(p.bytes.end(), header.begin(), header.end());
      // Taken after the header is appended and before the body is, so the current size is the
      // offset of the body's first byte.
      p.bodies.emplace_back(p.bytes.size(), static_cast<size_t>(length));
      p.bytes.resize(p.bytes.size() + static_cast<size_t>(length), 0x42);
    }
    return p;
  }();
  return payload;
}

struct NoFaults final : RecordFaultSink {
  // The payload is well formed, so a fault means the walk did not do the work being timed;
  // aborting keeps such a run out of the table.
  void OnFault(const RecordFaultInfo&) override { std::abort(); }
};

void Walk(benchmark::State& state) {
  const Payload& p = OneMiB();
  std::vector<uint8_t> area(ReceiveBodyCapacity);
  NoFaults sink;
  for (auto _ : state) {
    benchmark::DoNotOptimize(WalkRecords(p.bytes, area, sink));
    // Makes the compiler treat the bytes written to the area as observed, so the copying can't be
    // dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.bytes.size()));
}

void MemcpyBodies(benchmark::State& state) {
  const Payload& p = OneMiB();
  std::vector<uint8_t> area(ReceiveBodyCapacity);
  for (auto _ : state) {
    for (auto [offset, length] : p.bodies) std::memcpy(area.data(), p.bytes.data() + offset, length);
    benchmark::ClobberMemory();
  }
  // Counts the headers too, though only bodies are copied: with the same byte count as Walk, the
  // ratio of rates is purely a ratio of times.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.bytes.size()));
}

struct Quiet final : RecordFaultSink {
  void OnFault(const RecordFaultInfo&) override { std::abort(); }
};

void WalkOneRecord(benchmark::State& state) {
  std::vector<uint8_t> payload(RecordHeaderSize + 1500, 0x42);
  auto header = EncodeRecordHeader(TestPacketType, 1500);
  std::copy(header.begin(), header.end(), payload.begin());
  std::vector<uint8_t> area(ReceiveBodyCapacity);
  Quiet sink;
  for (auto _ : state) {
    benchmark::DoNotOptimize(WalkRecords(payload, area, sink));
    benchmark::ClobberMemory();
  }
}

void StampAndRecordEcho(benchmark::State& state) {
  std::vector<uint8_t> body(1500, 0x42);
  EchoTracker tracker;
  LatencyHistogram latency, fromDue;
  uint64_t sequence = 0;
  const uint32_t run = ThisRun();
  for (auto _ : state) {
    // The sending side.
    const uint64_t written = StampClock();
    // One clock value fills both time fields, so the two histograms below receive equal values.
    WriteStamp(body, Stamp{run, 7, 1, sequence++, written, written});
    benchmark::ClobberMemory();
    // The receiving side.
    const uint64_t arrived = StampClock();
    const std::optional<Stamp> stamp = ReadStamp(body);
    // The 7 and 1 repeat those written into the stamp.
    EchoResult r = tracker.Check(*stamp, 7, 1);
    benchmark::DoNotOptimize(r);
    // Integer division drops the remainder: a difference of 2500 is recorded as 2.
    latency.Record((arrived - stamp->written) / 1000);
    fromDue.Record((arrived - stamp->due) / 1000);
  }
}

BENCHMARK(Walk)->Repetitions(5);
BENCHMARK(MemcpyBodies)->Repetitions(5);
BENCHMARK(WalkOneRecord)->Repetitions(5);
BENCHMARK(StampAndRecordEcho)->Repetitions(5);

// Keeps every repetition's bytes per second, by benchmark.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions the library also reports aggregates such as mean and standard deviation;
      // they would distort the samples.
      if (run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("bytes_per_second");
      // Only benchmarks that call SetBytesProcessed have this counter.
      if (it != run.counters.end()) rates[run.run_name.function_name].push_back(it->second.value / 1e9);
      nanoseconds[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::vector<double>> rates;
  std::map<std::string, std::vector<double>> nanoseconds;  // per iteration
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& walk = reporter.rates["Walk"];
  auto& copy = reporter.rates["MemcpyBodies"];
  char ratio[32];
  std::snprintf(ratio, sizeof ratio, "%.2f x",
                bench::Percentile(walk, 0.5) / bench::Percentile(copy, 0.5));
  bench::Row("record walk over 1 MiB of 1000..1999-byte records, GB/s", bench::Spread(walk, "%.2f"),
             "memcpy of the same bodies into 32 KiB " + bench::Spread(copy, "%.2f"), ratio,
             ">= 0.8 x");
  auto& measure = reporter.nanoseconds["StampAndRecordEcho"];
  auto& one = reporter.nanoseconds["WalkOneRecord"];
  // These are times, not rates, so lower is better: 30 ns against 60 ns prints 0.50 x.
  std::snprintf(ratio, sizeof ratio, "%.2f x", bench::Percentile(measure, 0.5) / bench::Percentile(one, 0.5));
  bench::Row("stamping one record plus recording its echo, ns", bench::Spread(measure, "%.1f"),
             "the walk of one 1500-byte record " + bench::Spread(one, "%.1f"), ratio,
             "<= 1 % of an echo's receive path (see README)");
}
