/*
 * Turns echo latency histograms into log lines and back. Going out, Encode writes a fixed header
 * and the bucket counts, EncodeCompressed deflates them, IntervalLine adds tag, times and base64,
 * and HdrLogWriter appends the line to its file. Coming in, ReadLog splits the text into lines and
 * fields and hands the bytes behind each base64 field to Decode, which inflates them if need be
 * and lets DecodePlain rebuild the counts. Both directions share one bucket layout, so a change to
 * the header or the words has to be made on both sides.
 */
#include "HdrLog.h"

#include <QByteArray>

#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

namespace hdrlog {
namespace {

constexpr size_t kHeaderBytes = 40;
constexpr int kSignificantDigits = 2;
// The longest encoding of our layout: every bucket a 9-byte word.
constexpr size_t kLongestEncoding = kHeaderBytes + 9 * hdr::kCountsLength;

void PutBig(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Does no bounds check: the caller must know that at + bytes lies within `in`. DecodePlain asks
// for 40 bytes first, Decode for 8.
uint64_t GetBig(std::span<const uint8_t> in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | in[at + static_cast<size_t>(i)];
  return v;
}

// ZigZag, then LEB128 of at most 9 bytes: 8 of 7 bits, the ninth of 8.
void PutZigZag(std::vector<uint8_t>& out, int64_t value) {
  // Folds the sign into the lowest bit so that small numbers of either sign stay short: 0, -1, 1,
  // -2 become 0, 1, 2, 3, and -64 to 63 fit one byte.
  uint64_t v = (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
  for (int i = 0; i < 8; ++i) {
    // Nothing is left above these 7 bits, so this byte goes out with its top bit clear, which
    // tells GetZigZag to stop. 64 folds to 128 and is written as 0x80 0x01.
    if ((v >> 7) == 0) {
      out.push_back(static_cast<uint8_t>(v));
      return;
    }
    out.push_back(static_cast<uint8_t>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// False when the bytes end within a word.
bool GetZigZag(std::span<const uint8_t> in, size_t& at, int64_t* value) {
  uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (at >= in.size()) return false;
    const uint8_t b = in[at++];
    // The ninth byte carries 8 bits of data and no continuation flag; masked like the others it
    // would lose bit 63.
    if (i == 8) {
      v |= static_cast<uint64_t>(b) << 56;
      break;
    }
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  *value = static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
  return true;
}

std::optional<HistogramCounts> DecodePlain(std::span<const uint8_t> in, std::string* error) {
  if (in.size() < kHeaderBytes || GetBig(in, 0, 4) != kCookie) {
    *error = "not an HdrHistogram V2 encoding";
    return std::nullopt;
  }
  const uint64_t payload = GetBig(in, 4, 4);
  const uint64_t offset = GetBig(in, 8, 4);
  const uint64_t digits = GetBig(in, 12, 4);
  const uint64_t lowest = GetBig(in, 16, 8);
  // The size is at least 40 here, so the subtraction cannot wrap. Bytes after the payload are
  // ignored.
  if (payload > in.size() - kHeaderBytes) {
    *error = "the histogram's payload is cut short";
    return std::nullopt;
  }
  // Counts are stored by bucket index, which stands for the same latency only in the same layout.
  // The header's highest value and ratio are not looked at; a wider range is caught below, when an
  // index runs past our last bucket.
  if (offset != 0 || digits != kSignificantDigits || lowest > 1) {
    *error = "a histogram of another layout (frameload reads lowest 1, 2 significant digits, not shifted)";
    return std::nullopt;
  }
  HistogramCounts h;
  const std::span<const uint8_t> words = in.subspan(kHeaderBytes, payload);
  size_t at = 0, index = 0;
  while (at < words.size()) {
    int64_t word = 0;
    if (!GetZigZag(words, at, &word)) {
      *error = "the histogram's payload ends within a count";
      return std::nullopt;
    }
    if (word < 0) {
      // A negative word is a run of empty buckets: -5 gives 4 + 1 = 5. Adding 1 before negating
      // keeps the most negative int64 from overflowing.
      const uint64_t zeros = static_cast<uint64_t>(-(word + 1)) + 1;
      // `index` never exceeds kCountsLength, so the difference cannot wrap; a run may end exactly
      // at the last bucket.
      if (zeros > hdr::kCountsLength - index) {
        *error = "the histogram holds values above 60 s";
        return std::nullopt;
      }
      index += zeros;
      continue;
    }
    if (index >= hdr::kCountsLength) {
      *error = "the histogram holds values above 60 s";
      return std::nullopt;
    }
    h.AddToBucket(index++, static_cast<uint64_t>(word));
  }
  return h;
}

}  // namespace

std::vector<uint8_t> Encode(const HistogramCounts& h) {
  std::vector<uint8_t> out;
  out.reserve(kHeaderBytes + 64);
  PutBig(out, kCookie, 4);
  PutBig(out, 0, 4);  // the payload's length, filled in below
  PutBig(out, 0, 4);  // normalizing index offset
  PutBig(out, kSignificantDigits, 4);
  PutBig(out, 1, 8);  // lowest discernible value
  PutBig(out, hdr::kHighestTrackable, 8);
  // The ratio is a double of 1.0, copied bit by bit into an integer so that PutBig can write it
  // big-endian like the other fields.
  uint64_t ratio;
  const double one = 1.0;
  std::memcpy(&ratio, &one, sizeof ratio);
  PutBig(out, ratio, 8);
  const auto& counts = h.Buckets();
  // Empty buckets at the end are not written; an empty histogram is the 40-byte header with a
  // payload length of 0.
  size_t limit = counts.size();
  while (limit > 0 && counts[limit - 1] == 0) --limit;
  for (size_t i = 0; i < limit;) {
    if (counts[i] != 0) {
      PutZigZag(out, static_cast<int64_t>(counts[i++]));
      continue;
    }
    size_t zeros = 0;
    while (i < limit && counts[i] == 0) ++zeros, ++i;
    // A lone empty bucket is the word 0, a longer run its negated length: counts 5 0 0 0 2 0 1
    // become the words 5, -3, 2, 0, 1.
    PutZigZag(out, zeros > 1 ? -static_cast<int64_t>(zeros) : 0);
  }
  const uint64_t payload = out.size() - kHeaderBytes;
  for (int i = 0; i < 4; ++i) out[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(payload >> (8 * (3 - i)));
  return out;
}

std::vector<uint8_t> EncodeCompressed(const HistogramCounts& h) {
  const std::vector<uint8_t> plain = Encode(h);
  // `length` goes into compress2 as the room available and comes back as the bytes used, hence the
  // resize after it. The 8 bytes in front are kept for the cookie and that length.
  uLongf length = compressBound(static_cast<uLong>(plain.size()));
  std::vector<uint8_t> out(8 + length);
  if (compress2(out.data() + 8, &length, plain.data(), static_cast<uLong>(plain.size()), Z_DEFAULT_COMPRESSION) !=
      Z_OK) {
    return {};
  }
  out.resize(8 + length);
  std::vector<uint8_t> header;
  PutBig(header, kCompressedCookie, 4);
  PutBig(header, length, 4);
  std::copy(header.begin(), header.end(), out.begin());
  return out;
}

std::optional<HistogramCounts> Decode(std::span<const uint8_t> in, std::string* error) {
  if (in.size() >= 8 && GetBig(in, 0, 4) == kCompressedCookie) {
    const uint64_t length = GetBig(in, 4, 4);
    if (length > in.size() - 8) {
      *error = "the compressed histogram is cut short";
      return std::nullopt;
    }
    // Our layout never needs more than kLongestEncoding bytes: a stream that
    // inflates to more is not one of ours, and is not inflated further.
    std::vector<uint8_t> plain(kLongestEncoding);
    // In: the room in `plain`; out: the bytes inflated. A stream that needs more room makes
    // uncompress fail.
    uLongf size = plain.size();
    if (uncompress(plain.data(), &size, in.data() + 8, static_cast<uLong>(length)) != Z_OK) {
      *error = "the compressed histogram does not inflate (or is larger than any of 1 us to 60 s)";
      return std::nullopt;
    }
    // Cut to the real size, or DecodePlain would measure the payload length against the whole
    // buffer and take its zero filling for data.
    plain.resize(size);
    return DecodePlain(plain, error);
  }
  return DecodePlain(in, error);
}

// Different names can end as one tag: "a b" and "a,b" both give a_b. A slash is replaced too, so a
// suffix such as /from-due has to be added afterwards.
std::string HdrTag(const std::string& name) {
  std::string tag = name;
  for (char& c : tag) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != ':' && c != '-') c = '_';
  }
  return tag.empty() ? "_" : tag;
}

// `tag` is written as given and must hold no comma, since ReadLog ends it at the first one. The
// maximum goes from µs to ms: 1500 is printed as 1.500.
std::string IntervalLine(const std::string& tag, double startS, double lengthS, const HistogramCounts& h) {
  const std::vector<uint8_t> bytes = EncodeCompressed(h);
  if (bytes.empty()) return "";
  const QByteArray base64 =
      QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())).toBase64();
  char head[128];
  std::snprintf(head, sizeof head, "%.3f,%.3f,%.3f,", startS, lengthS, static_cast<double>(h.Max()) / 1000.0);
  return (tag.empty() ? "" : "Tag=" + tag + ",") + head + base64.toStdString() + "\n";
}

std::optional<Log> ReadLog(const std::string& text, std::string* error) {
  Log log;
  size_t at = 0;
  int number = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (line.starts_with("#[StartTime: ")) {
      log.startTime = std::strtod(line.c_str() + 13, nullptr);
      continue;
    }
    if (line.empty() || line[0] == '#' || line[0] == '"') continue;
    Interval interval;
    if (line.starts_with("Tag=")) {
      const size_t comma = line.find(',');
      if (comma == std::string::npos) {
        *error = "line " + std::to_string(number) + ": expected Tag=TAG,START,LENGTH,MAX,HISTOGRAM";
        return std::nullopt;
      }
      interval.tag = line.substr(4, comma - 4);
      line.erase(0, comma + 1);
    }
    double fields[3];
    size_t from = 0;
    bool ok = true;
    for (double& field : fields) {
      const size_t comma = line.find(',', from);
      char* stop = nullptr;
      const std::string item = comma == std::string::npos ? "" : line.substr(from, comma - from);
      field = std::strtod(item.c_str(), &stop);
      // Each of the three numbers must fill its field whole. A missing comma leaves `item` empty
      // and moves `from` to the line's end, so the line is refused.
      ok = ok && !item.empty() && *stop == '\0';
      from = comma == std::string::npos ? line.size() : comma + 1;
    }
    const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(line.substr(from)));
    std::optional<HistogramCounts> h;
    // Decode leaves its reason in *error, which is then prefixed with the line number. One bad
    // line rejects the whole log.
    if (ok) h = Decode({reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<size_t>(bytes.size())}, error);
    if (!h) {
      *error = "line " + std::to_string(number) + ": " + (ok ? *error : "expected START,LENGTH,MAX,HISTOGRAM");
      return std::nullopt;
    }
    interval.startS = fields[0];
    interval.lengthS = fields[1];
    interval.maxMs = fields[2];
    interval.histogram = std::move(*h);
    log.intervals.push_back(std::move(interval));
  }
  return log;
}

}  // namespace hdrlog

