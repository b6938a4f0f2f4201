// Fuzz target: arbitrary bytes as the replies to a scenario with every kind
// of field, matched by order, key and stamp, with checks, captures, an
// error reply, values set from replies, branches, repeats, waits and
// pushes (one timed by its stamp). The first byte of each piece says its
// size; each piece is one frame's payload, handed to the flow in its own
// heap block so that AddressSanitizer sees a read past it. Between pieces
// the flow's clock moves and iterations fall due. The counts must stay
// consistent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Flow.h"
#include "Outcome.h"
#include "Plan.h"
#include "ScenarioFile.h"

namespace {

constexpr char kScenario[] = R"(
types:
  hello: {code: 1, fields: [{name: user, type: str, prefix: u1}, {name: n, type: s2be}]}
  welcome: {code: 2, fields: [{name: status, type: u1}, {name: token, type: bytes, prefix: u2le},
                             {name: rate, type: f8be}, {name: name, type: str, size: 6}]}
  ask: {code: 3, fields: [{name: token, type: bytes, size: 8}, {name: id, type: u4le}, {name: pad, type: padding, size: [0, 3]}]}
  answer: {code: 4, fields: [{name: id, type: u4le}, {name: value, type: s8le}, {name: f, type: f4le}]}
  echo: {code: 5, fields: [{name: stamp, type: stamp}, {name: tail, type: str, prefix: u4be}]}
  news: {code: 6, fields: [{name: n, type: u1}, {name: text, type: str, prefix: u1}]}
  refused: {code: 7, fields: [{name: id, type: u4le}, {name: why, type: u1}]}
  shout: {code: 8, fields: [{name: st, type: stamp}]}
once:
  - step: hello
    send: hello
    values: {user: "u${client}", n: -3}
    expect: {type: welcome, timeout: 50ms, check: [{field: status, equal: 0}, {field: rate, range: [0.5, 2]},
             {field: name, one_of: [alpha, beta]}], capture: {token: token}}
loop:
  - choose:
      - weight: 2
        steps:
          - step: ask
            send: ask
            values: {token: "${var.token}", id: "${counter}"}
            set: {last: "reply.value / (reply.id % 3) - 1"}
            expect: {type: answer, match: {request: id, reply: id}, wait: false, timeout: 30ms,
                     check: [{field: value, range: [-5, 5]}],
                     or: [{type: refused, failed: refused, check: [{field: why, range: [1, 3]}]}]}
      - weight: 1
        steps:
          - step: echo
            send: echo
            values: {tail: "${var.token}"}
            expect: {type: echo, match: stamp, timeout: 30ms}
            think: {exponential: 1ms}
  - if: "var.last > 0"
    then: [{wait: 1ms}]
    else: [{repeat: 2, steps: [{wait: {uniform: [0ms, 1ms]}}]}]
pushes:
  - {type: shout}
  - {type: news, check: [{field: text, equal: "${var.token}"}, {field: n, one_of: [1, 2, 3]}]}
)";

class Sink final : public scenario::Outbox {
 public:
  Result Ready(size_t) override { return ++calls % 7 == 0 ? Result::Blocked : Result::Sent; }
  Result Send(std::span<const uint8_t> frame) override {
    last.assign(frame.begin(), frame.end());
    return Result::Sent;
  }
  void Close(scenario::OnFailure) override { flow->Closed(); }
  scenario::Flow* flow = nullptr;
  std::vector<uint8_t> last;
  uint64_t calls = 0;
};

struct Fixture {
  Fixture() {
    std::string error;
    auto s = scenario::ParseScenario(kScenario, "fuzz.yaml", "", &error);
    if (!s) std::abort();
    loaded = std::make_unique<scenario::Scenario>(std::move(*s));
    if (!scenario::MakePlan(*loaded, &plan, &error)) std::abort();
  }
  std::unique_ptr<scenario::Scenario> loaded;
  scenario::Plan plan;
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
  uint64_t now = 1'000'000;
  flow.Opened(1);
  size_t at = 0;
  while (at < size) {
    const size_t n = std::min<size_t>(data[at], size - at - 1);
    ++at;
    auto piece = std::make_unique<uint8_t[]>(n);
    if (n > 0) std::memcpy(piece.get(), data + at, n);
    // A piece that starts with 0xEE is the flow's own last frame echoed (a stamp it knows).
    if (n > 0 && piece[0] == 0xEE && sink.last.size() > 4) {
      flow.Received(std::span<const uint8_t>(sink.last).subspan(4), now, now, w);
    } else {
      flow.Received(std::span<const uint8_t>(piece.get(), n), now, now, w);
    }
    at += n;
    now += 2'000'000;
    flow.Due(now, now, w);
    flow.Tick(now, w);
    if (flow.NextTimer() < now) std::abort();  // nothing overdue after a tick
  }
  flow.Closed();
  const ClientTotals t = counters.Read();
  if (t.matched > t.awaitedSent || t.timeouts > t.awaitedSent) std::abort();
  if (flow.InFlight() != 0) std::abort();
  if (outcome != nullptr) *outcome += FiguresText(t, figures);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRun(data, size, nullptr);
  return 0;
}
