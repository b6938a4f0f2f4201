// Frames out of a byte stream that arrives in pieces of any size: the
// non-blocking counterpart of the connection's ReadStream, with the same
// limits and the same failures. A 4-byte big-endian signed count, then
// that many payload bytes.
//
// Frames wholly inside one piece are handed on where they lie; only the
// start of a frame still arriving is kept, and only as far as its bytes
// have arrived (a count alone never makes the reader hold memory).
//
// Pure: no socket, no thread. Owned by the one thread that reads.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

class FrameReader {
 public:
  explicit FrameReader(int32_t maxByteCount) : max_(maxByteCount) {}

  // Takes the next `bytes` of the stream and calls `onFrame(payload)` for
  // every frame they complete, in order; `onFrame` returns false to stop
  // (the rest of `bytes` is dropped; the reader must be reset before more).
  // Returns the failure that ends the stream, if any: a negative count or
  // one above the limit, as the connection's ReadStream words it (the
  // frames before it are handed on first).
  template <class OnFrame>
  std::optional<std::string> Feed(std::span<const uint8_t> bytes, OnFrame&& onFrame);

  // Forgets a frame in progress (a new connection). Gives its memory back.
  void Reset() {
    std::vector<uint8_t>().swap(held_);
    countBytes_ = 0;
    need_ = -1;
  }
  // Bytes of an unfinished frame kept (count included).
  size_t Held() const { return countBytes_ + held_.size(); }

 private:
  static std::string InvalidCount(int32_t count);
  static std::string TooLarge(int32_t count, int32_t limit);

  const int32_t max_;
  uint8_t count_[4]{};
  size_t countBytes_ = 0;      // of count_, while the count is incomplete
  int64_t need_ = -1;          // payload bytes of the frame in progress; -1: reading a count
  std::vector<uint8_t> held_;  // its payload so far
};

template <class OnFrame>
std::optional<std::string> FrameReader::Feed(std::span<const uint8_t> bytes, OnFrame&& onFrame) {
  size_t p = 0;
  const size_t n = bytes.size();
  while (p < n) {
    if (need_ < 0) {
      int32_t count;
      if (countBytes_ == 0 && n - p >= 4) {
        count = static_cast<int32_t>(uint32_t(bytes[p]) << 24 | uint32_t(bytes[p + 1]) << 16 |
                                     uint32_t(bytes[p + 2]) << 8 | uint32_t(bytes[p + 3]));
        p += 4;
      } else {
        while (countBytes_ < 4 && p < n) count_[countBytes_++] = bytes[p++];
        if (countBytes_ < 4) return std::nullopt;
        countBytes_ = 0;
        count = static_cast<int32_t>(uint32_t(count_[0]) << 24 | uint32_t(count_[1]) << 16 |
                                     uint32_t(count_[2]) << 8 | uint32_t(count_[3]));
      }
      if (count < 0) return InvalidCount(count);
      if (count > max_) return TooLarge(count, max_);
      need_ = count;
      // A whole frame where it lies: no copy.
      if (held_.empty() && n - p >= static_cast<size_t>(need_)) {
        const auto payload = bytes.subspan(p, static_cast<size_t>(need_));
        p += static_cast<size_t>(need_);
        need_ = -1;
        if (!onFrame(payload)) return std::nullopt;
      }
      continue;
    }
    const size_t take = std::min(n - p, static_cast<size_t>(need_) - held_.size());
    held_.insert(held_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(p),
                 bytes.begin() + static_cast<std::ptrdiff_t>(p + take));
    p += take;
    if (held_.size() == static_cast<size_t>(need_)) {
      need_ = -1;
      const bool goOn = onFrame(std::span<const uint8_t>(held_));
      held_.clear();
      if (held_.capacity() > 64 * 1024) std::vector<uint8_t>().swap(held_);  // a large frame's memory goes back
      if (!goOn) return std::nullopt;
    }
  }
  return std::nullopt;
}
