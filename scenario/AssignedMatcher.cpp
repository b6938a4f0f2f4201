// match: {assigned: {type: NAMER, field: F}, reply: FIELD}. The server
// assigns each request its key: the next NAMER record answers the oldest
// request not yet named (by order, as match: order pairs them), and the
// whole number in its field F becomes that request's key; the reply whose
// key field holds that number then answers it, in whatever order replies
// come (as match: {request, reply} pairs them, at the reply field's
// width). A request that times out before it is named keeps its place in
// the order as a marker, so that a late NAMER is taken for its own; past
// kMarkers the oldest such markers go (their late NAMERs would then name
// later requests: order's blind spot, before a request is named). One
// named and timed out, or named after it timed out, stays a marker among
// its key's: its reply, late, is counted so once.
#include "KeyTable.h"
#include "Matcher.h"
#include "RequestQueue.h"

namespace scenario {

namespace {

class AssignedMatcher final : public Matcher {
 public:
  AssignedMatcher(const MatcherPlan& plan, Requests& requests)
      : plan_(plan), requests_(requests), keyed_(requests, kMarkers) {}

  bool Sent(uint32_t id) override {
    requests_[id].named = false;
    unnamed_.Push(id);
    return true;
  }

  Match Reply(std::span<const FieldView> fields, const KeyFields& key) override {
    if (key.type == plan_.assigner) {
      if (unnamed_.Size() == 0) return {};  // nothing awaits a name: a push, or unexpected
      const uint32_t id = unnamed_.Pop();
      Request& r = requests_[id];
      r.named = true;
      r.key = fields[static_cast<size_t>(key.field)].u & plan_.keyMask;
      // A key named twice: its replies answer its requests oldest first,
      // and the step counts it (key_reused), as for a request's own key.
      const bool alone = keyed_.Add(id);
      if (r.state == Request::State::TimedOut) {  // named late: a marker among its key's, its reply late
        --markers_;
        keyed_.Mark(id);
      }
      Match m;
      m.kind = Match::Kind::Named;
      m.request = id;
      m.reused = !alone;
      return m;
    }
    const uint32_t id = keyed_.Take(fields[static_cast<size_t>(key.field)].u & plan_.keyMask);
    if (id == Requests::kNone) return {};
    return Resolve(requests_, id);
  }

  void TimedOut(uint32_t id) override {
    if (requests_[id].named) return keyed_.Expire(id);
    requests_.Expire(id);
    ++markers_;
    while (markers_ > kMarkers && requests_[unnamed_.Front()].state == Request::State::TimedOut) {
      requests_.Remove(unnamed_.Pop());
      --markers_;
    }
  }

  void Clear() override {
    unnamed_.Clear();
    markers_ = 0;
    keyed_.Clear();
  }

 private:
  const MatcherPlan& plan_;
  Requests& requests_;
  KeyedRequests keyed_;          // the named ones, by key
  RequestQueue unnamed_;         // the requests not yet named (and their markers), oldest first
  size_t markers_ = 0;
};

}  // namespace

std::unique_ptr<Matcher> MakeAssignedMatcher(const MatcherPlan& plan, Requests& requests) {
  return std::make_unique<AssignedMatcher>(plan, requests);
}

}  // namespace scenario
