// scenario-bench (Google Benchmark, 5 repetitions each; prints table rows
// for scripts/bench):
// - one request of ten fields composed and sent, and its reply of ten
//   fields received, decoded, matched by its key and checked three ways,
//   through one connection's flow with no socket;
// - the same alone: composing the request; decoding the reply;
// - heap allocations on that path once warm (every malloc and operator new
//   counted).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Flow.h"
#include "Plan.h"
#include "RecordCodec.h"
#include "ScenarioFile.h"

std::atomic<long> g_allocations{0};
extern "C" {
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
void* __wrap_malloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __real_malloc(n);
}
void* __wrap_calloc(size_t n, size_t s) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __real_calloc(n, s);
}
void* __wrap_realloc(void* p, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __real_realloc(p, n);
}
}
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = __real_malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// Ten fields each way: whole numbers of each width and order, a float, a
// text with a prefix, fixed bytes, padding, the key.
constexpr char kScenario[] = R"(
types:
  order:
    code: 11
    fields:
      - {name: id, type: u8le}
      - {name: account, type: u4be}
      - {name: side, type: u1}
      - {name: qty, type: u4le}
      - {name: price, type: f8le}
      - {name: offset, type: s2le}
      - {name: symbol, type: str, prefix: u1}
      - {name: venue, type: bytes, size: 4}
      - {name: flags, type: u2be}
      - {name: pad, type: padding, size: 16}
  fill:
    code: 12
    fields:
      - {name: id, type: u8le}
      - {name: status, type: u1}
      - {name: qty, type: u4le}
      - {name: price, type: f8le}
      - {name: venue, type: bytes, size: 4}
      - {name: symbol, type: str, prefix: u1}
      - {name: time, type: u8be}
      - {name: fee, type: f4le}
      - {name: seq, type: u4le}
      - {name: code, type: s4be}
loop:
  - step: order
    send: order
    values: {id: "${counter}", account: "${client}", side: 1, qty: {random: [1, 1000]}, price: 101.25, offset: -7,
             symbol: "ACME", venue: "XNAS", flags: 3}
    expect:
      type: fill
      match: {request: id, reply: id}
      wait: false
      timeout: 10s
      check: [{field: status, equal: 0}, {field: qty, range: [1, 1000]}, {field: symbol, one_of: [ACME, BETA]}]
)";

class Sink final : public scenario::Outbox {
 public:
  Result Ready(size_t) override { return Result::Sent; }
  Result Send(std::span<const uint8_t> frame) override {
    std::memcpy(last, frame.data(), std::min(frame.size(), sizeof last));
    size = frame.size();
    return Result::Sent;
  }
  void Close() override { flow->Closed(); }
  scenario::Flow* flow = nullptr;
  uint8_t last[256];
  size_t size = 0;
};

struct Fixture {
  Fixture() {
    std::string error;
    auto s = scenario::ParseScenario(kScenario, "bench.yaml", "", &error);
    if (!s) {
      std::cerr << error << "\n";
      std::abort();
    }
    loaded = std::make_unique<scenario::Scenario>(std::move(*s));
    if (!scenario::MakePlan(*loaded, &plan, &error)) std::abort();
    figures = plan.EmptyFigures();
    flow = std::make_unique<scenario::Flow>(plan, 7, figures, counters, sink);
    sink.flow = flow.get();
    flow->Opened(1);
    const scenario::RecordType& fill = loaded->types[1];
    // The reply, its id written for each request.
    scenario::ComposeFrame(loaded->wire, fill, reply, [&](scenario::Encoder& e) {
      const auto& f = fill.fields;
      e.PutUnsigned(f[0], 0);
      e.PutUnsigned(f[1], 0);
      e.PutUnsigned(f[2], 500);
      e.PutFloat(f[3], 101.25);
      e.PutBytes(f[4], std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("XNAS"), 4));
      e.PutBytes(f[5], std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("ACME"), 4));
      e.PutUnsigned(f[6], 123456789);
      e.PutFloat(f[7], 0.5);
      e.PutUnsigned(f[8], 1);
      e.PutSigned(f[9], -1);
    });
  }
  // One request and its reply; `now` moves on.
  void RoundTrip() {
    now += 1000;
    flow->Due(now, now, w);
    std::memcpy(reply.data() + 4 + 12, &id, sizeof id);  // the id: the body's first field
    ++id;
    flow->Received(std::span<const uint8_t>(reply).subspan(4), now + 500, now + 500, w);
  }
  std::unique_ptr<scenario::Scenario> loaded;
  scenario::Plan plan;
  std::vector<StepFigures> figures;
  ClientCounters counters;
  Sink sink;
  scenario::Workspace w;
  std::unique_ptr<scenario::Flow> flow;
  std::vector<uint8_t> reply;
  uint64_t now = 1, id = 0;
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

