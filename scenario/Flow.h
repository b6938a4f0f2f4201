// One connection's run of a scenario. After it connects it runs the `once`
// steps (a login); then each time its schedule says an iteration is due it
// runs the `loop` steps, choosing among weighted alternatives. A step
// sends its record and, if it expects a reply, awaits it (or goes on at
// once with `wait: false`); think times pass between steps.
//
// The flow sequences; it neither matches nor counts by itself. Which
// request a reply answers is its matcher's (Matcher.h: by order, a key or
// the stamp; the requests awaited and their deadlines in Requests.h), and
// every figure is counted through the client's Tally, into the step's
// figures and the client's counters at once.
//
// An open model: an iteration whose time comes while the last one still
// runs is queued (at most kBacklog; more are counted blocked) and starts
// as soon as it can, its latency measured from its due time. Every
// iteration due is begun or counted as not begun: skipped when the client
// had no connection (or lost it with the iteration queued), blocked when
// the queue was full.
//
// A connection's variables are its own: a new connection starts with none.
// A step that fails (its reply fails a check or says it failed, or none
// comes in time) does what its on_failure says: a once step by default
// closes the connection (counted closed_on_failure, logged), and the
// engine brings it back after its backoff when reconnects are on; a loop
// step by default goes on.
//
// Pure: no socket and no clock; it is told the time (ns of the engine's
// clock) and says what to send through an Outbox. Owned by one I/O thread,
// which lends it a Workspace for every call (buffers and a random source
// shared by the thread's flows, so that a flow holds little).
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "Counters.h"
#include "FaultListener.h"
#include "Histogram.h"
#include "Hooks.h"
#include "LogSink.h"
#include "Matcher.h"
#include "Plan.h"
#include "RecordCodec.h"
#include "Requests.h"
#include "StepFigures.h"
#include "Tally.h"

namespace scenario {

// Where a flow's frames go: its connection.
class Outbox {
 public:
  enum class Result { Sent, Blocked, Failed };
  // Whether a frame of `bytes` can be taken now; Blocked: no room.
  virtual Result Ready(size_t bytes) = 0;
  // The frame, after Ready said Sent. Failed: the connection failed (its
  // driver closes it, and calls the flow's Closed).
  virtual Result Send(std::span<const uint8_t> frame) = 0;
  // The flow gives the connection up (a step failed, or a frame flooded
  // it): its driver closes it and calls the flow's Closed before this
  // returns; then, as `how` says, it may come back (Close: with reconnects
  // on; Reconnect: always) or the client stops for the run (Stop).
  virtual void Close(OnFailure how = OnFailure::Close) = 0;

 protected:
  ~Outbox() = default;
};

// What the flows of one I/O thread share, lent to each call.
struct Workspace {
  std::mt19937_64 random{1};
  std::vector<uint8_t> frame;     // the frame being composed
  std::vector<FieldView> fields;  // a reply's fields
  std::vector<FieldView> sent;    // the fields of a record just composed, read back (a key of text or several fields)
  std::vector<uint32_t> starts;   // where each field of the frame being composed starts
  std::string text;               // a text value being built
  uint64_t remembered[kRemembered] = {};  // the fields of the record composed that its reply's checks read
  LatencyHistogram* lateness = nullptr;  // how late each send left (µs); may be null
  uint64_t figuresFrom = 0;  // when the run's figures began (0: from the start): see Flow::Answered
  // The scenario's Lua functions (LoadHooks), or null: one Lua state for
  // the thread's flows. What its calls are given is made here.
  std::unique_ptr<Hooks> hooks;
  std::vector<HookArg> hookFields;  // the fields of the record composed so far (its text: ranges of hookText)
  std::vector<std::pair<uint32_t, uint32_t>> hookRanges;
  std::string hookText, hookResult;
  std::vector<HookArg> hookVars, hookRow;
  std::string hookFailure;  // why a hook failed (the record composed, or the check run), or empty
  std::string hooksNotLoaded;  // why the Lua file did not load (LoadHooks), or empty
};

// Loads the Lua file of `plan`'s scenario into `w`, when its values or
// checks name functions of it. False, with why (kept in the workspace,
// whose hooks are then none: each call fails, saying it).
bool LoadHooks(const Plan& plan, Workspace& w, std::string* why);

class Flow final : SkipSink {
 public:
  // The flow of client `client` of the run; `figures` (Plan::EmptyFigures)
  // and `counters` are its I/O thread's and must outlive it, as must
  // `timer` (the client's latencies) and `misroutes` when given.
  Flow(const Plan& plan, uint32_t client, std::vector<StepFigures>& figures, ClientCounters& counters, Outbox& out,
       EchoTimer* timer = nullptr, MisrouteLog* misroutes = nullptr);

