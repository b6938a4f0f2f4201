#include "RecordCodec.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Stamp.h"

namespace scenario {

// Whole numbers of 1..8 bytes: copied as the host holds them and turned
// round for the other order (the host's order is known when compiled).
void PutNumber(std::vector<uint8_t>& out, uint64_t v, int width, Order order) {
  // `width` must be 1 to 8: a width of 0 would shift by 64, which is undefined. Bytes of `v` above
  // the width are dropped without a word, so a caller who cares asks FitsUnsigned or FitsSigned
  // first.
  const size_t at = out.size();
  const size_t n = static_cast<size_t>(width);
  out.resize(at + n);
  const bool hostOrder = (order == Order::Little) == (std::endian::native == std::endian::little);
  // The swap leaves the wanted bytes at the top and the shift brings them down. On a little-endian
  // host, 0x1234 at width 2 in big order becomes 0x3412, which memory holds as 12 34.
  if (!hostOrder) v = __builtin_bswap64(v) >> (64 - 8 * width);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data() + at, &v, n);
  } else {
    // A big-endian host keeps the low-order bytes last, so the final `n` of the eight are the ones
    // to copy.
    std::memcpy(out.data() + at, reinterpret_cast<const uint8_t*>(&v) + 8 - n, n);
  }
}

// Reads `width` bytes without looking at the size of `in`, so the caller must have checked that
// they are there. The bytes not copied stay zero, so the result is never sign-extended; a signed
// field is extended by its reader.
uint64_t GetNumber(std::span<const uint8_t> in, int width, Order order) {
  const size_t n = static_cast<size_t>(width);
  uint64_t v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, in.data(), n);
  } else {
    std::memcpy(reinterpret_cast<uint8_t*>(&v) + 8 - n, in.data(), n);
  }
  const bool hostOrder = (order == Order::Little) == (std::endian::native == std::endian::little);
  return hostOrder ? v : __builtin_bswap64(v) >> (64 - 8 * width);
}


// The first stamp field counts; -1 says there is none.
int RecordType::StampField() const {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].kind == Kind::Stamp) return static_cast<int>(i);
  }
  return -1;
}

