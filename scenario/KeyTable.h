// The requests awaiting replies by key: an open-addressed hash from a key
// (a whole number at its field's width, or a stamp's sequence) to the
// requests that carry it, oldest first, chained through Request::next. A
// look-up costs the same however many requests wait; nothing is allocated
// once the table has grown to the most keys a connection had waiting.
//
// Plain state of one matcher; no thread of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "Requests.h"

namespace scenario {

class KeyTable {
 public:
  struct Chain {
    uint64_t key = 0;
    uint32_t head = Requests::kNone, tail = Requests::kNone;  // kNone head: the slot is empty
  };

  // The chain of `key`, or null.
  Chain* Find(uint64_t key);
  // Appends request `id` to its key's chain.
  void Append(Requests& requests, uint64_t key, uint32_t id);
  // Takes the oldest request of `chain` off it (the chain goes when empty).
  uint32_t PopHead(Requests& requests, Chain& chain);
  // Takes request `id` off its key's chain, wherever it stands.
  void Unlink(Requests& requests, uint64_t key, uint32_t id);
  void Clear();
  size_t Size() const { return size_; }

 private:
  static uint64_t Hash(uint64_t key);
  Chain& Get(uint64_t key);  // made, empty, if there was none
  void Erase(Chain& chain);
  void Grow();

  std::vector<Chain> slots_;  // a power of two long, at most half full
  size_t size_ = 0;
};

// The requests of a key or stamp matcher: by key in a KeyTable, and the
// ones that timed out kept as markers in their key's place, at most
// `kept` of them (the oldest goes).
class KeyedRequests {
 public:
  KeyedRequests(Requests& requests, size_t kept) : requests_(requests), kept_(kept) {}

  // Request `id`, its key set, joins its key's requests. False: one of them
  // was still awaited.
  bool Add(uint32_t id);
  // The oldest request (or marker) of `key`, taken off it; kNone: none.
  uint32_t Take(uint64_t key);
  // The oldest request (or marker) of `key`, left in place; kNone: none.
  uint32_t Peek(uint64_t key);
  // Request `id` timed out: a marker from now on.
  void Expire(uint32_t id);
  // Request `id`, timed out already (and added), kept as a marker.
  void Mark(uint32_t id);
  void Clear();

 private:
  Requests& requests_;
  const size_t kept_;
  KeyTable table_;
  std::vector<std::pair<uint32_t, uint32_t>> markers_;  // id and serial of each, oldest at oldest_ once full
  size_t oldest_ = 0;
};

}  // namespace scenario
