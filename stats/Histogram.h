// Latency histograms in the HdrHistogram layout: values from 0 to 60 s in
// microseconds, each counted in a bucket whose width is at most 1/128 of
// its values (relative error under 1%), 2560 buckets in all. Two forms:
//
// - `HistogramCounts`: a plain value (counts, total, min, max) that can be
//   copied, added, subtracted, stored and asked for percentiles. Merging
//   two is adding their counts, so histograms of many clients, seconds or
//   machines combine exactly.
// - `LatencyHistogram`: the live one a single thread records into, with no
//   lock and no allocation, while any other thread reads it at any moment
//   (each count is a relaxed atomic; a reader may see a record's count
//   before its max, never a torn value).
//
// Bucket i covers [LowestEquivalent(i), HighestEquivalent(i)]; values up
// to 255 have buckets of their own. A value above the highest trackable is
// recorded as that highest value and counted as over range, so that what
// is recorded, stored and merged is always the same.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace hdr {

constexpr uint64_t kHighestTrackable = 60'000'000;  // 60 s in microseconds
constexpr int kSubBucketBits = 8;                   // 256 sub-buckets: 2 significant digits
constexpr int kSubBucketHalfBits = kSubBucketBits - 1;
constexpr uint64_t kSubBucketMask = (uint64_t{1} << kSubBucketBits) - 1;
constexpr int kBucketCount = 19;  // 256 << 18 > 60 s
constexpr size_t kCountsLength = (kBucketCount + 1) << kSubBucketHalfBits;  // 2560

// The bucket a value falls in (values above the highest trackable count as it).
inline size_t IndexOf(uint64_t value) {
  if (value > kHighestTrackable) value = kHighestTrackable;
  const int bucket = 64 - __builtin_clzll(value | kSubBucketMask) - (kSubBucketHalfBits + 1);
  const uint64_t sub = value >> bucket;
  return (static_cast<size_t>(bucket) << kSubBucketHalfBits) + static_cast<size_t>(sub);
}

inline uint64_t LowestEquivalent(size_t index) {
  int bucket = static_cast<int>(index >> kSubBucketHalfBits) - 1;
  uint64_t sub = (index & ((size_t{1} << kSubBucketHalfBits) - 1)) + (uint64_t{1} << kSubBucketHalfBits);
  if (bucket < 0) {
    sub -= uint64_t{1} << kSubBucketHalfBits;
    bucket = 0;
  }
  return sub << bucket;
}

inline uint64_t HighestEquivalent(size_t index) {
  const int bucket = std::max(0, static_cast<int>(index >> kSubBucketHalfBits) - 1);
  return LowestEquivalent(index) + (uint64_t{1} << bucket) - 1;
}

// The rank (from 1) of the value at `percentile` (0..100) of `total`
// values: ceil(total x p / 100) in whole numbers, exact at any count.
uint64_t PercentileRank(uint64_t total, double percentile);

// The value at `percentile` of the counts `forEach` visits, as
// (bucket index, count) in bucket order, `total` of them in all: the
// highest value of the bucket where that share is reached, never above
// `max`, the largest value recorded. 0 when empty. Dense counts and sparse
// ones are read the same way.
template <class ForEach>
uint64_t PercentileOf(ForEach&& forEach, uint64_t total, uint64_t max, double percentile) {
  if (total == 0) return 0;
  const uint64_t rank = PercentileRank(total, percentile);
  uint64_t seen = 0, found = max;
  forEach([&](size_t index, uint64_t count) {
    if (seen >= rank) return false;
    seen += count;
    if (seen >= rank) found = std::min(HighestEquivalent(index), max);
    return true;
  });
  return found;
}

}  // namespace hdr

class HistogramCounts {
 public:
  HistogramCounts() : counts_(hdr::kCountsLength, 0) {}

  void Record(uint64_t value, uint64_t times = 1);
  // Adds a whole bucket's count, as read from a stored histogram.
  void AddToBucket(size_t index, uint64_t count);
  void Add(const HistogramCounts& other);
  // Sets the exact smallest and largest value of what the buckets hold (a
  // stored histogram keeps them beside its buckets); each is kept within
  // its bucket.
  void SetExtremes(uint64_t min, uint64_t max);
  // What `this` holds beyond `earlier` (an earlier reading of the same
  // growing histogram): the counts of the time between. Min and max are
  // those of the buckets that grew.
  HistogramCounts Since(const HistogramCounts& earlier) const;

  uint64_t Count() const { return total_; }
  uint64_t Min() const { return total_ ? min_ : 0; }
  uint64_t Max() const { return max_; }
  // Values recorded above the highest trackable (kept as the highest).
  uint64_t OverRange() const { return overRange_; }
  void SetOverRange(uint64_t n) { overRange_ = n; }
  double Mean() const;
  // The sum of the values, from the buckets (each value as its bucket's
  // middle): never falls while the histogram grows.
  uint64_t Sum() const;
  // The value at `percentile` (0..100): the highest value of the bucket
  // where that share of the values is reached, never above the largest
  // value recorded. 0 when empty.
  uint64_t Percentile(double percentile) const;

  const std::vector<uint64_t>& Buckets() const { return counts_; }
  bool operator==(const HistogramCounts&) const = default;

 private:
  friend class LatencyHistogram;
  std::vector<uint64_t> counts_;
  uint64_t total_ = 0;
  uint64_t min_ = UINT64_MAX;
  uint64_t max_ = 0;
  uint64_t overRange_ = 0;
};

// Ownership: one writer thread calls Record; any thread may read.
class LatencyHistogram {
 public:
  LatencyHistogram();
  LatencyHistogram(const LatencyHistogram&) = delete;
  LatencyHistogram& operator=(const LatencyHistogram&) = delete;

  // Writer thread only. No lock, no allocation.
  void Record(uint64_t value);

  // Any thread: adds what has been recorded so far to `into`. The extremes
  // read are kept within the buckets read, so a reading taken while a value
  // is being recorded is still a consistent histogram.
  void AddTo(HistogramCounts& into) const;
  HistogramCounts Read() const {
    HistogramCounts h;
    AddTo(h);
    return h;
  }
  uint64_t Count() const;

 private:
  struct Unmap {
    void operator()(uint64_t* p) const;
  };
  // Zero pages mapped from the system: a page of buckets costs memory (and
  // time) only once a value lands in it, so a hundred clients start at once.
  std::unique_ptr<uint64_t[], Unmap> counts_;
  uint64_t total_ = 0;
  uint64_t min_ = UINT64_MAX;
  uint64_t max_ = 0;
  uint64_t overRange_ = 0;
};
