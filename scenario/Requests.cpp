/*
 * Keeps waiting requests in a slab, their ids in a min-heap by deadline, and ended ids in a free
 * list. Every move in the heap goes through Place, so heapAt stays true and a request is taken out
 * without a search. An expired request keeps its id out of the free list until Remove.
 */
#include "Requests.h"

namespace scenario {

uint32_t Requests::Add(const Request& r) {
  uint32_t id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
  } else {
    id = static_cast<uint32_t>(slab_.size());
    // Growth may move the slab, so references from operator[] must not be held across an Add.
    slab_.emplace_back();
  }
  slab_[id] = r;
  slab_[id].serial = ++serial_;
  heap_.push_back(id);
  slab_[id].heapAt = static_cast<uint32_t>(heap_.size() - 1);
  Up(heap_.size() - 1);
  return id;
}

void Requests::Expire(uint32_t id) {
  const size_t at = slab_[id].heapAt;
  const uint32_t last = heap_.back();
  heap_.pop_back();
  // The last id fills the gap; it may come from another branch, so it may have to rise or sink.
  if (last != id) {
    Place(at, last);
    Up(at);
    Down(slab_[last].heapAt);
  }
  slab_[id].state = Request::State::TimedOut;
}

void Requests::Remove(uint32_t id) {
  // A timed-out request has already left the heap, and its heapAt is stale.
  if (slab_[id].state != Request::State::TimedOut) Expire(id);
  slab_[id].state = Request::State::Free;
  free_.push_back(id);
}

void Requests::Clear() {
  heap_.clear();
  free_.clear();
  // Pushed highest first, so Add hands out 0 next; serial_ runs on, telling old holders of an id
  // apart.
  for (uint32_t id = static_cast<uint32_t>(slab_.size()); id-- > 0;) {
    slab_[id].state = Request::State::Free;
    free_.push_back(id);
  }
}

void Requests::Place(size_t at, uint32_t id) {
  heap_[at] = id;
  slab_[id].heapAt = static_cast<uint32_t>(at);
}

void Requests::Up(size_t at) {
  const uint32_t id = heap_[at];
  while (at > 0) {
    const size_t parent = (at - 1) / 2;
    if (slab_[heap_[parent]].deadline <= slab_[id].deadline) break;
    Place(at, heap_[parent]);
    at = parent;
  }
  Place(at, id);
}

void Requests::Down(size_t at) {
  const uint32_t id = heap_[at];
  const size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * at + 1;
    if (child >= n) break;
    if (child + 1 < n && slab_[heap_[child + 1]].deadline < slab_[heap_[child]].deadline) ++child;
    if (slab_[heap_[child]].deadline >= slab_[id].deadline) break;
    Place(at, heap_[child]);
    at = child;
  }
  Place(at, id);
}

}  // namespace scenario
