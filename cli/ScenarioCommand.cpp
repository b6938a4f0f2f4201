#include "ScenarioCommand.h"

#include <cinttypes>
#include <cstdio>

#include "Flow.h"
#include "ScenarioFile.h"
#include "Summary.h"

namespace {

using namespace scenario;

// Takes what a flow sends, frame by frame, with the step that sent it.
class Capture final : public Outbox {
 public:
  std::vector<std::vector<uint8_t>> frames;
  std::vector<const RecordType*> types;  // each frame's record type, as the flow made it
  Result Ready(size_t) override { return Result::Sent; }
  Result Send(std::span<const uint8_t> frame) override {
    frames.emplace_back(frame.begin(), frame.end());
    types.push_back(flow != nullptr ? flow->Sending() : nullptr);
    return Result::Sent;
  }
  void Close(OnFailure) override {
    if (flow != nullptr) flow->Closed();
  }
  Flow* flow = nullptr;
};

// Takes the dry run's log lines and drops them, so that they do not mix with the frames printed.
class Discard final : public LogSink {
 public:
  void Write(const char*, size_t) noexcept override {}
};

// Shows the first `most` bytes, and the full count when some are left out: 30 bytes give 24 in hex
// and then " ... (30 bytes)". FieldLines pads this text to 40 columns but does not cut it, so a
// field of up to 13 bytes (38 characters) keeps the columns aligned and a longer one pushes the
// rest of its line to the right.
std::string Hex(std::span<const uint8_t> bytes, size_t most = 24) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < most; ++i) out += Format("%s%02x", i == 0 ? "" : " ", bytes[i]);
  if (bytes.size() > most) out += Format(" ... (%zu bytes)", bytes.size());
  return out;
}

std::string FieldValue(const Field& f, const FieldView& v) {
  if (f.role == Role::Length) {
    static const char* const spans[] = {"the bytes after it", "the bytes after the header", "the whole frame"};
    return Format("%" PRIu64 " (length: %s%s)", v.u, spans[static_cast<int>(f.span)],
                  f.adjust != 0 ? Format(", %+" PRId64, f.adjust).c_str() : "");
  }
  if (f.role == Role::Type) return Format("%" PRIu64 " (type code 0x%" PRIx64 ")", v.u, v.u);
  if (f.role == Role::Constant) return Format("%" PRIu64 " (constant 0x%" PRIx64 ")", v.u, v.u);
  if (f.sizeGiver) return Format("%" PRIu64 " (a %s, made by frameload)", v.u, f.countGiver ? "count" : "size");
  return TypeOf(f).Words(f, v);
}

// A structure's fields, a line each: where each lies in the frame (its
// offset in `body` plus `shift`), its bytes, name, kind and value; what an
// array or parts field holds beneath it, indented by its depth. Bit fields
// beside each other share their bytes. With `header`, a line parts the
// header's fields from the record's.
std::string FieldLines(const std::vector<Field>& fields, const std::vector<FieldView>& views,
                       std::span<const uint8_t> body, size_t shift, int depth, size_t header = 0) {
  std::string out;
  for (size_t i = 0; i < views.size() && i < fields.size(); ++i) {
    if (i == header && i > 0) out += "  -- the record\n";
    const Field& f = fields[i];
    const bool shared = !TypeOf(f).ShowsBytes(f);  // a bit field's bytes shown with its run's first
    const std::string bytes = shared ? "" : Hex(body.subspan(views[i].offset, views[i].length));
    const std::string kind = TypeOf(f).Title(f);
    out += Format("  %-6s %-40s %*s%s %s = ", shared ? "" : std::to_string(shift + views[i].offset).c_str(), bytes.c_str(),
                  2 * depth, "", f.name.c_str(), kind.c_str()) +
           FieldValue(f, views[i]) + "\n";
    size_t n = 0;
    ForEachElement(f, body, views[i], true, [&](const PartType* part, const std::vector<Field>& inner,
                                          const std::vector<FieldView>& innerViews) {
      out += Format("  %-6s %-40s %*s", "", "", 2 * (depth + 1), "") +
             (part != nullptr ? Format("[%zu] part %s (tag %" PRIu64 ")\n", n, part->name.c_str(), part->tag)
                              : Format("[%zu]\n", n));
      out += FieldLines(inner, innerViews, body, shift, depth + 2);
      ++n;
    });
  }
  return out;
}