const Field* RecordType::Find(const std::string& name) const {
  for (const Field& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The pointer is into `types`, so it holds only while that vector is left unchanged. The first
// type of that name wins.
const RecordType* Scenario::Type(const std::string& name) const {
  for (const RecordType& t : types) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Codes are searched in declared order, so of two types with one code the earlier is found.
const RecordType* Scenario::TypeOfCode(uint32_t code) const {
  for (const RecordType& t : types) {
    if (t.code == code) return &t;
  }
  return nullptr;
}

namespace {

// Depth first: an item's own step comes before those of the lists nested in it, so steps come out
// in the order they are declared. The pointers are into the items themselves and last only as long
// as those do.
void AddSteps(const std::vector<Item>& items, std::vector<const Step*>* into) {
  for (const Item& item : items) {
    if (item.step) into->push_back(&*item.step);
    item.ForEachList([&](const std::vector<Item>& list) { AddSteps(list, into); });
  }
}

}  // namespace

std::vector<const Step*> Scenario::Steps() const {
  std::vector<const Step*> steps;
  AddSteps(once, &steps);
  AddSteps(loop, &steps);
  return steps;
}

namespace {

// Writes `v` over `width` bytes already in place.
void PutNumberAt(uint8_t* at, uint64_t v, int width, Order order) {
  // Big order puts the highest byte first: 0x1234 at width 2 shifts by 8, then by 0, giving 12 34.
  // What does not fit the width is cut off, so callers check the range where it matters.
  for (int i = 0; i < width; ++i) {
    const int shift = order == Order::Big ? 8 * (width - 1 - i) : 8 * i;
    at[i] = static_cast<uint8_t>(v >> shift);
  }
}

size_t VarintSize(uint64_t v) {
  // Seven bits go in a byte, and zero still takes one: 127 needs one byte, 128 needs two.
  size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}

// CRC tables, made once when first asked for (reflected CRC-32 and
// CRC-32C; CRC-16/CCITT-FALSE is not reflected).
struct CrcTables {
  uint32_t crc32[256], crc32c[256];
  uint16_t crc16[256];
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      // Each entry is the remainder of one byte value after eight single-bit steps, which lets
      // ChecksumOf take a whole byte at a time. The reflected kinds shift right and test the low
      // bit.
      uint32_t a = i, b = i;
      for (int k = 0; k < 8; ++k) {
        a = (a >> 1) ^ (a & 1 ? 0xEDB88320u : 0);
        b = (b >> 1) ^ (b & 1 ? 0x82F63B78u : 0);
      }
      crc32[i] = a;
      crc32c[i] = b;
      // Not reflected: the byte starts in the top half, and the high bit decides each step.
      uint16_t c = static_cast<uint16_t>(i << 8);
      for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
      crc16[i] = c;
    }
  }
};

const CrcTables& Tables() {
  // A function's static is initialized once even when several threads ask first, and is only read
  // afterwards.
  static const CrcTables tables;
  return tables;
}

}  // namespace

size_t FixedSize(const Field& f) {
  switch (f.kind) {
    // A run of bit fields is counted whole at its last field and as 0 at the others, so adding up
    // the fields counts it once. Elsewhere 0 may also mean that the size is not fixed.
    case Kind::Bits: return f.runEnds ? static_cast<size_t>(f.runBytes) : 0;
    case Kind::Checksum: return static_cast<size_t>(ChecksumBytes(f.algorithm));
    case Kind::Stamp: return StampSize;
    case Kind::Varint: return 0;
    case Kind::Unsigned:
    case Kind::Signed:
    case Kind::Float: return static_cast<size_t>(f.width);
    default: return f.prefix == 0 && f.size.Fixed() && f.sizeField < 0 && f.sizeName.empty() && !f.rest && !f.terminated
                        ? f.size.least
                        : 0;
  }
}

int ChecksumBytes(Algorithm a) {
  switch (a) {
    case Algorithm::Crc16Ccitt: return 2;
    case Algorithm::Sum8:
    case Algorithm::Xor8: return 1;
    default: return 4;
  }
}

uint32_t ChecksumOf(Algorithm a, std::span<const uint8_t> bytes) {
  switch (a) {
    case Algorithm::Crc32:
    case Algorithm::Crc32c: {
      const uint32_t* table = a == Algorithm::Crc32 ? Tables().crc32 : Tables().crc32c;
      // Starts from all ones and is inverted at the end, so no bytes at all give 0.
      uint32_t c = 0xFFFFFFFFu;
      for (const uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
      return c ^ 0xFFFFFFFFu;
    }
    case Algorithm::Crc16Ccitt: {
      // Starts from all ones and is not inverted, so no bytes give 0xFFFF. The index comes from
      // the top byte, to match the table's direction.
      uint16_t c = 0xFFFF;
      for (const uint8_t b : bytes) c = static_cast<uint16_t>((c << 8) ^ Tables().crc16[((c >> 8) ^ b) & 0xFF]);
      return c;
    }
    case Algorithm::Adler32: {
      // Both sums are reduced at every byte and so stay below 65521, which fits the 16 bits each
      // gets in the result. The single byte 97 gives x = 98 and y = 98, so 0x00620062.
      uint32_t x = 1, y = 0;
      for (const uint8_t b : bytes) {
        x = (x + b) % 65521;
        y = (y + x) % 65521;
      }
      return (y << 16) | x;
    }
    case Algorithm::Sum8: {
      uint8_t c = 0;
      for (const uint8_t b : bytes) c = static_cast<uint8_t>(c + b);
      return c;
    }
    case Algorithm::Xor8: {
      uint8_t c = 0;
      for (const uint8_t b : bytes) c ^= b;
      return c;
    }
  }
  return 0;
}

void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  // The lowest seven bits go first, with the top bit set while more follow: 300 is written as AC
  // 02.
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

size_t GetVarint(std::span<const uint8_t> in, int mostBytes, uint64_t* v) {
  *v = 0;
  // Ten bytes carry any 64-bit number, and the tenth is shifted by 63; one more would shift past
  // the word.
  const size_t most = std::min<size_t>(static_cast<size_t>(mostBytes), 10);
  for (size_t i = 0; i < most && i < in.size(); ++i) {
    *v |= uint64_t{in[i] & 0x7fu} << (7 * i);
    if ((in[i] & 0x80) == 0) return i + 1;
  }
  // No last byte within the limit or the input. Zero cannot be mistaken for a size, since a number
  // takes at least one byte; `*v` then holds only part of a number and must not be used.
  return 0;
}

void Encoder::PutUnsigned(const Field& f, uint64_t v) {
  Start();
  switch (f.kind) {
    case Kind::Varint:
      // Nothing is appended here, so the field's start is also the next field's until FinishFrame
      // inserts the bytes.
      if (f.role == Role::Length) return;  // its size depends on its value: put in when known
      // Small numbers of either sign become small unsigned ones: 0, -1, 1, -2 become 0, 1, 2, 3.
      if (f.zigzag) v = (v << 1) ^ static_cast<uint64_t>(static_cast<int64_t>(v) >> 63);
      return PutVarint(out_, v);
    case Kind::Bits: {
      // A run's fields are gathered in `run_` and written together by its last one, so they must
      // be put in declared order. Two 4-bit fields in one byte, 4 at shift 4 and 5 at shift 0,
      // give 0x45.
      if (f.bitShift + f.bits == f.runBytes * 8) run_ = 0;  // the run's first (highest) field
      const uint64_t mask = (uint64_t{1} << f.bits) - 1;
      run_ |= (v & mask) << f.bitShift;
      if (f.runEnds) PutNumber(out_, run_, f.runBytes, Order::Big);
      return;
    }
    case Kind::Checksum:
      // Zeros hold the place; FinishChecksums writes the value once the bytes it covers are final.
      return PutNumber(out_, 0, ChecksumBytes(f.algorithm), f.order);
    default:
      return PutNumber(out_, v, f.width, f.order);
  }
}

// The conversion keeps the two's complement bits, so cutting to the field's width, or the zigzag
// step, gives the right bytes for negative numbers too.
void Encoder::PutSigned(const Field& f, int64_t v) { PutUnsigned(f, static_cast<uint64_t>(v)); }

void Encoder::PutFloat(const Field& f, double v) {
  Start();
  uint64_t bits = 0;
  if (f.width == 4) {
    // Narrowing rounds to the nearest float, so a value read back from a 4-byte field may differ
    // from the one given.
    const float narrow = static_cast<float>(v);
    uint32_t b;
    std::memcpy(&b, &narrow, sizeof b);
    bits = b;
  } else {
    std::memcpy(&bits, &v, sizeof bits);
  }
  PutNumber(out_, bits, f.width, f.order);
}

void Encoder::PutBytes(const Field& f, std::span<const uint8_t> v) {
  Start();
  if (f.terminated) {  // up to a zero byte of its own, then the zero
    // A zero inside the value ends it here. If it were written, the reader would stop at it and
    // take the remaining bytes for the next field.
    const auto zero = std::find(v.begin(), v.end(), uint8_t{0});
    out_.insert(out_.end(), v.begin(), zero);
    out_.push_back(0);
    return;
  }
  if (f.sizeField >= 0 || f.rest) {  // its size is said elsewhere, or is what is left
    // Only the bytes are written. Where another field says the size, Close or FinishFrame works it
    // out from the starts, so the cut to `sizeMost` needs no word to the giver.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(v.size(), f.sizeMost));
    out_.insert(out_.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    return;
  }
  if (f.prefix > 0) {
    // The value is cut to what the prefix can say, 255 bytes for a prefix of one, so that the
    // prefix and the bytes after it agree.
    const uint64_t most = f.prefix >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * f.prefix)) - 1;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(v.size(), most));
    PutNumber(out_, n, f.prefix, f.order);
    out_.insert(out_.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    return;
  }
  // A fixed size: a longer value is cut, a shorter one filled with zeros. With a size of 8, "abc"
  // gets five zeros, which the reader strips again from a string. `n` is never above the size, so
  // the subtraction below cannot wrap.
  const size_t n = std::min<size_t>(v.size(), f.size.least);
  out_.insert(out_.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
  out_.insert(out_.end(), f.size.least - n, 0);
}

void Encoder::PutPadding(size_t n) {
  Start();
  out_.insert(out_.end(), n, 0);
}

size_t Encoder::PutStamp() {
  Start();
  // The offset is right until bytes are inserted before it. FinishFrame does that for a
  // variable-length frame length, and moves the entries of `starts` but not a number already
  // handed out.
  const size_t at = out_.size();
  out_.insert(out_.end(), StampSize, 0);
  return at;
}

void Encoder::PutList(const Field& f, uint64_t n, const Field* giver) {
  Start();
  // With neither a prefix nor a giver no count is written, and the reader takes elements up to the
  // end.
  if (f.prefix > 0) return PutNumber(out_, n, f.prefix, f.order);
  if (giver != nullptr && starts_ != nullptr) {
    // The giver comes before the list and its bytes are already out, so the count is written over
    // them. It must happen here: Close and FinishFrame skip lists, since what they work out is a
    // size in bytes.
    PutNumberAt(out_.data() + (*starts_)[Base() + static_cast<size_t>(f.sizeField)], n, giver->width, giver->order);
  }
}

void Encoder::Open(const Field& f, const PartType* part) {
  if (depth_ == kMostNesting || starts_ == nullptr) {  // deeper than any file may declare; nowhere to keep its fields
    fits_ = false;
    return;
  }
  Level& l = levels_[depth_++];
  // Without a part this is an array's element, which has no tag or length of its own.
  l = Level{&f, part != nullptr ? &part->fields : &f.element, part, 0, 0, 0};
  if (part != nullptr) {
    const Field& tag = f.partHead.front();
    if (tag.kind == Kind::Varint) PutVarint(out_, part->tag);
    else PutNumber(out_, part->tag, tag.width, tag.order);
    l.lengthAt = out_.size();
    // A length of fixed width gets zeros to be overwritten by Close. A variable-length one gets no
    // room, because its own size is not known until the value ends.
    if (f.partHead.size() == 2 && f.partHead[1].kind != Kind::Varint) out_.resize(out_.size() + static_cast<size_t>(f.partHead[1].width));
  }
  l.valueAt = out_.size();
  // Starts recorded from here on belong to this structure; Close finds its fields by this mark and
  // drops them again.
  l.mark = starts_->size();
}

void Encoder::Close() {
  if (depth_ == 0 || starts_ == nullptr) return;
  const Level& l = levels_[--depth_];
  const std::vector<Field>& fs = *l.fields;
  std::vector<uint32_t>& at = *starts_;
  // Indices and offsets match only if every field was put; otherwise the sizes are left alone.
  if (at.size() - l.mark == fs.size()) {  // sizes said by fields of the structure
    for (size_t k = 0; k < fs.size(); ++k) {
      if (fs[k].sizeField < 0 || fs[k].kind == Kind::Array || fs[k].kind == Kind::Parts) continue;
      // A field ends where the next begins, the last one at the end of what is written. With a
      // one-byte size at 10, its text at 11 and 16 bytes written, 5 goes to offset 10.
      const size_t end = k + 1 < fs.size() ? at[l.mark + k + 1] : out_.size();
      const Field& giver = fs[static_cast<size_t>(fs[k].sizeField)];
      PutNumberAt(out_.data() + at[l.mark + static_cast<size_t>(fs[k].sizeField)], end - at[l.mark + k], giver.width,
                  giver.order);
    }
  }
  // The enclosing structure's entries must be the last again, since its next field adds its own
  // start behind them.
  at.resize(l.mark);
  if (l.part == nullptr || l.list->partHead.size() != 2) return;
  const Field& length = l.list->partHead[1];
  // Taken before the length is inserted, so it counts the value only, neither tag nor length.
  const uint64_t n = out_.size() - l.valueAt;
  if (length.kind == Kind::Varint) {
    uint8_t bytes[10];
    size_t k = 0;
    for (uint64_t rest = n;; rest >>= 7) {
      bytes[k++] = static_cast<uint8_t>((rest & 0x7f) | (rest >= 0x80 ? 0x80 : 0));
      if (rest < 0x80) break;
    }
    // The insertion moves only this part's value. The starts of enclosing structures recorded so
    // far lie before it and remain right.
    out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(l.lengthAt), bytes, bytes + k);
    return;
  }
  // The cut-off number is still written; `fits_` is what tells that the record cannot be used.
  if (!FitsUnsigned(n, length.width)) fits_ = false;
  PutNumberAt(out_.data() + l.lengthAt, n, length.width, length.order);
}

bool FinishFrame(const RecordType& type, std::vector<uint8_t>& out, std::vector<uint32_t>& starts) {
  const std::vector<Field>& fs = type.fields;
  if (starts.size() != fs.size()) return false;  // a field not put: nothing to place the rest by
  const auto end = [&](size_t i) { return i + 1 < fs.size() ? starts[i + 1] : out.size(); };
  for (size_t i = 0; i < fs.size(); ++i) {  // sizes said by other fields (counts were written with their lists)
    if (fs[i].sizeField < 0 || fs[i].kind == Kind::Array || fs[i].kind == Kind::Parts) continue;
    const Field& giver = fs[static_cast<size_t>(fs[i].sizeField)];
    PutNumberAt(out.data() + starts[static_cast<size_t>(fs[i].sizeField)], end(i) - starts[i], giver.width, giver.order);
  }
  if (type.lengthField >= 0) {
    const size_t l = static_cast<size_t>(type.lengthField);
    const Field& f = fs[l];
    const bool varint = f.kind == Kind::Varint;
    const size_t at = starts[l];
    // A variable-length length has no bytes yet, so what follows it begins at its own start. The
    // same holds for `total` and `headerEnd`, which do not count it either.
    const size_t afterLength = varint ? at : at + static_cast<size_t>(f.width);
    const size_t headerEnd = type.header < fs.size() ? starts[type.header] : out.size();
    const int64_t total = static_cast<int64_t>(out.size());
    int64_t v = 0;
    switch (f.span) {
      case Span::AfterLength: v = total - static_cast<int64_t>(afterLength); break;
      case Span::AfterHeader: v = total - static_cast<int64_t>(headerEnd); break;
      case Span::Frame: v = total; break;
    }
    v += f.adjust;
    if (varint && f.span == Span::Frame) {  // the whole frame counts the length's own bytes
      const int64_t bare = v;
      // The length's size depends on the value, and the value on that size, so it is worked out
      // twice. If the rest is 127 bytes, the first round gives 128, which needs two bytes, and the
      // second gives 129.
      v = bare + static_cast<int64_t>(VarintSize(static_cast<uint64_t>(std::max<int64_t>(bare, 0))));
      v = bare + static_cast<int64_t>(VarintSize(static_cast<uint64_t>(std::max<int64_t>(v, 0))));
    }
    if (v < 0) return false;  // an adjustment that would say less than nothing
    const uint64_t value = static_cast<uint64_t>(v);
    if (varint) {
      // The reader gives up after `mostBytes`, so a longer number must not be sent.
      if (VarintSize(value) > static_cast<size_t>(f.mostBytes)) return false;
      uint8_t bytes[10];
      size_t n = 0;
      for (uint64_t rest = value;; rest >>= 7) {
        bytes[n++] = static_cast<uint8_t>((rest & 0x7f) | (rest >= 0x80 ? 0x80 : 0));
        if (rest < 0x80) break;
      }
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), bytes, bytes + n);
      // Fields after the length have moved up by its bytes, and the checksums below are placed by
      // these starts. The sizes written earlier moved along with their fields and stay true.
      for (size_t i = l + 1; i < starts.size(); ++i) starts[i] += static_cast<uint32_t>(n);
    } else {
      // A signed length must stay positive for its reader: at width 1 the most is 127, not 255.
      const bool fits = f.kind == Kind::Signed ? value <= (uint64_t{1} << (8 * f.width - 1)) - 1 : FitsUnsigned(value, f.width);
      if (!fits) return false;
      PutNumberAt(out.data() + at, value, f.width, f.order);
    }
  }
  // Last, because a checksum may cover the length and the sizes written above.
  FinishChecksums(type, out, starts);
  return true;
}

