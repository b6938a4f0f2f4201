/*
 * Finds the requests that share a key and keeps them oldest first. KeyTable probes linearly from a
 * key's hash to a slot with the head and tail of a chain; the links live in the requests
 * themselves, so a request can stand in only one chain at a time. A chain is erased the moment it
 * empties, because an empty head is what ends a probe. KeyedRequests adds a ring of timed-out ids
 * on top, whose oldest is unlinked and removed when a new one needs its place.
 */
#include "KeyTable.h"

namespace scenario {

uint64_t KeyTable::Hash(uint64_t key) {  // splitmix64's finaliser: every bit of the key moves every bit
  key ^= key >> 30;
  key *= 0xbf58476d1ce4e5b9ULL;
  key ^= key >> 27;
  key *= 0x94d049bb133111ebULL;
  return key ^ (key >> 31);
}

// The size check also covers a table that has no slots yet. The probe has no bound of its own: it
// ends because Get keeps at least half the slots empty.
KeyTable::Chain* KeyTable::Find(uint64_t key) {
  if (size_ == 0) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t at = Hash(key) & mask;; at = (at + 1) & mask) {
    Chain& c = slots_[at];
    if (c.head == Requests::kNone) return nullptr;
    if (c.key == key) return &c;
  }
}

KeyTable::Chain& KeyTable::Get(uint64_t key) {
  if (Chain* c = Find(key)) return *c;
  // Counts the key about to be added: with 16 slots the ninth key gives 18 > 16 and doubles the
  // table first. Growing moves the chains, so a Chain pointer from an earlier Find no longer
  // holds.
  if (2 * (size_ + 1) > slots_.size()) Grow();
  const size_t mask = slots_.size() - 1;
  size_t at = Hash(key) & mask;
  while (slots_[at].head != Requests::kNone) at = (at + 1) & mask;
  ++size_;
  slots_[at].key = key;
  return slots_[at];  // empty: head kNone until Append fills it
}

void KeyTable::Append(Requests& requests, uint64_t key, uint32_t id) {
  requests[id].next = Requests::kNone;
  Chain& c = Get(key);
  if (c.head == Requests::kNone) {
    c.head = c.tail = id;
  } else {
    requests[c.tail].next = id;
    c.tail = id;
  }
}

uint32_t KeyTable::PopHead(Requests& requests, Chain& chain) {
  const uint32_t id = chain.head;
  chain.head = requests[id].next;
  // After this the slot may hold another key's chain that moved up, so `chain` must not be used
  // again.
  if (chain.head == Requests::kNone) Erase(chain);
  return id;
}

void KeyTable::Unlink(Requests& requests, uint64_t key, uint32_t id) {
  Chain* c = Find(key);
  if (c == nullptr) return;
  if (c->head == id) {
    PopHead(requests, *c);
    return;
  }
  for (uint32_t at = c->head; requests[at].next != Requests::kNone; at = requests[at].next) {
    if (requests[at].next != id) continue;
    requests[at].next = requests[id].next;
    if (c->tail == id) c->tail = at;
    return;
  }
}

// Backward-shift deletion: the entries after the erased one move up where
// their probe allows, so no tombstone ever slows a look-up.
void KeyTable::Erase(Chain& chain) {
  const size_t mask = slots_.size() - 1;
  size_t hole = static_cast<size_t>(&chain - slots_.data());
  slots_[hole] = Chain{};
  --size_;
  for (size_t at = (hole + 1) & mask; slots_[at].head != Requests::kNone; at = (at + 1) & mask) {
    const size_t home = Hash(slots_[at].key) & mask;
    // Moves up unless its home lies after the hole (cyclically) and at or before it.
    const bool stays = hole <= at ? (home > hole && home <= at) : (home > hole || home <= at);
    if (stays) continue;
    slots_[hole] = slots_[at];
    slots_[at] = Chain{};
    hole = at;
  }
}

void KeyTable::Grow() {
  std::vector<Chain> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, Chain{});
  const size_t mask = slots_.size() - 1;
  for (const Chain& c : old) {
    if (c.head == Requests::kNone) continue;
    size_t at = Hash(c.key) & mask;
    while (slots_[at].head != Requests::kNone) at = (at + 1) & mask;
    slots_[at] = c;
  }
}

void KeyTable::Clear() {
  for (Chain& c : slots_) c = Chain{};
  size_ = 0;
}

bool KeyedRequests::Add(uint32_t id) {
  const uint64_t key = requests_[id].key;
  bool alone = true;
  if (KeyTable::Chain* c = table_.Find(key)) {
    // Markers alone leave the answer true; one request still awaited makes it false. This runs
    // before Append, or the new request would find itself.
    for (uint32_t at = c->head; at != Requests::kNone && alone; at = requests_[at].next) {
      alone = requests_[at].state == Request::State::TimedOut;
    }
  }
  table_.Append(requests_, key, id);
  return alone;
}

uint32_t KeyedRequests::Take(uint64_t key) {
  KeyTable::Chain* c = table_.Find(key);
  return c == nullptr ? Requests::kNone : table_.PopHead(requests_, *c);
}

uint32_t KeyedRequests::Peek(uint64_t key) {
  KeyTable::Chain* c = table_.Find(key);
  return c == nullptr ? Requests::kNone : c->head;
}

void KeyedRequests::Expire(uint32_t id) {
  requests_.Expire(id);
  Mark(id);
}

void KeyedRequests::Mark(uint32_t id) {
  if (markers_.size() < kept_) {
    markers_.push_back({id, requests_[id].serial});
    return;
  }
  // The oldest marker goes, unless its late reply took it already (then
  // its id may hold another request, told apart by its serial).
  const auto [old, serial] = markers_[oldest_];
  if (requests_[old].state == Request::State::TimedOut && requests_[old].serial == serial) {
    table_.Unlink(requests_, requests_[old].key, old);
    requests_.Remove(old);
  }
  // The new marker takes the freed place, and the one after it is now the oldest: with 64 kept,
  // place 63 is followed by 0.
  markers_[oldest_] = {id, requests_[id].serial};
  oldest_ = (oldest_ + 1) % kept_;
}

void KeyedRequests::Clear() {
  table_.Clear();
  markers_.clear();
  oldest_ = 0;
}

}  // namespace scenario
