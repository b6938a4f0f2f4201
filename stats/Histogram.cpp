/*
 * Keeps value counts in fixed buckets and answers percentiles, mean and sum from those counts.
 * Live recording goes through relaxed loads and stores into mapped memory; a reader turns it into
 * a plain HistogramCounts with AddTo, and merging, subtracting and ranking then work on such plain
 * values. In the plain form total_ is the sum of counts_, and min_ and max_ stay within the
 * buckets that are filled.
 */
#include "Histogram.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

namespace {

// The const_cast is there because atomic_ref is built on a non-const object; nothing is written.
// Relaxed order keeps each 64-bit value whole but promises nothing about the order in which two
// fields are seen.
uint64_t Load(const uint64_t& value) {
  return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(value)).load(std::memory_order_relaxed);
}

void Store(uint64_t& value, uint64_t v) {
  std::atomic_ref<uint64_t>(value).store(v, std::memory_order_relaxed);
}

}  // namespace

void HistogramCounts::Record(uint64_t value, uint64_t times) {
  if (times == 0) return;
  if (value > hdr::kHighestTrackable) {
    value = hdr::kHighestTrackable;
    overRange_ += times;
  }
  counts_[hdr::IndexOf(value)] += times;
  total_ += times;
  min_ = std::min(min_, value);
  max_ = std::max(max_, value);
}

void HistogramCounts::AddToBucket(size_t index, uint64_t count) {
  // An index past the last bucket is dropped without a sign. Until SetExtremes is called, the
  // extremes come from the bucket's edges: index 256 covers 256 to 257, so min becomes at most 256
  // and max at least 257.
  if (index >= counts_.size() || count == 0) return;
  counts_[index] += count;
  total_ += count;
  min_ = std::min(min_, hdr::LowestEquivalent(index));
  max_ = std::max(max_, hdr::HighestEquivalent(index));
}

void HistogramCounts::Add(const HistogramCounts& other) {
  for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
  total_ += other.total_;
  overRange_ += other.overRange_;
  if (other.total_) {
    min_ = std::min(min_, other.min_);
    max_ = std::max(max_, other.max_);
  }
}

void HistogramCounts::SetExtremes(uint64_t min, uint64_t max) {
  // A non-zero total means that some bucket is filled, so both scans below stop inside the array.
  if (total_ == 0) return;
  size_t lo = 0, hi = counts_.size() - 1;
  while (counts_[lo] == 0) ++lo;
  while (counts_[hi] == 0) --hi;
  min_ = std::clamp(min, hdr::LowestEquivalent(lo), hdr::HighestEquivalent(lo));
  max_ = std::clamp(max, hdr::LowestEquivalent(hi), hdr::HighestEquivalent(hi));
}

HistogramCounts HistogramCounts::Since(const HistogramCounts& earlier) const {
  HistogramCounts d;
  d.overRange_ = overRange_ >= earlier.overRange_ ? overRange_ - earlier.overRange_ : 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    // A count that fell gives 0 instead of wrapping round to a huge number.
    uint64_t n = counts_[i] >= earlier.counts_[i] ? counts_[i] - earlier.counts_[i] : 0;
    if (n == 0) continue;
    d.counts_[i] = n;
    d.total_ += n;
    // The bucket's edge is tightened by the overall extreme where that one lies inside the bucket.
    d.min_ = std::min(d.min_, std::max(hdr::LowestEquivalent(i), Min()));
    d.max_ = std::max(d.max_, std::min(hdr::HighestEquivalent(i), max_));
  }
  return d;
}

double HistogramCounts::Mean() const {
  if (total_ == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    if (counts_[i] == 0) continue;
    sum += static_cast<double>(counts_[i]) *
           (static_cast<double>(hdr::LowestEquivalent(i)) + static_cast<double>(hdr::HighestEquivalent(i))) / 2;
  }
  return sum / static_cast<double>(total_);
}

uint64_t HistogramCounts::Sum() const {
  uint64_t sum = 0;
  for (size_t i = 0; i < counts_.size(); ++i) {
    if (counts_[i] != 0) sum += counts_[i] * ((hdr::LowestEquivalent(i) + hdr::HighestEquivalent(i)) / 2);
  }
  return sum;
}

uint64_t hdr::PercentileRank(uint64_t total, double percentile) {
  percentile = std::clamp(percentile, 0.0, 100.0);
  // p in thousandths of a percent: no rounding of the product.
  const auto thousandths = static_cast<unsigned __int128>(std::llround(percentile * 1000));
  const unsigned __int128 scaled = static_cast<unsigned __int128>(total) * thousandths;
  // The total must be at least 1 here, or the clamp's bounds would cross; PercentileOf returns
  // before this when empty. For 1000 values at 99.9 the rank is (1000 x 99900 + 99999) / 100000 =
  // 999, and percentile 0 gives rank 1.
  return std::clamp<uint64_t>(static_cast<uint64_t>((scaled + 99'999) / 100'000), 1, total);
}

uint64_t HistogramCounts::Percentile(double percentile) const {
  auto forEach = [this](auto&& visit) {
    for (size_t i = 0; i < counts_.size(); ++i) {
      if (counts_[i] != 0 && !visit(i, counts_[i])) return;
    }
  };
  return hdr::PercentileOf(forEach, total_, max_, percentile);
}

namespace {

constexpr size_t kCountsBytes = hdr::kCountsLength * sizeof(uint64_t);

uint64_t* MapZeroes() {
  void* p = mmap(nullptr, kCountsBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint64_t*>(p);
}

}  // namespace

// The length must be the one MapZeroes mapped.
void LatencyHistogram::Unmap::operator()(uint64_t* p) const { munmap(p, kCountsBytes); }

LatencyHistogram::LatencyHistogram() : counts_(MapZeroes()) {}

void LatencyHistogram::Record(uint64_t value) {
  // One writer: a load and a store are enough, and cheaper than an atomic
  // read-modify-write.
  if (value > hdr::kHighestTrackable) [[unlikely]] {
    value = hdr::kHighestTrackable;
    Store(overRange_, Load(overRange_) + 1);
  }
  uint64_t& bucket = counts_[hdr::IndexOf(value)];
  Store(bucket, Load(bucket) + 1);
  if (value < Load(min_)) Store(min_, value);
  if (value > Load(max_)) Store(max_, value);
  Store(total_, Load(total_) + 1);
}

uint64_t LatencyHistogram::Count() const { return Load(total_); }

void LatencyHistogram::AddTo(HistogramCounts& into) const {
  // Summed from the buckets read, not taken from total_, which the writer stores last and which
  // may lag behind them.
  uint64_t total = 0;
  size_t lowest = hdr::kCountsLength, highest = 0;
  for (size_t i = 0; i < hdr::kCountsLength; ++i) {
    uint64_t n = Load(counts_[i]);
    if (n == 0) continue;
    into.counts_[i] += n;
    total += n;
    lowest = std::min(lowest, i);
    highest = i;
  }
  into.overRange_ += Load(overRange_);
  if (total == 0) return;
  into.total_ += total;
  // The writer stores a value's bucket before its extremes: a reading may
  // see the one without the other.
  const uint64_t min = std::clamp(Load(min_), hdr::LowestEquivalent(lowest), hdr::HighestEquivalent(lowest));
  const uint64_t max = std::clamp(Load(max_), hdr::LowestEquivalent(highest), hdr::HighestEquivalent(highest));
  into.min_ = std::min(into.min_, min);
  into.max_ = std::max(into.max_, max);
}
