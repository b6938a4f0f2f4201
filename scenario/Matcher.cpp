#include "Matcher.h"

namespace scenario {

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
