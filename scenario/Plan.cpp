#include "Plan.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "Hooks.h"
#include "FieldType.h"
#include "Numbers.h"
#include "ScenarioFile.h"

namespace scenario {

namespace {

// "12:7: /loop/0/send: ", as the file reader names a place.
std::string At(const Place& p) {
  std::string at = p.line > 0 ? std::to_string(p.line) + ":" + std::to_string(p.column) + ": " : "";
  return at + (p.path.empty() ? "" : p.path + ": ");
}

int FieldIndex(const RecordType& type, const std::string& name) {
  for (size_t i = 0; i < type.fields.size(); ++i) {
    if (type.fields[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

class Planner {
 public:
  Planner(const Scenario& s, Plan* plan, std::string* error) : s_(s), plan_(*plan), error_(*error) {}

  // False leaves the plan partly filled and the messages in `error`, one a line; true leaves
  // `error` as it was. The order of the calls matters: OneQueueATypeByOrder needs the replies of
  // all steps, Emit needs the steps in their final place, and PlanMatchers uses indices that are
  // certain only in a plan without errors.
  bool Run() {
    plan_.scenario = &s_;
    // The variables are known before any step is planned, so a step can read what a later one
    // captures, and varWhole_ has seen all these captures before an expression relies on it.
    for (const Step* step : s_.Steps()) CollectVars(*step);
    size_t index = 0;
    size_t onceSteps = 0;
    CountSteps(s_.once, &onceSteps);
    // Every name that does not resolve is said, not only the first: each
    // step is planned as far as it goes.
    for (const Step* step : s_.Steps()) {
      PlannedStep p;
      p.once = index < onceSteps;  // the once steps come first
      p.onFailure = step->onFailure != OnFailure::Default ? step->onFailure
                    : p.once                              ? OnFailure::Close
                                                          : OnFailure::Continue;
      // The result is dropped and the step kept even when it failed: Emit numbers steps by their
      // position, so a gap would shift the later ones. The errors noted stop the plan further on.
      PlanStep(*step, index++, &p);
      plan_.steps.push_back(std::move(p));
    }
    size_t check = 0;
    for (const Push& push : s_.pushes) {
      PushPlan pp;
      pp.type = s_.Type(push.type);
      if (pp.type == nullptr) {
        Fail(push.place, "no record type \"" + push.type + "\"");
        continue;
      }
      for (const Check& c : push.checks) {
        PlannedCheck pc;
        // check++ counts across the pushes, in the order EmptyFigures names their checks: if the
        // first push has three, the second push's first check has index 3.
        if (PlanCheck(c, *pp.type, check++, &pc)) pp.checks.push_back(std::move(pc));
      }
      if (push.reply) {
        PlannedStep reply;
        push_ = pp.type;
        // steps.size() + 1 is the figure of unasked records, the same value unaskedFigure gets
        // below: with 4 steps, a push's reply counts in figure 5.
        if (PlanStep(*push.reply, plan_.steps.size() + 1, &reply)) pp.reply.push_back(std::move(reply));
        push_ = nullptr;
      }
      plan_.pushes.push_back(std::move(pp));
    }
    OneQueueATypeByOrder();
    size_t next = 0;
    // One counter runs through both lists, so the loop's first step continues where the set-up's
    // last one stopped, as in plan_.steps.
    Emit(s_.once, &next, &plan_.once);
    Emit(s_.loop, &next, &plan_.loop);
    if (!plan_.once.empty() && plan_.once.front().kind != Op::Kind::Step) {
      // Only the first step op matters here. If it sends nothing but another item stands before
      // it, such as a wait or a choice, it is refused, because speaksFirst below looks at the very
      // first op alone and would miss it.
      for (const Op& op : plan_.once) {
        if (op.kind != Op::Kind::Step) continue;
        const PlannedStep& first = plan_.steps[static_cast<size_t>(op.step)];
        if (first.type == nullptr) {
          Fail(first.step->place, "a greeting the server sends first is awaited by the first item of \"once\"");
        }
        break;
      }
    }
    // Runs before the errors are counted, so that mistakes in the Lua file are told in the same go
    // as those of the scenario.
    CheckHooks();
    if (!errors_.empty()) {
      error_.clear();
      for (const std::string& e : errors_) error_ += (error_.empty() ? "" : "\n") + e;
      return false;
    }
    PlanMatchers();
    // Figures follow one layout, which StepNames and EmptyFigures repeat: the steps, the flow, the
    // unasked records, then one for each stamped push type. With 3 steps these are 0 to 2, 3, 4,
    // and from 5 on.
    plan_.flowFigure = plan_.steps.size();
    plan_.unaskedFigure = plan_.steps.size() + 1;
    for (PushPlan& push : plan_.pushes) {
      push.stamp = push.type->StampField();
      if (push.stamp < 0) continue;
      // Pushes of the same type share one fan-out figure: the type is added once, and its position
      // gives the figure.
      auto at = std::find(plan_.fanOut.begin(), plan_.fanOut.end(), push.type);
      if (at == plan_.fanOut.end()) at = plan_.fanOut.insert(at, push.type);
      push.fanOut = plan_.unaskedFigure + 1 + static_cast<size_t>(at - plan_.fanOut.begin());
    }
    plan_.speaksFirst = !plan_.once.empty() && plan_.once.front().kind == Op::Kind::Step &&
                        plan_.steps[static_cast<size_t>(plan_.once.front().step)].type == nullptr;
    plan_.repliesOverlap = !plan_.pushes.empty() || RepliesOverlap();
    return true;
  }

 private:
  // Returns false so that callers can write `return Fail(...)` or `ok = Fail(...)`. Noting an
  // error ends nothing by itself.
  bool Fail(const Place& p, const std::string& what) {
    errors_.push_back(At(p) + what);
    return false;
  }

  // Whether a connection may await two replies at once: from a step that
  // goes on without waiting for its reply, a step that awaits one (or the
  // same again) can be reached before the iteration ends; from a set-up's,
  // the loop's too. Not the next iteration's: it is due an interval later.
  bool RepliesOverlap() const {
    const bool loopAwaits = std::any_of(plan_.loop.begin(), plan_.loop.end(), [&](const Op& op) { return Awaits(op); });
    for (const std::vector<Op>* ops : {&plan_.once, &plan_.loop}) {
      for (size_t k = 0; k < ops->size(); ++k) {
        const Op& op = (*ops)[k];
        const bool goesOn = Awaits(op) && !plan_.steps[static_cast<size_t>(op.step)].step->expect->wait;
        // Starting after op k does not rule out k itself: an Again may lead back to it, which is
        // how a repeated step that does not wait overlaps with itself. Only the set-up looks past
        // its own end, as it runs on into the loop.
        if (goesOn && AwaitsAfter(*ops, k, ops == &plan_.once && loopAwaits)) return true;
      }
    }
    return false;
  }
  // Whether a step that awaits a reply can run after op `from` of `ops`
  // (or `past` their end, their end reached).
  bool AwaitsAfter(const std::vector<Op>& ops, size_t from, bool past) const {
    // An op is expanded once at most, so the backward jumps of Again cannot keep the search going.
    std::vector<bool> seen(ops.size());
    std::vector<size_t> next;
    Follow(ops, from, &next);
    while (!next.empty()) {
      const size_t at = next.back();
      next.pop_back();
      // An index of ops.size() stands for the end of the list. Reaching it settles the answer only
      // when what follows the list awaits a reply; otherwise other paths are still tried.
      if (at >= ops.size()) {
        if (past) return true;
      } else if (!seen[at]) {
        seen[at] = true;
        if (Awaits(ops[at])) return true;
        Follow(ops, at, &next);
      }
    }
    return false;
  }
  bool Awaits(const Op& op) const {
    return op.kind == Op::Kind::Step && plan_.steps[static_cast<size_t>(op.step)].step->expect.has_value();
  }
  // The ops the flow may run after op `at` (ops.size(): the end).
  static void Follow(const std::vector<Op>& ops, size_t at, std::vector<size_t>* next) {
    const Op& op = ops[at];
    switch (op.kind) {
      case Op::Kind::Choose:
        // The end of the choice is followed directly too, beside the start of each alternative. A
        // path too many can only report an overlap that does not occur, not hide one.
        next->push_back(op.target);
        for (const auto& choice : op.choices) next->push_back(choice.second);
        break;
      // A Branch falls into its then-items or jumps past them; an Again leaves the repeat or goes
      // back to its body. Neither the condition nor the count is weighed, so both ways are
      // followed.
      case Op::Kind::Branch:
      case Op::Kind::Again:
        next->push_back(at + 1);
        next->push_back(op.target);
        break;
      case Op::Kind::Jump:
        next->push_back(op.target);
        break;
      default:
        next->push_back(at + 1);
    }
  }

  // Lua function `name`'s index in the plan's hooks; `place`: where it
  // is first named.
  int Hook(const std::string& name, const Place& place) {
    // A function named in several places gets one index and keeps the first place, so hookPlaces_
    // stays parallel to plan_.hooks.
    const auto at = std::find(plan_.hooks.begin(), plan_.hooks.end(), name);
    if (at != plan_.hooks.end()) return static_cast<int>(at - plan_.hooks.begin());
    plan_.hooks.push_back(name);
    hookPlaces_.push_back(place);
    return static_cast<int>(plan_.hooks.size() - 1);
  }

  // The Lua file runs now, once, and defines every function named: its
  // errors are said where they lie in it.
  void CheckHooks() {
    if (plan_.hooks.empty()) return;
    if (s_.lua.empty()) {
      Fail(hookPlaces_.front(), "Lua function \"" + plan_.hooks.front() + "\" needs the scenario's Lua file: lua: FILE");
      return;
    }
    Hooks hooks;
    std::string why;
    // As long as it keeps this value the error is put at luaPlace; an index within hookPlaces_
    // puts it where that function is first named.
    size_t missing = SIZE_MAX;
    if (!hooks.Load(s_.lua, plan_.hooks, s_.luaBudget, &why, &missing)) {
      Fail(missing < hookPlaces_.size() ? hookPlaces_[missing] : s_.luaPlace, why);
    }
  }

  void CollectVars(const Step& step) {
    if (!step.expect) return;
    for (const auto& [name, text] : step.set) {
      if (name.starts_with("counter.")) continue;
      const std::string var = name.starts_with("var.") ? name.substr(4) : name;
      if (std::find(plan_.vars.begin(), plan_.vars.end(), var) == plan_.vars.end()) {
        plan_.vars.push_back(var);
        varHolds_.push_back(kWholeVar);
      }
    }
    CollectVars(step.expect->type, step.expect->captures);
    for (const Alternative& a : step.expect->alternatives) CollectVars(a.type, a.captures);
  }
  void CollectVars(const std::string& type, const std::vector<std::pair<std::string, std::string>>& captures) {
    const RecordType* reply = s_.Type(type);
    for (const auto& [field, var] : captures) {
      auto at = std::find(plan_.vars.begin(), plan_.vars.end(), var);
      const size_t index = static_cast<size_t>(at - plan_.vars.begin());
      if (at == plan_.vars.end()) {
        plan_.vars.push_back(var);
        varHolds_.push_back(0);
      }
      const Field* f = reply != nullptr ? reply->Find(field) : nullptr;
      if (f != nullptr) {
        const Holds holds = TypeOf(*f).Values(*f);  // an array: how many it holds
        varHolds_[index] |= holds == Holds::Whole || holds == Holds::List ? kWholeVar
                            : holds == Holds::Real                        ? kRealVar
                                                                          : kTextVar;
      }
    }
  }

  // Why variable `var` cannot be the value of field `f`, or be compared
  // with it: a number field takes a variable that holds text never (nor a
  // whole one a real). A text field takes any: a number as its digits.
  std::string VarFits(int var, const Field& f) const {
    const uint8_t holds = varHolds_[static_cast<size_t>(var)];
    const bool whole = IsNumber(f);
    if (!whole && !IsReal(f)) return "";
    const char* what = holds & kTextVar ? "text" : holds & kRealVar && whole ? "a real number" : nullptr;
    if (what == nullptr) return "";
    return "field \"" + f.name + "\" (" + KindName(f) + ") is a " + (whole ? "whole number" : "number") +
           ": variable \"" + plan_.vars[static_cast<size_t>(var)] + "\" may hold " + what +
           " (a step captures it from such a field)";
  }

  int Var(const std::string& name) const {
    const auto at = std::find(plan_.vars.begin(), plan_.vars.end(), name);
    return at == plan_.vars.end() ? -1 : static_cast<int>(at - plan_.vars.begin());
  }

  // How an expression reads the named counters: not at all (a check), as
  // a record's value (each noted as moved by the step's record), or as
  // they stand (a step's `set`, a branch).
  enum class Counters { No, Moved, Read };

  // The names an expression may read: `request` (a check of a step's
  // reply, or its `set`: the fields the request keeps), the named
  // counters as `counters` says, and `reply` (a step's `set` and a branch
  // after it: the fields the step's reply keeps).
  Expression::Resolve Names(bool request, Counters counters, PlannedStep* reply = nullptr) {
    return [this, request, counters, reply](const std::string& name, Operand* o, std::string* why) {
      if (name == "client") {
        *o = {Operand::Kind::Client, 0};
        return true;
      }
      if (name.starts_with("var.")) {
        const int var = Var(name.substr(4));
        if (var < 0) return *why = "no step captures a variable \"" + name.substr(4) + "\"", false;
        if (varHolds_[static_cast<size_t>(var)] & ~kWholeVar) {
          return *why = "variable \"" + name.substr(4) + "\" is captured from a field that is not a whole number", false;
        }
        *o = {Operand::Kind::Var, var};
        return true;
      }
      if (name.starts_with("counter.")) {
        if (counters == Counters::No) {
          return *why = "a named counter moves on with the records that use it: a check reads request.FIELD instead", false;
        }
        const auto c = std::find_if(s_.counters.begin(), s_.counters.end(), [&](const auto& x) { return x.first == name.substr(8); });
        if (c == s_.counters.end()) return *why = "no counter \"" + name.substr(8) + "\" under \"counters\"", false;
        const int index = static_cast<int>(c - s_.counters.begin());
        if (counters == Counters::Moved &&
            std::find(current_->counters.begin(), current_->counters.end(), index) == current_->counters.end()) {
          current_->counters.push_back(index);
        }
        *o = {Operand::Kind::Counter, index};
        return true;
      }
      if (name.starts_with("request.")) {
        if (!request || current_ == nullptr || current_->type == nullptr) {
          return *why = "request.FIELD is read by the checks of a reply to a request", false;
        }
        const int field = FieldIndex(*current_->type, name.substr(8));
        if (field < 0 || static_cast<size_t>(field) >= current_->type->fields.size() ||
            !IsWhole(current_->type->fields[static_cast<size_t>(field)])) {
          return *why = "record type \"" + current_->type->name + "\" has no whole-number field \"" + name.substr(8) + "\"", false;
        }
        if (Made(current_->type->fields[static_cast<size_t>(field)])) {
          return *why = "field \"" + name.substr(8) + "\" is made by frameload (a length, a size, a constant, a checksum): "
                        "a check reads the request's own values", false;
        }
        auto slot = std::find(current_->remember.begin(), current_->remember.end(), field);
        if (slot == current_->remember.end()) {
          if (current_->remember.size() == kRemembered) {
            return *why = "a reply's checks read at most " + std::to_string(kRemembered) + " fields of the request", false;
          }
          slot = current_->remember.insert(current_->remember.end(), field);
        }
        *o = {Operand::Kind::Request, slot - current_->remember.begin()};
        return true;
      }
      if (name.starts_with("reply.")) {
        if (reply == nullptr || reply->reply == nullptr) {
          return *why = "reply.FIELD is read by a step's set, and by a branch right after a step that waits for its reply", false;
        }
        const int field = FieldIndex(*reply->reply, name.substr(6));
        if (field < 0 || !IsWhole(reply->reply->fields[static_cast<size_t>(field)])) {
          return *why = "record type \"" + reply->reply->name + "\" has no whole-number field \"" + name.substr(6) + "\"", false;
        }
        auto slot = std::find(reply->keep.begin(), reply->keep.end(), field);
        if (slot == reply->keep.end()) {
          if (reply->keep.size() == kRemembered) {
            return *why = "a step's set and the branch after it read at most " + std::to_string(kRemembered) +
                          " fields of its reply", false;
          }
          slot = reply->keep.insert(reply->keep.end(), field);
        }
        *o = {Operand::Kind::Reply, slot - reply->keep.begin()};
        return true;
      }
      if (name == "counter") return *why = "${counter} moves on at every use: name a counter under \"counters\" (counter.NAME), or read request.FIELD in a check", false;
      return *why = "no name \"" + name + "\" (expected request.FIELD, reply.FIELD, var.NAME, client or counter.NAME)", false;
    };
  }

  // The names in a text value ("user-${client}-${counter.n}") each name
  // something: a placeholder that fills in nothing is a mistake of the file.
  bool PlanText(const Value& v) {
    for (size_t at = v.name.find("${"); at != std::string::npos; at = v.name.find("${", at + 2)) {
      const size_t close = v.name.find('}', at);
      if (close == std::string::npos) break;  // the rest is sent as it stands
      const std::string name = v.name.substr(at + 2, close - at - 2);
      if (name == "client" || name == "counter") continue;
      if (name.starts_with("push.")) return Fail(v.place, "${push.FIELD} is a whole value of a push's reply, not a part of a text");
      if (name.starts_with("csv.")) {
        if (CsvColumn(name.substr(4)) < 0) return Fail(v.place, "no CSV column \"" + name.substr(4) + "\"");
        continue;
      }
      Operand o;
      std::string why;
      // Names of other forms do not get as far as the resolver, so `why` stays empty for them and
      // the message lists what a text may hold. A var or counter that fails brings its own reason.
      if ((!name.starts_with("var.") && !name.starts_with("counter.")) || !Names(false, Counters::Moved)(name, &o, &why)) {
        return Fail(v.place, why.empty() ? "no name \"" + name + "\" in \"" + v.name +
                                               "\" (expected client, counter, csv.COLUMN, var.NAME or counter.NAME)"
                                         : why);
      }
    }
    return true;
  }

  int CsvColumn(const std::string& name) const {
    for (const Data& d : s_.data) {
      const auto at = std::find(d.columns.begin(), d.columns.end(), name);
      if (at != d.columns.end()) return static_cast<int>(at - d.columns.begin());
    }
    return -1;
  }

  // Values by field name onto `fields`, one planned value a field (a
  // field not named is zero or empty).
  bool PlanValues(const std::vector<NamedValue>& values, const std::vector<Field>& fields, const std::string& owner,
                  std::vector<PlannedValue>* planned) {
    // Each field gets an entry first, so the result stays parallel to `fields` and a field not
    // named still knows its declaration.
    planned->resize(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) (*planned)[i].field = &fields[i];
    bool ok = true;
    for (const auto& [name, value] : values) {
      const std::string& wanted = name;
      const auto f = std::find_if(fields.begin(), fields.end(), [&](const Field& x) { return x.name == wanted; });
      if (f == fields.end()) {
        ok = Fail(value.place, owner + " has no field \"" + name + "\"");
        continue;
      }
      ok &= PlanValue(value, *f, &(*planned)[static_cast<size_t>(f - fields.begin())]);
    }
    return ok;
  }

  bool PlanValue(const Value& v, const Field& f, PlannedValue* p) {
    p->field = &f;
    p->value = &v;
    const bool list = IsList(f);
    if (list != v.list) {
      return Fail(v.place, list ? "field \"" + f.name + "\" (" + KindName(f) + ") takes a list of " +
                                      (TypeOf(f).Tagged() ? "parts" : "elements")
                                : "field \"" + f.name + "\" takes one value, not a list");
    }
    bool ok = true;
    for (const Element& e : v.elements) {
      PlannedElement planned;
      if (!TypeOf(f).Tagged()) {
        if (!e.part.empty()) {
          ok = Fail(e.place, "an element of array \"" + f.name + "\" gives its fields' values, not a part");
          continue;
        }
        ok &= PlanValues(e.values, f.element, "an element of array \"" + f.name + "\"", &planned.values);
      } else {
        for (const PartType& part : f.parts) {
          if (part.name == e.part) planned.part = &part;
        }
        if (planned.part == nullptr) {
          ok = Fail(e.place, e.part.empty() ? "a part of \"" + f.name + "\" is PART or {PART: {FIELD: VALUE, ...}}"
                                            : "parts field \"" + f.name + "\" has no part \"" + e.part + "\"");
          continue;
        }
        ok &= PlanValues(e.values, planned.part->fields, "part \"" + e.part + "\"", &planned.values);
      }
      p->elements.push_back(std::move(planned));
    }
    if (!ok) return false;
    const bool text = (v.from == Value::From::Literal && std::holds_alternative<std::string>(v.literal) && !v.hex) ||
                      v.from == Value::From::Text;
    if (text && IsWhole(f) && !Made(f)) {  // a whole number computed: "${client} * 100 + counter.id"
      const std::string& source = v.from == Value::From::Text ? v.name : std::get<std::string>(v.literal);
      std::string why;
      if (!p->expression.Compile(source, Names(false, Counters::Moved), &why)) {
        return Fail(v.place, "field \"" + f.name + "\" (" + KindName(f) + ") takes a number, not \"" + source + "\": " + why);
      }
    }
    if (v.from == Value::From::Text && p->expression.Empty() && !PlanText(v)) return false;
    if (v.from == Value::From::Literal) {
      p->bits = LiteralBits(v);
      p->real = LiteralDouble(v);
    }
    if (v.from == Value::From::Csv && (p->csvColumn = CsvColumn(v.name)) < 0) {
      return Fail(v.place, "no CSV column \"" + v.name + "\"");
    }
    if (v.from == Value::From::Var && (p->var = Var(v.name)) < 0) {
      return Fail(v.place, "no step captures a variable \"" + v.name + "\"");
    }
    if (v.from == Value::From::Var) {
      if (const std::string why = VarFits(p->var, f); !why.empty()) return Fail(v.place, why);
    }
    if (v.from == Value::From::Lua) {
      if (IsList(f) || Made(f)) {
        return Fail(v.place, "field \"" + f.name + "\" (" + KindName(f) + ") takes no value of a Lua function");
      }
      p->hook = Hook(v.name, v.place);
      if (current_ != nullptr) current_->hooked = true;
    }
    if (v.from == Value::From::Push) {
      if (push_ == nullptr) return Fail(v.place, "${push." + v.name + "} is a value of a push's reply only");
      if ((p->pushField = FieldIndex(*push_, v.name)) >= 0) p->pushed = &push_->fields[static_cast<size_t>(p->pushField)];
      if (p->pushField < 0) {
        return Fail(v.place, "record type \"" + push_->name + "\" has no field \"" + v.name + "\"");
      }
    }
    return true;
  }

  // Sets current_ for the length of one step, so that Names can note counters and request fields
  // on it. It is cleared afterwards because a push's checks, planned outside any step, have no
  // request to read.
  bool PlanStep(const Step& step, size_t index, PlannedStep* p) {
    current_ = p;
    const bool ok = PlanStepOf(step, index, p);
    current_ = nullptr;
    if (p->hooked) {  // "hook" among its failures' reasons, after its replies' (as its figures list them)
      std::vector<std::string> reasons;
      for (const Alternative& a : step.expect ? step.expect->alternatives : std::vector<Alternative>{}) {
        if (!a.failed.empty() && std::find(reasons.begin(), reasons.end(), a.failed) == reasons.end()) reasons.push_back(a.failed);
      }
      // The index kHookFailure gets when distinct reasons are counted in order: alternatives that
      // fail with a, a and b give hookReason 2. If an alternative already uses that reason, the
      // two share its index.
      p->hookReason = static_cast<int>(std::find(reasons.begin(), reasons.end(), kHookFailure) - reasons.begin());
    }
    return ok;
  }

  bool PlanStepOf(const Step& step, size_t index, PlannedStep* p) {
    p->step = &step;
    p->index = index;
    if (step.type.empty()) {  // it only awaits what the server sends (a greeting)
      if (!step.expect) return Fail(step.place, "a step sends a record or awaits one");
      if (step.expect->match != Expect::Match::Order) {
        return Fail(step.expect->place, "a step that sends nothing awaits its record by order");
      }
      const bool ok = PlanExpect(*step.expect, p);
      return PlanSets(step, p) && ok;
    }
    p->type = s_.Type(step.type);
    if (p->type == nullptr) return Fail(step.place, "no record type \"" + step.type + "\"");
    p->values.resize(p->type->fields.size());
    for (size_t i = 0; i < p->type->fields.size(); ++i) p->values[i].field = &p->type->fields[i];
    bool ok = true;
    for (const auto& [name, value] : step.values) {
      const int field = FieldIndex(*p->type, name);
      if (field < 0) {
        ok = Fail(value.place, "record type \"" + step.type + "\" has no field \"" + name + "\"");
        continue;
      }
      ok &= PlanValue(value, p->type->fields[static_cast<size_t>(field)], &p->values[static_cast<size_t>(field)]);
    }
    p->stampField = p->type->StampField();
    ok = (!step.expect || PlanExpect(*step.expect, p)) && ok;
    ok = PlanSets(step, p) && ok;
    for (size_t slot = 0; slot < p->remember.size(); ++slot) {
      p->values[static_cast<size_t>(p->remember[slot])].remember = static_cast<int>(slot);
    }
    return ok;
  }

  // A record matched by order answers the oldest request of one queue:
  // steps that take it by order (as their reply or in `or`) must share
  // that queue, taking the same records, or a reply would answer a step
  // other than the one that asked first.
  void OneQueueATypeByOrder() {
    const auto takes = [](const PlannedStep& p, const RecordType* t) {
      return p.reply == t || std::any_of(p.alternatives.begin(), p.alternatives.end(),
                                         [&](const PlannedAlternative& a) { return a.type == t; });
    };
    // The alternatives are compared by position, so the same types listed in another order count
    // as different.
    const auto same = [](const PlannedStep& a, const PlannedStep& b) {
      if (a.reply != b.reply || a.alternatives.size() != b.alternatives.size()) return false;
      for (size_t k = 0; k < a.alternatives.size(); ++k) {
        if (a.alternatives[k].type != b.alternatives[k].type) return false;
      }
      return true;
    };
    const auto byOrder = [](const PlannedStep& p) { return p.reply != nullptr && p.step->expect->match == Expect::Match::Order; };
    for (size_t i = 0; i < plan_.steps.size(); ++i) {
      const PlannedStep& a = plan_.steps[i];
      if (!byOrder(a)) continue;
      // A pair is looked at once, and its error is placed at the later step. If one step takes Ok
      // or Busy and another takes Busy alone, they share Busy but not the whole set, so their
      // requests could not wait in one queue.
      for (size_t j = i + 1; j < plan_.steps.size(); ++j) {
        const PlannedStep& b = plan_.steps[j];
        if (!byOrder(b) || same(a, b)) continue;
        const RecordType* shared = takes(a, b.reply) ? b.reply : nullptr;
        for (const PlannedAlternative& alt : b.alternatives) {
          if (shared == nullptr && takes(a, alt.type)) shared = alt.type;
        }
        if (shared == nullptr) continue;
        Fail(b.step->expect->place, "steps \"" + a.step->name + "\" and \"" + b.step->name + "\" both take \"" +
                                        shared->name + "\" by order: by order, they take the same records (type and or), "
                                        "or match them by key or stamp");
      }
    }
  }

  // What a step sets once its reply came: variables (NAME, var.NAME) and
  // named counters (counter.NAME), from expressions that may read its
  // request and its reply.
  bool PlanSets(const Step& step, PlannedStep* p) {
    bool ok = true;
    for (const auto& entry : step.set) {
      const std::string& name = entry.first;
      const std::string& text = entry.second;
      PlannedSet set;
      if (name.starts_with("counter.")) {
        const auto c = std::find_if(s_.counters.begin(), s_.counters.end(), [&](const auto& x) { return x.first == name.substr(8); });
        if (c == s_.counters.end()) {
          ok = Fail(step.setPlace, "no counter \"" + name.substr(8) + "\" under \"counters\"");
          continue;
        }
        set.counter = true;
        set.index = static_cast<int>(c - s_.counters.begin());
      } else {
        set.index = Var(name.starts_with("var.") ? name.substr(4) : name);
        // The cast keeps isalnum defined for bytes above 127, which are negative where char is
        // signed. all_of is true when there are no characters, hence the separate test for an
        // empty name.
        if (!std::all_of(plan_.vars[static_cast<size_t>(set.index)].begin(), plan_.vars[static_cast<size_t>(set.index)].end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }) ||
            plan_.vars[static_cast<size_t>(set.index)].empty()) {
          ok = Fail(step.setPlace, name + ": a variable's name is letters, digits and _ (or var.NAME, counter.NAME)");
          continue;
        }
      }
      std::string why;
      // Counters::Read takes a counter as it stands, without listing it as moved by this step's
      // record. `true` lets the expression read the request, and `p` the reply.
      if (!set.value.Compile(text, Names(true, Counters::Read, p), &why)) {
        ok = Fail(step.setPlace, name + ": \"" + text + "\": " + why);
        continue;
      }
      p->sets.push_back(std::move(set));
    }
    return ok;
  }

  // The steps that expect a reply type the same way share its matcher.
  void PlanMatchers() {
    for (PlannedStep& p : plan_.steps) {
      if (p.reply == nullptr) continue;
      const Expect& e = *p.step->expect;
      MatcherPlan m;
      m.match = e.match;
      m.reply = p.reply;
      m.replyKey = p.replyKey;
      // Left empty for a single whole-number key: the key matcher takes an empty list as the sign
      // to compare the field itself under keyMask instead of a hash.
      if (p.hashedKey) m.replyKeys = p.replyKeys;
      m.keyMask = p.keyMask;
      m.replyStamp = p.replyStamp;
      m.assigner = p.assigner;
      m.assignerField = p.assignerField;
      m.ordered = e.ordered;
      m.firstStep = static_cast<uint32_t>(p.index);
      for (const PlannedAlternative& a : p.alternatives) {
        m.alternatives.push_back({a.type, a.field, p.hashedKey ? a.keys : std::vector<int>()});
      }
      // What shapes the matching is compared; firstStep is not, so a shared matcher keeps the
      // first step's. keyMask is, since keys of different widths wrap at different numbers.
      auto same = std::find_if(plan_.matchers.begin(), plan_.matchers.end(), [&](const MatcherPlan& o) {
        return o.match == m.match && o.reply == m.reply && o.replyKey == m.replyKey && o.replyKeys == m.replyKeys &&
               o.keyMask == m.keyMask && o.replyStamp == m.replyStamp && o.ordered == m.ordered &&
               o.assigner == m.assigner && o.assignerField == m.assignerField &&
               o.alternatives == m.alternatives;
      });
      if (same != plan_.matchers.end()) {
        same->severalSteps = true;
      } else {
        same = plan_.matchers.insert(plan_.matchers.end(), m);
      }
      // Kept as an index, since a later insert may move the matchers and leave an iterator
      // dangling.
      p.matcher = static_cast<int>(same - plan_.matchers.begin());
    }
    plan_.matchersOfType.assign(s_.types.size(), {});
    plan_.gathersOfType.assign(s_.types.size(), {});
    for (const PlannedStep& p : plan_.steps) {
      // A type's index is its distance from the start of s_.types, so these pointers have to point
      // into that vector.
      for (const RecordType* t : p.gather) plan_.gathersOfType[static_cast<size_t>(t - s_.types.data())].push_back(static_cast<uint32_t>(p.index));
    }
    // A matcher by order takes the next record of its type whatever it holds, so it goes last in a
    // type's list, after those that look for their own stamp or key.
    for (const Expect::Match mode : {Expect::Match::Stamp, Expect::Match::Key, Expect::Match::Order}) {
      for (uint32_t i = 0; i < plan_.matchers.size(); ++i) {
        const MatcherPlan& m = plan_.matchers[i];
        if (m.match != mode) continue;
        const auto route = [&](const KeyFields& key) {
          plan_.matchersOfType[static_cast<size_t>(key.type - s_.types.data())].push_back({i, key});
        };
        if (m.assigner != nullptr) route({m.assigner, m.assignerField, {}});  // first: it names the request its reply answers
        route({m.reply, mode == Expect::Match::Stamp ? m.replyStamp : m.replyKey, m.replyKeys});
        for (const KeyFields& key : m.alternatives) route(key);
      }
    }
  }

  bool PlanExpect(const Expect& e, PlannedStep* p) {
    p->reply = s_.Type(e.type);
    if (p->reply == nullptr) return Fail(e.place, "no record type \"" + e.type + "\"");
    for (const std::string& name : e.gather) {
      const RecordType* t = s_.Type(name);
      if (t == nullptr) return Fail(e.place, "no record type \"" + name + "\" to gather");
      if (t == p->reply) return Fail(e.place, "\"" + name + "\" ends the reply: it is not gathered too");
      p->gather.push_back(t);
    }
    if (e.match == Expect::Match::Key && !e.assignedType.empty()) {
      p->assigner = s_.Type(e.assignedType);
      if (p->assigner == nullptr) return Fail(e.place, "no record type \"" + e.assignedType + "\" to assign the key");
      if (p->assigner == p->reply || std::find(p->gather.begin(), p->gather.end(), p->assigner) != p->gather.end()) {
        return Fail(e.place, "\"" + e.assignedType + "\" names the request: it is not its reply too");
      }
      p->assignerField = FieldIndex(*p->assigner, e.assignedField);
      p->replyKey = FieldIndex(*p->reply, e.replyKeys.front());
      if (p->assignerField < 0) return Fail(e.place, "record type \"" + e.assignedType + "\" has no field \"" + e.assignedField + "\"");
      if (p->replyKey < 0) return Fail(e.place, "record type \"" + p->reply->name + "\" has no field \"" + e.replyKeys.front() + "\"");
      const Field& named = p->assigner->fields[static_cast<size_t>(p->assignerField)];
      const Field& key = p->reply->fields[static_cast<size_t>(p->replyKey)];
      if (!IsWhole(named) || !IsWhole(key) || Made(named) || Made(key)) {
        return Fail(e.place, "a key the server assigns is a whole number of the records' own");
      }
      if (&TypeOf(named) != &TypeOf(key) || named.width != key.width || named.bits != key.bits || named.zigzag != key.zigzag) {
        return Fail(e.place, "the key \"" + named.name + "\" (" + KindName(named) + ") that names the request and the reply's \"" +
                                 key.name + "\" (" + KindName(key) + ") are not of one kind, width and sign");
      }
      p->replyKeys = {p->replyKey};
      p->keyMask = TypeOf(key).Most(key);
    } else if (e.match == Expect::Match::Key) {
      for (size_t k = 0; k < e.requestKeys.size(); ++k) {
        p->requestKeys.push_back(FieldIndex(*p->type, e.requestKeys[k]));
        p->replyKeys.push_back(FieldIndex(*p->reply, e.replyKeys[k]));
        if (p->requestKeys.back() < 0) return Fail(e.place, "record type \"" + p->type->name + "\" has no field \"" + e.requestKeys[k] + "\"");
        if (p->replyKeys.back() < 0) return Fail(e.place, "record type \"" + p->reply->name + "\" has no field \"" + e.replyKeys[k] + "\"");
      }
      const Field& key = p->type->fields[static_cast<size_t>(p->requestKeys.front())];
      p->hashedKey = p->requestKeys.size() > 1 || !IsWhole(key);
      if (!p->hashedKey) {
        p->requestKey = p->requestKeys.front();
        p->replyKey = p->replyKeys.front();
        p->keyMask = TypeOf(key).Most(key);
      }
    }
    if (e.match == Expect::Match::Stamp) {
      p->replyStamp = p->reply->StampField();
      if (p->stampField < 0) return Fail(e.place, "matched by stamp, but \"" + p->type->name + "\" has no stamp field");
      if (p->replyStamp < 0) return Fail(e.place, "matched by stamp, but \"" + p->reply->name + "\" has no stamp field");
    }
    bool ok = true;
    const auto gathered = [&](const std::string& name) {
      for (size_t k = 0; k < p->gather.size(); ++k) {
        if (p->gather[k]->name == name) return static_cast<int>(k);
      }
      return -1;
    };
    for (size_t i = 0; i < e.checks.size(); ++i) {
      PlannedCheck pc;
      const Check& c = e.checks[i];
      if (!c.count.empty() || !c.of.empty()) {
        const int k = gathered(c.count.empty() ? c.of : c.count);
        if (k < 0) {
          ok = Fail(c.place, "\"" + (c.count.empty() ? c.of : c.count) + "\" is not a type the reply gathers");
          continue;
        }
        if (!c.count.empty()) {
          static const Field kCount = [] {
            Field f;
            f.name = "(count)";
            f.width = 4;
            return f;
          }();
          pc.check = &c;
          pc.index = i;
          pc.gathered = k;
          pc.declared = &kCount;
          for (const Value& v : c.operands) {
            if (v.from != Value::From::Literal || !std::holds_alternative<uint64_t>(v.literal)) {
              ok = Fail(v.place, "a count is checked against whole numbers");
            }
            pc.operandVars.push_back(-1);
            pc.operandExpressions.emplace_back();
          }
          p->checks.push_back(std::move(pc));
          continue;
        }
        if (PlanCheck(c, *p->gather[static_cast<size_t>(k)], i, &pc)) {
          pc.of = k;
          p->checks.push_back(std::move(pc));
        } else {
          ok = false;
        }
        continue;
      }
      if (PlanCheck(c, *p->reply, i, &pc)) {
        p->checks.push_back(std::move(pc));
      } else {
        ok = false;
      }
    }
    ok = PlanCaptures(e.captures, *p->reply, e.place, &p->captures) && ok;
    size_t checks = e.checks.size();
    std::vector<std::string> reasons;
    for (const Alternative& alt : e.alternatives) {
      PlannedAlternative a;
      a.alternative = &alt;
      a.type = s_.Type(alt.type);
      if (a.type == nullptr) return Fail(alt.place, "no record type \"" + alt.type + "\"");
      if (a.type == p->reply || std::find(p->gather.begin(), p->gather.end(), a.type) != p->gather.end() ||
          std::any_of(p->alternatives.begin(), p->alternatives.end(), [&](const PlannedAlternative& o) { return o.type == a.type; })) {
        return Fail(alt.place, "\"" + alt.type + "\" is already a record this reply takes");
      }
      if (e.match == Expect::Match::Key) {
        for (const std::string& name : alt.keys) {
          a.keys.push_back(FieldIndex(*a.type, name));
          if (a.keys.back() < 0) return Fail(alt.place, "record type \"" + alt.type + "\" has no field \"" + name + "\" to match by");
        }
        if (!p->hashedKey) a.field = a.keys.front();
        if (p->assigner != nullptr && (a.type == p->assigner || !IsWhole(a.type->fields[static_cast<size_t>(a.field)]))) {
          return Fail(alt.place, a.type == p->assigner ? "\"" + alt.type + "\" names the request: it is not its reply too"
                                                       : "a key the server assigns is a whole number of the records' own");
        }
      }
      if (e.match == Expect::Match::Stamp && (a.field = a.type->StampField()) < 0) {
        return Fail(alt.place, "matched by stamp, but \"" + alt.type + "\" has no stamp field");
      }
      for (const Check& c : alt.checks) {
        if (!c.count.empty() || !c.of.empty()) {
          ok = Fail(c.place, "another reply's checks read its own fields");
          continue;
        }
        PlannedCheck pc;
        if (PlanCheck(c, *a.type, checks++, &pc)) {
          a.checks.push_back(std::move(pc));
        } else {
          ok = false;
        }
      }
      ok = PlanCaptures(alt.captures, *a.type, alt.place, &a.captures) && ok;
      if (!alt.failed.empty()) {
        auto known = std::find(reasons.begin(), reasons.end(), alt.failed);
        if (known == reasons.end()) known = reasons.insert(reasons.end(), alt.failed);
        a.reason = static_cast<int>(known - reasons.begin());
      }
      p->alternatives.push_back(std::move(a));
    }
    return ok;
  }

  bool PlanCaptures(const std::vector<std::pair<std::string, std::string>>& captures, const RecordType& type,
                    const Place& place, std::vector<std::pair<int, int>>* planned) {
    bool ok = true;
    for (const auto& [field, var] : captures) {
      const int f = FieldIndex(type, field);
      if (f < 0) {
        ok = Fail(place, "record type \"" + type.name + "\" has no field \"" + field + "\" to capture");
        continue;
      }
      planned->emplace_back(f, Var(var));
    }
    return ok;
  }

  bool PlanCheck(const Check& c, const RecordType& type, size_t index, PlannedCheck* p) {
    p->check = &c;
    p->index = index;
    p->field = FieldIndex(type, c.field);
    if (p->field < 0) return Fail(c.place, "record type \"" + type.name + "\" has no field \"" + c.field + "\"");
    p->declared = &type.fields[static_cast<size_t>(p->field)];
    const Field& f = *p->declared;
    const bool whole = IsNumber(f);  // an array: how many it holds
    const std::string what = "field \"" + f.name + "\" (" + KindName(f) + ")";
    bool ok = true;
    if (c.op == Check::Op::Lua) p->hook = Hook(c.hook, c.place);
    for (const Value& v : c.operands) {
      int var = -1;
      Expression expression;
      const bool text = (v.from == Value::From::Literal && std::holds_alternative<std::string>(v.literal) && !v.hex) ||
                        v.from == Value::From::Text || v.from == Value::From::Client;
      if (v.from == Value::From::Var && (var = Var(v.name)) < 0) {
        ok = Fail(v.place, "no step captures a variable \"" + v.name + "\"");
      } else if (const std::string why = v.from == Value::From::Var ? VarFits(var, f) : ""; !why.empty()) {
        ok = Fail(v.place, why);
      } else if (v.from == Value::From::Push) {
        ok = Fail(v.place, "${push." + v.name + "} is a value of a push's reply only");
      } else if (v.from == Value::From::Counter) {
        ok = Fail(v.place, "${counter} moves on at every use: a check reads the request's own field instead (request.FIELD)");
      } else if (v.from == Value::From::Csv || v.from == Value::From::Random) {
        ok = Fail(v.place, "a check compares with a literal, ${var.NAME} or an expression of whole numbers");
      } else if (v.from == Value::From::Lua) {
        ok = Fail(v.place, "a check compares with a literal, ${var.NAME} or an expression of whole numbers; a Lua "
                           "function judges a field itself: {field: F, lua: FUNCTION}");
      } else if (text && whole) {
        const std::string source = v.from == Value::From::Text      ? v.name
                                   : v.from == Value::From::Client ? std::string("client")
                                                                    : std::get<std::string>(v.literal);
        std::string why;
        if (!expression.Compile(source, Names(true, Counters::No), &why)) {
          ok = Fail(v.place, what + " is a number: \"" + source + "\" is neither a number nor an expression of them: " + why);
        }
      } else if (text && v.from != Value::From::Literal) {
        ok = Fail(v.place, what + " is compared with a literal or ${var.NAME}: an expression is of whole numbers");
      } else if (v.from == Value::From::Literal && (whole || IsReal(f)) &&
                 (v.hex || std::holds_alternative<std::string>(v.literal))) {
        ok = Fail(v.place, what + " is a number, not " + (v.hex ? std::string("hex bytes") : "\"" + v.name + "\""));
      } else if (v.from == Value::From::Literal && whole && std::holds_alternative<double>(v.literal)) {
        ok = Fail(v.place, what + " is a whole number, not " + v.name);
      }
      p->operandVars.push_back(var);
      p->operandExpressions.push_back(std::move(expression));
    }
    return ok;
  }

  // Lays `items` out as ops at the end of `out`, their steps numbered
  // from *next in the order Scenario::Steps lists them.
  void Emit(const std::vector<Item>& items, size_t* next, std::vector<Op>* out) {
    // Only an `if` directly after such a step may read its reply: any item that is not a step
    // resets it, and each nested list starts with none.
    PlannedStep* before = nullptr;  // the step just before, when it waits for its reply
    for (const Item& item : items) {
      Op op;
      op.item = &item;
      switch (item.kind) {
        case Item::Kind::Step: {
          op.step = static_cast<int>((*next)++);
          out->push_back(std::move(op));
          // The pointer kept from this outlives the turn of the loop, which holds only because no
          // step is added to plan_.steps once the ops are laid out.
          PlannedStep& s = plan_.steps[static_cast<size_t>(out->back().step)];
          before = s.reply != nullptr && s.step->expect->wait ? &s : nullptr;
          continue;
        }
        case Item::Kind::Choose: {
          op.kind = Op::Kind::Choose;
          // Kept as an index, since pushing more ops may move the vector.
          const size_t at = out->size();
          out->push_back(std::move(op));
          std::vector<size_t> ends;
          // Two choices of one step each, laid out from 0, give Choose 0, step 1, Jump 2, step 3,
          // Jump 4. The choices start at 1 and 3, and the Choose and both jumps get target 5.
          for (const Choice& c : item.choose) {
            (*out)[at].choices.emplace_back(c.weight, static_cast<uint32_t>(out->size()));
            Emit(c.items, next, out);
            ends.push_back(out->size());
            out->push_back(JumpOp(Op::Kind::Jump, 0));
          }
          (*out)[at].target = static_cast<uint32_t>(out->size());
          for (const size_t end : ends) (*out)[end].target = static_cast<uint32_t>(out->size());
          break;
        }
        case Item::Kind::If: {
          op.kind = Op::Kind::Branch;
          std::string why;
          // A branch sends no record, so it reads counters as they stand and has no request to
          // read. A reply field it reads is added to the keep list of `before`.
          if (!op.condition.Compile(item.when, Names(false, Counters::Read, before), &why)) {
            Fail(item.whenPlace, "\"" + item.when + "\": " + why);
          }
          // With one step on each side, laid out from 0: Branch 0, step 1, Jump 2, step 3. The
          // branch's target becomes 3, the start of the other side, and the jump's 4. Without
          // `otherwise` both are 3.
          const size_t at = out->size();
          out->push_back(std::move(op));
          Emit(item.then, next, out);
          const size_t end = out->size();
          out->push_back(JumpOp(Op::Kind::Jump, 0));
          (*out)[at].target = static_cast<uint32_t>(out->size());
          Emit(item.otherwise, next, out);
          (*out)[end].target = static_cast<uint32_t>(out->size());
          break;
        }
        case Item::Kind::Repeat: {
          op.kind = Op::Kind::Repeat;
          op.times = item.times;
          out->push_back(std::move(op));
          // Again jumps to the op after Repeat, so going round does not pass the op that holds the
          // count a second time.
          const uint32_t body = static_cast<uint32_t>(out->size());
          Emit(item.body, next, out);
          out->push_back(JumpOp(Op::Kind::Again, body));
          break;
        }
        case Item::Kind::Wait:
          op.kind = Op::Kind::Wait;
          out->push_back(std::move(op));
          break;
      }
      before = nullptr;
    }
  }

  static Op JumpOp(Op::Kind kind, uint32_t target) {
    Op op;
    op.kind = kind;
    op.target = target;
    return op;
  }

  // Goes down into nested lists, so a step inside a choice or a repeat of the set-up counts as a
  // once step too. Run tells set-up from loop by this total.
  static void CountSteps(const std::vector<Item>& items, size_t* n) {
    for (const Item& item : items) {
      if (item.step) ++*n;
      item.ForEachList([&](const std::vector<Item>& list) { CountSteps(list, n); });
    }
  }

  const Scenario& s_;
  Plan& plan_;
  std::string& error_;
  std::vector<std::string> errors_;
  const RecordType* push_ = nullptr;  // the push whose reply is being planned
  PlannedStep* current_ = nullptr;    // the step being planned
  // By variable: what it may hold, from the fields it is captured from
  // (a step's `set` gives a whole number).
  static constexpr uint8_t kWholeVar = 1, kRealVar = 2, kTextVar = 4;
  std::vector<uint8_t> varHolds_;
  std::vector<Place> hookPlaces_;     // by hook: where it is first named
};

}  // namespace

// A literal that is no whole number (a real beyond 64 bits, a text) gives
// 0: a whole field refuses it when the file is checked (CheckValues).
uint64_t LiteralBits(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v.literal)) return static_cast<uint64_t>(*i);
  if (const auto* u = std::get_if<uint64_t>(&v.literal)) return *u;
  if (const auto* d = std::get_if<double>(&v.literal)) return static_cast<uint64_t>(WholeOfReal(*d).value_or(0));
  const std::optional<Whole> w = ParseWhole(std::get<std::string>(v.literal));
  return w ? w->bits : 0;
}

double LiteralDouble(const Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v.literal)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<uint64_t>(&v.literal)) return static_cast<double>(*u);
  if (const auto* d = std::get_if<double>(&v.literal)) return *d;
  return ParseReal(std::get<std::string>(v.literal)).value_or(0);
}

