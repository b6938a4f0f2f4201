// match: {request: FIELD, reply: FIELD}. A reply answers the request whose
// key field held the number its own key field holds, in whatever order the
// replies come. Keys are compared at the field's width, as they went on
// the wire: a u1 key filled from ${counter} wraps at 256, and so does the
// match. A key of several fields, or of text or bytes, is their HashKey
// on both sides. More requests in flight than the field can tell apart share a key:
// the flow counts each such send (key_reused), and the replies of one key
// answer its requests oldest first. A request that timed out stays as a
// marker at its place among its key's, so its late reply answers no other.
#include "KeyTable.h"
#include "Matcher.h"

namespace scenario {

namespace {

class KeyMatcher final : public Matcher {
 public:
  KeyMatcher(const MatcherPlan& plan, Requests& requests)
      : plan_(plan), requests_(requests), keyed_(requests, kMarkers) {}

  bool Sent(uint32_t id) override { return keyed_.Add(id); }

  Match Reply(std::span<const FieldView> fields, const KeyFields& key) override {
    const uint32_t id = keyed_.Take(key.hashed.empty() ? fields[static_cast<size_t>(key.field)].u & plan_.keyMask
                                                       : HashKey(*key.type, fields, key.hashed));
    if (id == Requests::kNone) return {};
    return Resolve(requests_, id);
  }

  void TimedOut(uint32_t id) override { keyed_.Expire(id); }
  void Clear() override { keyed_.Clear(); }

 private:
  const MatcherPlan& plan_;
  Requests& requests_;
  KeyedRequests keyed_;
};

}  // namespace

std::unique_ptr<Matcher> MakeKeyMatcher(const MatcherPlan& plan, Requests& requests) {
  return std::make_unique<KeyMatcher>(plan, requests);
}

}  // namespace scenario
