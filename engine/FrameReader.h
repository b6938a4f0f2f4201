// Frames out of a byte stream that arrives in pieces of any size: the
// non-blocking counterpart of the connection's ReadStream, with the same
// limits and the same failures. frameload's frames: a 4-byte big-endian
// signed count, then that many payload bytes; a scenario's wire may count
// in 2 bytes, little-endian, or count the count's own bytes too, or
// declare a header with its length anywhere in it (FrameFormat).
//
// Frames wholly inside one piece are handed on where they lie; only the
// start of a frame still arriving is kept, and only as far as its bytes
// have arrived (a length alone never makes the reader hold memory).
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

#include "Encoding.h"
#include "FrameFormat.h"

class FrameReader {
 public:
  // `first`, when given, frames a connection's first frame (a reply to a
  // startup message framed apart); `format` every one after it.
  explicit FrameReader(int32_t maxByteCount, FrameFormat format = {}, std::optional<FrameFormat> first = std::nullopt)
      : max_(maxByteCount), formats_{first.value_or(format), format}, start_(first ? 0 : 1), at_(start_) {}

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
    headBytes_ = 0;
    need_ = -1;
    at_ = start_;
  }
  // Bytes of an unfinished frame kept (its head included).
  size_t Held() const { return headBytes_ + held_.size(); }
  // Bytes that would complete what is in progress, or at least one more
  // of it: the rest of a fixed length, or of a frame (a read of exactly
  // these ends at a frame's edge).
  size_t Needed() const {
    if (need_ >= 0) return static_cast<size_t>(need_) - held_.size();
    const FrameFormat& format_ = formats_[at_];
    const size_t fixed = static_cast<size_t>(format_.lengthAt + std::max(format_.lengthBytes, 1));
    return fixed > headBytes_ ? fixed - headBytes_ : 1;
  }

 private:
  enum class Head { Partial, Done, Bad };
  static constexpr size_t kHead = FrameFormat::kMostBefore + 8;

  static std::string InvalidCount(int32_t count);
  static std::string TooLarge(int32_t count, int32_t limit);
  static std::string TooLong(int bytes);

  // The frame's first `n` bytes: the head's size (up to the length's last
  // byte) and what to keep of the frame (-1: the head says nothing sound,
  // `failure` set), or Partial.
  Head ParseHead(const uint8_t* bytes, size_t n, size_t* headSize, int64_t* keep, std::optional<std::string>* failure) const;
  size_t Dropped() const {
    const FrameFormat& f = formats_[at_];
    return f.handsHeader ? 0 : static_cast<size_t>(f.lengthAt + f.lengthBytes);
  }

  const int32_t max_;
  const FrameFormat formats_[2];  // the first frame's, then every other's
  const int start_;               // 0: the first frame is framed apart
  int at_;                        // the format of the frame in progress
  uint8_t head_[kHead]{};
  size_t headBytes_ = 0;       // of head_, while the head is incomplete
  int64_t need_ = -1;          // bytes kept of the frame in progress; -1: reading its head
  std::vector<uint8_t> held_;  // its bytes so far
};