// Starts from an empty plan, so nothing of an earlier one is left. After false the plan is
// incomplete: its matchers and figure indices have not been set.
bool MakePlan(const Scenario& scenario, Plan* plan, std::string* error) {
  *plan = Plan{};
  return Planner(scenario, plan, error).Run();
}

// A name's position is its figure's index, so this order has to match EmptyFigures and the indices
// set in Run.
std::vector<std::string> Plan::StepNames() const {
  std::vector<std::string> names;
  for (const PlannedStep& s : steps) names.push_back(s.step->name);
  names.insert(names.end(), {kFlowStep, kUnaskedStep});
  for (const RecordType* t : fanOut) names.push_back(FanOutName(t->name));
  return names;
}

std::vector<std::string> Plan::TypeNames() const {
  std::vector<std::string> names;
  for (const RecordType& t : scenario->types) names.push_back(t.name);
  return names;
}

std::vector<StepFigures> Plan::EmptyFigures() const {
  // The 2 are the flow and the unasked records. This needs steps, fanOut and both figure indices
  // as a successful Run leaves them.
  std::vector<StepFigures> figures(steps.size() + 2 + fanOut.size());
  for (size_t k = 0; k < fanOut.size(); ++k) {
    StepFigures& f = figures[unaskedFigure + 1 + k];
    f.name = FanOutName(fanOut[k]->name);
    f.pushes = {{kFanOutTimed, 0}, {kFanOutOtherRun, 0}, {kFanOutNoStamp, 0}};
  }
  for (const PlannedStep& p : steps) {
    StepFigures& f = figures[p.index];
    f.name = p.step->name;
    f.once = p.once;
    if (p.step->expect) {
      // The order gives each name its index: the reply's checks first, then those of each
      // alternative, as PlanExpect numbered them.
      for (const Check& c : p.step->expect->checks) f.checks.emplace_back(c.name, 0);
      // Another reply's checks are named with its type; its failures by reason.
      for (const Alternative& a : p.step->expect->alternatives) {
        for (const Check& c : a.checks) f.checks.emplace_back(a.type + ": " + c.name, 0);
        if (!a.failed.empty()) Count(f.failures, a.failed, 0);
      }
    }
    if (p.hooked) Count(f.failures, kHookFailure, 0);
  }
  figures[flowFigure].name = kFlowStep;
  StepFigures& unasked = figures[unaskedFigure];
  unasked.name = kUnaskedStep;
  for (const Push& push : scenario->pushes) {
    // Named with their type: two pushes may check the same field alike.
    for (const Check& c : push.checks) unasked.checks.emplace_back(push.type + ": " + c.name, 0);
  }
  for (const RecordType& t : scenario->types) {
    unasked.unexpected.emplace_back(t.name, 0);
    unasked.unparsable.emplace_back(t.name, 0);
    unasked.pushes.emplace_back(t.name, 0);
  }
  // Stands one past the types: with 5 types it is entry 5.
  unasked.unexpected.emplace_back("(unknown type)", 0);
  return figures;
}

}  // namespace scenario