HdrLogWriter::~HdrLogWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

bool HdrLogWriter::Open(const std::string& path, double startTime, std::string* error) {
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  const time_t whole = static_cast<time_t>(startTime);
  char date[64] = "";
  tm utc{};
  if (gmtime_r(&whole, &utc) != nullptr) std::strftime(date, sizeof date, "%a %b %d %H:%M:%S UTC %Y", &utc);
  std::fprintf(file_,
               "#[Logged with frameload-cli " FRAMELOAD_VERSION ": echo latency in microseconds, "
               "tags from-write and from-due]\n"
               "#[Histogram log format version 1.3]\n"
               "#[StartTime: %.3f (seconds since epoch), %s]\n"
               "#[BaseTime: %.3f (seconds since epoch)]\n"
               "\"StartTimestamp\",\"Interval_Length\",\"Interval_Max\",\"Interval_Compressed_Histogram\"\n",
               startTime, date, startTime);
  // A header that could not be written does not fail Open; it is kept in failed_ and told by
  // Close.
  failed_ = std::ferror(file_) != 0;
  return true;
}

void HdrLogWriter::Write(const std::string& tag, double startS, double lengthS, const HistogramCounts& h) {
  if (file_ == nullptr) return;
  const std::string line = hdrlog::IntervalLine(tag, startS, lengthS, h);
  // A histogram that could not be encoded gives an empty line and counts as a failed write too.
  if (line.empty() || std::fwrite(line.data(), 1, line.size(), file_) != line.size()) failed_ = true;
}

bool HdrLogWriter::Close(std::string* error) {
  if (file_ == nullptr) return true;
  // fclose comes first so that it runs even after a failed write; it also flushes, so a full disk
  // may show only here.
  const bool ok = std::fclose(file_) == 0 && !failed_;
  file_ = nullptr;
  if (!ok) *error = path_ + ": a write failed";
  return ok;
}
