// Echo latency as HdrHistogram interval logs: each histogram in the
// HdrHistogram V2 encoding (ZigZag LEB128 counts, runs of empty buckets as
// negative numbers, big-endian header), DEFLATE-compressed and base64, one
// line per interval and tag, under the log's header, so that the
// HdrHistogram log tools (HistogramLogProcessor and the plotters) read
// frameload's runs. Values are microseconds (the histogram's own unit);
// the Interval_Max column is in milliseconds.
//
// Encode and Decode are pure functions on bytes; HdrLogWriter owns its
// file and is used from one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Histogram.h"

namespace hdrlog {

constexpr uint32_t kCookie = 0x1c849313;            // V2, 8-byte words
constexpr uint32_t kCompressedCookie = 0x1c849314;  // the same, DEFLATE-compressed

// The V2 encoding of `h`, uncompressed.
std::vector<uint8_t> Encode(const HistogramCounts& h);
// The compressed V2 encoding: cookie, length, then the zlib stream of
// Encode; empty when zlib fails.
std::vector<uint8_t> EncodeCompressed(const HistogramCounts& h);
// Either encoding read back into our layout; nullopt and a reason when the
// bytes are not one, or of a layout other than ours (1 us to 60 s, 2
// significant digits).
std::optional<HistogramCounts> Decode(std::span<const uint8_t> bytes, std::string* error);

// A name made a tag the log's readers take whole: what is not a letter,
// a digit or one of _ . : - is written as _ (a reader splits a line at
// commas and spaces). A scenario's step "place order" is tagged
// place_order/from-write and place_order/from-due.
std::string HdrTag(const std::string& name);

// One log line: "Tag=TAG,START,LENGTH,MAX_MS,BASE64".
// Empty when the histogram could not be encoded.
std::string IntervalLine(const std::string& tag, double startS, double lengthS, const HistogramCounts& h);

// A whole log read back: its StartTime and every line's tag, times and histogram.
struct Interval {
  std::string tag;
  double startS = 0, lengthS = 0, maxMs = 0;
  HistogramCounts histogram;
};
struct Log {
  double startTime = 0;  // Unix seconds
  std::vector<Interval> intervals;
};
std::optional<Log> ReadLog(const std::string& text, std::string* error);

}  // namespace hdrlog

// Writes an interval log to a file: the header on Open, then the lines.
class HdrLogWriter {
 public:
  HdrLogWriter() = default;
  ~HdrLogWriter();
  HdrLogWriter(const HdrLogWriter&) = delete;
  HdrLogWriter& operator=(const HdrLogWriter&) = delete;

  // Creates `path` and writes the header; `startTime` (Unix seconds) is the
  // time every interval's start counts from. False and a reason on failure.
  bool Open(const std::string& path, double startTime, std::string* error);
  // Appends one interval; a write that fails is remembered, not retried.
  void Write(const std::string& tag, double startS, double lengthS, const HistogramCounts& h);
  // Flushes and closes; false and a reason when any write failed.
  bool Close(std::string* error);

 private:
  FILE* file_ = nullptr;
  std::string path_;
  bool failed_ = false;
};
