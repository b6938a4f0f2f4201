// Fuzz target: arbitrary bytes as the stream a server sends to a scenario
// whose wire declares its header (a magic number, a type in bits, a length
// of 7 bits a byte, a call id), with a greeting framed apart, every new
// field kind (variable-length and zigzag numbers, bit fields, zero-ended
// text, sizes from other fields, the rest, each checksum, arrays and parts
// nested in each other, counted every way), replies of
// several records and pushes answered. The first byte of each piece says
// its size; pieces go through the frame reader as a socket's reads would,
// so lengths, sizes and counts from the bytes meet the reader's limits
// and the codec's bounds. A failure ends the connection and a new one
// begins. The counts must stay consistent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Flow.h"
#include "Outcome.h"
#include "FrameReader.h"
#include "Plan.h"
#include "ScenarioFile.h"
#include "WireFormat.h"

namespace {

constexpr char kScenario[] = R"(
wire:
  header:
    - {name: magic, type: u1, value: {send: 0xa5, receive: 0x5a}}
    - {name: kind, type: b4, role: type}
    - {name: flags, type: b4}
    - {name: len, type: varint, most_bytes: 4, role: length}
    - {name: id, type: u2be}
  first_reply: hello
  headers:
    bare: [{name: blen, type: u2le, role: length, counts: frame, adjust: -1}]
types:
  hello: {header: bare, code: 9, fields: [{name: token, type: cstr}, {name: crc, type: crc16}]}
  ask:
    code: 1
    fields:
      - {name: n, type: zigzag}
      - {name: klen, type: u1}
      - {name: key, type: str, size: klen}
      - {name: tail, type: bytes, size: rest}
      - {name: sum, type: adler32, from: n}
  answer:
    code: 2
    exact: true
    fields:
      - {name: v, type: varint}
      - {name: b3, type: b3}
      - {name: b5, type: b5}
      - {name: hlen, type: u2be}
      - {name: text, type: str, size: hlen}
      - {name: c, type: crc32c}
  row: {code: 3, fields: [{name: s, type: cstr}, {name: x, type: xor8}]}
  done: {code: 4, fields: [{name: n, type: u3be}, {name: s8, type: sum8}]}
  note: {code: 5, fields: [{name: nid, type: u2be}, {name: crc, type: crc32, from: magic}]}
  ack: {code: 6, fields: [{name: nid, type: u2be}]}
  tree:
    code: 7
    fields:
      - {name: k, type: u1}
      - name: rows
        type: array
        count: k
        of:
          - {name: w, type: u1}
          - {name: cells, type: array, prefix: u1, of: [{name: c, type: varint}, {name: tl, type: u1}, {name: t, type: str, size: tl}]}
          - name: opts
            type: parts
            tag: varint
            length: u1
            prefix: u1
            of: [{name: one, tag: 1, fields: [{name: x, type: u2le}]}, {name: deep, tag: 2, fields: [{name: more, type: parts, tag: u1, length: u1, count: rest, of: [{name: s, tag: 3, fields: [{name: z, type: str, size: rest}]}]}]}]
      - {name: tail, type: parts, tag: u1, length: varint, count: rest, of: [{name: e, tag: 0}, {name: b, tag: 9, fields: [{name: y, type: cstr}]}]}
once:
  - step: greet
    expect: {type: hello, timeout: 40ms, capture: {token: token}}
loop:
  - step: ask
    send: ask
    values: {id: "${counter}", n: -2, key: "${var.token}", tail: {hex: "0102"}}
    expect: {type: answer, match: {request: id, reply: id}, wait: false, timeout: 30ms,
             check: [{field: v, range: [0, "request.n * -4 + 1"]}, {field: b3, equal: "request.id % 2"}, {field: text, equal: "${var.token}"}]}
  - step: list
    send: ask
    values: {id: 65535}
    expect: {type: done, gather: [row], timeout: 30ms, check: [{count: row, equal: 2}, {field: s, of: row, one_of: [a, b]}]}
  - step: nest
    send: tree
    values: {rows: [{cells: [{c: 300, t: ab}], opts: [{one: {x: 7}}, {deep: {more: [{s: {z: hi}}]}}]}], tail: [e, {b: {y: q}}]}
pushes:
  - type: note
    reply: {send: ack, values: {nid: "${push.nid}"}}
  - type: tree
    check: [{field: rows, range: [0, 3]}]
)";

class Sink final : public scenario::Outbox {
 public:
  Result Ready(size_t) override { return ++calls % 7 == 0 ? Result::Blocked : Result::Sent; }
  Result Send(std::span<const uint8_t>) override { return Result::Sent; }
  void Close(scenario::OnFailure) override { flow->Closed(); }
  scenario::Flow* flow = nullptr;
  uint64_t calls = 0;
};

[[noreturn]] void Fail(const std::string& error) {
  std::fprintf(stderr, "%s\n", error.c_str());
  std::abort();
}

struct Fixture {
  Fixture() {
    std::string error;
    auto s = scenario::ParseScenario(kScenario, "fuzz.yaml", "", &error);
    if (!s) Fail(error);
    loaded = std::make_unique<scenario::Scenario>(std::move(*s));
    if (!scenario::MakePlan(*loaded, &plan, &error)) Fail(error);
    format = FrameFormatOf(loaded->wire);
    first = FrameFormatOf(*loaded->Type("hello"));
  }
  std::unique_ptr<scenario::Scenario> loaded;
  scenario::Plan plan;
  FrameFormat format, first;
};

}  // namespace

// One input; `outcome`, when given, gets what it came to (Outcome.h).
void FuzzRun(const uint8_t* data, size_t size, std::string* outcome) {
  static Fixture fixture;
  std::vector<StepFigures> figures = fixture.plan.EmptyFigures();
  ClientCounters counters;
  Sink sink;
  OutcomeLog quiet(outcome);
  scenario::Workspace w;
  scenario::Flow flow(fixture.plan, 1, figures, counters, sink);
  sink.flow = &flow;
  flow.SetLog(&quiet, nullptr);
  FrameReader reader(4096, fixture.format, fixture.first);
  uint64_t now = 1'000'000, connection = 1;
  flow.Opened(connection, now, w);
  size_t at = 0;
  while (at < size) {
    const size_t n = std::min<size_t>(data[at], size - at - 1);
    ++at;
    auto piece = std::make_unique<uint8_t[]>(n);  // its own block: a read past it is seen
    if (n > 0) std::memcpy(piece.get(), data + at, n);
    at += n;
    const auto failure = reader.Feed(std::span<const uint8_t>(piece.get(), n), [&](std::span<const uint8_t> frame) {
      if (frame.size() > 4096 + 8) std::abort();  // a frame over the limit is never handed on
      flow.Received(frame, now, now, w);
      return flow.Open();
    });
    if (failure || !flow.Open()) {  // the connection ends; another begins
      flow.Closed();
      reader.Reset();
      flow.Opened(++connection, now, w);
    }
    now += 2'000'000;
    flow.Due(now, now, w);
    flow.Tick(now, w);
    if (flow.NextTimer() < now) std::abort();  // nothing overdue after a tick
  }
  flow.Closed();
  if (flow.InFlight() != 0) std::abort();
  if (outcome != nullptr) *outcome += FiguresText(counters.Read(), figures);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRun(data, size, nullptr);
  return 0;
}
