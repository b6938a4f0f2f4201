#include "Flow.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Numbers.h"
#include "ScenarioFile.h"
#include "Stamp.h"

namespace scenario {

namespace {

// How a field's value is given to hooks, and taken as text: text, a real
// or a whole number.
HookValue::Kind HookKind(const Field& f) {
  switch (TypeOf(f).Values(f)) {
    case Holds::Text:
      if (!TypeOf(f).Blank()) return HookValue::Kind::Text;
      break;  // padding: nothing, 0
    case Holds::Real: return HookValue::Kind::Real;
    case Holds::Whole:
    case Holds::List: break;  // a list: how many it holds
  }
  return HookValue::Kind::Number;
}

uint64_t Micros(uint64_t to, uint64_t from) { return to > from ? (to - from) / 1000 : 0; }

// A whole number drawn uniformly in [low, high], any range of 64 bits.
uint64_t RandomIn(int64_t low, int64_t high, std::mt19937_64& random) {
  const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  const uint64_t draw = span == UINT64_MAX ? random() : random() % (span + 1);
  return static_cast<uint64_t>(low) + draw;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Flow::Flow(const Plan& plan, uint32_t client, std::vector<StepFigures>& figures, ClientCounters& counters, Outbox& out,
           EchoTimer* timer, MisrouteLog* misroutes)
    : plan_(plan),
      client_(client),
      figures_(figures),
      tally_(counters, timer),
      out_(out),
      misroutes_(misroutes),
      vars_(plan.vars.size()),
      varNumbers_(plan.vars.size()),
      counters_(plan.scenario->counters.size()) {
  stamps_.client = client;
  matchers_.reserve(plan.matchers.size());
  for (const MatcherPlan& m : plan.matchers) matchers_.push_back(MakeMatcher(m, requests_, stamps_, *this));
}

// --- the connection's life and the schedule ---

void Flow::Opened(uint64_t connection) {
  connection_ = connection;
  counter_ = 0;
  stamps_.connection = connection;
  stamps_.stamped = 0;  // the new connection's stamps count from 0
  for (Var& v : vars_) {
    v.set = false;
    v.bytes.clear();
  }
  std::fill(varNumbers_.begin(), varNumbers_.end(), 0);
  for (size_t i = 0; i < counters_.size(); ++i) counters_[i] = plan_.scenario->counters[i].second;
  waiting_ = false;
  thinkUntil_ = 0;
  received_ = 0;
  phase_ = Phase::Waiting;
}

void Flow::Opened(uint64_t connection, uint64_t now, Workspace& w) {
  turnOps_ = 0;
  Opened(connection);
  if (!plan_.speaksFirst) return;
  // The server speaks first: its greeting is awaited from now, and the
  // schedule's first turn waits behind the `once` steps.
  phase_ = Phase::Once;
  Begin(plan_.once, now, now, w);
}

void Flow::Closed() {
  if (phase_ == Phase::Closed) return;
  requests_.ForEach([&](uint32_t id) {  // the counters derive theirs
    if (requests_[id].state == Request::State::Waiting) ++figures_[requests_[id].step].totals.unanswered;
  });
  requests_.Clear();
  for (auto& m : matchers_) m->Clear();
  skipped_ = 0;
  StepFigures& flow = figures_[plan_.flowFigure];
  if (phase_ == Phase::Loop) ++flow.totals.lost;  // the iteration it ran, cut short
  tally_.Add<&ClientTotals::skipped>(&flow, backlogSize_);  // the ones queued never begin
  backlogSize_ = 0;
  connection_ = 0;
  phase_ = Phase::Closed;
  waiting_ = false;
  thinkUntil_ = 0;
}

void Flow::Due(uint64_t due, uint64_t now, Workspace& w) {
  turnOps_ = 0;
  StepFigures& flow = figures_[plan_.flowFigure];
  if (phase_ == Phase::Closed) return tally_.Add<&ClientTotals::skipped>(&flow);
  if (phase_ == Phase::Waiting) {
    // The connection's first turn: its `once` steps, then this iteration.
    backlogSize_ = 0;
    Queue(due);
    phase_ = Phase::Once;
    return Begin(plan_.once, due, now, w);
  }
  if (phase_ == Phase::Idle) return Begin(plan_.loop, due, now, w);
  if (backlogSize_ == kBacklog) return tally_.Add<&ClientTotals::blocked>(&flow);
  Queue(due);
}

void Flow::Queue(uint64_t due) {
  if (backlog_.size() < kBacklog && backlogSize_ == backlog_.size()) {
    // Grown with its entries kept in order from the head.
    std::vector<uint64_t> grown(std::min(kBacklog, std::max<size_t>(16, backlog_.size() * 2)));
    for (size_t i = 0; i < backlogSize_; ++i) grown[i] = backlog_[(backlogHead_ + i) % backlog_.size()];
    backlog_.swap(grown);
    backlogHead_ = 0;
  }
  backlog_[(backlogHead_ + backlogSize_++) % backlog_.size()] = due;
}

void Flow::Begin(const std::vector<Op>& program, uint64_t due, uint64_t now, Workspace& w) {
  if (&program == &plan_.loop) phase_ = Phase::Loop;
  program_ = &program;
  pc_ = 0;
  repeats_ = 0;
  iterationDue_ = stepDue_ = due;
  iterationWritten_ = 0;
  Advance(now, w);
}

// Runs the iteration's ops until a step waits for its reply, a think time
// or a wait begins, or the iteration ends. Choices are drawn, branches
// taken and repeats counted as they are reached. At most kOpsPerTurn ops
// run in one call: past them the flow yields as a wait of no time does,
// and goes on at its next Tick, so that a repeat of much and little (a
// million waits of 0 ms) never holds its I/O thread.
void Flow::Advance(uint64_t now, Workspace& w) {
  for (; !waiting_ && thinkUntil_ == 0 && phase_ != Phase::Closed; ++turnOps_) {
    if (pc_ >= program_->size()) return Finished(now, w);
    if (turnOps_ >= kOpsPerTurn) {  // a nanosecond on: the I/O thread's next pass of its timers, not this one
      stepDue_ = thinkUntil_ = now + 1;
      return;
    }
    const Op& op = (*program_)[pc_];
    switch (op.kind) {
      case Op::Kind::Step: {
        const PlannedStep& s = plan_.steps[static_cast<size_t>(op.step)];
        const bool sent = SendStep(s, stepDue_, &now, w);
        if (phase_ == Phase::Closed) return;  // the send failed and closed the connection
        waiting_ = sent && s.step->expect && s.step->expect->wait;
        if (waiting_) return;
        ++pc_;
        stepDue_ = now;
        if (const uint64_t think = ThinkTime(s.step->think, w); think > 0) stepDue_ = thinkUntil_ = now + think;
        break;
      }
      case Op::Kind::Choose: {
        uint64_t total = 0;
        for (const auto& [weight, first] : op.choices) total += weight;
        pc_ = op.target;  // none drawn (every weight 0): past them all
        uint64_t pick = total > 0 ? w.random() % total : UINT64_MAX;
        for (const auto& [weight, first] : op.choices) {
          if (pick < weight) {
            pc_ = first;
            break;
          }
          pick -= weight;
        }
        break;
      }
      case Op::Kind::Branch: {
        int64_t value = 0;
        const bool taken = op.condition.Evaluate(InputsOf(nullptr), &value) && value != 0;
        pc_ = taken ? pc_ + 1 : op.target;
        break;
      }
      case Op::Kind::Jump:
        pc_ = op.target;
        break;
      case Op::Kind::Repeat:
        left_[repeats_++] = op.times;
        ++pc_;
        break;
      case Op::Kind::Again:
        if (--left_[repeats_ - 1] > 0) {
          pc_ = op.target;
        } else {
          --repeats_;
          ++pc_;
        }
        break;
      case Op::Kind::Wait:
        ++pc_;
        stepDue_ = now;
        if (const uint64_t wait = ThinkTime(op.item->wait, w); wait > 0) stepDue_ = thinkUntil_ = now + wait;
        break;
    }
  }
}

void Flow::StepDone(const PlannedStep& s, uint64_t at, Workspace& w) {
  waiting_ = false;
  ++pc_;
  stepDue_ = at;
  if (const uint64_t think = ThinkTime(s.step->think, w); think > 0) stepDue_ = thinkUntil_ = at + think;
}

// The iteration ended: its figures as a whole, then the next one queued.
// Its latency counts to its last reply, from its due time and from its
// first write.
void Flow::Finished(uint64_t now, Workspace& w) {
  if (phase_ == Phase::Loop) {
    StepFigures& flow = figures_[plan_.flowFigure];
    ++flow.totals.matched;
    flow.latencyFromDue.Record(Micros(now, iterationDue_));
    if (iterationWritten_ != 0) flow.latency.Record(Micros(now, iterationWritten_));
  }
  phase_ = Phase::Idle;
  if (backlogSize_ == 0) return;
  const uint64_t due = backlog_[backlogHead_];
  backlogHead_ = (backlogHead_ + 1) % backlog_.size();
  --backlogSize_;
  Begin(plan_.loop, due, now, w);
}

uint64_t Flow::ThinkTime(const Think& t, Workspace& w) {
  switch (t.kind) {
    case Think::Kind::None:
      return 0;
    case Think::Kind::Constant:
      return t.a;
    case Think::Kind::Uniform:
      return t.a + (t.b > t.a ? w.random() % (t.b - t.a + 1) : 0);
    case Think::Kind::Exponential: {
      std::exponential_distribution<double> exponential(1.0);
      return static_cast<uint64_t>(std::min(exponential(w.random), 50.0) * static_cast<double>(t.a)) + 1;
    }
  }
  return 0;
}

// --- sending ---

bool Flow::SendStep(const PlannedStep& s, uint64_t due, uint64_t* clock, Workspace& w) {
  // What a branch after it reads is this step's reply's, or nothing.
  if (!s.keep.empty() && s.step->expect->wait) std::fill(std::begin(lastReply_), std::end(lastReply_), 0);
  if (s.type == nullptr) {  // it sends nothing: it awaits what the server sends of itself
    Await(s, 0, due, *clock);
    return true;
  }
  StepFigures& figure = figures_[s.index];
  uint64_t key = 0;
  size_t stampAt = SIZE_MAX;
  if (s.hooked && w.hooks != nullptr) w.hooks->TakeSpent();
  const bool composed = Compose(s, w, &key, &stampAt);
  // The record is written once its hooks have run: their time is the
  // client's own (the send's lateness), not the server's latency.
  if (s.hooked && w.hooks != nullptr) *clock += w.hooks->TakeSpent();
  const uint64_t now = *clock;
  if (!w.hookFailure.empty()) {
    HookFailed(s, w);
    return false;
  }
  if (!composed) {
    tally_.Add<&ClientTotals::sendFailures>(&figure);
    Fault("send", s.step->name, "a frame of more bytes than its length field can say: not sent");
    return false;
  }
  if (s.hashedKey && !SentKey(s, w, &key)) {
    tally_.Add<&ClientTotals::sendFailures>(&figure);
    Fault("send", s.step->name, "its key could not be read back from the record composed: not sent");
    return false;
  }
  switch (out_.Ready(w.frame.size())) {
    case Outbox::Result::Sent:
      break;
    case Outbox::Result::Blocked:
      tally_.Add<&ClientTotals::blocked>(&figure);
      return false;
    case Outbox::Result::Failed:  // counted as the send failure it is
      return false;
  }
  uint64_t sequence = 0;
  if (stampAt != SIZE_MAX) {
    sequence = stamps_.stamped++;
    WriteStamp(std::span<uint8_t>(w.frame.data() + stampAt, StampSize),
               {ThisRun(), client_, static_cast<uint32_t>(connection_), sequence, now, due});
    if (plan_.scenario->wire.Declared()) FinishChecksums(*s.type, w.frame, w.starts);  // the stamp under them
  }
  sending_ = s.type;
  const Outbox::Result sent = out_.Send(w.frame);
  sending_ = nullptr;
  if (sent != Outbox::Result::Sent) return false;
  const bool awaits = s.matcher >= 0;
  tally_.Sent(w.frame.size(), awaits, stampAt != SIZE_MAX, &figure);
  if (w.lateness != nullptr) w.lateness->Record(Micros(now, due));
  if (now > due + kLateNs) tally_.Add<&ClientTotals::late>(&figure);
  if (iterationWritten_ == 0) iterationWritten_ = now;
  // A reply found by its stamp is keyed by the stamp's sequence; one found
  // by a key field, by that field's value at its width; one found by key
  // fields of text or several, by their hash.
  if (awaits) Await(s, s.replyStamp >= 0 ? sequence : s.hashedKey ? key : key & s.keyMask, due, now, w.remembered);
  return true;
}

// The key of several fields, or of text, of the record just composed: read
// back from its bytes as its reply's is read, and hashed alike.
bool Flow::SentKey(const PlannedStep& s, Workspace& w, uint64_t* key) {
  const Wire& wire = plan_.scenario->wire;
  const std::span<const uint8_t> frame(w.frame);
  std::string_view why;
  bool read = false;
  if (wire.Declared()) {
    read = Decode(*s.type, frame, &w.sent, &why, nullptr, true);
  } else {
    SplitRecords(wire, frame.subspan(static_cast<size_t>(wire.lengthBytes)), [&](uint32_t, std::span<const uint8_t> body) {
      read = Decode(*s.type, body, &w.sent, &why, nullptr, true);
      return false;
    }, [](const char*, int64_t) {});
  }
  if (read) *key = HashKey(*s.type, w.sent, s.requestKeys);
  return read;
}

// Step `s`'s reply is awaited from `now`, by its matcher.
void Flow::Await(const PlannedStep& s, uint64_t key, uint64_t due, uint64_t now, const uint64_t* remembered) {
  const Expect& e = *s.step->expect;
  Request r;
  r.state = Request::State::Waiting;
  r.waited = e.wait;
  r.step = static_cast<uint32_t>(s.index);
  r.matcher = static_cast<uint32_t>(s.matcher);
  r.written = now;
  r.due = due;
  r.deadline = now + e.timeout;
  r.key = key;
  if (remembered != nullptr) std::copy_n(remembered, s.remember.size(), r.remembered);
  const uint32_t id = requests_.Add(r);
  if (!s.gather.empty()) {  // its records gathered count from 0
    const size_t at = static_cast<size_t>(id) * kGatherSlots;
    if (gathered_.size() < at + kGatherSlots) gathered_.resize(at + kGatherSlots);
    std::fill_n(gathered_.begin() + static_cast<std::ptrdiff_t>(at), kGatherSlots, 0u);
  }
  if (!matchers_[r.matcher]->Sent(id)) tally_.Add<&ClientTotals::keyReused>(&figures_[s.index]);
}

// A push's answer (its fields in the workspace), counted as a frame the
// "(unasked)" figures sent.
void Flow::AnswerPush(const PlannedStep& reply, Workspace& w) {
  StepFigures& unasked = figures_[plan_.unaskedFigure];
  uint64_t key = 0;
  size_t stampAt = SIZE_MAX;
  if (!Compose(reply, w, &key, &stampAt) || !w.hookFailure.empty()) {
    tally_.Add<&ClientTotals::sendFailures>(&unasked);
    Fault(w.hookFailure.empty() ? "send" : "hook_failed", reply.step->name,
          (w.hookFailure.empty() ? std::string("a frame of more bytes than its length field can say") : w.hookFailure) +
              ": not sent");
    return;
  }
  switch (out_.Ready(w.frame.size())) {
    case Outbox::Result::Sent:
      break;
    case Outbox::Result::Blocked:
      tally_.Add<&ClientTotals::blocked>(&unasked);
      return;
    case Outbox::Result::Failed:
      return;
  }
  if (stampAt != SIZE_MAX) {
    WriteStamp(std::span<uint8_t>(w.frame.data() + stampAt, StampSize),
               {ThisRun(), client_, static_cast<uint32_t>(connection_), stamps_.stamped++, arrived_, arrived_});
    if (plan_.scenario->wire.Declared()) FinishChecksums(*reply.type, w.frame, w.starts);
  }
  sending_ = reply.type;
  const Outbox::Result sent = out_.Send(w.frame);
  sending_ = nullptr;
  if (sent == Outbox::Result::Sent) tally_.Sent(w.frame.size(), false, stampAt != SIZE_MAX, &unasked);
}

// The step's record, each field from its value, into the workspace's
// frame; the request's key and where its stamp goes. False: a declared
// frame longer than its length field can say (none made).
bool Flow::Compose(const PlannedStep& s, Workspace& w, uint64_t* key, size_t* stampAt) {
  std::fill(std::begin(w.remembered), std::end(w.remembered), 0);
  w.hookFailure.clear();
  if (s.hooked) {
    w.hookFields.clear();
    w.hookRanges.clear();
    w.hookText.clear();
  }
  ComposeFrame(plan_.scenario->wire, *s.type, w.frame, [&](Encoder& e) {
    for (size_t i = 0; i < s.values.size(); ++i) {
      Put(e, s, s.type->fields, s.values[i], static_cast<int>(i) == s.requestKey ? key : nullptr, w, stampAt);
    }
  }, &w.starts);
  if (w.frame.empty()) return false;
  for (const int c : s.counters) ++counters_[static_cast<size_t>(c)];  // once a record made, however many fields read it
  if (!plan_.scenario->wire.Declared()) return true;
  if (*stampAt != SIZE_MAX) *stampAt = w.starts[static_cast<size_t>(s.stampField)];  // past a length put in before it
  return true;
}

// One field of a structure (`fields`: the record's, an element's or a
// part's), from its value; an array's elements and parts in turn.
void Flow::Put(Encoder& e, const PlannedStep& s, const std::vector<Field>& fields, const PlannedValue& pv,
               uint64_t* key, Workspace& w, size_t* stampAt) {
  const Field& f = *pv.field;
  const Value* v = pv.value;
  const FieldType& type = TypeOf(f);
  const scenario::Holds holds = type.Values(f);
  if (s.stampField >= 0 && &f == &s.type->fields[static_cast<size_t>(s.stampField)]) {
    *stampAt = e.PutStamp();
    return;
  }
  if (f.role == Role::Type || f.role == Role::Constant) {
    e.PutUnsigned(f, f.role == Role::Type ? s.type->code : f.sendValue);
    return;
  }
  if (f.role == Role::Length || f.sizeGiver) {  // filled in once the frame is whole
    e.PutUnsigned(f, 0);
    return;
  }
  if (holds == scenario::Holds::List) return PutList(e, s, fields, pv, w, stampAt);
  if (type.Made(f)) {  // a checksum (filled in once the frame is whole), padding of its size (drawn, or fixed)
    const uint64_t n = f.size.least + (f.size.most > f.size.least ? w.random() % (f.size.most - f.size.least + 1) : 0);
    e.Put(f, Given{n, 0, {}});
    return;
  }
  // Text of the value, for bytes and strings; the number otherwise.
  w.text.clear();
  uint64_t bits = 0;
  double real = 0;
  const Var* var = pv.var >= 0 ? &vars_[static_cast<size_t>(pv.var)] : nullptr;
  if (!pv.expression.Empty()) {  // a whole number computed (one that cannot be, such as by a division by zero: 0)
    int64_t x = 0;
    pv.expression.Evaluate(InputsOf(nullptr), &x);
    bits = static_cast<uint64_t>(x);
    real = static_cast<double>(x);
  } else if (v == nullptr) {
  } else if (v->from == Value::From::Lua) {
    HookValueOf(pv, w, &bits, &real);
  } else if (v->from == Value::From::Literal) {
    if (const auto* text = std::get_if<std::string>(&v->literal)) w.text = *text;
    else if (holds == scenario::Holds::Text) w.text = v->name;  // a number given to a text: as written
    bits = pv.bits;
    real = pv.real;
  } else if (v->from == Value::From::Client || v->from == Value::From::Counter || v->from == Value::From::Random) {
    bits = v->from == Value::From::Client    ? Identity()
           : v->from == Value::From::Counter ? counter_++
                                             : RandomIn(v->low, v->high, w.random);
    if (v->from == Value::From::Random) bits = static_cast<uint64_t>(static_cast<int64_t>(bits));
    real = static_cast<double>(static_cast<int64_t>(bits));
    if (holds == scenario::Holds::Text) {
      char digits[24];
      const int n = std::snprintf(digits, sizeof digits, "%" PRId64, static_cast<int64_t>(bits));
      w.text.assign(digits, static_cast<size_t>(n));
    }
  } else if (v->from == Value::From::Csv) {
    const Data& data = plan_.scenario->data.front();
    const std::string& cell = RowOf(data)[static_cast<size_t>(pv.csvColumn)];
    w.text = cell;
    // A number field's cells were checked with the file (CheckValues).
    const std::optional<Whole> whole = ParseWhole(cell);
    bits = whole ? whole->bits : 0;
    real = ParseReal(cell).value_or(0);
  } else if (v->from == Value::From::Var && var != nullptr && var->set) {
    bits = var->view.u;
    real = var->kind != HookValue::Kind::Number ? var->view.f
           : var->isSigned                      ? static_cast<double>(var->view.s)
                                                : static_cast<double>(var->view.u);
    char digits[32];
    w.text = TextOf(*var, digits);
  } else if (v->from == Value::From::Text) {
    ExpandText(*v, w);
  } else if (v->from == Value::From::Push) {  // the push being answered lies in the workspace's fields
    const FieldView& pushed = w.fields[static_cast<size_t>(pv.pushField)];
    bits = pushed.u;
    real = pushed.f;
    char digits[32];
    w.text = TextOf(HookKind(*pv.pushed), IsSigned(*pv.pushed), pushed, digits);
  }
  e.Put(f, Given{bits, real, holds == scenario::Holds::Text ? Bytes(w.text) : std::span<const uint8_t>()});
  if (holds == scenario::Holds::Whole) {
    if (key != nullptr) *key = bits;
    if (pv.remember >= 0) w.remembered[pv.remember] = AsRead(f, bits);
  }
  if (s.hooked && &fields == &s.type->fields) KeepForHooks(f, bits, real, w);
}

// --- Lua hooks ---

bool LoadHooks(const Plan& plan, Workspace& w, std::string* why) {
  if (plan.hooks.empty()) return true;
  w.hooks = std::make_unique<Hooks>();
  if (w.hooks->Load(plan.scenario->lua, plan.hooks, plan.scenario->luaBudget, why)) return true;
  w.hooks.reset();
  w.hooksNotLoaded = *why;
  return false;
}

HookCall Flow::HookCallOf(std::span<const HookArg> record, Workspace& w) {
  w.hookVars.clear();
  for (size_t i = 0; i < vars_.size(); ++i) {
    const Var& v = vars_[i];
    if (!v.set) continue;
    HookValue value;
    value.kind = v.kind;
    value.text = v.bytes;
    value.real = v.view.f;
    value.number = varNumbers_[i];
    w.hookVars.push_back({plan_.vars[i], value});
  }
  w.hookRow.clear();
  if (!plan_.scenario->data.empty()) {
    const Data& data = plan_.scenario->data.front();
    const std::vector<std::string>& row = RowOf(data);
    for (size_t c = 0; c < data.columns.size(); ++c) {
      w.hookRow.push_back({data.columns[c], {HookValue::Kind::Text, 0, 0, row[c]}});
    }
  }
  return {record, w.hookVars, w.hookRow, Identity()};
}

// A field's value from its hook, given the fields before it. One that
// fails leaves the field zero and says why in the workspace: the record
// is not sent.
void Flow::HookValueOf(const PlannedValue& pv, Workspace& w, uint64_t* bits, double* real) {
  const Field& f = *pv.field;
  for (size_t i = 0; i < w.hookFields.size(); ++i) {  // their text, where it lies now
    const auto [at, size] = w.hookRanges[i];
    if (w.hookFields[i].value.kind == HookValue::Kind::Text) w.hookFields[i].value.text = {w.hookText.data() + at, size};
  }
  const std::string& name = plan_.hooks[static_cast<size_t>(pv.hook)];
  HookValue got;
  std::string why;
  if (w.hooks == nullptr) {
    why = w.hooksNotLoaded.empty() ? "no Lua file is loaded" : "the Lua file did not load: " + w.hooksNotLoaded;
  } else if (w.hooks->Value(static_cast<size_t>(pv.hook), HookCallOf(w.hookFields, w), &got, &w.hookResult, &why)) {
    const bool text = IsText(f);
    if (got.kind == HookValue::Kind::Text && text) {
      w.text = w.hookResult;
      return;
    }
    // A whole number field takes a real that is one (3.0), in range.
    const std::optional<int64_t> wholeReal = got.kind == HookValue::Kind::Real ? WholeOfReal(got.real) : std::nullopt;
    const bool whole = got.kind != HookValue::Kind::Real || wholeReal.has_value();
    if (got.kind == HookValue::Kind::Text) {
      why = "gave a string to field \"" + f.name + "\" (" + KindName(f) + "), a number";
    } else if (!whole && IsWhole(f)) {
      char said[40];
      std::snprintf(said, sizeof said, "%.17g", got.real);
      why = std::string("gave ") + said + " to field \"" + f.name + "\" (" + KindName(f) + "), a whole number";
    } else {
      *bits = got.kind == HookValue::Kind::Real ? static_cast<uint64_t>(wholeReal.value_or(0))
                                                : static_cast<uint64_t>(got.number);
      *real = got.kind == HookValue::Kind::Real ? got.real : static_cast<double>(got.number);
      if (text) {
        char digits[32];
        const int n = got.kind == HookValue::Kind::Real ? std::snprintf(digits, sizeof digits, "%.14g", got.real)
                                                        : std::snprintf(digits, sizeof digits, "%" PRId64, got.number);
        w.text.assign(digits, static_cast<size_t>(n));
      }
      return;
    }
  }
  if (w.hookFailure.empty()) w.hookFailure = name + ": " + why;
}

// A field of the record just put, as the hooks after it are given it.
void Flow::KeepForHooks(const Field& f, uint64_t bits, double real, Workspace& w) {
  HookValue value;
  uint32_t at = 0, size = 0;
  if (IsText(f)) {
    value.kind = HookValue::Kind::Text;
    at = static_cast<uint32_t>(w.hookText.size());
    size = static_cast<uint32_t>(w.text.size());
    w.hookText += w.text;
  } else if (IsReal(f)) {
    value.kind = HookValue::Kind::Real;
    value.real = real;
  } else if (IsWhole(f)) {
    value.kind = HookValue::Kind::Number;
    value.number = static_cast<int64_t>(AsRead(f, bits));
  } else {
    return;
  }
  w.hookFields.push_back({f.name, value});
  w.hookRanges.emplace_back(at, size);
}

void Flow::HookFailed(const PlannedStep& s, Workspace& w) {
  StepFigures& figure = figures_[s.index];
  ++figure.failures[static_cast<size_t>(s.hookReason)].second;
  tally_.Add<&ClientTotals::failed>(&figure);
  Fault("hook_failed", s.step->name, w.hookFailure + ": not sent");
  Failed(s, "its hook failed");
}

// A whole number as its field gives it back once on the wire: cut to the
// field's width, and a signed one's sign carried up from it.
uint64_t Flow::AsRead(const Field& f, uint64_t bits) {
  const int width = TypeOf(f).WholeBits(f);
  if (width >= 64) return bits;
  bits &= (uint64_t{1} << width) - 1;
  if (IsSigned(f) && (bits >> (width - 1)) != 0) bits |= ~((uint64_t{1} << width) - 1);
  return bits;
}

// An array's elements or a parts field's parts, each field in turn.
void Flow::PutList(Encoder& e, const PlannedStep& s, const std::vector<Field>& fields, const PlannedValue& pv,
                   Workspace& w, size_t* stampAt) {
  const Field& f = *pv.field;
  e.PutList(f, pv.elements.size(), f.sizeField >= 0 ? &fields[static_cast<size_t>(f.sizeField)] : nullptr);
  for (const PlannedElement& element : pv.elements) {
    e.Open(f, element.part);
    const std::vector<Field>& inner = element.part != nullptr ? element.part->fields : f.element;
    for (const PlannedValue& value : element.values) Put(e, s, inner, value, nullptr, w, stampAt);
    e.Close();
  }
}

// --- receiving ---

void Flow::Received(std::span<const uint8_t> payload, uint64_t arrived, uint64_t now, Workspace& w) {
  turnOps_ = 0;
  const Wire& wire = plan_.scenario->wire;
  const size_t bytes = payload.size() + (wire.Declared() ? 0 : static_cast<size_t>(wire.lengthBytes));
  tally_.Counters().framesReceived.Add();
  tally_.Counters().bytesReceived.Add(bytes);
  StepFigures& unasked = figures_[plan_.unaskedFigure];
  frameStep_ = -1;
  frameFaults_ = 0;
  arrived_ = arrived;
  const auto onRecord = [&](uint32_t code, std::span<const uint8_t> body) {
    tally_.Counters().records.Add();
    const RecordType* type = plan_.TypeOfCode(code);
    if (type == nullptr) {
      ++unasked.unexpected.back().second;
      tally_.Add<&ClientTotals::unexpected>(&unasked);
      FrameFault("unexpected_reply", "type code " + std::to_string(code), "a record of a type the scenario does not declare");
    } else {
      Record(body, *type, arrived, w);
    }
    return phase_ != Phase::Closed && !flooded_;
  };
  if (received_++ == 0 && !wire.firstReply.empty()) {
    onRecord(wire.firstReplyCode, payload);  // framed apart: its type is known, whatever the main header would read
  } else {
    SplitRecords(wire, payload, onRecord, [&](const char* why, int64_t position) {
      ++unasked.unparsable.back().second;
      tally_.Add<&ClientTotals::unparsable>(&unasked);
      FrameFault("unparsable_reply", "a frame", std::string(why) + " at " + std::to_string(position));
    });
  }
  // The frame is its first reply's step's (what answered none, "(unasked)"'s).
  StepFigures& owner = frameStep_ >= 0 ? figures_[static_cast<size_t>(frameStep_)] : unasked;
  ++owner.totals.framesReceived;
  owner.totals.bytesReceived += bytes;
  if (phase_ != Phase::Closed) NotLogged();
  if (flooded_) {  // closed only now: the faults' records lay in the frame
    flooded_ = false;
    if (phase_ != Phase::Closed) out_.Close();
    return;
  }
  // The hooks that judged the frame (its checks, a push's answer) took
  // time of the client's own: what is sent next is written after them.
  if (w.hooks != nullptr) now += w.hooks->TakeSpent();
  if (!waiting_ && thinkUntil_ == 0 && (phase_ == Phase::Once || phase_ == Phase::Loop)) Advance(now, w);
}

// One record: parsed, then matched to what awaits it, or counted as a
// push or unexpected.
void Flow::Record(std::span<const uint8_t> body, const RecordType& type, uint64_t arrived, Workspace& w) {
  StepFigures& unasked = figures_[plan_.unaskedFigure];
  const size_t typeIndex = static_cast<size_t>(&type - plan_.scenario->types.data());
  std::string_view why;
  const char* fault = "unparsable_reply";
  size_t decoded = 0;
  if (!Decode(type, body, &w.fields, &why, &fault, false, &decoded)) {
    if (UndecodedAnswers(type, typeIndex, decoded, arrived, why, fault, w)) return;
    ++unasked.unparsable[typeIndex].second;
    tally_.Add<&ClientTotals::unparsable>(&unasked);
    return FrameFault(fault, type.name, std::string(why));
  }
  for (const MatcherRoute& route : plan_.matchersOfType[typeIndex]) {
    const Match match = matchers_[route.matcher]->Reply(w.fields, route.key);
    switch (match.kind) {
      case Match::Kind::None:
        continue;
      case Match::Kind::Named:  // its key, from the server: its reply is to come
        if (match.reused) tally_.Add<&ClientTotals::keyReused>(&figures_[requests_[match.request].step]);
        return;
      case Match::Kind::Answers:
        return Answered(match.request, match.verdict, type, arrived, w);
      case Match::Kind::Late:
        tally_.Add<&ClientTotals::lateAfterTimeout>(&figures_[match.step]);
        return FrameFault("late_reply", plan_.steps[match.step].step->name,
                          Logs() ? "a reply after its request's time-out: " + Describe(type, w.fields) : std::string());
      case Match::Kind::Echo:
        tally_.Echo({match.verdict, 0}, &figures_[match.step]);
        if (match.verdict == EchoVerdict::Misrouted && misroutes_ != nullptr) misroutes_->Note(match.sender);
        return;
    }
  }
  if (!plan_.gathersOfType[typeIndex].empty() && Gather(type, typeIndex, w)) return;
  bool pushed = false;
  for (const PushPlan& push : plan_.pushes) {
    if (push.type != &type) continue;
    if (flooded_) return;
    if (!pushed) {
      ++unasked.pushes[typeIndex].second;
      if (push.stamp >= 0) FanOut(push, w);
    }
    pushed = true;
    RunChecks(push.checks, type, w.fields, unasked, type.name, w);
    if (!push.reply.empty() && !flooded_ && phase_ != Phase::Closed) AnswerPush(push.reply.front(), w);
  }
  if (pushed) return;
  ++unasked.unexpected[typeIndex].second;
  tally_.Add<&ClientTotals::unexpected>(&unasked);
  FrameFault("unexpected_reply", type.name, Logs() ? "a reply no request awaits: " + Describe(type, w.fields) : std::string());
}

// A record that does not decode whole still answers its request when what
// finds the request decoded: its key (in the header, or among the fields
// before the one that failed), its stamp, or, matched by order, its type.
// It is counted unparsable on that request's step, which fails; without
// it, the request would wait out its time-out and the flow behind it.
// False: it answers nothing (counted under "(unasked)").
bool Flow::UndecodedAnswers(const RecordType& type, size_t typeIndex, size_t decoded, uint64_t arrived,
                            std::string_view why, const char* fault, Workspace& w) {
  const auto read = [decoded](int field) { return field < 0 || static_cast<size_t>(field) < decoded; };
  for (const MatcherRoute& route : plan_.matchersOfType[typeIndex]) {
    if (!read(route.key.field) || !std::all_of(route.key.hashed.begin(), route.key.hashed.end(), read)) continue;
    const Match match = matchers_[route.matcher]->Reply(w.fields, route.key);
    switch (match.kind) {
      case Match::Kind::None:
        continue;
      case Match::Kind::Answers: {
        const Request r = TakeAnswered(match.request, match.verdict, arrived, w);
        const PlannedStep& s = plan_.steps[r.step];
        tally_.Add<&ClientTotals::unparsable>(&figures_[r.step]);
        FrameFault(fault, s.step->name, "its reply (" + type.name + ") does not decode: " + std::string(why));
        if (Failed(s, "its reply did not decode")) return true;
        if (r.waited && waiting_) StepDone(s, arrived, w);
        return true;
      }
      case Match::Kind::Named:
      case Match::Kind::Late:
      case Match::Kind::Echo:
        return false;  // it answers nothing now: counted as any record that does not decode
    }
  }
  return false;
}

// Request `id` is answered: taken from those awaited, counted and timed in
// the window of its request (one sent in the warm-up is the warm-up's; a
// once step is counted whole). What it was, for the caller.
Request Flow::TakeAnswered(uint32_t id, EchoVerdict verdict, uint64_t arrived, Workspace& w) {
  const Request r = requests_[id];
  if (r.state == Request::State::Skipped) --skipped_;
  requests_.Remove(id);
  const PlannedStep& s = plan_.steps[r.step];
  StepFigures& figure = figures_[r.step];
  if (frameStep_ < 0) frameStep_ = static_cast<int>(r.step);
  if (!s.once && r.written < w.figuresFrom && verdict == EchoVerdict::Matched) {
    tally_.Add<&ClientTotals::warmupAnswered>(&figure);
  } else {
    if (verdict == EchoVerdict::Reordered) {
      tally_.Echo({EchoVerdict::Reordered, 0}, &figure);
    } else {
      tally_.Add<&ClientTotals::matched>(&figure);
    }
    tally_.Timed(Micros(arrived, r.written), Micros(arrived, r.due), &figure);
  }
  return r;
}

// Request `id` got its reply (its fields in the workspace): timed,
// checked, its fields captured; a step waiting for it goes on. A record of
// another type that answers it (`or`) is checked and captured by its own
// plan, and may say that the request failed.
void Flow::Answered(uint32_t id, EchoVerdict verdict, const RecordType& type, uint64_t arrived, Workspace& w) {
  const Request r = TakeAnswered(id, verdict, arrived, w);
  const PlannedStep& s = plan_.steps[r.step];
  StepFigures& figure = figures_[r.step];
  const PlannedAlternative* other = nullptr;
  for (const PlannedAlternative& a : s.alternatives) {
    if (a.type == &type) other = &a;
  }
  bool passed = other != nullptr
                    ? RunChecks(other->checks, type, w.fields, figure, s.step->name, w, nullptr, r.remembered)
                    : RunChecks(s.checks, *s.reply, w.fields, figure, s.step->name, w,
                                s.gather.empty() ? nullptr : &gathered_[static_cast<size_t>(id) * kGatherSlots],
                                r.remembered);
  if (other != nullptr && other->reason >= 0 && !flooded_) {
    passed = false;
    ++figure.failures[static_cast<size_t>(other->reason)].second;
    tally_.Add<&ClientTotals::failed>(&figure);
    FrameFault("failed", s.step->name,
               Logs() ? other->alternative->failed + ": the reply " + Describe(type, w.fields) : std::string());
  }
  if (flooded_) return;  // the connection closes: nothing more is sent on it
  for (const auto& [field, var] : other != nullptr ? other->captures : s.captures) {
    Var& v = vars_[static_cast<size_t>(var)];
    const FieldView& f = w.fields[static_cast<size_t>(field)];
    v.bytes.assign(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
    v.view = f;
    v.view.bytes = Bytes(v.bytes);
    v.set = true;
    v.kind = HookKind(type.fields[static_cast<size_t>(field)]);
    v.isSigned = IsSigned(type.fields[static_cast<size_t>(field)]);
    varNumbers_[static_cast<size_t>(var)] = f.s;
  }
  if (other == nullptr) Keep(s, r, w);
  if (!passed && Failed(s, other != nullptr && other->reason >= 0 ? "its reply said it failed" : "its reply failed a check")) {
    return;
  }
  if (r.waited && waiting_) StepDone(s, arrived, w);
}

// A record of a reply of several records: it belongs to the oldest request
// awaiting a reply that gathers its type. Counted there, its checks run.
bool Flow::Gather(const RecordType& type, size_t typeIndex, Workspace& w) {
  const std::vector<uint32_t>& steps = plan_.gathersOfType[typeIndex];
  uint32_t oldest = Requests::kNone;
  requests_.ForEach([&](uint32_t id) {
    const Request& r = requests_[id];
    if (r.state != Request::State::Waiting || std::find(steps.begin(), steps.end(), r.step) == steps.end()) return;
    if (oldest == Requests::kNone || r.serial < requests_[oldest].serial) oldest = id;
  });
  if (oldest == Requests::kNone) return false;
  const PlannedStep& s = plan_.steps[requests_[oldest].step];
  if (frameStep_ < 0) frameStep_ = static_cast<int>(s.index);
  const int k = static_cast<int>(std::find(s.gather.begin(), s.gather.end(), &type) - s.gather.begin());
  uint32_t* counts = &gathered_[static_cast<size_t>(oldest) * kGatherSlots];
  ++counts[k];
  for (const PlannedCheck& c : s.checks) {
    if (c.of != k || flooded_) continue;
    const FieldView& f = w.fields[static_cast<size_t>(c.field)];
    if (Holds(c, f, type, w.fields, w, requests_[oldest].remembered)) continue;
    counts[kMostGathered] = 1;  // the reply has failed a check
    ++figures_[s.index].checks[c.index].second;
    tally_.Add<&ClientTotals::checkFailures>(&figures_[s.index]);
    FrameFault("check_failed", s.step->name,
               Logs() ? c.check->name + ": " + (w.hookFailure.empty() ? "" : w.hookFailure + ": ") + "the record " +
                            Describe(type, w.fields)
                      : std::string());
  }
  return true;
}

void Flow::Skipped(uint32_t id) {
  Request& r = requests_[id];
  r.state = Request::State::Skipped;
  ++skipped_;
  tally_.Add<&ClientTotals::lost>(&figures_[r.step]);
  if (r.waited && waiting_) {  // its reply was overtaken: the flow goes on as after a time-out
    waiting_ = false;
    ++pc_;
    stepDue_ = arrived_;
  }
}

bool Flow::RunChecks(const std::vector<PlannedCheck>& checks, const RecordType& type,
                     const std::vector<FieldView>& fields, StepFigures& figure, const std::string& where,
                     Workspace& w, const uint32_t* gathered, const uint64_t* request) {
  bool passed = true;
  for (const PlannedCheck& c : checks) {
    if (flooded_) break;
    if (c.of >= 0) {  // checked on each record gathered: failed if any failed
      if (gathered != nullptr && gathered[kMostGathered] != 0) passed = false;
      continue;
    }
    FieldView count;
    if (c.gathered >= 0) count.u = gathered != nullptr ? gathered[c.gathered] : 0;
    const FieldView& f = c.gathered >= 0 ? count : fields[static_cast<size_t>(c.field)];
    if (Holds(c, f, type, fields, w, request)) continue;
    passed = false;
    ++figure.checks[c.index].second;
    tally_.Add<&ClientTotals::checkFailures>(&figure);
    if (!Logs()) {
      FrameFault("check_failed", where, std::string());
      continue;
    }
    const std::string expected = ExpectedText(c, request);
    FrameFault("check_failed", where,
               c.check->name + (expected.empty() ? "" : " (" + expected + ")") + ": " +
                   (w.hookFailure.empty() ? "" : w.hookFailure + ": ") + "the reply " + Describe(type, fields));
  }
  return passed;
}

// What check `c` expected, its operands worked out where a variable or an
// expression gives one ("expected 6", "expected from 1 to 4"): its name
// says them as written. Empty where every operand is a literal.
std::string Flow::ExpectedText(const PlannedCheck& c, const uint64_t* request) {
  const Check& check = *c.check;
  std::vector<std::string> values;
  bool worked = false;
  for (size_t i = 0; i < check.operands.size() && i < c.operandVars.size(); ++i) {
    if (const Expression& e = c.operandExpressions[i]; !e.Empty()) {
      int64_t x = 0;
      values.push_back(e.Evaluate(InputsOf(request), &x) ? std::to_string(x) : "none (a division by zero)");
      worked = true;
    } else if (const int var = c.operandVars[i]; var >= 0) {
      const Var& v = vars_[static_cast<size_t>(var)];
      char digits[32];
      values.push_back(v.set ? Printable(std::string(TextOf(v, digits))) : "none (not yet captured)");
      worked = true;
    } else {
      values.push_back(Printable(check.operands[i].name));
    }
  }
  if (!worked || values.empty()) return "";
  switch (check.op) {
    case Check::Op::Equal:
      return "expected " + values[0];
    case Check::Op::Range:
      return values.size() < 2 ? "" : "expected from " + values[0] + " to " + values[1];
    case Check::Op::OneOf: {
      std::string list;
      for (const std::string& v : values) list += (list.empty() ? "" : ", ") + v;
      return "expected one of " + list;
    }
    case Check::Op::Lua:
      break;
  }
  return "";
}

// The reply of step `s` to request `r` came (of its expected type): what
// it sets is set from the fields it keeps, and a branch after it reads
// them when the flow waited for this reply (the only reply it can read:
// one that does not wait may come at any time).
void Flow::Keep(const PlannedStep& s, const Request& r, Workspace& w) {
  uint64_t kept[kRemembered] = {};
  for (size_t slot = 0; slot < s.keep.size(); ++slot) {
    const FieldView& f = w.fields[static_cast<size_t>(s.keep[slot])];
    kept[slot] = IsSigned(s.reply->fields[static_cast<size_t>(s.keep[slot])]) ? static_cast<uint64_t>(f.s) : f.u;
  }
  if (r.waited) std::copy(std::begin(kept), std::end(kept), std::begin(lastReply_));
  Inputs in = InputsOf(r.remembered);
  in.reply = std::span<const uint64_t>(kept, kRemembered);
  for (const PlannedSet& set : s.sets) {
    int64_t value = 0;
    if (!set.value.Evaluate(in, &value)) continue;  // a division by zero: it keeps what it had
    if (set.counter) {
      counters_[static_cast<size_t>(set.index)] = static_cast<uint64_t>(value);
      continue;
    }
    Var& v = vars_[static_cast<size_t>(set.index)];
    v.bytes.clear();
    v.view = FieldView{};
    v.view.u = static_cast<uint64_t>(value);
    v.view.s = value;
    v.view.f = static_cast<double>(value);
    v.set = true;
    v.isSigned = true;
    v.kind = HookValue::Kind::Number;
    varNumbers_[static_cast<size_t>(set.index)] = value;
  }
}

// A push that may carry a stamp another client of the run sent: timed
// from it (every client of the process shares the stamp's clock). A stamp
// of another run is counted apart and not timed; one written before the
// figures began (in the warm-up) is neither timed nor counted.
void Flow::FanOut(const PushPlan& push, Workspace& w) {
  StepFigures& f = figures_[push.fanOut];
  const std::optional<Stamp> stamp = ReadStamp(w.fields[static_cast<size_t>(push.stamp)].bytes);
  if (!stamp) return void(++f.pushes[2].second);
  if (stamp->run != ThisRun()) return void(++f.pushes[1].second);
  if (stamp->written < w.figuresFrom) return;
  ++f.pushes[0].second;
  ++f.totals.matched;
  f.latency.Record(Micros(arrived_, stamp->written));
  f.latencyFromDue.Record(Micros(arrived_, stamp->due));
}

bool Flow::Failed(const PlannedStep& s, const char* why) {
  if (!closeOnFailure_ || s.onFailure == OnFailure::Continue) return false;
  StepFigures& figure = figures_[s.index];
  tally_.Add<&ClientTotals::closedOnFailure>(&figure);
  if (s.onFailure == OnFailure::Stop) tally_.Add<&ClientTotals::stopped>(&figure);
  Fault(s.once ? "once_failed" : "step_failed", s.step->name,
        std::string(why) + (s.onFailure == OnFailure::Stop        ? ": the connection is closed and the client stops"
                            : s.onFailure == OnFailure::Reconnect ? ": the connection is closed and opened again"
                                                                  : ": the connection is closed"));
  out_.Close(s.onFailure);  // Closed() has run when it returns
  return true;
}

// --- time ---

uint64_t Flow::NextTimer() const { return std::min(thinkUntil_ != 0 ? thinkUntil_ : UINT64_MAX, requests_.NextDeadline()); }

void Flow::Tick(uint64_t now, Workspace& w) {
  turnOps_ = 0;
  Expire(now, w);
  if (thinkUntil_ != 0 && thinkUntil_ <= now) thinkUntil_ = 0;
  if (!waiting_ && thinkUntil_ == 0 && (phase_ == Phase::Once || phase_ == Phase::Loop)) Advance(now, w);
}

// Requests whose time ran out: counted on their step (lost, unless an
// ordered stamp's overtaking reply counted them so already), kept by their
// matcher as markers; a step waiting for one goes on.
void Flow::Expire(uint64_t now, Workspace& w) {
  while (phase_ != Phase::Closed && requests_.NextDeadline() <= now) {
    const uint32_t id = requests_.Earliest();
    const Request r = requests_[id];
    StepFigures& figure = figures_[r.step];
    tally_.Add<&ClientTotals::timeouts>(&figure);
    if (r.state == Request::State::Skipped) {
      --skipped_;
    } else {
      tally_.Add<&ClientTotals::lost>(&figure);
    }
    const PlannedStep& s = plan_.steps[r.step];
    Fault("timeout", s.step->name, "no reply in time");
    matchers_[r.matcher]->TimedOut(id);
    if (Failed(s, "no reply in time")) return;
    if (r.waited && waiting_) StepDone(s, now, w);
  }
}

std::string_view Flow::TextOf(HookValue::Kind kind, bool isSigned, const FieldView& view, std::span<char, 32> digits) {
  int n = 0;
  switch (kind) {
    case HookValue::Kind::Text:
      return {reinterpret_cast<const char*>(view.bytes.data()), view.bytes.size()};
    case HookValue::Kind::Real: {  // the shortest digits that read back as the same real
      const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), view.f);
      n = error == std::errc() ? static_cast<int>(end - digits.data()) : 0;
      break;
    }
    case HookValue::Kind::Number:
    case HookValue::Kind::Nil:
      n = isSigned ? std::snprintf(digits.data(), digits.size(), "%" PRId64, view.s)
                   : std::snprintf(digits.data(), digits.size(), "%" PRIu64, view.u);
      break;
  }
  return {digits.data(), static_cast<size_t>(std::max(n, 0))};
}

void Flow::ExpandText(const Value& v, Workspace& w) {
  const std::string& text = v.name;
  w.text.clear();
  for (size_t at = 0; at < text.size();) {
    const size_t open = text.find("${", at);
    const size_t close = open == std::string::npos ? std::string::npos : text.find('}', open);
    if (close == std::string::npos) {
      w.text.append(text, at, std::string::npos);
      return;
    }
    w.text.append(text, at, open - at);
    const std::string_view name(text.data() + open + 2, close - open - 2);
    char digits[24];
    if (name == "client" || name == "counter") {
      const uint64_t n = name == "client" ? Identity() : counter_++;
      w.text.append(digits, static_cast<size_t>(std::snprintf(digits, sizeof digits, "%" PRIu64, n)));
    } else if (name.starts_with("csv.") && !plan_.scenario->data.empty()) {
      const Data& data = plan_.scenario->data.front();
      const auto column = std::find(data.columns.begin(), data.columns.end(), name.substr(4));
      if (column != data.columns.end()) {
        w.text += RowOf(data)[static_cast<size_t>(column - data.columns.begin())];
      }
    } else if (name.starts_with("counter.")) {  // read once a record: moved on once it is made
      const auto& counters = plan_.scenario->counters;
      for (size_t i = 0; i < counters.size(); ++i) {
        if (counters[i].first != name.substr(8)) continue;
        w.text.append(digits, static_cast<size_t>(std::snprintf(digits, sizeof digits, "%" PRIu64, counters_[i])));
      }
    } else if (name.starts_with("var.")) {
      const auto var = std::find(plan_.vars.begin(), plan_.vars.end(), name.substr(4));
      if (var != plan_.vars.end()) {
        const Var& v2 = vars_[static_cast<size_t>(var - plan_.vars.begin())];
        char number[32];
        if (v2.set) w.text += TextOf(v2, number);
      }
    }
    at = close + 1;
  }
}

bool Flow::Holds(const PlannedCheck& c, const FieldView& f, const RecordType& type, const std::vector<FieldView>& fields,
                 Workspace& w, const uint64_t* request) {
  const Check& check = *c.check;
  w.hookFailure.clear();
  if (check.op == Check::Op::Lua) {  // the reply's fields as hooks are given them, the one checked first
    const auto given = [](const Field& d, const FieldView& v) {
      HookValue value;
      if (TypeOf(d).Blank()) return value;
      value.kind = HookKind(d);
      if (value.kind == HookValue::Kind::Text) {  // a stamp's bytes too
        value.text = {reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size()};
      } else if (value.kind == HookValue::Kind::Real) {
        value.real = v.f;
      } else {  // a whole number, or how many an array or parts field holds
        value.number = IsSigned(d) ? v.s : static_cast<int64_t>(v.u);
      }
      return value;
    };
    w.hookFields.clear();
    for (size_t i = 0; i < type.fields.size() && i < fields.size(); ++i) {
      if (!TypeOf(type.fields[i]).Blank()) w.hookFields.push_back({type.fields[i].name, given(type.fields[i], fields[i])});
    }
    bool passed = false;
    std::string why;
    if (w.hooks == nullptr) {
      why = w.hooksNotLoaded.empty() ? "no Lua file is loaded" : "the Lua file did not load: " + w.hooksNotLoaded;
    } else if (w.hooks->Check(static_cast<size_t>(c.hook), given(*c.declared, f), HookCallOf(w.hookFields, w), &passed, &why)) {
      return passed;
    }
    w.hookFailure = plan_.hooks[static_cast<size_t>(c.hook)] + ": " + why;
    return false;
  }
  bool failed = false;  // an expression could not be had: the check (or that one_of operand) fails
  // Each operand as the field's kind reads it: a literal, a variable, or an expression.
  auto compare = [&](size_t i) -> int {  // <0, 0, >0: the field against operand i
    const Value& v = check.operands[i];
    const int var = c.operandVars[i];
    if (const Expression& e = c.operandExpressions[i]; !e.Empty()) {
      int64_t x = 0;
      if (!e.Evaluate(InputsOf(request), &x)) {
        failed = true;
        return 1;
      }
      if (IsSigned(*c.declared)) return f.s < x ? -1 : f.s > x ? 1 : 0;
      if (x < 0) return 1;  // an unsigned field is above any negative number
      const uint64_t u = static_cast<uint64_t>(x);
      return f.u < u ? -1 : f.u > u ? 1 : 0;
    }
    const Var* captured = var >= 0 ? &vars_[static_cast<size_t>(var)] : nullptr;
    if (IsText(*c.declared)) {
      const std::string_view field(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
      char number[32];
      const std::string_view operand = captured ? TextOf(*captured, number)
                                       : std::holds_alternative<std::string>(v.literal)
                                           ? std::string_view(std::get<std::string>(v.literal))
                                           : std::string_view(v.name);  // a number, as written
      return field.compare(operand);
    }
    if (IsReal(*c.declared)) {
      const double operand = captured ? captured->view.f : LiteralDouble(v);
      return f.f < operand ? -1 : f.f > operand ? 1 : 0;
    }
    if (IsSigned(*c.declared)) {
      const int64_t operand = captured ? captured->view.s : static_cast<int64_t>(LiteralBits(v));
      return f.s < operand ? -1 : f.s > operand ? 1 : 0;
    }
    const uint64_t operand = captured ? captured->view.u : LiteralBits(v);
    return f.u < operand ? -1 : f.u > operand ? 1 : 0;
  };
  switch (check.op) {
    case Check::Op::Equal:
      return compare(0) == 0 && !failed;
    case Check::Op::Range: {
      const bool above = compare(0) >= 0;
      const bool below = compare(1) <= 0;
      return above && below && !failed;
    }
    case Check::Op::OneOf:
      for (size_t i = 0; i < check.operands.size(); ++i) {
        failed = false;
        if (compare(i) == 0 && !failed) return true;
      }
      return false;
    case Check::Op::Lua:  // judged above
      break;
  }
  return true;
}

void Flow::FrameFault(const char* kind, const std::string& where, const std::string& detail) {
  if (++frameFaults_ <= kLinesPerFrame) Fault(kind, where, detail);
  if (frameFaults_ != kMostFaultsPerFrame + 1 || phase_ == Phase::Closed) return;
  tally_.Add<&ClientTotals::flooded>(&figures_[plan_.unaskedFigure]);
  Fault("flooded", "a frame",
        "more than " + std::to_string(kMostFaultsPerFrame) + " faults in one frame: the connection is closed");
  flooded_ = true;  // Received closes it once the frame is let go
}

void Flow::NotLogged() {
  if (frameFaults_ <= kLinesPerFrame) return;
  Fault("faults_not_logged", "a frame",
        std::to_string(frameFaults_ - kLinesPerFrame) + " more faults of one frame, counted and not logged");
}

void Flow::Fault(const char* kind, const std::string& where, const std::string& detail) {
  LogPrintf(sink_, "Scenario %s: %s: %s (client %u, connection %" PRIu64 ")\n", kind, where.c_str(), detail.c_str(),
            client_, connection_);
  if (listener_ != nullptr) {
    try {
      listener_->OnClientFault({kind, client_, connection_, -1, -1, 0, 0, 0, where + ": " + detail});
    } catch (...) {  // a log line is never worth a fault of its own
    }
  }
}

}  // namespace scenario