// A declared frame, field by field: the header's, then the record's. The
// type the flow made it as, where known (a header of its own is not the
// one replies are read by); else the one its bytes read as.
std::string AnnotatedDeclared(const Plan& plan, std::span<const uint8_t> frame, int number, const RecordType* sent) {
  const Wire& wire = plan.scenario->wire;
  uint32_t code = sent != nullptr ? sent->code : 0;
  const RecordType* type = sent;
  if (type == nullptr) type = TypeCodeOf(wire, frame, &code) && wire.typeIndex >= 0 ? plan.TypeOfCode(code) : nullptr;
  std::vector<FieldView> views;
  std::string_view why;
  if (sent == nullptr && (type == nullptr || !type->headerName.empty())) {  // framed by a header of its own, or told by no type: the type it reads as
    for (const RecordType& t : plan.scenario->types) {
      if (Decode(t, frame, &views, &why, nullptr, true) &&
          (t.typeField < 0 || views[static_cast<size_t>(t.typeField)].u == t.code)) {
        type = &t;
        code = t.code;
        break;
      }
    }
  }
  std::string out = Format("frame %d: %s (code 0x%x), %zu bytes\n", number, type ? type->name.c_str() : "?", code,
                           frame.size());
  if (type == nullptr || !Decode(*type, frame, &views, &why, nullptr, true)) return out + Format("  %s\n", type ? std::string(why).c_str() : "");
  return out + FieldLines(type->fields, views, frame, 0, 0, type->header);
}

// One frame, annotated: its count, its record header or type number, then
// each field of the record's body.
std::string Annotated(const Plan& plan, std::span<const uint8_t> frame, int number, const RecordType* sent) {
  const Wire& wire = plan.scenario->wire;
  if (wire.Declared()) return AnnotatedDeclared(plan, frame, number, sent);
  const size_t count = static_cast<size_t>(wire.lengthBytes);
  std::string out;
  SplitRecords(wire, frame.subspan(count), [&](uint32_t code, std::span<const uint8_t> body) {
    const RecordType* type = plan.TypeOfCode(code);
    out += Format("frame %d: %s (code 0x%x), %zu bytes\n", number, type ? type->name.c_str() : "?", code, frame.size());
    const uint64_t said = GetNumber(frame, wire.lengthBytes, wire.lengthOrder);
    out += Format("  %-6zu %-40s count %" PRIu64 "%s\n", size_t{0}, Hex(frame.first(count)).c_str(), said,
                  wire.countsItself ? " (the whole frame, the count's own bytes included)" : " (the bytes after it)");
    const size_t header = static_cast<size_t>(body.data() - frame.data()) - count;
    if (header > 0) out += Format("  %-6zu %-40s %s\n", count, Hex(frame.subspan(count, header)).c_str(),
                                  wire.records ? "record header: type, length, length - 1" : "type number");
    std::vector<FieldView> views;
    std::string_view why;
    if (type == nullptr || !Decode(*type, body, &views, &why)) return true;
    out += FieldLines(type->fields, views, body, static_cast<size_t>(body.data() - frame.data()), 0);
    return true;
  }, [&](const char* why, int64_t) { out += Format("frame %d: %s\n", number, why); });
  return out;
}

// A think time or a wait, as the file said it.
std::string ThinkText(const Think& t) {
  // Times are kept in nanoseconds; %g drops needless zeros, so 1,500,000 prints as "1.5 ms".
  const auto ms = [](uint64_t ns) { return Format("%g ms", static_cast<double>(ns) / 1e6); };
  switch (t.kind) {
    case Think::Kind::None: return "no time";
    case Think::Kind::Constant: return ms(t.a);
    case Think::Kind::Uniform: return "uniform " + ms(t.a) + " to " + ms(t.b);
    case Think::Kind::Exponential: return "exponential, mean " + ms(t.a);
  }
  return "";
}