void FinishChecksums(const RecordType& type, std::vector<uint8_t>& out, const std::vector<uint32_t>& starts) {
  const std::vector<Field>& fs = type.fields;
  for (size_t i = 0; i < fs.size(); ++i) {  // in order: a later one covers an earlier one's value
    if (fs[i].kind != Kind::Checksum) continue;
    // The span stops just before the checksum's own bytes, so the result does not depend on what
    // they hold, and running this again after a covered byte changed gives the right value.
    const size_t from = starts[static_cast<size_t>(fs[i].from)];
    const uint32_t c = ChecksumOf(fs[i].algorithm, std::span<const uint8_t>(out.data() + from, starts[i] - from));
    PutNumberAt(out.data() + starts[i], c, ChecksumBytes(fs[i].algorithm), fs[i].order);
  }
}

bool TypeCodeOf(const Wire& wire, std::span<const uint8_t> frame, uint32_t* code) {
  *code = wire.replyCode;
  // Without a type field in the header, every frame has the one code set for replies.
  if (wire.typeIndex < 0) return true;
  size_t p = 0;
  // Fields before the type may vary in size, so its place is found by walking the header. `p`
  // never passes the frame's end, which keeps the subtractions below from wrapping.
  for (size_t i = 0; i <= static_cast<size_t>(wire.typeIndex); ++i) {
    const Field& f = wire.header[i];
    const bool type = static_cast<int>(i) == wire.typeIndex;
    uint64_t v = 0;
    size_t n = 0;
    switch (f.kind) {
      case Kind::Varint:
        n = GetVarint(frame.subspan(p), f.mostBytes, &v);
        if (n == 0) return false;
        break;
      case Kind::Bits:
        if (frame.size() - p < static_cast<size_t>(f.runBytes)) return false;
        v = (GetNumber(frame.subspan(p), f.runBytes, Order::Big) >> f.bitShift) & ((uint64_t{1} << f.bits) - 1);
        // Fields of one run read the same bytes; only the last moves on.
        n = f.runEnds ? static_cast<size_t>(f.runBytes) : 0;
        break;
      case Kind::Checksum:
        n = static_cast<size_t>(ChecksumBytes(f.algorithm));
        break;
      case Kind::Unsigned:
      case Kind::Signed:
      case Kind::Float:
        n = static_cast<size_t>(f.width);
        if (frame.size() - p < n) return false;
        if (type) v = GetNumber(frame.subspan(p), f.width, f.order);
        break;
      default:  // fixed sizes only in a header
        n = FixedSize(f);
        break;
    }
    if (frame.size() - p < n) return false;
    if (type) *code = static_cast<uint32_t>(v);
    p += n;
  }
  return true;
}

