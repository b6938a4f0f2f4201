// The test records the traffic sends: each body's length, drawn uniformly
// from the run's range, and its bytes, the first `length` of one shared
// area holding a counting pattern (easy to recognise in a capture; nobody
// checks them). The window's traffic and frameload-cli's engine both take
// their records from here.
//
// Plain data once built; any thread may read it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Packet.h"

class RecordBodies {
 public:
  // Bodies of `minBody`..`maxBody` bytes (min <= max, both >= 0).
  RecordBodies(int32_t minBody, int32_t maxBody);

  // A length drawn uniformly from the range; `below(n)` gives a uniform
  // whole number from 0 to n - 1 (the caller's random source).
  template <class Below>
  int32_t DrawLength(Below&& below) const {
    const int32_t span = max_ - min_ + 1;
    return min_ + (span > 1 ? static_cast<int32_t>(below(span)) : 0);
  }
  // The first `length` bytes of the area (length <= the area's size).
  const uint8_t* Area() const { return area_.data(); }

  // One frame of a TestPacketType record with a body of `length` bytes,
  // written into `out` (grown as needed, never shrunk): the count, the
  // header, the body. Returns the frame's size; the body starts at
  // kFrameBodyOffset.
  size_t ComposeFrame(int32_t length, std::vector<uint8_t>& out) const;
  static constexpr size_t kFrameBodyOffset = FrameCountSize + RecordHeaderSize;

 private:
  int32_t min_, max_;
  std::vector<uint8_t> area_;
};
