#include "Flow.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Stamp.h"

namespace scenario {

namespace {

constexpr size_t kStampWindow = EchoTracker::Window;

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

Flow::Flow(const Plan& plan, uint32_t client, std::vector<StepFigures>& figures, ClientCounters& counters, Outbox& out)
    : plan_(plan), client_(client), figures_(figures), counters_(counters), out_(out), vars_(plan.vars.size()) {
  steps_.reserve(plan.longestIteration);
  pending_.reserve(16);
  // Which step sent a stamped record matters only when several do.
  const auto stamped = std::count_if(plan.steps.begin(), plan.steps.end(),
                                     [](const PlannedStep& s) { return s.replyStamp >= 0; });
  if (stamped > 1) stampSteps_.resize(kStampWindow);
}

// --- the connection's life and the schedule ---

void Flow::Opened(uint64_t connection) {
  connection_ = connection;
  counter_ = 0;
  stamped_ = 0;
  tracker_ = EchoTracker{};  // the new connection's stamps count from 0
  pending_.clear();
  waiting_ = false;
  thinkUntil_ = 0;
  phase_ = Phase::Waiting;
}

void Flow::Closed() {
  connection_ = 0;
  phase_ = Phase::Closed;
  for (const Pending& p : pending_) ++figures_[p.step].totals.unanswered;  // the counters derive theirs
  pending_.clear();
  waiting_ = false;
  thinkUntil_ = 0;
  backlogSize_ = 0;
}

void Flow::Due(uint64_t due, uint64_t now, Workspace& w) {
  StepFigures& flow = figures_[plan_.flowFigure];
  if (phase_ == Phase::Closed) {
    ++flow.totals.skipped;
    counters_.skipped.Add();
    return;
  }
  if (phase_ == Phase::Waiting) {
    // The connection's first turn: its `once` steps, then this iteration.
    backlogSize_ = 0;
    Queue(due);
    phase_ = Phase::Once;
    return Begin(plan_.once, due, now, w);
  }
  if (phase_ == Phase::Idle) return Begin(plan_.loop, due, now, w);
  if (backlogSize_ == kBacklog) {
    ++flow.totals.blocked;
    counters_.blocked.Add();
    return;
  }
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

void Flow::Begin(const std::vector<PlannedItem>& items, uint64_t due, uint64_t now, Workspace& w) {
  if (&items == &plan_.loop) phase_ = Phase::Loop;
  steps_.clear();
  Choose(items, w);
  position_ = 0;
  iterationDue_ = stepDue_ = due;
  iterationWritten_ = 0;
  Advance(now, w);
}

void Flow::Choose(const std::vector<PlannedItem>& items, Workspace& w) {
  for (const PlannedItem& item : items) {
    if (item.step >= 0) {
      steps_.push_back(static_cast<size_t>(item.step));
      continue;
    }
    uint64_t total = 0;
    for (const auto& [weight, choice] : item.choose) total += weight;
    if (total == 0) continue;
    uint64_t pick = w.random() % total;
    for (const auto& [weight, choice] : item.choose) {
      if (pick < weight) {
        Choose(choice, w);
        break;
      }
      pick -= weight;
    }
  }
}

// Runs the iteration's steps until one waits for its reply or a think
// time, or the iteration ends.
void Flow::Advance(uint64_t now, Workspace& w) {
  while (!waiting_ && thinkUntil_ == 0 && phase_ != Phase::Closed) {
    if (position_ >= steps_.size()) return Finished(now, w);
    const PlannedStep& s = plan_.steps[steps_[position_]];
    const bool sent = SendStep(s, stepDue_, now, w);
    if (phase_ == Phase::Closed) return;  // the send failed and closed the connection
    waiting_ = sent && s.step->expect && s.step->expect->wait;
    if (waiting_) return;
    ++position_;
    stepDue_ = now;
    if (const uint64_t think = ThinkTime(s.step->think, w); think > 0) stepDue_ = thinkUntil_ = now + think;
  }
}

// The iteration ended: its figures as a whole, then the next one queued.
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

bool Flow::SendStep(const PlannedStep& s, uint64_t due, uint64_t now, Workspace& w) {
  StepFigures& figure = figures_[s.index];
  uint64_t key = 0;
  size_t stampAt = SIZE_MAX;
  Compose(s, due, now, w, &key, &stampAt);
  switch (out_.Ready(w.frame.size())) {
    case Outbox::Result::Sent:
      break;
    case Outbox::Result::Blocked:
      ++figure.totals.blocked;
      counters_.blocked.Add();
      return false;
    case Outbox::Result::Failed:  // counted as the send failure it is
      return false;
  }
  if (stampAt != SIZE_MAX) {
    key = stamped_++;
    WriteStamp(std::span<uint8_t>(w.frame.data() + stampAt, StampSize), {ThisRun(), client_,
                                                                         static_cast<uint32_t>(connection_), key, now, due});
    if (!stampSteps_.empty()) stampSteps_[key % kStampWindow] = {s.index, key};
  }
  if (out_.Send(w.frame) != Outbox::Result::Sent) return false;
  ++figure.totals.framesSent;
  figure.totals.bytesSent += w.frame.size();
  counters_.framesSent.Add();
  counters_.bytesSent.Add(w.frame.size());
  if (w.lateness != nullptr) w.lateness->Record(Micros(now, due));
  if (now > due + kLateNs) {
    ++figure.totals.late;
    counters_.late.Add();
  }
  if (iterationWritten_ == 0) iterationWritten_ = now;
  if (s.step->expect) {
    ++figure.totals.stampedSent;
    counters_.stampedSent.Add();
    pending_.push_back({s.index, now, due, now + s.step->expect->timeout, key, s.step->expect->wait});
  }
  return true;
}

// The step's record, each field from its value, into the workspace's
// frame; the request's key and where its stamp goes.
void Flow::Compose(const PlannedStep& s, uint64_t due, uint64_t now, Workspace& w, uint64_t* key, size_t* stampAt) {
  (void)due;
  (void)now;
  ComposeFrame(plan_.scenario->wire, *s.type, w.frame, [&](Encoder& e) {
    for (size_t i = 0; i < s.values.size(); ++i) {
      const PlannedValue& pv = s.values[i];
      const Field& f = *pv.field;
      const Value* v = pv.value;
      if (f.kind == Kind::Stamp) {
        *stampAt = e.PutStamp();
        continue;
      }
      if (f.kind == Kind::Padding) {
        const uint64_t n = f.size.least + (f.size.most > f.size.least ? w.random() % (f.size.most - f.size.least + 1) : 0);
        e.PutPadding(n);
        continue;
      }
      // Text of the value, for bytes and strings; the number otherwise.
      w.text.clear();
      uint64_t bits = 0;
      double real = 0;
      const Var* var = pv.var >= 0 ? &vars_[static_cast<size_t>(pv.var)] : nullptr;
      if (v == nullptr) {
      } else if (v->from == Value::From::Literal) {
        if (const auto* text = std::get_if<std::string>(&v->literal)) w.text = *text;
        bits = pv.bits;
        real = pv.real;
      } else if (v->from == Value::From::Client || v->from == Value::From::Counter ||
                 v->from == Value::From::Random) {
        bits = v->from == Value::From::Client    ? client_
               : v->from == Value::From::Counter ? counter_++
                                                 : RandomIn(v->low, v->high, w.random);
        if (v->from == Value::From::Random) bits = static_cast<uint64_t>(static_cast<int64_t>(bits));
        real = static_cast<double>(static_cast<int64_t>(bits));
        if (f.kind == Kind::Bytes || f.kind == Kind::String) {
          char digits[24];
          const int n = std::snprintf(digits, sizeof digits, "%" PRId64, static_cast<int64_t>(bits));
          w.text.assign(digits, static_cast<size_t>(n));
        }
      } else if (v->from == Value::From::Csv) {
        const Data& data = plan_.scenario->data.front();
        const std::string& cell = data.rows[client_ % data.rows.size()][static_cast<size_t>(pv.csvColumn)];
        w.text = cell;
        bits = std::strtoull(cell.c_str(), nullptr, 0);
        if (!cell.empty() && cell[0] == '-') bits = static_cast<uint64_t>(std::strtoll(cell.c_str(), nullptr, 0));
        real = std::strtod(cell.c_str(), nullptr);
      } else if (v->from == Value::From::Var && var != nullptr && var->set) {
        bits = var->view.u;
        real = var->view.f;
        w.text.assign(reinterpret_cast<const char*>(var->view.bytes.data()), var->view.bytes.size());
      } else if (v->from == Value::From::Text) {
        ExpandText(*v, w);
      }
      switch (f.kind) {
        case Kind::Unsigned:
        case Kind::Signed:
          e.PutUnsigned(f, bits);
          if (static_cast<int>(i) == s.requestKey) *key = bits;
          break;
        case Kind::Float:
          e.PutFloat(f, real);
          break;
        case Kind::Bytes:
        case Kind::String:
          e.PutBytes(f, Bytes(w.text));
          break;
        case Kind::Padding:
        case Kind::Stamp:
          break;
      }
    }
  });
}

// --- receiving ---

void Flow::Received(std::span<const uint8_t> payload, uint64_t arrived, uint64_t now, Workspace& w) {
  counters_.framesReceived.Add();
  counters_.bytesReceived.Add(payload.size() + static_cast<size_t>(plan_.scenario->wire.lengthBytes));
  StepFigures& unasked = figures_[plan_.unaskedFigure];
  SplitRecords(
      plan_.scenario->wire, payload,
      [&](uint32_t code, std::span<const uint8_t> body) {
        counters_.records.Add();
        const RecordType* type = plan_.TypeOfCode(code);
        if (type == nullptr) {
          ++unasked.unexpected.back().second;
          ++unasked.totals.unexpected;
          counters_.unexpected.Add();
          Fault("unexpected_reply", "type code " + std::to_string(code), "a record of a type the scenario does not declare");
          return true;
        }
        Record(body, *type, arrived, w);
        return phase_ != Phase::Closed;
      },
      [&](const char* why, int64_t position) {
        ++unasked.unparsable.back().second;
        ++unasked.totals.unparsable;
        counters_.unparsable.Add();
        Fault("unparsable_reply", "a frame", std::string(why) + " at " + std::to_string(position));
      });
  if (!waiting_ && thinkUntil_ == 0 && (phase_ == Phase::Once || phase_ == Phase::Loop)) Advance(now, w);
}

// One record: parsed, then matched to what awaits it, or counted as a
// push, a duplicate or unexpected.
void Flow::Record(std::span<const uint8_t> body, const RecordType& type, uint64_t arrived, Workspace& w) {
  StepFigures& unasked = figures_[plan_.unaskedFigure];
  const size_t typeIndex = static_cast<size_t>(&type - plan_.scenario->types.data());
  std::string_view why;
  if (!Decode(type, body, &w.fields, &why)) {
    ++unasked.unparsable[typeIndex].second;
    ++unasked.totals.unparsable;
    counters_.unparsable.Add();
    Fault("unparsable_reply", type.name, std::string(why));
    return;
  }
  for (const PlannedStep& s : plan_.steps) {  // a stamp says which request it answers
    if (s.reply == &type && s.replyStamp >= 0) {
      if (MatchStamp(s, w.fields[static_cast<size_t>(s.replyStamp)].bytes, arrived, w)) return;
      break;
    }
  }
  for (size_t i = 0; i < pending_.size(); ++i) {
    const PlannedStep& s = plan_.steps[pending_[i].step];
    if (s.reply != &type || s.replyStamp >= 0) continue;
    if (s.replyKey >= 0 && w.fields[static_cast<size_t>(s.replyKey)].u != pending_[i].key) continue;
    return Answered(i, arrived, w);
  }
  for (const PushPlan& push : plan_.pushes) {
    if (push.type != &type) continue;
    ++unasked.pushes[typeIndex].second;
    RunChecks(push.checks, w.fields, unasked, type.name, w);
    return;
  }
  ++unasked.unexpected[typeIndex].second;
  ++unasked.totals.unexpected;
  counters_.unexpected.Add();
  Fault("unexpected_reply", type.name, "a reply no request awaits");
}

// A reply carrying a stamp: judged as an echo (matched, lost, duplicated,
// reordered, misrouted, stale, corrupt) on the step that sent it. False
// when it carries no stamp of this run (then judged as any other reply).
bool Flow::MatchStamp(const PlannedStep& s, std::span<const uint8_t> bytes, uint64_t arrived, Workspace& w) {
  const std::optional<Stamp> stamp = ReadStamp(bytes);
  if (!stamp || stamp->run != ThisRun()) return false;
  size_t step = s.index;  // the one step that stamps, or the step that sent this sequence
  if (!stampSteps_.empty()) {
    const auto [stepOfSequence, sequence] = stampSteps_[stamp->sequence % kStampWindow];
    const bool known = stamp->client == client_ && stamp->connection == static_cast<uint32_t>(connection_) &&
                       sequence == stamp->sequence && stamp->sequence < stamped_;
    if (known) step = stepOfSequence;
  }
  StepFigures& figure = figures_[step];
  const uint64_t expected = tracker_.Expected();
  const EchoResult result = tracker_.Check(*stamp, client_, connection_, stamped_);
  switch (result.verdict) {
    case EchoVerdict::Matched:
    case EchoVerdict::Reordered: {
      if (result.verdict == EchoVerdict::Reordered) {
        ++figure.totals.reordered;
        --figure.totals.lost;
        counters_.reordered.Add();
        counters_.lost.Subtract();
      }
      // The records it skipped are lost (taken back if they turn up).
      if (result.lost > 0) {
        std::erase_if(pending_, [&](const Pending& p) {
          const bool skipped = plan_.steps[p.step].replyStamp >= 0 && p.key >= expected && p.key < stamp->sequence;
          if (skipped) {
            ++figures_[p.step].totals.lost;
            counters_.lost.Add();
          }
          return skipped;
        });
      }
      const auto at = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) {
        return plan_.steps[p.step].replyStamp >= 0 && p.key == stamp->sequence;
      });
      if (at != pending_.end()) return Answered(static_cast<size_t>(at - pending_.begin()), arrived, w), true;
      // Not awaited: a reply after its request's time-out, which stays
      // counted lost (the time-out was the fault) and is not timed, or one
      // whose request was taken for lost (a later one was answered first),
      // counted reordered above and timed from the stamp, as an echo is.
      if (result.verdict == EchoVerdict::Matched) return true;
      const uint64_t fromWrite = Micros(arrived, stamp->written), fromDue = Micros(arrived, stamp->due);
      figure.latency.Record(fromWrite);
      figure.latencyFromDue.Record(fromDue);
      if (w.latency != nullptr) w.latency->Record(fromWrite);
      if (w.latencyFromDue != nullptr) w.latencyFromDue->Record(fromDue);
      return true;
    }
    case EchoVerdict::Duplicated:
      ++figure.totals.duplicated;
      counters_.duplicated.Add();
      return true;
    case EchoVerdict::Misrouted:
      ++figure.totals.misrouted;
      counters_.misrouted.Add();
      return true;
    case EchoVerdict::Stale:
      ++figure.totals.stale;
      counters_.stale.Add();
      return true;
    case EchoVerdict::Corrupt:
      ++figure.totals.corrupt;
      counters_.corrupt.Add();
      return true;
  }
  return true;
}

// The request pending at `at` got its reply (its fields in the workspace).
void Flow::Answered(size_t at, uint64_t arrived, Workspace& w) {
  const Pending p = pending_[at];
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(at));
  const PlannedStep& s = plan_.steps[p.step];
  StepFigures& figure = figures_[p.step];
  ++figure.totals.matched;
  counters_.matched.Add();
  const uint64_t fromWrite = Micros(arrived, p.written), fromDue = Micros(arrived, p.due);
  figure.latency.Record(fromWrite);
  figure.latencyFromDue.Record(fromDue);
  if (w.latency != nullptr) w.latency->Record(fromWrite);
  if (w.latencyFromDue != nullptr) w.latencyFromDue->Record(fromDue);
  RunChecks(s.checks, w.fields, figure, s.step->name, w);
  for (const auto& [field, var] : s.captures) {
    Var& v = vars_[static_cast<size_t>(var)];
    const FieldView& f = w.fields[static_cast<size_t>(field)];
    v.bytes.assign(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
    v.view = f;
    v.view.bytes = Bytes(v.bytes);
    v.set = true;
  }
  if (!p.waited) return;
  waiting_ = false;
  ++position_;
  stepDue_ = arrived;
  if (const uint64_t think = ThinkTime(s.step->think, w); think > 0) stepDue_ = thinkUntil_ = arrived + think;
}

void Flow::RunChecks(const std::vector<PlannedCheck>& checks, const std::vector<FieldView>& fields, StepFigures& figure,
                     const std::string& where, Workspace& w) {
  (void)w;
  for (const PlannedCheck& c : checks) {
    const FieldView& f = fields[static_cast<size_t>(c.field)];
    if (Holds(c, f)) continue;
    ++figure.checks[c.index].second;
    ++figure.totals.checkFailures;
    counters_.checkFailures.Add();
    Fault("check_failed", where, c.check->name);
  }
}

// --- time ---

uint64_t Flow::NextTimer() const {
  uint64_t at = thinkUntil_ != 0 ? thinkUntil_ : UINT64_MAX;
  for (const Pending& p : pending_) at = std::min(at, p.deadline);
  return at;
}

void Flow::Tick(uint64_t now, Workspace& w) {
  Expire(now);
  if (thinkUntil_ != 0 && thinkUntil_ <= now) thinkUntil_ = 0;
  if (!waiting_ && thinkUntil_ == 0 && (phase_ == Phase::Once || phase_ == Phase::Loop)) Advance(now, w);
}

// Requests whose time ran out: counted, and a step waiting for one goes on.
void Flow::Expire(uint64_t now) {
  for (size_t i = 0; i < pending_.size();) {
    const Pending p = pending_[i];
    if (p.deadline > now) {
      ++i;
      continue;
    }
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
    StepFigures& figure = figures_[p.step];
    ++figure.totals.timeouts;
    ++figure.totals.lost;
    counters_.timeouts.Add();
    counters_.lost.Add();
    Fault("timeout", plan_.steps[p.step].step->name, "no reply in time");
    if (p.waited) {
      waiting_ = false;
      ++position_;
      stepDue_ = now;
    }
  }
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
      const uint64_t n = name == "client" ? client_ : counter_++;
      w.text.append(digits, static_cast<size_t>(std::snprintf(digits, sizeof digits, "%" PRIu64, n)));
    } else if (name.starts_with("csv.") && !plan_.scenario->data.empty()) {
      const Data& data = plan_.scenario->data.front();
      const auto column = std::find(data.columns.begin(), data.columns.end(), name.substr(4));
      if (column != data.columns.end()) {
        w.text += data.rows[client_ % data.rows.size()][static_cast<size_t>(column - data.columns.begin())];
      }
    } else if (name.starts_with("var.")) {
      const auto var = std::find(plan_.vars.begin(), plan_.vars.end(), name.substr(4));
      if (var != plan_.vars.end()) {
        const Var& v2 = vars_[static_cast<size_t>(var - plan_.vars.begin())];
        if (v2.set) w.text += v2.bytes.empty() ? std::to_string(v2.view.u) : v2.bytes;
      }
    }
    at = close + 1;
  }
}

