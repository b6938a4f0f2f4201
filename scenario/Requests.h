// The requests one connection awaits replies for, and when each times out.
// A request is an id into a slab (reused once it ends); the time-outs are a
// binary heap of deadlines that knows where each request sits in it, so
// that a reply takes its request's deadline out at once. A send, a reply
// and a time-out each cost O(log n) in the requests waiting, never a scan
// of them; nothing is allocated once the slab and the heap have grown to
// the most requests a connection had waiting.
//
// Plain state of one flow; no thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Scenario.h"

namespace scenario {

struct Request {
  enum class State : uint8_t {
    Free,
    Waiting,  // its reply awaited
    Skipped,  // an ordered stamp: a later request's reply came first, so it
              // counts lost, but its own reply would still answer it
    TimedOut, // a marker: its reply, if it comes, answers nothing else
  };
  State state = State::Free;
  bool waited = false;     // the flow waits for its reply before the next step
  uint32_t step = 0;       // in the plan
  uint32_t matcher = 0;    // in the plan's matchers
  uint64_t written = 0, due = 0, deadline = 0;
  uint64_t key = 0;        // its key at the field's width, or its stamp's sequence
  uint32_t next = 0;       // the matcher's own: the request after it of the same key
  bool named = false;      // a key the server assigns: it has been named (its key set)
  uint32_t heapAt = 0;     // where its deadline is in the heap
  uint32_t serial = 0;     // which request of the connection it is (set by Add), so
                           // that a request's id reused later is told apart
  uint64_t remembered[kRemembered] = {};  // the fields its reply's checks read (request.FIELD)
};

class Requests {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  // A new request, waiting, its deadline in the heap.
  uint32_t Add(const Request& r);
  // The request's time ran out: it leaves the heap and stays as a marker
  // (state TimedOut) until its matcher removes it.
  void Expire(uint32_t id);
  // The request (or marker) ends: its id is free.
  void Remove(uint32_t id);
  Request& operator[](uint32_t id) { return slab_[id]; }
  const Request& operator[](uint32_t id) const { return slab_[id]; }

  // The earliest deadline (UINT64_MAX: none) and its request.
  uint64_t NextDeadline() const { return heap_.empty() ? UINT64_MAX : slab_[heap_.front()].deadline; }
  uint32_t Earliest() const { return heap_.empty() ? kNone : heap_.front(); }
  // Requests waiting (or skipped and still awaited).
  size_t Size() const { return heap_.size(); }
  // Every request and marker forgotten (the connection closed).
  void Clear();
  // Calls f(id) for each request in the slab that is not free.
  template <class F>
  void ForEach(F&& f) const {
    for (uint32_t id = 0; id < slab_.size(); ++id) {
      if (slab_[id].state != Request::State::Free) f(id);
    }
  }

 private:
  void Up(size_t at);
  void Down(size_t at);
  void Place(size_t at, uint32_t id);

  std::vector<Request> slab_;
  std::vector<uint32_t> free_;
  std::vector<uint32_t> heap_;  // request ids, earliest deadline first
  uint32_t serial_ = 0;
};

}  // namespace scenario
