// Request ids in the order they were sent, oldest first: a ring that grows
// (keeping its order) and never shrinks, so that a connection's sends
// allocate nothing once it has held the most it will.
//
// Plain state of one matcher; no thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scenario {

class RequestQueue {
 public:
  void Push(uint32_t id) {
    if (size_ == ring_.size()) {  // grown, the order kept from the head
      std::vector<uint32_t> grown(ring_.empty() ? 16 : ring_.size() * 2);
      for (size_t i = 0; i < size_; ++i) grown[i] = ring_[(head_ + i) % ring_.size()];
      ring_.swap(grown);
      head_ = 0;
    }
    ring_[(head_ + size_++) % ring_.size()] = id;
  }
  // The oldest, taken off (the queue must not be empty).
  uint32_t Pop() {
    const uint32_t id = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --size_;
    return id;
  }
  uint32_t Front() const { return ring_[head_]; }
  size_t Size() const { return size_; }
  void Clear() { head_ = size_ = 0; }

 private:
  std::vector<uint32_t> ring_;
  size_t head_ = 0, size_ = 0;
};

}  // namespace scenario
