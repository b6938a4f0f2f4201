// codec-bench: the record walk over a 1 MiB payload of 1000..1999-byte
// records, against a memcpy of the same bodies into a 32 KiB area (Google
// Benchmark, 5 repetitions each). Prints a table row for scripts/bench.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "Packet.h"

namespace {

struct Payload {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, size_t>> bodies;  // offset, length
};

const Payload& OneMiB() {
  static const Payload payload = [] {
    Payload p;
    std::mt19937 random(42);
    while (p.bytes.size() < (1u << 20)) {
      int32_t length = 1000 + static_cast<int32_t>(random() % 1000);
      auto header = EncodeRecordHeader(TestPacketType, length);
      p.bytes.insert(p.bytes.end(), header.begin(), header.end());
      p.bodies.emplace_back(p.bytes.size(), static_cast<size_t>(length));
      p.bytes.resize(p.bytes.size() + static_cast<size_t>(length), 0x42);
    }
    return p;
  }();
  return payload;
}

struct NoFaults final : RecordFaultSink {
  void OnFault(const RecordFaultInfo&) override { std::abort(); }
};

void Walk(benchmark::State& state) {
  const Payload& p = OneMiB();
  std::vector<uint8_t> area(ReceiveBodyCapacity);
  NoFaults sink;
  for (auto _ : state) {
    benchmark::DoNotOptimize(WalkRecords(p.bytes, area, sink));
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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.bytes.size()));
}

BENCHMARK(Walk)->Repetitions(5);
BENCHMARK(MemcpyBodies)->Repetitions(5);

// Keeps every repetition's bytes per second, by benchmark.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates[run.run_name.function_name].push_back(it->second.value / 1e9);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::vector<double>> rates;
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
}
