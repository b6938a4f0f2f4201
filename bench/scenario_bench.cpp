// scenario-bench (Google Benchmark, 5 repetitions each; prints table rows
// for scripts/bench):
// - one request of ten fields composed and sent, and its reply of ten
//   fields received, decoded, matched by its key and checked three ways,
//   through one connection's flow with no socket;
// - the same alone: composing the request; decoding the reply;
// - heap allocations on that path once warm (every malloc and operator new
//   counted);
// - the same round trip of two declared protocols: memcached's binary
//   protocol (a 24-byte header, sizes from it, the opaque id its key) and
//   MQTT (a length of 7 bits a byte, a packet id the key).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// memcached's get: the example's wire; a hit of a 10-byte value with its
// 4 bytes of flags.
constexpr char kMemcached[] = R"(
wire:
  header:
    - {name: magic, type: u1, value: {send: 0x80, receive: 0x81}}
    - {name: opcode, type: u1, role: type}
    - {name: keylen, type: u2be}
    - {name: extlen, type: u1}
    - {name: datatype, type: u1, value: 0}
    - {name: status, type: u2be}
    - {name: bodylen, type: u4be, role: length, counts: after_header}
    - {name: opaque, type: u4be}
    - {name: cas, type: u8be}
types:
  get:
    code: 0
    fields:
      - {name: extras, type: bytes, size: extlen}
      - {name: key, type: str, size: keylen}
      - {name: value, type: str, size: rest}
loop:
  - step: get
    send: get
    values: {opaque: "${counter}", key: "key-${client}"}
    expect: {type: get, match: {request: opaque, reply: opaque}, wait: false, check: [{field: status, equal: 0}]}
)";

// MQTT's QoS 1 publish and its acknowledgement.
constexpr char kMqtt[] = R"(
wire:
  header:
    - {name: kind, type: u1, role: type}
    - {name: remaining, type: varint, most_bytes: 4, role: length}
types:
  publish1:
    code: 0x32
    fields:
      - {name: topic, type: str, prefix: u2be}
      - {name: id, type: u2be}
      - {name: payload, type: str, size: rest}
  puback: {code: 0x40, fields: [{name: id, type: u2be}]}
loop:
  - step: publish
    send: publish1
    values: {topic: "frameload/${client}", id: "${counter}", payload: "at least once"}
    expect: {type: puback, match: {request: id, reply: id}, wait: false}
)";

class Sink final : public scenario::Outbox {
 public:
  Result Ready(size_t) override { return Result::Sent; }
  Result Send(std::span<const uint8_t> frame) override {
    std::memcpy(last, frame.data(), std::min(frame.size(), sizeof last));
    size = frame.size();
    return Result::Sent;
  }
  void Close(scenario::OnFailure) override { flow->Closed(); }
  scenario::Flow* flow = nullptr;
  uint8_t last[256];
  size_t size = 0;
};

// A reply with its key where the flow's request put it: `at` bytes into
// the frame, `width` bytes, little- or big-endian; the flow is handed the
// frame from `from` (frameload's count is not handed on).
struct Reply {
  std::vector<uint8_t> frame;
  size_t at = 0;
  int width = 8;
  bool big = false;
  size_t from = 0;
};

struct Fixture {
  Fixture(const char* text, std::function<Reply(const scenario::Scenario&)> make) {
    std::string error;
    auto s = scenario::ParseScenario(text, "bench.yaml", "", &error);
    if (!s) {
      std::cerr << error << "\n";
      std::abort();
    }
    loaded = std::make_unique<scenario::Scenario>(std::move(*s));
    if (!scenario::MakePlan(*loaded, &plan, &error)) std::abort();
    figures = plan.EmptyFigures();
    if (!scenario::LoadHooks(plan, w, &error)) {
      std::cerr << error << "\n";
      std::abort();
    }
    flow = std::make_unique<scenario::Flow>(plan, 7, figures, counters, sink);
    sink.flow = flow.get();
    flow->Opened(1);
    reply = make(*loaded);
  }
  // One request and its reply; `now` moves on.
  void RoundTrip() {
    now += 1000;
    flow->Due(now, now, w);
    for (int i = 0; i < reply.width; ++i) {  // the id, as the request carried it
      reply.frame[reply.at + static_cast<size_t>(i)] =
          static_cast<uint8_t>(id >> (8 * (reply.big ? reply.width - 1 - i : i)));
    }
    id = (id + 1) & (reply.width == 8 ? UINT64_MAX : (uint64_t{1} << (8 * reply.width)) - 1);
    flow->Received(std::span<const uint8_t>(reply.frame).subspan(reply.from), now + 500, now + 500, w);
  }
  std::unique_ptr<scenario::Scenario> loaded;
  scenario::Plan plan;
  std::vector<StepFigures> figures;
  ClientCounters counters;
  Sink sink;
  scenario::Workspace w;
  std::unique_ptr<scenario::Flow> flow;
  Reply reply;
  uint64_t now = 1, id = 0;
};