namespace {

// Reads structures (a record's fields, an element's, a part's value) into
// views: a structure's at `base`, what nests in it after them. Offsets are
// the frame's; a structure ends where its span given ends.
class StructureReader {
 public:
  StructureReader(std::vector<FieldView>* views, bool sent) : views_(*views), sent_(sent) {}
  std::string_view why;
  const char* fault = "unparsable_reply";
  size_t reached = 0;  // the record's own fields read whole, before the one that failed

  // `fs` from `*p` in `body` (cut where the structure must end), views at `base`.
  bool Read(const std::vector<Field>& fs, std::span<const uint8_t> body, size_t* at, size_t base, int depth);
  // An array's or parts field's elements from `*p`, `count` of them (or
  // to `end`, `toEnd`); `onElement(part, base)` after each is read.
  template <class OnElement>
  // `*read`: how many were read (parts passed over included).
  bool ReadList(const Field& f, std::span<const uint8_t> body, size_t* at, uint64_t count, bool toEnd, size_t end,
                size_t base, int depth, uint64_t* read, OnElement&& onElement);
  [[gnu::noinline]] bool ReadListField(const std::vector<Field>& fs, size_t i, std::span<const uint8_t> body,
                                       size_t* at, size_t base, int depth);

  bool Fail(const char* text, const char* name = "unparsable_reply") {
    why = text;
    fault = name;
    return false;
  }

