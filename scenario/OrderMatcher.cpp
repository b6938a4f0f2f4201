// match: order. The next reply of the type answers the oldest request
// awaiting one. It assumes the server answers every request of the type,
// in order; a request that timed out keeps its place as a marker, and the
// reply that comes in its place is taken for its late reply. What it cannot
// know: a reply the server dropped looks like a late one, so after a
// dropped reply each later one is charged to the request before its own
// (key and stamp matching do not have that blind spot). Past kMarkers, the
// oldest markers go and leave a count of the late replies still owed in
// their place: the next replies are theirs, in order, whatever the pause.
#include "Matcher.h"
#include "RequestQueue.h"

namespace scenario {

namespace {

class OrderMatcher final : public Matcher {
 public:
  OrderMatcher(const MatcherPlan& plan, Requests& requests) : plan_(plan), requests_(requests) {}

  bool Sent(uint32_t id) override {
    queue_.Push(id);
    return true;
  }

  Match Reply(std::span<const FieldView>, const KeyFields&) override {
    if (owed_ > 0) {  // the late reply of a marker that went
      --owed_;
      Match m;
      m.kind = Match::Kind::Late;
      m.step = owedStep_;
      return m;
    }
    if (queue_.Size() == 0) return {};
    const uint32_t id = queue_.Pop();
    if (requests_[id].state == Request::State::TimedOut) --markers_;
    return Resolve(requests_, id);
  }

  void TimedOut(uint32_t id) override {
    requests_.Expire(id);
    ++markers_;
    // Only markers at the front can go without disturbing the order: when
    // replies stop coming altogether, every request ends up one of them.
    while (markers_ > kMarkers && requests_[queue_.Front()].state == Request::State::TimedOut) {
      const uint32_t gone = queue_.Pop();
      owedStep_ = plan_.severalSteps ? requests_[gone].step : plan_.firstStep;
      requests_.Remove(gone);
      --markers_;
      ++owed_;
    }
  }

  void Clear() override {
    queue_.Clear();
    markers_ = 0;
    owed_ = 0;
  }

 private:
  const MatcherPlan& plan_;
  Requests& requests_;
  uint64_t owed_ = 0;        // late replies owed to markers that went: they come before the queue's
  uint32_t owedStep_ = 0;    // the step the newest of them counts on
  RequestQueue queue_;       // the requests (and markers) oldest first
  size_t markers_ = 0;
};

}  // namespace

std::unique_ptr<Matcher> MakeOrderMatcher(const MatcherPlan& plan, Requests& requests) {
  return std::make_unique<OrderMatcher>(plan, requests);
}

}  // namespace scenario
