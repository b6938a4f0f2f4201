// Frames out of a byte stream that arrives in pieces of any size: the
// non-blocking counterpart of the connection's ReadStream, with the same
// limits and the same failures. frameload's frames: a 4-byte big-endian
// signed count, then that many payload bytes; a scenario's wire may count
// in 2 bytes, little-endian, or count the count's own bytes too.
//
// Frames wholly inside one piece are handed on where they lie; only the
// start of a frame still arriving is kept, and only as far as its bytes
// have arrived (a count alone never makes the reader hold memory).
//
// Pure: no socket, no thread. Owned by the one thread that reads.
#pragma once

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

// How a frame's count is written.
struct FrameFormat {
  int countBytes = 4;         // 2 or 4 (4: signed)
  bool bigEndian = true;
  bool countsItself = false;  // the count includes its own bytes
};

class FrameReader {
 public:
  explicit FrameReader(int32_t maxByteCount, FrameFormat format = {}) : max_(maxByteCount), format_(format) {}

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
  // Bytes that would complete what is in progress: the rest of a count, or
  // of a frame's payload (a read of exactly these ends at a frame's edge).
  size_t Needed() const {
    return need_ < 0 ? static_cast<size_t>(format_.countBytes) - countBytes_ : static_cast<size_t>(need_) - held_.size();
  }

 private:
  static std::string InvalidCount(int32_t count);
  static std::string TooLarge(int32_t count, int32_t limit);

  int64_t Count(const uint8_t* bytes) const;

  const int32_t max_;
  const FrameFormat format_;
  uint8_t count_[4]{};
  size_t countBytes_ = 0;      // of count_, while the count is incomplete
  int64_t need_ = -1;          // payload bytes of the frame in progress; -1: reading a count
  std::vector<uint8_t> held_;  // its payload so far
};

// The payload's size a count says (-1: it cannot be one).
inline int64_t FrameReader::Count(const uint8_t* b) const {
  uint64_t v = 0;
  for (int i = 0; i < format_.countBytes; ++i) {
    const int shift = format_.bigEndian ? 8 * (format_.countBytes - 1 - i) : 8 * i;
    v |= uint64_t{b[i]} << shift;
  }
  int64_t count = format_.countBytes == 4 ? static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v)))
                                          : static_cast<int64_t>(v);
  if (format_.countsItself && count >= 0) count = count >= format_.countBytes ? count - format_.countBytes : -1;
  return count;
}

template <class OnFrame>
std::optional<std::string> FrameReader::Feed(std::span<const uint8_t> bytes, OnFrame&& onFrame) {
  size_t p = 0;
  const size_t n = bytes.size();
  while (p < n) {
    if (need_ < 0) {
      const size_t width = static_cast<size_t>(format_.countBytes);
      int64_t count;
      if (countBytes_ == 0 && n - p >= width) {
        count = Count(bytes.data() + p);
        p += width;
      } else {
        while (countBytes_ < width && p < n) count_[countBytes_++] = bytes[p++];
        if (countBytes_ < width) return std::nullopt;
        countBytes_ = 0;
        count = Count(count_);
      }
      if (count < 0) return InvalidCount(static_cast<int32_t>(count));
      if (count > max_) return TooLarge(static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)), max_);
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
    if (held_.empty() && p == 0 && n == static_cast<size_t>(need_)) {  // a payload read on its own: no copy
      need_ = -1;
      onFrame(bytes);
      return std::nullopt;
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