 private:
  std::vector<FieldView>& views_;
  // Chooses the constant to expect: `sendValue` in records this side sent, `receiveValue` in those
  // it got.
  const bool sent_;
};

template <class OnElement>
bool StructureReader::ReadList(const Field& f, std::span<const uint8_t> body, size_t* at, uint64_t count, bool toEnd,
                               size_t end, size_t base, int depth, uint64_t* read, OnElement&& onElement) {
  size_t& p = *at;
  // An element takes a byte at least: a count can never say more of them than there are bytes.
  if (!toEnd && count > end - p) return Fail("a count that says more elements than the record holds");
  for (uint64_t n = 0; toEnd ? p < end : n < count; ++n) {
    if (f.kind == Kind::Array) {
      // Every element is read into the same views at `base`, so `onElement` must copy what it
      // wants to keep. The body is cut only at its end, so offsets remain the frame's.
      if (!Read(f.element, body.first(end), &p, base, depth + 1)) return false;
      ++*read;
      onElement(static_cast<const PartType*>(nullptr), base);
      continue;
    }
    // A part's tag or length: a varint or a whole number of its width.
    const auto head = [&](const Field& h, uint64_t* v, const char* cut) {
      // Zero means cut short for both kinds. The limit is the list's end, not the body's, so a tag
      // cannot run into the fields after the list.
      const size_t k = h.kind == Kind::Varint ? GetVarint(body.subspan(p, end - p), h.mostBytes, v)
                       : end - p < static_cast<size_t>(h.width) ? 0
                                                                 : static_cast<size_t>(h.width);
      if (k == 0) return Fail(cut);
      if (h.kind != Kind::Varint) *v = GetNumber(body.subspan(p), h.width, h.order);
      p += k;
      return true;
    };
    uint64_t tag = 0;
    if (!head(f.partHead.front(), &tag, "a part's tag cut short")) return false;
    size_t valueEnd = end;
    if (f.partHead.size() == 2) {
      uint64_t length = 0;
      if (!head(f.partHead[1], &length, "a part's length cut short")) return false;
      if (length > end - p) return Fail("a part's length that says more than the record holds");
      // The part's fields may not read past its own length, even where the list goes on.
      valueEnd = p + static_cast<size_t>(length);
    }
    const PartType* part = f.PartOfTag(tag);
    if (part == nullptr) {
      if (f.partHead.size() != 2) return Fail("a part whose tag is not declared (and no length to pass it by)");
      p = valueEnd;  // a newer peer's part: passed over, and counted with the rest
      ++*read;
      continue;
    }
    if (!Read(part->fields, body.first(valueEnd), &p, base, depth + 1)) return false;
    if (f.partHead.size() == 2) p = valueEnd;  // what its fields leave of it: a newer peer's
    ++*read;
    onElement(part, base);
  }
  return true;
}

// Field `i` of `fs`, an array or parts field: its count, then its
// elements, the views of what they hold after the structure's own.
bool StructureReader::ReadListField(const std::vector<Field>& fs, size_t i, std::span<const uint8_t> body, size_t* at,
                                    size_t base, int depth) {
  const Field& f = fs[i];
  size_t& p = *at;
  const size_t start = p;
  uint64_t count = 0;
  bool toEnd = false;
  size_t end = body.size();
  if (f.prefix > 0) {
    if (body.size() - p < static_cast<size_t>(f.prefix)) return Fail("too short for a count prefix");
    count = GetNumber(body.subspan(p), f.prefix, f.order);
    p += static_cast<size_t>(f.prefix);
  } else if (f.sizeField >= 0) {
    // The giver is a field of the same structure and must come earlier, as its view is read here.
    count = views_[base + static_cast<size_t>(f.sizeField)].u;
  } else {
    if (body.size() - p < f.tail) return Fail("too short for its fields");
    toEnd = true;
    // `tail` is what the fields after the list need; the check above keeps this end from falling
    // before `p`.
    end = body.size() - f.tail;
  }
  uint64_t n = 0;
  // Views of nested elements start after this structure's own, so they overwrite none of its
  // fields.
  if (!ReadList(f, body, &p, count, toEnd, end, base + fs.size(), depth, &n, [](const PartType*, size_t) {})) {
    return false;
  }
  FieldView& v = views_[base + i];  // taken now: what nests may have grown the views
  v.offset = start;
  v.u = n;
  v.s = static_cast<int64_t>(n);
  v.f = static_cast<double>(n);
  v.bytes = body.subspan(start, p - start);
  v.length = p - start;
  return true;
}

bool StructureReader::Read(const std::vector<Field>& fs, std::span<const uint8_t> body, size_t* at, size_t base,
                           int depth) {
  if (depth > kMostNesting) return Fail("structures nested deeper than declared");
  if (views_.size() < base + fs.size()) views_.resize(base + fs.size());
  size_t& p = *at;
  uint64_t run = 0;
  for (size_t i = 0; i < fs.size(); ++i) {
    const Field& f = fs[i];
    if (depth == 0) reached = i;
    views_[base + i] = FieldView{};
    views_[base + i].offset = p;
    size_t need = 0;
    uint64_t raw = 0;
    switch (f.kind) {
      case Kind::Unsigned:
      case Kind::Signed:
      case Kind::Float:
        need = static_cast<size_t>(f.width);
        break;
      case Kind::Stamp:
        need = StampSize;
        break;
      case Kind::Padding:
        need = f.size.least;  // a drawn size: the least of it is there at least
        break;
      case Kind::Varint:
        need = GetVarint(body.subspan(p), f.mostBytes, &raw);
        if (need == 0) return Fail("a variable-length number cut short or too long");
        break;
      case Kind::Bits: {
        FieldView& v = views_[base + i];
        if (f.bitShift + f.bits == f.runBytes * 8) {  // the run's first field: the run is read
          if (body.size() - p < static_cast<size_t>(f.runBytes)) return Fail("too short for its fields");
          run = GetNumber(body.subspan(p), f.runBytes, Order::Big);
        }
        v.u = (run >> f.bitShift) & ((uint64_t{1} << f.bits) - 1);
        v.s = static_cast<int64_t>(v.u);
        v.f = static_cast<double>(v.u);
        v.length = static_cast<size_t>(f.runBytes);
        if (f.role == Role::Constant && v.u != (sent_ ? f.sendValue : f.receiveValue)) {
          return Fail("a field that does not hold its constant", "constant_mismatch");
        }
        if (f.runEnds) p += static_cast<size_t>(f.runBytes);
        continue;
      }
      case Kind::Checksum:
        need = static_cast<size_t>(ChecksumBytes(f.algorithm));
        break;
      case Kind::Array:
      case Kind::Parts:
        if (!ReadListField(fs, i, body, &p, base, depth)) return false;
        continue;
      case Kind::Bytes:
      case Kind::String:
        if (f.terminated) {
          const auto rest = body.subspan(p);
          const auto zero = std::find(rest.begin(), rest.end(), uint8_t{0});
          if (zero == rest.end()) return Fail("a string without its ending zero byte");
          need = static_cast<size_t>(zero - rest.begin()) + 1;
        } else if (f.sizeField >= 0) {
          const uint64_t n = views_[base + static_cast<size_t>(f.sizeField)].u;
          if (n > body.size() - p) return Fail("a size field that says more than the record holds");
          need = static_cast<size_t>(n);
        } else if (f.rest) {
          if (body.size() - p < f.tail) return Fail("too short for its fields");
          need = body.size() - p - f.tail;
        } else if (f.prefix > 0) {
          if (body.size() - p < static_cast<size_t>(f.prefix)) return Fail("too short for a length prefix");
          const uint64_t n = GetNumber(body.subspan(p), f.prefix, f.order);
          p += static_cast<size_t>(f.prefix);
          if (n > body.size() - p) return Fail("a length prefix that says more than the record holds");
          need = static_cast<size_t>(n);
        } else {
          need = f.size.least;
        }
        break;
    }
    if (body.size() - p < need) return Fail("too short for its fields");
    FieldView& v = views_[base + i];
    const auto bytes = body.subspan(p, need);
    switch (f.kind) {
      case Kind::Unsigned:
      case Kind::Checksum:
        v.u = GetNumber(bytes, static_cast<int>(need), f.order);
        v.s = static_cast<int64_t>(v.u);
        v.f = static_cast<double>(v.u);
        break;
      case Kind::Varint:
        v.u = raw;
        v.s = f.zigzag ? static_cast<int64_t>(raw >> 1) ^ -static_cast<int64_t>(raw & 1) : static_cast<int64_t>(raw);
        if (f.zigzag) v.u = static_cast<uint64_t>(v.s);
        v.f = f.zigzag ? static_cast<double>(v.s) : static_cast<double>(v.u);
        break;
      case Kind::Signed: {
        const uint64_t bits = GetNumber(bytes, f.width, f.order);
        const int shift = 64 - 8 * f.width;
        v.s = shift > 0 ? static_cast<int64_t>(bits << shift) >> shift : static_cast<int64_t>(bits);
        v.u = static_cast<uint64_t>(v.s);
        v.f = static_cast<double>(v.s);
        break;
      }
      case Kind::Float: {
        const uint64_t bits = GetNumber(bytes, f.width, f.order);
        if (f.width == 4) {
          const uint32_t narrow = static_cast<uint32_t>(bits);
          float x;
          std::memcpy(&x, &narrow, sizeof x);
          v.f = x;
        } else {
          std::memcpy(&v.f, &bits, sizeof v.f);
        }
        break;
      }
      case Kind::String: {
        size_t n = bytes.size();
        if (f.terminated) {
          --n;  // the ending zero
        } else if (f.prefix == 0 && f.sizeField < 0 && !f.rest) {
          while (n > 0 && bytes[n - 1] == 0) --n;  // the zero padding of a fixed size
        }
        v.bytes = bytes.first(n);
        break;
      }
      case Kind::Bytes:
        v.bytes = f.terminated ? bytes.first(bytes.size() - 1) : bytes;
        break;
      case Kind::Stamp:
      case Kind::Padding:
        v.bytes = bytes;
        break;
      case Kind::Bits:
      case Kind::Array:
      case Kind::Parts:
        break;
    }
    if (f.role == Role::Constant && v.u != (sent_ ? f.sendValue : f.receiveValue)) {
      return Fail("a field that does not hold its constant", "constant_mismatch");
    }
    if (f.kind == Kind::Checksum) {  // a record's own field: its span is in the record
      const size_t from = views_[base + static_cast<size_t>(f.from)].offset;
      if (ChecksumOf(f.algorithm, body.subspan(from, p - from)) != v.u) {
        return Fail("a checksum that does not match the bytes it covers", "checksum_mismatch");
      }
    }
    p += need;
    if (f.kind == Kind::Padding && !f.size.Fixed()) {  // a drawn padding takes the rest
      p = body.size();
      v.bytes = body.subspan(v.offset);
    }
    v.length = p - v.offset;
  }
  if (depth == 0) reached = fs.size();
  return true;
}

}  // namespace