bool Flow::Holds(const PlannedCheck& c, const FieldView& f) const {
  const Check& check = *c.check;
  const Kind kind = c.declared->kind;
  // Each operand as the field's kind reads it: a literal, or a variable.
  auto compare = [&](size_t i) -> int {  // <0, 0, >0: the field against operand i
    const Value& v = check.operands[i];
    const int var = c.operandVars[i];
    const Var* captured = var >= 0 ? &vars_[static_cast<size_t>(var)] : nullptr;
    if (kind == Kind::String || kind == Kind::Bytes) {
      const std::string_view field(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size());
      const std::string_view operand = captured ? std::string_view(captured->bytes)
                                       : std::holds_alternative<std::string>(v.literal)
                                           ? std::string_view(std::get<std::string>(v.literal))
                                           : std::string_view();
      return field.compare(operand);
    }
    if (kind == Kind::Float) {
      const double operand = captured ? captured->view.f : LiteralDouble(v);
      return f.f < operand ? -1 : f.f > operand ? 1 : 0;
    }
    if (kind == Kind::Signed) {
      const int64_t operand = captured ? captured->view.s : static_cast<int64_t>(LiteralBits(v));
      return f.s < operand ? -1 : f.s > operand ? 1 : 0;
    }
    const uint64_t operand = captured ? captured->view.u : LiteralBits(v);
    return f.u < operand ? -1 : f.u > operand ? 1 : 0;
  };
  switch (check.op) {
    case Check::Op::Equal:
      return compare(0) == 0;
    case Check::Op::Range:
      return compare(0) >= 0 && compare(1) <= 0;
    case Check::Op::OneOf:
      for (size_t i = 0; i < check.operands.size(); ++i) {
        if (compare(i) == 0) return true;
      }
      return false;
  }
  return true;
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