  // The record type of the frame it is sending, while Outbox::Send runs
  // (null otherwise).
  const RecordType* Sending() const { return sending_; }

  // Lines of the faults it finds go to `sink` (null: standard output) and,
  // as data, to `listener` (null: none).
  void SetLog(LogSink* sink, ClientFaultListener* listener) {
    sink_ = sink;
    listener_ = listener;
  }

  // The connection opened (its number, from 1). Its `once` steps run at
  // its first turn of the schedule (so that logins spread as the pattern
  // spreads the traffic, within the figures); that turn's iteration then
  // follows them.
  void Opened(uint64_t connection);
  // The same, told the time: where the server speaks first (the first
  // `once` step sends nothing), its steps begin at once.
  void Opened(uint64_t connection, uint64_t now, Workspace& w);
  // The connection closed: what it still awaited is unanswered (lost), the
  // iteration it ran is cut short and the ones queued are skipped.
  void Closed();
  // An iteration of the loop is due at `due`: it starts now, or is queued
  // behind the one running. Not connected: counted skipped.
  void Due(uint64_t due, uint64_t now, Workspace& w);
  // `n` iterations were due when the traffic stopped and will never begin.
  void Unsent(uint64_t n) { tally_.Add<&ClientTotals::unsent>(&figures_[plan_.flowFigure], n); }
  // A frame's payload arrived (at `arrived`, the engine's clock).
  void Received(std::span<const uint8_t> payload, uint64_t arrived, uint64_t now, Workspace& w);
  // Time passed: time-outs and think times that ended.
  void Tick(uint64_t now, Workspace& w);
  // When Tick has something to do next (UINT64_MAX: nothing).
  uint64_t NextTimer() const;
  // Requests sent on the open connection whose replies are awaited.
  uint64_t InFlight() const { return requests_.Size() - skipped_; }
  bool Open() const { return connection_ != 0; }
  // A step that fails does not close the connection, whatever its
  // on_failure (what `scenario show` runs with no server: no reply ever
  // comes).
  void KeepOnFailure() { closeOnFailure_ = false; }
  // Whether the flow waits for a reply before it sends again.
  bool AwaitsReply() const { return waiting_; }

  // Iterations waiting for the one running, at most this many (more are
  // counted blocked).
  static constexpr size_t kBacklog = 1024;
  static constexpr uint64_t kLateNs = 1'000'000;
  // Faults of one frame (records nobody awaits, that do not decode, that
  // fail a push's checks): the first kLinesPerFrame are logged one by one,
  // the rest counted and said in one line; past kMostFaultsPerFrame the
  // connection is closed (flooded), as a foreign record closes the test
  // records' connection.
  static constexpr uint32_t kLinesPerFrame = 16;
  static constexpr uint32_t kMostFaultsPerFrame = 1024;
  // Ops of a list run in one turn at most (Advance): past them the flow
  // goes on at its next Tick.
  static constexpr size_t kOpsPerTurn = 4096;

 private:
  enum class Phase : uint8_t { Closed, Waiting, Once, Idle, Loop };  // Waiting: open, its first turn not come