bool Decode(const RecordType& type, std::span<const uint8_t> body, std::vector<FieldView>* fields,
            std::string_view* why, const char** fault, bool sent, size_t* decoded) {
  fields->resize(type.fields.size());
  StructureReader reader(fields, sent);
  size_t p = 0;
  const bool ok = reader.Read(type.fields, body, &p, 0, 0);
  fields->resize(type.fields.size());  // what nested structures held: scratch
  if (decoded != nullptr) *decoded = reader.reached;
  if (!ok) {
    *why = reader.why;
    if (fault != nullptr) *fault = reader.fault;
    return false;
  }
  if (type.exact && p < body.size()) {
    *why = "bytes left after the last field";
    if (fault != nullptr) *fault = "bytes_left";
    return false;
  }
  return true;
}

void ForEachElement(const Field& f, std::span<const uint8_t> frame, const FieldView& v, bool sent,
                    const std::function<void(const PartType*, const std::vector<Field>&,
                                             const std::vector<FieldView>&)>& onElement) {
  if (f.kind != Kind::Array && f.kind != Kind::Parts) return;
  std::vector<FieldView> views;
  StructureReader reader(&views, sent);
  const size_t end = v.offset + v.length;
  // `v` must come from decoding this same frame, since its offset counts from the frame's first
  // byte. A count prefix is skipped because `v.u` already holds the number of elements.
  size_t p = v.offset + static_cast<size_t>(f.prefix);
  uint64_t read = 0;
  reader.ReadList(f, frame.first(end), &p, v.u, f.prefix == 0 && f.sizeField < 0, end, 0, 0, &read,
                  [&](const PartType* part, size_t) {
                    const std::vector<Field>& fs = part != nullptr ? part->fields : f.element;
                    // Copied because the next element overwrites `views`. The offsets in the copy
                    // are the frame's, so the callback can pass a nested list's view back to
                    // ForEachElement.
                    std::vector<FieldView> own(views.begin(), views.begin() + static_cast<std::ptrdiff_t>(fs.size()));
                    onElement(part, fs, own);
                  });
}

