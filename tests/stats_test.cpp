// The latency histogram and the echo accounting on plain values.
#include <gtest/gtest.h>

#include <array>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "Counters.h"
#include "Echo.h"
#include "Histogram.h"
#include "Stalls.h"
#include "Stamp.h"

// Every heap allocation of this binary is counted. (operator delete frees
// what the counting operator new took from malloc; GCC cannot see that.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<long> g_allocations{0};
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {  // std::stable_sort's buffer
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Random latencies spread over the whole range, 0 µs to 60 s, evenly on a
// log scale.
std::vector<uint64_t> Samples(size_t n, uint32_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> exponent(0, std::log10(60e6));
  std::vector<uint64_t> v(n);
  for (auto& x : v) x = static_cast<uint64_t>(std::pow(10.0, exponent(random))) - 1;
  return v;
}

TEST(Histogram, PercentilesAreWithinOnePercentOfAnExactSort) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::vector<uint64_t> samples = Samples(100000, seed);
    HistogramCounts h;
    for (uint64_t x : samples) h.Record(x);
    std::sort(samples.begin(), samples.end());
    EXPECT_EQ(h.Count(), samples.size());
    EXPECT_EQ(h.Min(), samples.front());
    EXPECT_EQ(h.Max(), samples.back());
    for (double p : {0.0, 1.0, 25.0, 50.0, 90.0, 99.0, 99.9, 99.99, 100.0}) {
      size_t rank = std::max<size_t>(1, static_cast<size_t>(std::ceil(p / 100 * samples.size())));
      double exact = static_cast<double>(samples[rank - 1]);
      double got = static_cast<double>(h.Percentile(p));
      EXPECT_LE(std::abs(got - exact), std::max(1.0, exact * 0.01)) << "p" << p << " seed " << seed;
    }
  }
}

TEST(Histogram, BucketsCoverEveryValueOnce) {
  // Walking the buckets in order gives contiguous ranges, each at most 1/128
  // of its values wide (exact below 256), up to 60 s.
  uint64_t next = 0;
  for (size_t i = 0; i < hdr::kCountsLength && next <= hdr::kHighestTrackable; ++i) {
    if (hdr::LowestEquivalent(i) < next) continue;  // the first bucket row is shared
    ASSERT_EQ(hdr::LowestEquivalent(i), next) << i;
    uint64_t width = hdr::HighestEquivalent(i) - hdr::LowestEquivalent(i) + 1;
    EXPECT_TRUE(next < 256 ? width == 1 : width * 128 <= next) << next;
    EXPECT_EQ(hdr::IndexOf(next), i);
    EXPECT_EQ(hdr::IndexOf(hdr::HighestEquivalent(i)), i);
    next = hdr::HighestEquivalent(i) + 1;
  }
  EXPECT_GT(next, hdr::kHighestTrackable);
  EXPECT_EQ(hdr::IndexOf(UINT64_MAX), hdr::IndexOf(hdr::kHighestTrackable)) << "beyond 60 s counts as 60 s";
}

TEST(Histogram, MergingTwoEqualsRecordingTheUnion) {
  std::vector<uint64_t> a = Samples(20000, 7), b = Samples(30000, 8);
  HistogramCounts ha, hb, both;
  for (uint64_t x : a) ha.Record(x), both.Record(x);
  for (uint64_t x : b) hb.Record(x), both.Record(x);
  ha.Add(hb);
  EXPECT_EQ(ha, both);
  for (double p : {50.0, 99.0, 99.9}) EXPECT_EQ(ha.Percentile(p), both.Percentile(p));

  HistogramCounts later = both;
  later.Record(5000, 10);
  HistogramCounts between = later.Since(both);
  EXPECT_EQ(between.Count(), 10u);
  EXPECT_EQ(between.Percentile(50), hdr::HighestEquivalent(hdr::IndexOf(5000)));
}

// A value beyond the range is kept as the highest and counted, the same in
// the live histogram as in a plain one.
TEST(Histogram, ValuesOverTheRangeAreClampedWhenRecorded) {
  LatencyHistogram live;
  HistogramCounts plain;
  for (uint64_t v : {5ull, 90'000'000ull, 60'000'000ull, 61'000'000ull}) {
    live.Record(v);
    plain.Record(v);
  }
  const HistogramCounts read = live.Read();
  for (const HistogramCounts* h : std::array<const HistogramCounts*, 2>{&read, &plain}) {
    EXPECT_EQ(h->Max(), hdr::kHighestTrackable);
    EXPECT_EQ(h->OverRange(), 2u);
    EXPECT_EQ(h->Count(), 4u);
  }
  EXPECT_EQ(read, plain);
}

// Ranks in whole numbers: at a billion values, p99.9 is the 999,000,000th,
// which a floating-point rank puts one further.
TEST(Histogram, PercentileRanksAreExactAtBillionsOfValues) {
  HistogramCounts h;
  h.Record(100, 999'000'000);
  h.Record(200, 1'000'000);
  EXPECT_EQ(h.Percentile(99.9), 100u);
  h.Record(200);
  EXPECT_EQ(h.Percentile(99.9), 200u);
  EXPECT_EQ(h.Percentile(50), 100u);
  EXPECT_EQ(h.Percentile(100), 200u);
}

TEST(Histogram, LiveRecordingAllocatesNothingAndReadsWhileItWrites) {
  LatencyHistogram live;
  std::vector<uint64_t> samples = Samples(200000, 9);
  std::atomic<bool> done{false};
  uint64_t seenMost = 0;
  std::thread reader([&] {  // reads all along, as the window does
    while (!done) seenMost = std::max(seenMost, live.Read().Count());
  });
  for (uint64_t x : samples) live.Record(x);
  done = true;
  reader.join();
  HistogramCounts expected;
  for (uint64_t x : samples) expected.Record(x);
  EXPECT_EQ(live.Read(), expected);
  EXPECT_LE(seenMost, samples.size());

  long before = g_allocations.load();
  for (uint64_t x : samples) live.Record(x);
  EXPECT_EQ(g_allocations.load() - before, 0) << "allocations while recording";
}

