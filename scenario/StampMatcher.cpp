// match: stamp. The request carries frameload's stamp (the run, the client,
// the connection, a sequence per connection) and its reply carries it
// back, so a reply names its own request: it answers it whatever the
// order. A stamp of another client is misrouted, of an earlier connection
// stale, with a sequence never sent on this one corrupt; a second reply to
// an answered request is duplicated.
//
// With `ordered: true` the server is held to answer in order, as frameload's
// own echo traffic is: a reply that overtakes earlier requests counts them
// lost at once, and one of them that comes after all answers its request,
// counted reordered instead (its loss taken back).
#include <bitset>
#include <vector>

#include "KeyTable.h"
#include "Matcher.h"
#include "Stamp.h"

namespace scenario {

namespace {

// Sequences within this many of the newest are known: answered or not, and
// (with several steps stamping) which step sent each.
constexpr uint64_t kWindow = 1024;

class StampMatcher final : public Matcher {
 public:
  StampMatcher(const MatcherPlan& plan, Requests& requests, const StampContext& stamps, SkipSink& skips)
      : plan_(plan), requests_(requests), stamps_(stamps), skips_(skips), keyed_(requests, kMarkers) {
    if (plan.severalSteps) steps_.resize(kWindow);
  }

  bool Sent(uint32_t id) override {
    const uint64_t sequence = requests_[id].key;
    answered_.reset(sequence % kWindow);
    if (!steps_.empty()) steps_[sequence % kWindow] = requests_[id].step;
    return keyed_.Add(id);
  }

  Match Reply(std::span<const FieldView> fields, const KeyFields& key) override {
    const std::optional<Stamp> stamp = ReadStamp(fields[static_cast<size_t>(key.field)].bytes);
    if (!stamp || stamp->run != ThisRun()) return {};  // not one of this run's: judged as any other reply
    Match m;
    m.step = plan_.firstStep;
    if (stamp->client != stamps_.client) return Echo(m, EchoVerdict::Misrouted, stamp->client);
    if (stamp->connection != static_cast<uint32_t>(stamps_.connection)) return Echo(m, EchoVerdict::Stale);
    const uint64_t s = stamp->sequence;
    if (s >= stamps_.stamped) return Echo(m, EchoVerdict::Corrupt);
    const bool known = stamps_.stamped - s <= kWindow;
    if (known && !steps_.empty()) m.step = steps_[s % kWindow];
    if (plan_.ordered && s >= expected_) {
      // The ones it overtook are lost, unless they come after all.
      for (uint64_t q = expected_; q < s; ++q) {
        const uint32_t id = keyed_.Peek(q);
        if (id != Requests::kNone && requests_[id].state == Request::State::Waiting) skips_.Skipped(id);
      }
      expected_ = s + 1;
    }
    const uint32_t id = keyed_.Take(s);
    if (id == Requests::kNone) {
      // A reply came for it before, or it timed out so long ago that its
      // marker went; too old to tell is taken for a repeat.
      if (!known || answered_.test(s % kWindow)) return Echo(m, EchoVerdict::Duplicated);
      answered_.set(s % kWindow);
      return Late(m);
    }
    m.step = requests_[id].step;
    if (requests_[id].state == Request::State::TimedOut) {
      requests_.Remove(id);
      answered_.set(s % kWindow);  // a second copy of it is a duplicate
      return Late(m);
    }
    answered_.set(s % kWindow);
    m.kind = Match::Kind::Answers;
    m.request = id;
    m.verdict = requests_[id].state == Request::State::Skipped ? EchoVerdict::Reordered : EchoVerdict::Matched;
    return m;
  }

  void TimedOut(uint32_t id) override { keyed_.Expire(id); }

  void Clear() override {
    keyed_.Clear();
    answered_.reset();
    expected_ = 0;
  }

 private:
  static Match Echo(Match m, EchoVerdict verdict, uint32_t sender = 0) {
    m.kind = Match::Kind::Echo;
    m.verdict = verdict;
    m.sender = sender;
    return m;
  }
  static Match Late(Match m) {
    m.kind = Match::Kind::Late;
    return m;
  }

  const MatcherPlan& plan_;
  Requests& requests_;
  const StampContext& stamps_;
  SkipSink& skips_;
  KeyedRequests keyed_;
  std::bitset<kWindow> answered_;  // a reply came (in time or late) for sequence s, at s % kWindow, of the newest kWindow sent
  std::vector<uint32_t> steps_;    // several steps stamping: the step of sequence s at s % kWindow
  uint64_t expected_ = 0;          // ordered: every sequence below it answered, timed out or overtaken
};

}  // namespace

std::unique_ptr<Matcher> MakeStampMatcher(const MatcherPlan& plan, Requests& requests, const StampContext& stamps,
                                          SkipSink& skips) {
  return std::make_unique<StampMatcher>(plan, requests, stamps, skips);
}

}  // namespace scenario