  void Begin(const std::vector<Op>& program, uint64_t due, uint64_t now, Workspace& w);
  void Queue(uint64_t due);  // an iteration, behind the one running
  void Advance(uint64_t now, Workspace& w);
  void Finished(uint64_t now, Workspace& w);
  // The step waited for goes on: its reply came, or will not.
  void StepDone(const PlannedStep& s, uint64_t at, Workspace& w);
  // Sends step `s`'s record at `*clock`, moved on by the time its hooks
  // took to make it.
  bool SendStep(const PlannedStep& s, uint64_t due, uint64_t* clock, Workspace& w);
  void Await(const PlannedStep& s, uint64_t key, uint64_t due, uint64_t now, const uint64_t* remembered = nullptr);
  bool Compose(const PlannedStep& s, Workspace& w, uint64_t* key, size_t* stampAt);
  void Put(Encoder& e, const PlannedStep& s, const std::vector<Field>& fields, const PlannedValue& pv, uint64_t* key,
           Workspace& w, size_t* stampAt);
  static uint64_t AsRead(const Field& f, uint64_t bits);
  [[gnu::noinline]] void PutList(Encoder& e, const PlannedStep& s, const std::vector<Field>& fields,
                                 const PlannedValue& pv, Workspace& w, size_t* stampAt);
  void Record(std::span<const uint8_t> body, const RecordType& type, uint64_t arrived, Workspace& w);
  void Answered(uint32_t id, EchoVerdict verdict, const RecordType& type, uint64_t arrived, Workspace& w);
  Request TakeAnswered(uint32_t id, EchoVerdict verdict, uint64_t arrived, Workspace& w);
  std::string ExpectedText(const PlannedCheck& c, const uint64_t* request);
  bool UndecodedAnswers(const RecordType& type, size_t typeIndex, size_t decoded, uint64_t arrived, std::string_view why,
                        const char* fault, Workspace& w);
  void Push(const RecordType& type, Workspace& w);
  void AnswerPush(const PlannedStep& reply, Workspace& w);
  bool RunChecks(const std::vector<PlannedCheck>& checks, const RecordType& type, const std::vector<FieldView>& fields,
                 StepFigures& figure, const std::string& where, Workspace& w, const uint32_t* gathered = nullptr,
                 const uint64_t* request = nullptr);
  bool Gather(const RecordType& type, size_t typeIndex, Workspace& w);
  void Expire(uint64_t now, Workspace& w);
  void Keep(const PlannedStep& s, const Request& r, Workspace& w);
  void FanOut(const PushPlan& push, Workspace& w);
  // False: the record composed does not read back as its type.
  bool SentKey(const PlannedStep& s, Workspace& w, uint64_t* key);
  // Step `s` failed (a check, a reply that says so, no reply in time):
  // what its on_failure says is done. True: the connection was closed.
  bool Failed(const PlannedStep& s, const char* why);
  void Skipped(uint32_t request) override;
  // ${client}, ${counter}, ${csv.COLUMN}, ${var.NAME} of a text value,
  // into the workspace's text.
  void ExpandText(const Value& v, Workspace& w);
  // Whether field `f` of a reply (`type`, all its `fields`) meets check
  // `c` (`request`: the fields its request kept, or null). A hook that
  // fails fails the check, and says why in the workspace's hookFailure.
  bool Holds(const PlannedCheck& c, const FieldView& f, const RecordType& type, const std::vector<FieldView>& fields,
             Workspace& w, const uint64_t* request = nullptr);
  // Lua hooks: a value of the record being composed, kept fields of it,
  // and what every call is given of the connection.
  void HookValueOf(const PlannedValue& pv, Workspace& w, uint64_t* bits, double* real);
  void KeepForHooks(const Field& f, uint64_t bits, double real, Workspace& w);
  HookCall HookCallOf(std::span<const HookArg> record, Workspace& w);
  void HookFailed(const PlannedStep& s, Workspace& w);
  Inputs InputsOf(const uint64_t* request) const {
    return {request != nullptr ? std::span<const uint64_t>(request, kRemembered) : std::span<const uint64_t>(),
            std::span<const uint64_t>(lastReply_, kRemembered),
            varNumbers_, counters_, Identity()};
  }
  void Fault(const char* kind, const std::string& where, const std::string& detail);
  // A fault of the frame being read: logged while few, then only counted.
  void FrameFault(const char* kind, const std::string& where, const std::string& detail);
  void NotLogged();  // how many of the frame's faults were not logged, if any
  bool Logs() const { return frameFaults_ < kLinesPerFrame; }  // the frame's next fault is logged
  uint64_t ThinkTime(const Think& t, Workspace& w);

