#include "Matcher.h"

namespace scenario {

Match Resolve(Requests& requests, uint32_t id) {
  Match m;
  if (requests[id].state == Request::State::TimedOut) {
    m.kind = Match::Kind::Late;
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
      return MakeKeyMatcher(plan, requests);
    case Expect::Match::Stamp:
      return MakeStampMatcher(plan, requests, stamps, skips);
  }
  return nullptr;
}

}  // namespace scenario