// An expression as planned, its names written as the file writes them:
// `step` gives request.FIELD its fields and `reply` reply.FIELD its.
std::string ExpressionText(const Plan& plan, const Expression& e, const PlannedStep* step, const PlannedStep* reply) {
  // A request or reply operand holds a place in the step's list of kept fields, and that list
  // holds the field's index in its type: with remember {2, 5}, operand 1 names field 5. A missing
  // step or a place outside the list gives "?". A step without a type must have an empty
  // `remember`, and one without a reply an empty `keep`, since the names are read through those
  // pointers.
  return e.Text([&](const Operand& o) -> std::string {
    const size_t i = static_cast<size_t>(o.value);
    switch (o.kind) {
      case Operand::Kind::Request:
        return "request." + (step != nullptr && i < step->remember.size()
                                 ? step->type->fields[static_cast<size_t>(step->remember[i])].name
                                 : std::string("?"));
      case Operand::Kind::Reply:
        return "reply." + (reply != nullptr && i < reply->keep.size()
                               ? reply->reply->fields[static_cast<size_t>(reply->keep[i])].name
                               : std::string("?"));
      case Operand::Kind::Var: return "var." + (i < plan.vars.size() ? plan.vars[i] : std::string("?"));
      case Operand::Kind::Counter:
        return "counter." + (i < plan.scenario->counters.size() ? plan.scenario->counters[i].first : std::string("?"));
      case Operand::Kind::Client: return "client";
      // Leaves the switch for the line below it, which prints the number itself.
      case Operand::Kind::Literal: break;
    }
    return std::to_string(o.value);
  });
}

// One step as planned: what it sends and awaits, the values and checks
// it computes, what it sets, and what a failure does.
std::string StepText(const Plan& plan, const PlannedStep& s) {
  // Indexed by the value of s.onFailure, so the words must stay in the order of its enumerators;
  // the first has no word.
  static constexpr const char* kOnFailure[] = {"", "continue", "close", "reconnect", "stop"};
  std::string out = "step " + s.step->name + ":";
  // Either half may be missing: a step can send without awaiting a reply, or await one without
  // sending. What a failure does is printed only for a step that awaits something.
  if (s.type != nullptr) out += " sends " + s.type->name;
  if (s.reply != nullptr) {
    out += std::string(s.type != nullptr ? "," : "") + " awaits " + s.reply->name;
    for (const PlannedAlternative& a : s.alternatives) {
      out += " or " + a.type->name + (a.reason >= 0 ? " (failed: " + a.alternative->failed + ")" : "");
    }
    out += Format("; on failure %s", kOnFailure[static_cast<size_t>(s.onFailure)]);
  }
  out += "\n";
  for (const PlannedValue& v : s.values) {
    if (!v.expression.Empty()) out += "         " + v.field->name + " = " + ExpressionText(plan, v.expression, &s, nullptr) + "\n";
    if (v.hook >= 0) out += "         " + v.field->name + " = lua " + plan.hooks[static_cast<size_t>(v.hook)] + "(record, vars, row, client)\n";
  }
  const auto checks = [&](const std::vector<PlannedCheck>& list, const std::string& of) {
    for (const PlannedCheck& c : list) {
      out += "         check " + of + c.check->name;
      for (const Expression& e : c.operandExpressions) {
        if (!e.Empty()) out += "  [" + ExpressionText(plan, e, &s, nullptr) + "]";
      }
      out += "\n";
    }
  };
  checks(s.checks, "");
  for (const PlannedAlternative& a : s.alternatives) checks(a.checks, a.type->name + ": ");
  for (const PlannedSet& set : s.sets) {
    const std::string target = set.counter ? "counter." + plan.scenario->counters[static_cast<size_t>(set.index)].first
                                           : "var." + plan.vars[static_cast<size_t>(set.index)];
    // The step is passed twice because a set may read both the request this step sent and the
    // reply it got.
    out += "         set " + target + " = " + ExpressionText(plan, set.value, &s, &s) + "\n";
  }
  return out;
}

