#include "Matcher.h"

namespace scenario {

Match Resolve(Requests& requests, uint32_t id) {
  Match m;
  if (requests[id].state == Request::State::TimedOut) {
    m.kind = Match::Kind::Late;
    // Read before Remove, which gives the entry up.
    m.step = requests[id].step;
    requests.Remove(id);
    return m;
  }
  m.kind = Match::Kind::Answers;
  m.request = id;
  return m;
}

std::unique_ptr<Matcher> MakeMatcher(const MatcherPlan& plan, Requests& requests, const StampContext& stamps,
                                     SkipSink& skips) {
  switch (plan.match) {
    case Expect::Match::Order:
      return MakeOrderMatcher(plan, requests);
    case Expect::Match::Key:
      return plan.assigner != nullptr ? MakeAssignedMatcher(plan, requests) : MakeKeyMatcher(plan, requests);
    case Expect::Match::Stamp:
      return MakeStampMatcher(plan, requests, stamps, skips);
  }
  return nullptr;
}

namespace {

uint64_t Mix(uint64_t x) {  // splitmix64's finalizer
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

uint64_t HashKey(const RecordType& type, std::span<const FieldView> fields, std::span<const int> which) {
  uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (const int i : which) {
    const Field& f = type.fields[static_cast<size_t>(i)];
    const FieldView& v = fields[static_cast<size_t>(i)];
    uint64_t part = v.u;
    if (IsText(f)) {
      part = 0xcbf29ce484222325ULL;  // FNV-1a over the bytes, then their count
      for (const uint8_t b : v.bytes) part = (part ^ b) * 0x100000001b3ULL;
      part ^= v.bytes.size();
    }
    h = Mix(h ^ Mix(part));
  }
  return h;
}

}  // namespace scenario
