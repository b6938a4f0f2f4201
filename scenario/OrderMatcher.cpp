// match: order. The next reply of the type answers the oldest request
// awaiting one. It assumes the server answers every request of the type,
// in order; a request that timed out keeps its place as a marker, and the
// reply that comes in its place is taken for its late reply. What it cannot
// know: a reply the server dropped looks like a late one, so after a
// dropped reply each later one is charged to the request before its own
// (key and stamp matching do not have that blind spot). Past kMarkers, the
// oldest markers go and leave a count of the late replies still owed in
// their place: the next replies are theirs, in order, whatever the pause.
#include <vector>

#include "Matcher.h"

namespace scenario {

namespace {

class OrderMatcher final : public Matcher {
 public:
  OrderMatcher(const MatcherPlan& plan, Requests& requests) : plan_(plan), requests_(requests) {}

  bool Sent(uint32_t id) override {
    Push(id);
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
    if (size_ == 0) return {};
    const uint32_t id = Pop();
    if (requests_[id].state == Request::State::TimedOut) --markers_;
    return Resolve(requests_, id);
  }

  void TimedOut(uint32_t id) override {
    requests_.Expire(id);
    ++markers_;
    // Only markers at the front can go without disturbing the order: when
    // replies stop coming altogether, every request ends up one of them.
    while (markers_ > kMarkers && requests_[queue_[head_]].state == Request::State::TimedOut) {
      const uint32_t gone = Pop();
      owedStep_ = plan_.severalSteps ? requests_[gone].step : plan_.firstStep;
      requests_.Remove(gone);
      --markers_;
      ++owed_;
    }
  }

  void Clear() override {
    head_ = size_ = markers_ = 0;
    owed_ = 0;
  }

 private:
  void Push(uint32_t id) {
    if (size_ == queue_.size()) {  // grown, the order kept from the head
      std::vector<uint32_t> grown(queue_.empty() ? 16 : queue_.size() * 2);
      for (size_t i = 0; i < size_; ++i) grown[i] = queue_[(head_ + i) % queue_.size()];
      queue_.swap(grown);
      head_ = 0;
    }
    queue_[(head_ + size_++) % queue_.size()] = id;
  }
  uint32_t Pop() {
    const uint32_t id = queue_[head_];
    head_ = (head_ + 1) % queue_.size();
    --size_;
    return id;
  }

  const MatcherPlan& plan_;
  Requests& requests_;
  uint64_t owed_ = 0;        // late replies owed to markers that went: they come before the queue's
  uint32_t owedStep_ = 0;    // the step the newest of them counts on
  std::vector<uint32_t> queue_;  // a ring: the requests (and markers) oldest first
  size_t head_ = 0, size_ = 0, markers_ = 0;
};

}  // namespace

std::unique_ptr<Matcher> MakeOrderMatcher(const MatcherPlan& plan, Requests& requests) {
  return std::make_unique<OrderMatcher>(plan, requests);
}

}  // namespace scenario
