// Which request a reply answers: one matcher per way of matching a reply
// type (by order, by a key field, by frameload's stamp), behind one small
// interface. A matcher is told of each request that leaves awaiting it and
// of each one whose time runs out, and says of each reply what it is:
//
//   Answers   the reply of request `request`
//   Late      its request timed out before it came: it answers nothing,
//             is not timed, and counts on its step (late_after_timeout)
//   Echo      a stamp that answers nothing of this connection: `echo`
//             says how (duplicated, misrouted, stale, corrupt)
//   Named     the record that names request `request` with the key the
//             server assigns it: it answers nothing yet
//   None      not one of this matcher's: another may take it, or it is a
//             push or unexpected
//
// A request that times out stays in its matcher as a marker, so that its
// reply, if it comes late, is taken for what it is and for no other
// request's; a matcher keeps at most kMarkers of them (the oldest goes).
//
// Plain state of one flow (one connection); no thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "Echo.h"
#include "Plan.h"
#include "RecordCodec.h"
#include "Requests.h"

namespace scenario {

// What a stamp matcher needs of its connection.
struct StampContext {
  uint32_t client = 0;      // the run's number of this flow's client
  uint64_t connection = 0;  // the open connection (from 1)
  uint64_t stamped = 0;     // stamped requests sent on it: the next sequence
};

struct Match {
  enum class Kind : uint8_t { None, Answers, Late, Echo, Named } kind = Kind::None;
  uint32_t request = Requests::kNone;  // Answers: the request (still in Requests: the flow removes it)
  uint32_t step = 0;                   // Late, Echo: the step it counts on
  EchoVerdict verdict = EchoVerdict::Matched;  // Answers of an ordered stamp: Matched or Reordered; Echo: which
  uint32_t sender = 0;                 // Echo, Misrouted: the client whose stamp it carries
  bool reused = false;                 // Named: with a key a request still awaited had been named with
};

// Told of the requests an ordered stamp's reply overtook: each counts lost
// (it stays awaited, and answers as reordered if it comes).
class SkipSink {
 public:
  virtual void Skipped(uint32_t request) = 0;

 protected:
  ~SkipSink() = default;
};

class Matcher {
 public:
  static constexpr size_t kMarkers = 64;

  virtual ~Matcher() = default;
  // Request `id` left awaiting its reply here (its key, or its stamp's
  // sequence, set). False: a request of the same key still awaited its
  // reply (the two are then answered oldest first).
  virtual bool Sent(uint32_t id) = 0;
  // What the reply of these fields is; `key` says where its type (the
  // expected type, or another that answers the same requests) holds its
  // key or stamp.
  virtual Match Reply(std::span<const FieldView> fields, const KeyFields& key) = 0;
  // Request `id` timed out (counted by the flow): it stays as a marker.
  virtual void TimedOut(uint32_t id) = 0;
  // The connection ended; the flow has counted what still waited.
  virtual void Clear() = 0;
};

// What a reply found for request `id` is: Late (and the marker removed)
// when the request had timed out, else Answers.
Match Resolve(Requests& requests, uint32_t id);

// A key of several fields, or of text or bytes, as one number: a 64-bit
// hash of each field's value (a whole number at its width, text and bytes
// as they read) in order. A request and its reply are hashed alike from
// their decoded fields; two keys in flight share a hash by chance only
// (about 1 in 2^64 a pair).
uint64_t HashKey(const RecordType& type, std::span<const FieldView> fields, std::span<const int> which);

// The matcher `plan` describes, over the flow's requests.
std::unique_ptr<Matcher> MakeMatcher(const MatcherPlan& plan, Requests& requests, const StampContext& stamps,
                                     SkipSink& skips);

// Each way of matching, in a file of its own.
std::unique_ptr<Matcher> MakeOrderMatcher(const MatcherPlan& plan, Requests& requests);
std::unique_ptr<Matcher> MakeKeyMatcher(const MatcherPlan& plan, Requests& requests);
std::unique_ptr<Matcher> MakeAssignedMatcher(const MatcherPlan& plan, Requests& requests);
std::unique_ptr<Matcher> MakeStampMatcher(const MatcherPlan& plan, Requests& requests, const StampContext& stamps,
                                          SkipSink& skips);

}  // namespace scenario