std::string Describe(const RecordType& type, const std::vector<FieldView>& fields) {
  // Keeps the text to one short line: at most six plain fields, and 24 characters of each string.
  // A record may read: id=7 name="bob" items=[3].
  constexpr size_t kFields = 6, kText = 24;
  std::string out;
  size_t shown = 0;
  for (size_t i = 0; i < type.fields.size() && i < fields.size() && shown < kFields; ++i) {
    const Field& f = type.fields[i];
    const FieldView& v = fields[i];
    if (f.kind == Kind::Padding || f.kind == Kind::Checksum || f.role != Role::Plain ||
        f.sizeGiver) {
      continue;
    }
    out += (out.empty() ? "" : " ") + f.name + "=";
    char number[40];
    switch (f.kind) {
      case Kind::Unsigned:
      case Kind::Bits:
      case Kind::Checksum:
      case Kind::Varint:
        if (IsSigned(f)) {
          std::snprintf(number, sizeof number, "%lld", static_cast<long long>(v.s));
        } else {
          std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(v.u));
        }
        out += number;
        break;
      case Kind::Signed:
        std::snprintf(number, sizeof number, "%lld", static_cast<long long>(v.s));
        out += number;
        break;
      case Kind::Float:
        std::snprintf(number, sizeof number, "%g", v.f);
        out += number;
        break;
      case Kind::String: {
        out += '"';
        for (size_t k = 0; k < v.bytes.size() && k < kText; ++k) {
          const char c = static_cast<char>(v.bytes[k]);
          // Control characters, bytes beyond ASCII and quotes become dots, so the text cannot
          // break the line or seem to end early.
          out += c >= 0x20 && c < 0x7f && c != '"' ? c : '.';
        }
        out += v.bytes.size() > kText ? "...\"" : "\"";
        break;
      }
      case Kind::Bytes:
      case Kind::Stamp:
        out += std::to_string(v.bytes.size()) + " bytes";
        break;
      case Kind::Array:
      case Kind::Parts:
        out += '[';
        out += std::to_string(v.u);
        out += ']';
        break;
      case Kind::Padding:
        break;
    }
    ++shown;
  }
  return out;
}

void PutFrameCount(const Wire& wire, size_t payload, std::vector<uint8_t>& out) {
  // Where the count includes itself, a payload of 10 bytes behind a 4-byte count is announced as
  // 14.
  const uint64_t n = wire.countsItself ? payload + static_cast<size_t>(wire.lengthBytes) : payload;
  PutNumber(out, n, wire.lengthBytes, wire.lengthOrder);
}

int64_t FrameCountOf(const Wire& wire, std::span<const uint8_t> bytes) {
  // The caller must already have `lengthBytes` bytes at hand, since GetNumber does not check.
  int64_t n = static_cast<int64_t>(GetNumber(bytes, wire.lengthBytes, wire.lengthOrder));
  if (wire.lengthBytes == 4) n = static_cast<int32_t>(static_cast<uint32_t>(n));  // signed, as frameload's count
  if (wire.countsItself) n -= wire.lengthBytes;
  // Every impossible count comes back as -1, including one that includes itself but says less than
  // its own size: 3 in a 4-byte count.
  return n < 0 ? -1 : n;
}

}  // namespace scenario