inline FrameReader::Head FrameReader::ParseHead(const uint8_t* b, size_t n, size_t* headSize, int64_t* keep,
                                                std::optional<std::string>* failure) const {
  const FrameFormat& format_ = formats_[at_];
  const size_t at = static_cast<size_t>(format_.lengthAt);
  uint64_t v = 0;
  size_t end = at;
  if (format_.lengthBytes > 0) {
    end = at + static_cast<size_t>(format_.lengthBytes);
    if (n < end) return Head::Partial;
    v = scenario::GetNumber(std::span<const uint8_t>(b + at, static_cast<size_t>(format_.lengthBytes)),
                            format_.lengthBytes, format_.bigEndian ? scenario::Order::Big : scenario::Order::Little);
  } else {
    const int most = std::min(format_.varintMost, 5);
    for (int i = 0;; ++i) {
      if (i == most) {
        *failure = TooLong(most);
        return Head::Bad;
      }
      if (n <= at + static_cast<size_t>(i)) return Head::Partial;
      const uint8_t byte = b[at + static_cast<size_t>(i)];
      v |= uint64_t{byte & 0x7fu} << (7 * i);
      if ((byte & 0x80) == 0) {
        end = at + static_cast<size_t>(i) + 1;
        break;
      }
    }
  }
  int64_t value = static_cast<int64_t>(v);
  if (format_.signedLength && format_.lengthBytes == 4) value = static_cast<int32_t>(static_cast<uint32_t>(v));
  if (value < 0) {
    *failure = InvalidCount(static_cast<int32_t>(value));
    return Head::Bad;
  }
  const int64_t least = static_cast<int64_t>(end) +
                        (format_.counts == FrameFormat::Counts::AfterHeader ? format_.headerAfterLength : 0);
  const int64_t base = format_.counts == FrameFormat::Counts::Frame ? 0 : least;
  const int64_t total = base + value - format_.adjust;
  if (total < least) {
    *failure = InvalidCount(-1);
    return Head::Bad;
  }
  const int64_t kept = total - static_cast<int64_t>(Dropped());
  const int64_t limited = format_.limitAfterLength ? total - static_cast<int64_t>(end) : kept;
  if (limited > max_) {
    *failure = TooLarge(static_cast<int32_t>(std::min<int64_t>(limited, INT32_MAX)), max_);
    return Head::Bad;
  }
  *headSize = end;
  *keep = kept;
  return Head::Done;
}

template <class OnFrame>
std::optional<std::string> FrameReader::Feed(std::span<const uint8_t> bytes, OnFrame&& onFrame) {
  size_t p = 0;
  const size_t n = bytes.size();
  while (p < n) {
    const size_t dropped = Dropped();
    if (need_ < 0) {
      size_t headSize = 0;
      int64_t keep = 0;
      std::optional<std::string> failure;
      if (headBytes_ == 0) {
        const Head head = ParseHead(bytes.data() + p, n - p, &headSize, &keep, &failure);
        if (head == Head::Bad) return failure;
        if (head == Head::Partial) {  // the rest of the piece is shorter than a head
          std::memcpy(head_, bytes.data() + p, n - p);
          headBytes_ = n - p;
          return std::nullopt;
        }
        const size_t total = static_cast<size_t>(keep) + dropped;
        if (n - p >= total) {  // a whole frame where it lies: no copy
          const auto frame = bytes.subspan(p + dropped, static_cast<size_t>(keep));
          p += total;
          at_ = 1;
          if (!onFrame(frame)) return std::nullopt;
          continue;
        }
        held_.insert(held_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(p + std::min(dropped, headSize)),
                     bytes.begin() + static_cast<std::ptrdiff_t>(p + headSize));
        p += headSize;
      } else {
        head_[headBytes_++] = bytes[p++];
        const Head head = ParseHead(head_, headBytes_, &headSize, &keep, &failure);
        if (head == Head::Bad) return failure;
        if (head == Head::Partial) continue;
        held_.insert(held_.end(), head_ + std::min(dropped, headSize), head_ + headSize);
        headBytes_ = 0;
      }
      need_ = keep;
    } else if (held_.empty() && p == 0 && n == static_cast<size_t>(need_)) {  // a payload read on its own: no copy
      need_ = -1;
      at_ = 1;
      onFrame(bytes);
      return std::nullopt;
    } else {
      const size_t take = std::min(n - p, static_cast<size_t>(need_) - held_.size());
      held_.insert(held_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(p),
                   bytes.begin() + static_cast<std::ptrdiff_t>(p + take));
      p += take;
    }
    if (held_.size() == static_cast<size_t>(need_)) {
      need_ = -1;
      at_ = 1;
      const bool goOn = onFrame(std::span<const uint8_t>(held_));
      held_.clear();
      if (held_.capacity() > 64 * 1024) std::vector<uint8_t>().swap(held_);  // a large frame's memory goes back
      if (!goOn) return std::nullopt;
    }
  }
  return std::nullopt;
}