void RequestAndReply(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) f.RoundTrip();
  if (f.counters.Read().checkFailures != 0 || f.flow->InFlight() != 0) std::abort();
}

void ComposeRequest(benchmark::State& state) {
  Fixture& f = TheFixture();
  const scenario::RecordType& order = f.loaded->types[0];
  std::vector<uint8_t> out;
  const uint8_t text[] = "ACMEXNAS";
  uint64_t n = 0;
  for (auto _ : state) {
    scenario::ComposeFrame(f.loaded->wire, order, out, [&](scenario::Encoder& e) {
      const auto& fl = order.fields;
      e.PutUnsigned(fl[0], n++);
      e.PutUnsigned(fl[1], 7);
      e.PutUnsigned(fl[2], 1);
      e.PutUnsigned(fl[3], 500);
      e.PutFloat(fl[4], 101.25);
      e.PutSigned(fl[5], -7);
      e.PutBytes(fl[6], std::span<const uint8_t>(text, 4));
      e.PutBytes(fl[7], std::span<const uint8_t>(text + 4, 4));
      e.PutUnsigned(fl[8], 3);
      e.PutPadding(16);
    });
    benchmark::DoNotOptimize(out.data());
  }
}

void DecodeReply(benchmark::State& state) {
  Fixture& f = TheFixture();
  const scenario::RecordType& fill = f.loaded->types[1];
  std::vector<scenario::FieldView> fields;
  std::string_view why;
  const auto body = std::span<const uint8_t>(f.reply).subspan(4 + 12);
  for (auto _ : state) {
    if (!scenario::Decode(fill, body, &fields, &why)) std::abort();
    benchmark::DoNotOptimize(fields.data());
  }
}

BENCHMARK(RequestAndReply)->Repetitions(5);
BENCHMARK(ComposeRequest)->Repetitions(5);
BENCHMARK(DecodeReply)->Repetitions(5);

class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) nanoseconds[run.run_name.function_name].push_back(run.GetAdjustedCPUTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::vector<double>> nanoseconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& both = reporter.nanoseconds["RequestAndReply"];
  bench::Row("a scenario's request and reply of ten fields each: composed, sent, decoded, matched by key, three "
             "checks, ns",
             bench::Spread(both, "%.0f"),
             "composing alone " + bench::Spread(reporter.nanoseconds["ComposeRequest"], "%.0f") + "; decoding alone " +
                 bench::Spread(reporter.nanoseconds["DecodeReply"], "%.0f"),
             "-", "a few hundred ns at most");
  // Allocations once warm: a million round trips after the ones above.
  Fixture& f = TheFixture();
  for (int i = 0; i < 10000; ++i) f.RoundTrip();
  const long before = g_allocations.load();
  constexpr int kTrips = 1'000'000;
  for (int i = 0; i < kTrips; ++i) f.RoundTrip();
  const long allocations = g_allocations.load() - before;
  char value[64];
  std::snprintf(value, sizeof value, "%ld in %d round trips", allocations, kTrips);
  bench::Row("heap allocations on a scenario's send, receive, match and check path, once warm", value, "-", "-", "0");
}