// A list of steps as a flow runs it: its ops in order, each numbered, with
// where a branch or a choice goes.
std::string ProgramText(const Plan& plan, const std::vector<Op>& program) {
  // The number before each op is its index in the list, and the targets of choices, branches and
  // jumps are these same indexes.
  std::string out;
  for (size_t i = 0; i < program.size(); ++i) {
    const Op& op = program[i];
    out += Format("  %-5zu ", i);
    switch (op.kind) {
      case Op::Kind::Step: out += StepText(plan, plan.steps[static_cast<size_t>(op.step)]); break;
      case Op::Kind::Choose: {
        out += "choose";
        // Each pair is a weight and the op its way begins at: " 3: 7," is weight 3, going to op 7.
        // The last comma is then turned into the line's end.
        for (const auto& [weight, first] : op.choices) out += Format(" %u: %u,", weight, first);
        out.back() = '\n';
        break;
      }
      case Op::Kind::Branch: {
        // A condition names the fields of the reply just received, so they are looked up in the
        // step right before the branch. After any other op, or at the start of the list, there is
        // no such step and a reply field prints as "?".
        const PlannedStep* before =
            i > 0 && program[i - 1].kind == Op::Kind::Step ? &plan.steps[static_cast<size_t>(program[i - 1].step)] : nullptr;
        // The target is where a false condition goes; a true one runs on into the next op.
        out += "if " + ExpressionText(plan, op.condition, nullptr, before) + Format(", else to %u\n", op.target);
        break;
      }
      case Op::Kind::Jump: out += Format("to %u\n", op.target); break;
      case Op::Kind::Repeat: out += Format("repeat %u times\n", op.times); break;
      case Op::Kind::Again: out += Format("again from %u while times remain\n", op.target); break;
      case Op::Kind::Wait: out += "wait " + ThinkText(op.item->wait) + "\n"; break;
    }
  }
  return out;
}

}  // namespace

std::string ShowPlan(const Plan& plan) {
  std::string out;
  if (!plan.once.empty()) out += "once, as planned:\n" + ProgramText(plan, plan.once);
  if (!plan.loop.empty()) out += "loop, as planned:\n" + ProgramText(plan, plan.loop);
  return out;
}

std::string ShowFrames(const Plan& plan, int iterations) {
  std::vector<StepFigures> figures = plan.EmptyFigures();
  ClientCounters counters;
  Capture capture;
  Discard discard;
  Flow flow(plan, 0, figures, counters, capture);
  capture.flow = &flow;
  flow.SetLog(&discard, nullptr);
  flow.KeepOnFailure();
  Workspace w;
  std::string why;
  LoadHooks(plan, w, &why);  // the plan ran it once already; one that fails now fails its steps, saying why
  uint64_t now = 1'000'000'000;
  flow.Opened(1);
  // Each reply waited for does not come: the flow goes on at its time-out.
  // A flow that sends little for all it runs (repeats of waits) is cut
  // short after as many turns.
  for (int due = 0, turns = 0; capture.frames.size() < 1000 && turns < 100'000; ++turns) {
    const uint64_t next = flow.NextTimer();
    if (next != UINT64_MAX) {
      now = std::max(now, next);
      flow.Tick(now, w);
    } else if (due++ < iterations) {
      flow.Due(now, now, w);
    } else {
      break;
    }
  }
  std::string out;
  for (size_t i = 0; i < capture.frames.size(); ++i) {
    out += Annotated(plan, capture.frames[i], static_cast<int>(i + 1), capture.types[i]);
  }
  return out;
}

// Returns kUsageError when the file cannot be read or planned, else kPassed. Errors and warnings
// go to standard error, so standard output holds only the result and can be piped.
int RunScenarioCommand(const ScenarioOptions& o) {
  std::string error;
  const auto s = ReadScenario(o.path, &error);
  if (!s) {
    std::fprintf(stderr, "frameload-cli: %s\n", error.c_str());
    return kUsageError;
  }
  Plan plan;
  if (!MakePlan(*s, &plan, &error)) {
    std::fprintf(stderr, "frameload-cli: %s:%s\n", o.path.c_str(), error.c_str());
    return kUsageError;
  }
  // Warnings do not change the exit code: the scenario still counts as good.
  for (const std::string& warning : ScenarioWarnings(*s, plan)) std::fprintf(stderr, "frameload-cli: %s\n", warning.c_str());
  if (!o.show) {
    std::printf("%s: a good scenario: %zu record types, %zu steps, %zu pushes\n", o.path.c_str(), s->types.size(),
                plan.steps.size(), s->pushes.size());
    return kPassed;
  }
  std::fputs(ShowPlan(plan).c_str(), stdout);
  std::fputs(ShowFrames(plan, o.iterations).c_str(), stdout);
  return kPassed;
}
