// One client's echo latency kept small enough for tens of thousands of
// clients: the buckets of the latency histogram taken sixteen at a time
// (160 counts of 4 bytes instead of 2560 of 8). Above 256 µs a group spans
// an eighth of a power of two, so a value read back is within 6.25 % of
// the one recorded; below it, within 8 µs. The count is exact. A count wraps after 2^32 values in one group (five days of one
// client at 10,000 records a second).
//
// Ownership: one writer thread calls Record; any thread may read.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "Histogram.h"

class CoarseHistogram {
 public:
  static constexpr int kShift = 4;
  static constexpr size_t kLength = hdr::kCountsLength >> kShift;

  // Writer thread only. No lock, no allocation.
  void Record(uint64_t value) {
    if (value > hdr::kHighestTrackable) value = hdr::kHighestTrackable;
    auto& c = counts_[hdr::IndexOf(value) >> kShift];
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (value < min_.load(std::memory_order_relaxed)) min_.store(value, std::memory_order_relaxed);
    if (value > max_.load(std::memory_order_relaxed)) max_.store(value, std::memory_order_relaxed);
  }

  // Any thread: calls `f(bucket, count)` for every group that holds
  // values, in order, with the latency histogram's bucket in the middle of
  // the group. No allocation.
  template <class F>
  void ForEach(F&& f) const {
    for (size_t i = 0; i < kLength; ++i) {
      if (uint32_t n = counts_[i].load(std::memory_order_relaxed)) f((i << kShift) + (size_t{1} << (kShift - 1)), n);
    }
  }
  // The smallest and largest value recorded (0 and 0 when none).
  uint64_t Min() const {
    const uint64_t m = min_.load(std::memory_order_relaxed);
    return m == UINT64_MAX ? 0 : m;
  }
  uint64_t Max() const { return max_.load(std::memory_order_relaxed); }

  // What has been recorded so far, into `into` (empty), and the extremes
  // as far as those buckets hold them.
  void AddTo(HistogramCounts& into) const {
    ForEach([&](size_t bucket, uint64_t n) { into.AddToBucket(bucket, n); });
    into.SetExtremes(Min(), Max());
  }

 private:
  std::array<std::atomic<uint32_t>, kLength> counts_{};
  std::atomic<uint64_t> min_{UINT64_MAX};
  std::atomic<uint64_t> max_{0};
};