Fixture& TheFixture() {
  static Fixture f(kScenario, [](const scenario::Scenario& s) {
    const scenario::RecordType& fill = s.types[1];
    Reply r;  // frameload's wire: the id is the body's first field, after the count and the record header
    r.at = 4 + 12;
    r.from = 4;
    scenario::ComposeFrame(s.wire, fill, r.frame, [&](scenario::Encoder& e) {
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
    return r;
  });
  return f;
}

// The ten fields with values and checks computed: a named counter, the
// client's number, and checks against the request's own fields.
Fixture& Computed() {
  static const std::string text = [] {
    std::string t = std::string("counters: {id: 0}\n") + kScenario;
    const auto swap = [&](const std::string& from, const std::string& to) { t.replace(t.find(from), from.size(), to); };
    swap("id: \"${counter}\", account: \"${client}\"", "id: counter.id, account: \"${client} * 16 + 1\"");
    swap("flags: 3", "flags: \"counter.id & 3\"");
    swap("{field: status, equal: 0}, {field: qty, range: [1, 1000]}",
         "{field: status, equal: \"request.side - 1\"}, {field: qty, range: [1, \"request.qty + 1000\"]}");
    return t;
  }();
  static Fixture f(text.c_str(), [](const scenario::Scenario&) { return TheFixture().reply; });
  return f;
}

// The computed fields with a branch on the reply: the step waits for its
// reply, sets a variable from it and has an error reply declared (never
// taken); a branch after it reads the reply and the variable.
Fixture& Branched() {
  static const std::string text = [] {
    std::string t = std::string("counters: {id: 0}\n") + kScenario +
                    "  - if: \"reply.status == 0 && var.last > 0\"\n"
                    "    then: [{wait: 0ms}]\n"
                    "    else: [{repeat: 2, steps: [{wait: 0ms}]}]\n";
    const auto swap = [&](const std::string& from, const std::string& to) { t.replace(t.find(from), from.size(), to); };
    swap("id: \"${counter}\", account: \"${client}\"", "id: counter.id, account: \"${client} * 16 + 1\"");
    swap("flags: 3", "flags: \"counter.id & 3\"");
    swap("{field: status, equal: 0}, {field: qty, range: [1, 1000]}",
         "{field: status, equal: \"request.side - 1\"}, {field: qty, range: [1, \"request.qty + 1000\"]}");
    swap("      wait: false\n", "      or: [{type: order, failed: refused}]\n");
    swap("    expect:\n      type: fill", "    set: {last: \"reply.qty\"}\n    expect:\n      type: fill");
    return t;
  }();
  static Fixture f(text.c_str(), [](const scenario::Scenario&) { return TheFixture().reply; });
  return f;
}

// The computed fields with one of them given by a Lua hook: a trivial one
// (the flags from the side), or a signature (the venue: the first 4
// bytes of an HMAC-SHA256 over the id and the symbol).
Fixture& Hooked(const char* field, const char* function) {
  static const std::string lua = [] {
    const std::string path = (std::filesystem::temp_directory_path() / "frameload-bench-hooks.lua").string();
    std::ofstream(path) << "function flags(r) return r.side * 2 + 1 end\n"
                           "function sign(r)\n"
                           "  return frameload.hmac_sha256('a key', string.pack('<I8', r.id) .. r.symbol):sub(1, 4)\n"
                           "end\n";
    return path;
  }();
  const std::string text = [&] {
    std::string t = "lua: " + lua + "\ncounters: {id: 0}\n" + kScenario;
    const auto swap = [&](const std::string& from, const std::string& to) { t.replace(t.find(from), from.size(), to); };
    swap("id: \"${counter}\", account: \"${client}\"", "id: counter.id, account: \"${client} * 16 + 1\"");
    swap("{field: status, equal: 0}, {field: qty, range: [1, 1000]}",
         "{field: status, equal: \"request.side - 1\"}, {field: qty, range: [1, \"request.qty + 1000\"]}");
    swap(std::string(field) == "flags" ? "flags: 3" : "venue: \"XNAS\"", std::string(field) + ": {lua: " + function + "}");
    return t;
  }();
  static std::map<std::string, std::unique_ptr<Fixture>> made;
  auto& f = made[function];
  if (!f) f = std::make_unique<Fixture>(text.c_str(), [](const scenario::Scenario&) { return TheFixture().reply; });
  return *f;
}

Fixture& Memcached() {
  static Fixture f(kMemcached, [](const scenario::Scenario&) {
    Reply r;  // a hit: 4 bytes of flags, no key, a 10-byte value; the opaque id at byte 12
    r.frame = {0x81, 0x00, 0, 0, 4, 0, 0, 0, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
               0, 0, 0, 0, 'v', 'a', 'l', 'u', 'e', ' ', 'h', 'e', 'r', 'e'};
    r.at = 12;
    r.width = 4;
    r.big = true;
    return r;
  });
  return f;
}

Fixture& Mqtt() {
  static Fixture f(kMqtt, [](const scenario::Scenario&) {
    Reply r;  // a puback: the packet id after the two header bytes
    r.frame = {0x40, 0x02, 0, 0};
    r.at = 2;
    r.width = 2;
    r.big = true;
    return r;
  });
  return f;
}

void Trips(benchmark::State& state, Fixture& f) {
  for (auto _ : state) f.RoundTrip();
  const ClientTotals t = f.counters.Read();
  if (t.checkFailures != 0 || t.unexpected != 0 || t.unparsable != 0 || f.flow->InFlight() != 0) std::abort();
}

void RequestAndReply(benchmark::State& state) { Trips(state, TheFixture()); }
void MemcachedGet(benchmark::State& state) { Trips(state, Memcached()); }
void MqttPublish(benchmark::State& state) { Trips(state, Mqtt()); }
void ComputedTrip(benchmark::State& state) { Trips(state, Computed()); }
void BranchedTrip(benchmark::State& state) { Trips(state, Branched()); }
void HookedTrip(benchmark::State& state) { Trips(state, Hooked("flags", "flags")); }
void SignedTrip(benchmark::State& state) { Trips(state, Hooked("venue", "sign")); }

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
  const auto body = std::span<const uint8_t>(f.reply.frame).subspan(4 + 12);
  for (auto _ : state) {
    if (!scenario::Decode(fill, body, &fields, &why)) std::abort();
    benchmark::DoNotOptimize(fields.data());
  }
}

BENCHMARK(RequestAndReply)->Repetitions(5);
BENCHMARK(ComposeRequest)->Repetitions(5);
BENCHMARK(DecodeReply)->Repetitions(5);
BENCHMARK(MemcachedGet)->Repetitions(5);
BENCHMARK(MqttPublish)->Repetitions(5);
BENCHMARK(ComputedTrip)->Repetitions(5);
BENCHMARK(BranchedTrip)->Repetitions(5);
BENCHMARK(HookedTrip)->Repetitions(5);
BENCHMARK(SignedTrip)->Repetitions(5);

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
  const std::string reference = bench::Spread(both, "%.0f");
  bench::Row("memcached's binary protocol: a get composed (24-byte header, sizes filled in), decoded, matched by "
             "its opaque id, its status checked, ns",
             bench::Spread(reporter.nanoseconds["MemcachedGet"], "%.0f"), reference + " (ten fields each way)", "-",
             "<= 1.5 x the ten fields'");
  bench::Row("MQTT: a QoS 1 publish composed (a length of 7 bits a byte), its acknowledgement decoded and matched by "
             "packet id, ns",
             bench::Spread(reporter.nanoseconds["MqttPublish"], "%.0f"), reference + " (ten fields each way)", "-",
             "<= 1.5 x the ten fields'");
  bench::Row("the ten fields with values and checks computed (a named counter, the client's number, two checks "
             "against the request's own fields), ns",
             bench::Spread(reporter.nanoseconds["ComputedTrip"], "%.0f"), reference + " (ten fields each way)", "-",
             "<= 1.2 x the ten fields'");
  bench::Row("the same awaited, a variable set from the reply, an error reply declared, and a branch on the reply "
             "after it, ns",
             bench::Spread(reporter.nanoseconds["BranchedTrip"], "%.0f"), reference + " (ten fields each way)", "-",
             "<= 1.2 x the ten fields'");
  // A hook's cost: the trip with one field from Lua, less the trip with it
  // computed (medians of the repetitions).
  const auto median = [&](const char* name) {
    std::vector<double> v = reporter.nanoseconds[name];
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  char cost[96];
  std::snprintf(cost, sizeof cost, "%.0f a call (a trivial one), %.0f (an HMAC-SHA256 signature)",
                median("HookedTrip") - median("ComputedTrip"), median("SignedTrip") - median("ComputedTrip"));
  bench::Row("the computed fields with one given by a Lua hook, a trivial one and an HMAC-SHA256 signature over "
             "two fields, ns",
             bench::Spread(reporter.nanoseconds["HookedTrip"], "%.0f") + "; " +
                 bench::Spread(reporter.nanoseconds["SignedTrip"], "%.0f"),
             bench::Spread(reporter.nanoseconds["ComputedTrip"], "%.0f") + " (computed, no hook)", cost,
             "measured (a call a request)");
  // Allocations once warm: a million round trips after the ones above, on
  // each protocol.
  const std::initializer_list<Fixture*> all = {&TheFixture(), &Memcached(), &Mqtt(), &Computed(), &Branched()};
  for (Fixture* f : all) {
    for (int i = 0; i < 10000; ++i) f->RoundTrip();
  }
  const long before = g_allocations.load();
  constexpr int kTrips = 1'000'000;
  for (Fixture* f : all) {
    for (int i = 0; i < kTrips; ++i) f->RoundTrip();
  }
  const long allocations = g_allocations.load() - before;
  char value[64];
  std::snprintf(value, sizeof value, "%ld in %d round trips", allocations, static_cast<int>(all.size()) * kTrips);
  bench::Row("heap allocations on a scenario's send, receive, match and check path, once warm (the five scenarios)",
             value, "-", "-", "0");
}