TEST(Stamp, RoundTripAndBodiesThatAreNotStamped) {
  Stamp s{0xDEADBEEF, 42, 7, 123456789012345, 1111, 2222};
  std::vector<uint8_t> body(StampSize + 5, 0xA5);
  ASSERT_TRUE(WriteStamp(body, s));
  EXPECT_EQ(std::vector<uint8_t>(body.begin(), body.begin() + 4), (std::vector<uint8_t>{'F', 'L', 'S', '1'}));
  EXPECT_EQ(body[8], 42);  // client, little-endian
  EXPECT_EQ(body[StampSize], 0xA5) << "bytes after the stamp are left alone";
  EXPECT_EQ(ReadStamp(body), s);
  EXPECT_FALSE(ReadStamp(std::span<const uint8_t>(body.data(), StampSize - 1)));
  std::vector<uint8_t> shortBody(StampSize - 1, 0);
  EXPECT_FALSE(WriteStamp(shortBody, s));
  body[0] = 'X';
  EXPECT_FALSE(ReadStamp(body));
}

// What the tracker makes of echoes arriving in a given order: each names
// its stamp's sequence, client and connection, and the connection it came
// in on; the tracker belongs to client 0.
struct Echo {
  uint64_t sequence;
  uint32_t client = 0;
  uint32_t connection = 1;
  uint64_t arrivedOn = 1;
  uint64_t sent = EchoTracker::kUnknown;  // records sent on that connection when it came
};

TEST(EchoTracker, EveryKindOfEchoOrder) {
  struct Row {
    const char* name;
    std::vector<Echo> echoes;
    std::vector<EchoVerdict> verdicts;
    int64_t lost;  // net, after reordered ones are taken back
  };
  using V = EchoVerdict;
  const Row rows[] = {
      {"in order", {{0}, {1}, {2}}, {V::Matched, V::Matched, V::Matched}, 0},
      {"one dropped", {{0}, {2}, {3}}, {V::Matched, V::Matched, V::Matched}, 1},
      {"duplicated", {{0}, {1}, {1}, {2}}, {V::Matched, V::Matched, V::Duplicated, V::Matched}, 0},
      {"two swapped", {{1}, {0}, {2}}, {V::Matched, V::Reordered, V::Matched}, 0},
      {"swapped, then repeated", {{1}, {0}, {0}}, {V::Matched, V::Reordered, V::Duplicated}, 0},
      {"another client's", {{0}, {0, 3}}, {V::Matched, V::Misrouted}, 0},
      {"an earlier connection's", {{0, 0, 2, 2}, {0, 0, 1, 2}, {1, 0, 2, 2}},
       {V::Matched, V::Stale, V::Matched}, 0},
      {"too old to tell", {{0}, {2000}, {1}}, {V::Matched, V::Matched, V::Duplicated}, 1999},
      {"a new connection starts again", {{5, 0, 1, 1}, {0, 0, 2, 2}, {1, 0, 2, 2}},
       {V::Matched, V::Matched, V::Matched}, 5},
      // One bit of the sequence's top byte flipped: judged on its own, the
      // echoes around it still match.
      {"a corrupted sequence", {{0, 0, 1, 1, 3}, {(1ull << 56) + 1, 0, 1, 1, 3}, {1, 0, 1, 1, 3}, {2, 0, 1, 1, 3}},
       {V::Matched, V::Corrupt, V::Matched, V::Matched}, 0},
      {"a sequence sent just now is not corrupt", {{0, 0, 1, 1, 1}, {1, 0, 1, 1, 2}}, {V::Matched, V::Matched}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EchoTracker tracker;
    int64_t lost = 0;
    for (size_t i = 0; i < row.echoes.size(); ++i) {
      const Echo& e = row.echoes[i];
      EchoResult r = tracker.Check(Stamp{1, e.client, e.connection, e.sequence, 0, 0}, 0, e.arrivedOn, e.sent);
      EXPECT_EQ(r.verdict, row.verdicts[i]) << "echo " << i;
      lost += static_cast<int64_t>(r.lost) - (r.verdict == V::Reordered ? 1 : 0);
    }
    EXPECT_EQ(lost, row.lost);
  }
}

// A count taken back more often than it was given stays at 0: a figure of
// 2^64 - 1 is never shown.
TEST(Counter, NeverGoesBelowZero) {
  Counter c;
  c.Subtract();
  EXPECT_EQ(c.Get(), 0u);
  c.Add(2);
  c.Subtract(3);
  EXPECT_EQ(c.Get(), 0u);
  c.Add(5);
  c.Subtract(2);
  EXPECT_EQ(c.Get(), 3u);
}

// A span's stalls from readings taken at its start and end: those that
// ended before it are left out, one it began inside of is cut to it.
TEST(Stalls, ASpanKeepsWhatWentOnInIt) {
  Stalls thread;
  thread.Note({1'000, 500, false});  // wholly before the span (from 2,000)
  thread.Note({1'800, 400, false});  // began before it, went on 200 into it
  const Stalls start = thread;
  thread.Note({3'000, 300, true});
  const Stalls span = thread.Since(start, 2'000);
  EXPECT_EQ(span.count, 1u);
  ASSERT_EQ(span.longest.size(), 2u);
  EXPECT_EQ(span.longest[0].at, 3'000u);
  EXPECT_EQ(span.longest[1].at, 2'000u);
  EXPECT_EQ(span.longest[1].ns, 200u);
}

}  // namespace
