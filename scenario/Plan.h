// A scenario made ready to run: every name resolved to what it names (a
// step's record type, a field, a variable, a CSV column, a check), once,
// so that running a flow looks nothing up by name. Built from a checked
// Scenario; the scenario must outlive it.
//
// Plain data once built; any thread may read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Expression.h"
#include "Scenario.h"
#include "StepFigures.h"

namespace scenario {

struct PlannedElement;

// The reason a step fails by when a Lua hook of its record fails.
inline constexpr char kHookFailure[] = "hook";

struct PlannedValue {
  const Field* field = nullptr;
  const Value* value = nullptr;  // null: the field is zero (or empty)
  int csvColumn = -1;            // Csv: the column in the data file
  int var = -1;                  // Var: the variable
  int pushField = -1;            // Push: the push's field
  const Field* pushed = nullptr; // Push: its declaration
  uint64_t bits = 0;             // Literal: the number, worked out once
  double real = 0;
  std::vector<PlannedElement> elements;  // Array, Parts: what it holds, in order
  Expression expression;         // a whole number's value computed ("${client} * 10 + counter.id"), or empty
  int remember = -1;             // the request keeps this field's value in this slot (checks of its reply read it)
  int hook = -1;                 // Lua: the function, in the plan's hooks
};

// An array's element or one part: a value per field of its structure.
struct PlannedElement {
  const PartType* part = nullptr;  // Parts: which
  std::vector<PlannedValue> values;
};

// A literal as a whole number's bits and as a double (a text literal was
// checked to be a number when the file was read, where a number is wanted).
uint64_t LiteralBits(const Value& v);
double LiteralDouble(const Value& v);

struct PlannedCheck {
  const Check* check = nullptr;
  int field = -1;     // in the reply type
  const Field* declared = nullptr;  // that field, as its record type declares it
  size_t index = 0;   // in the step's figures' checks
  std::vector<int> operandVars;  // per operand: a variable, or -1 (a literal)
  std::vector<Expression> operandExpressions;  // per operand: an expression of a whole number, or empty
  int gathered = -1;  // a count: of the step's gathered type at this place (`field` and `declared` unused)
  int of = -1;        // a field of the step's gathered type at this place
  int hook = -1;      // Lua: the function, in the plan's hooks
};

// Where a record holds what tells which request it answers: a stamp or a
// key of one whole number (`field`), or a key of several fields or of
// text (`hashed`: HashKey of them).
struct KeyFields {
  const RecordType* type = nullptr;
  int field = -1;
  std::vector<int> hashed;
  bool operator==(const KeyFields&) const = default;
};

// Another record an expect takes (Alternative): how it is told, checked
// and counted.
struct PlannedAlternative {
  const Alternative* alternative = nullptr;
  const RecordType* type = nullptr;
  int field = -1;         // matched by stamp: its stamp field; by a key of one whole number: its key field
  std::vector<int> keys;  // matched by key: its key fields
  std::vector<PlannedCheck> checks;           // indices into the step's figures' checks, after the expect's own
  std::vector<std::pair<int, int>> captures;  // its field -> variable
  int reason = -1;  // failed: its index in the step's figures' failures
};

// One way a reply type is matched to its requests (Matcher.h): the steps
// that expect that type the same way, and take the same other records,
// share it.
struct MatcherPlan {
  Expect::Match match = Expect::Match::Order;
  const RecordType* reply = nullptr;
  int replyKey = -1;             // Key of one whole number: the reply's key field
  std::vector<int> replyKeys;    // Key: the reply's key fields
  uint64_t keyMask = UINT64_MAX; // Key of one whole number: the keys' width, as bits
  int replyStamp = -1;           // Stamp: the reply's stamp field
  const RecordType* assigner = nullptr;  // Key assigned by the server: the record that names a request
  int assignerField = -1;                // its field that holds the key
  bool ordered = false;          // Stamp: a reply that overtakes is reordered
  uint32_t firstStep = 0;        // the first step it serves: where what names no step is counted
  bool severalSteps = false;     // it serves more than one step
  // Other record types that answer its requests (`or`), and where each
  // holds the key or stamp.
  std::vector<KeyFields> alternatives;
};

// A matcher that may take a reply type, and where that type holds the key
// or stamp.
struct MatcherRoute {
  uint32_t matcher = 0;
  KeyFields key;
};

// A variable or a named counter a step sets once its reply came.
struct PlannedSet {
  bool counter = false;
  int index = -1;  // in the plan's variables, or the scenario's counters
  Expression value;
};

struct PlannedStep {
  const Step* step = nullptr;
  size_t index = 0;  // in the figures
  bool once = false;  // one of the `once` steps (a connection's set-up)
  const RecordType* type = nullptr;
  std::vector<PlannedValue> values;  // one per field of `type`, in order
  int stampField = -1;               // in `type`
  // The reply, if the step expects one.
  const RecordType* reply = nullptr;
  int requestKey = -1, replyKey = -1, replyStamp = -1;  // fields (a key of one whole number)
  std::vector<int> requestKeys, replyKeys;              // Key: the fields, in pairs
  bool hashedKey = false;  // several key fields, or text: the key is HashKey of them
  const RecordType* assigner = nullptr;  // Key, assigned by the server: the record that names the request
  int assignerField = -1;                // and its field that holds the key
  int matcher = -1;                  // in the plan's matchers
  uint64_t keyMask = UINT64_MAX;     // Key: the request's key at its field's width
  std::vector<PlannedCheck> checks;
  std::vector<std::pair<int, int>> captures;  // reply field -> variable
  std::vector<const RecordType*> gather;      // types gathered into the reply
  std::vector<int> remember;                  // request fields its reply's checks read, by slot
  std::vector<int> counters;                  // named counters its record uses: moved on once it is made
  std::vector<PlannedAlternative> alternatives;  // other records that may answer it
  OnFailure onFailure = OnFailure::Continue;     // never Default: resolved by the kind of step
  // Fields of its reply (of the expected type) kept, by slot, once it came:
  // what its `set` and a branch after it read (reply.FIELD).
  std::vector<int> keep;
  std::vector<PlannedSet> sets;
  // A value of its record comes from a Lua hook: the record's fields are
  // kept for it as they are composed, and a hook that fails counts in the
  // step's figures' failures at `hookReason` ("hook").
  bool hooked = false;
  int hookReason = -1;
};

// One instruction of a list of steps as a flow runs it: the list's
// choices, branches and repeats laid out flat, joined by jumps. Every jump
// but a repeat's goes forward, and a repeat goes back only while its count
// lasts, so a pass of a list always ends.
struct Op {
  enum class Kind : uint8_t {
    Step,    // run step `step`
    Choose,  // go to the first op of one of `choices`, drawn by weight (none drawn: to `target`)
    Branch,  // `condition` not 0 (and had): on; else go to `target`
    Jump,    // go to `target`
    Repeat,  // a repeat of `times` begins
    Again,   // a repeat's end: back to `target` while times remain
    Wait,    // `wait` passes, nothing sent
  } kind = Kind::Step;
  int step = -1;
  uint32_t target = 0, times = 0;
  std::vector<std::pair<uint32_t, uint32_t>> choices;  // weight, first op
  Expression condition;
  const Item* item = nullptr;  // where it was declared (Choose, Branch, Repeat, Wait)
};

struct PushPlan {
  const RecordType* type = nullptr;
  std::vector<PlannedCheck> checks;  // indices into the "(unasked)" figures' checks
  std::vector<PlannedStep> reply;    // the record that answers it, if any (one)
  // A push that carries a stamp (one a client of the run sent, forwarded
  // by the server) is timed from that stamp into the figures at `fanOut`.
  int stamp = -1;
  size_t fanOut = 0;
};

struct Plan {
  const Scenario* scenario = nullptr;
  // The number of this machine's first client in the whole test: a flow's
  // ${client} and CSV row are its client number plus this.
  uint64_t clientOffset = 0;
  std::vector<PlannedStep> steps;
  std::vector<Op> once, loop;
  std::vector<PushPlan> pushes;
  std::vector<MatcherPlan> matchers;
  // By reply type (its index in the scenario's types): the matchers that
  // may take it, stamps first, then keys, then order.
  std::vector<std::vector<MatcherRoute>> matchersOfType;
  // By type: the steps whose replies gather it.
  std::vector<std::vector<uint32_t>> gathersOfType;
  std::vector<std::string> vars;
  std::vector<std::string> hooks;  // the Lua functions values and checks name (Hooks.h), by index
  bool speaksFirst = false;     // the first `once` step sends nothing: it awaits the server's greeting
  // A connection may await several replies at once, or get pushes between
  // them: from a step that goes on without waiting for its reply, another
  // that awaits one (or the same again) can be reached within the
  // iteration, or pushes are declared. Such a connection's frames are best
  // read one at a time.
  bool repliesOverlap = false;
  size_t flowFigure = 0, unaskedFigure = 0;  // indices of "(flow)" and "(unasked)" in the figures
  // The push types with a stamp, each with a figure "(fan-out:TYPE)" after
  // "(unasked)", in this order.
  std::vector<const RecordType*> fanOut;

  // The figures' starting point: every step's, then "(flow)" and
  // "(unasked)", with every name they count by already in their lists.
  std::vector<StepFigures> EmptyFigures() const;
  // The names a threshold may select: the steps' (with "(flow)" and
  // "(unasked)"), and the record types'.
  std::vector<std::string> StepNames() const;
  std::vector<std::string> TypeNames() const;
  // The type whose code is `code`, or null.
  const RecordType* TypeOfCode(uint32_t code) const { return scenario->TypeOfCode(code); }
};

// The plan of `scenario`, or an error naming the place of what does not
// resolve (a type, a field, a variable no step captures, a CSV column).
bool MakePlan(const Scenario& scenario, Plan* plan, std::string* error);

}  // namespace scenario