  // Who the client is in the whole test: ${client}, its CSV row, a hook's
  // `client` (its number here plus the plan's offset).
  uint64_t Identity() const { return plan_.clientOffset + client_; }
  // Its row of `data`.
  const std::vector<std::string>& RowOf(const Data& data) const { return data.rows[Identity() % data.rows.size()]; }

  const Plan& plan_;
  const uint32_t client_;
  std::vector<StepFigures>& figures_;
  Tally tally_;
  Outbox& out_;
  MisrouteLog* misroutes_;
  LogSink* sink_ = nullptr;
  ClientFaultListener* listener_ = nullptr;

  uint64_t connection_ = 0;  // 0: closed
  Phase phase_ = Phase::Closed;
  const std::vector<Op>* program_ = nullptr;  // the list being run: the plan's once or loop
  size_t pc_ = 0;              // its next op
  size_t turnOps_ = 0;         // ops run since the flow was last called (Advance's budget)
  uint32_t left_[kMostBlocks + 1] = {};  // the repeats begun, innermost last: the passes each has left
  size_t repeats_ = 0;
  uint64_t lastReply_[kRemembered] = {};  // the fields kept of the last reply a step keeps (reply.FIELD)
  uint64_t iterationDue_ = 0, iterationWritten_ = 0, stepDue_ = 0;
  uint64_t thinkUntil_ = 0;    // 0: not thinking
  bool waiting_ = false;       // for the reply of the step before
  std::vector<uint64_t> backlog_;  // iterations due, not yet begun (a ring)
  size_t backlogHead_ = 0, backlogSize_ = 0;
  uint64_t counter_ = 0;       // the connection's counter
  StampContext stamps_;        // the connection's stamps (its sequence counts stamped sends)
  Requests requests_;          // awaiting their replies, and their deadlines
  std::vector<std::unique_ptr<Matcher>> matchers_;  // as the plan's
  size_t skipped_ = 0;         // of the requests, the ones an ordered stamp's reply overtook
  uint64_t arrived_ = 0;       // the arrival of the reply being matched
  uint32_t frameFaults_ = 0;   // faults of the frame being read
  uint64_t received_ = 0;      // frames received on the connection
  // By request id, kGatherSlots each: how many records of each type its
  // reply gathered (kMostGathered), then whether one failed a check.
  static constexpr size_t kMostGathered = 8, kGatherSlots = kMostGathered + 1;
  std::vector<uint32_t> gathered_;
  bool flooded_ = false;       // the frame being read flooded: its connection closes once it is let go
  bool closeOnFailure_ = true;
  struct Var {
    FieldView view;
    std::string bytes;  // what `view.bytes` points into
    bool set = false;
    bool isSigned = true;  // a whole number read as view.s (else view.u)
    HookValue::Kind kind = HookValue::Kind::Number;  // as hooks are given it
  };
  // A variable, or a field of a record, as a text field takes it: its
  // bytes, or its number in decimal digits (written into `digits`).
  static std::string_view TextOf(HookValue::Kind kind, bool isSigned, const FieldView& view, std::span<char, 32> digits);
  static std::string_view TextOf(const Var& v, std::span<char, 32> digits) {
    return TextOf(v.kind, v.isSigned, v.view, digits);
  }
  const RecordType* sending_ = nullptr;  // during Outbox::Send
  int frameStep_ = -1;  // of the frame being read: the step of its first reply (-1: none yet)
  std::vector<Var> vars_;  // the connection's
  std::vector<int64_t> varNumbers_;  // the variables as whole numbers, for expressions
  std::vector<uint64_t> counters_;   // the connection's named counters
};

}  // namespace scenario
