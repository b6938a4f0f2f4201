// One connection's run of a scenario. After it connects it runs the `once`
// steps (a login); then each time its schedule says an iteration is due it
// runs the `loop` steps, choosing among weighted alternatives. A step
// sends its record and, if it expects a reply, awaits it (or goes on at
// once with `wait: false`); a reply is matched to its request by order, a
// key field or the stamp, checked, and its fields captured into the
// connection's variables; think times pass between steps.
//
// An open model: an iteration whose time comes while the last one still
// runs is counted late and starts as soon as it can, its latency measured
// from its due time.
//
// Every figure goes to the step's StepFigures and to the client's
// ClientCounters (frames, bytes, answered as matched, lost, ...), so that
// a scenario's run reads as the built-in traffic's. Faults of a reply
// (unparsable, unexpected, a failed check, a time-out) are counted and
// logged.
//
// Pure: no socket and no clock; it is told the time (ns of the engine's
// clock) and says what to send through an Outbox. Owned by one I/O thread,
// which lends it a Workspace for every call (buffers and a random source
// shared by the thread's flows, so that a flow holds little).
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "Counters.h"
#include "Echo.h"
#include "FaultListener.h"
#include "Histogram.h"
#include "LogSink.h"
#include "Plan.h"
#include "RecordCodec.h"
#include "StepFigures.h"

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

 protected:
  ~Outbox() = default;
};

// What the flows of one I/O thread share, lent to each call.
struct Workspace {
  std::mt19937_64 random{1};
  std::vector<uint8_t> frame;       // the frame being composed
  std::vector<FieldView> fields;    // a reply's fields
  std::string text;                 // a text value being built
  LatencyHistogram* latency = nullptr;         // the run's, from write (µs); may be null
  LatencyHistogram* latencyFromDue = nullptr;  // the run's, from due
  LatencyHistogram* lateness = nullptr;        // how late each send left (µs)
};

class Flow {
 public:
  // The flow of client `client` of the run; `figures` (Plan::EmptyFigures)
  // and `counters` are its I/O thread's and must outlive it.
  Flow(const Plan& plan, uint32_t client, std::vector<StepFigures>& figures, ClientCounters& counters, Outbox& out);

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
  // The connection closed: what it still awaited is unanswered (lost).
  void Closed();
  // An iteration of the loop is due at `due`: it starts now, or is queued
  // behind the one running. Not connected: counted skipped.
  void Due(uint64_t due, uint64_t now, Workspace& w);
  // A frame's payload arrived (at `arrived`, the engine's clock).
  void Received(std::span<const uint8_t> payload, uint64_t arrived, uint64_t now, Workspace& w);
  // Time passed: time-outs and think times that ended.
  void Tick(uint64_t now, Workspace& w);
  // When Tick has something to do next (UINT64_MAX: nothing).
  uint64_t NextTimer() const;
  // Requests sent on the open connection whose replies are awaited.
  uint64_t InFlight() const { return pending_.size(); }
  bool Open() const { return connection_ != 0; }

  // Iterations waiting for the one running, at most this many (more are
  // counted blocked).
  static constexpr size_t kBacklog = 1024;
  static constexpr uint64_t kLateNs = 1'000'000;

 private:
  struct Pending {
    size_t step;          // in the plan
    uint64_t written, due, deadline;
    uint64_t key = 0;     // Key: the request's key; Stamp: its sequence
    bool waited = false;  // the flow waits for it
  };
  enum class Phase : uint8_t { Closed, Waiting, Once, Idle, Loop };  // Waiting: open, its first turn not come

  void Begin(const std::vector<PlannedItem>& items, uint64_t due, uint64_t now, Workspace& w);
  void Queue(uint64_t due);  // an iteration, behind the one running
  void Choose(const std::vector<PlannedItem>& items, Workspace& w);
  void Advance(uint64_t now, Workspace& w);
  void Finished(uint64_t now, Workspace& w);
  bool SendStep(const PlannedStep& s, uint64_t due, uint64_t now, Workspace& w);
  void Compose(const PlannedStep& s, uint64_t due, uint64_t now, Workspace& w, uint64_t* key, size_t* stampAt);
  void Record(std::span<const uint8_t> body, const RecordType& type, uint64_t arrived, Workspace& w);
  bool MatchStamp(const PlannedStep& s, std::span<const uint8_t> stamp, uint64_t arrived, Workspace& w);
  void Answered(size_t at, uint64_t arrived, Workspace& w);
  void RunChecks(const std::vector<PlannedCheck>& checks, const std::vector<FieldView>& fields, StepFigures& figure,
                 const std::string& where, Workspace& w);
  void Expire(uint64_t now);
  // ${client}, ${counter}, ${csv.COLUMN}, ${var.NAME} of a text value,
  // into the workspace's text.
  void ExpandText(const Value& v, Workspace& w);
  // Whether field `f` of a reply meets check `c`.
  bool Holds(const PlannedCheck& c, const FieldView& f) const;
  void Fault(const char* kind, const std::string& where, const std::string& detail);
  uint64_t ThinkTime(const Think& t, Workspace& w);

  const Plan& plan_;
  const uint32_t client_;
  std::vector<StepFigures>& figures_;
  ClientCounters& counters_;
  Outbox& out_;
  LogSink* sink_ = nullptr;
  ClientFaultListener* listener_ = nullptr;

  uint64_t connection_ = 0;  // 0: closed
  Phase phase_ = Phase::Closed;
  std::vector<size_t> steps_;  // the iteration's steps, choices made
  size_t position_ = 0;        // the next of them
  uint64_t iterationDue_ = 0, iterationWritten_ = 0, stepDue_ = 0;
  uint64_t thinkUntil_ = 0;    // 0: not thinking
  bool waiting_ = false;       // for the reply of the step before
  std::vector<Pending> pending_;
  std::vector<uint64_t> backlog_;  // iterations due, not yet begun (a ring)
  size_t backlogHead_ = 0, backlogSize_ = 0;
  uint64_t counter_ = 0;       // the connection's counter
  uint64_t stamped_ = 0;       // stamped records sent on this connection
  EchoTracker tracker_;        // of the stamped replies
  std::vector<std::pair<size_t, uint64_t>> stampSteps_;  // sequence % window -> step, the sequence (several stamping steps)
  struct Var {
    FieldView view;
    std::string bytes;  // what `view.bytes` points into
    bool set = false;
  };
  std::vector<Var> vars_;
};

}  // namespace scenario
