// Checksums over the bytes of a record from a field (its first by
// default) to the checksum: crc32, crc32c, crc16 (CCITT-FALSE), adler32,
// sum8, xor8. Made by frameload once the record is whole; checked when one
// is read.
#include <cinttypes>
#include <cstdio>

#include "FieldType.h"
#include "RecordCodec.h"

namespace scenario {

namespace {

// Indexed by the value of Algorithm: Name looks a name up by it and NameChecksum turns a matching
// index back into it, so the order here must follow the enumerators.
constexpr const char* kNames[] = {"crc32", "crc32c", "crc16", "adler32", "sum8", "xor8"};

// CRC tables, made once when first asked for (reflected CRC-32 and
// CRC-32C; CRC-16/CCITT-FALSE is not reflected).
struct CrcTables {
  uint32_t crc32[256], crc32c[256];
  uint16_t crc16[256];
  // Entry i is what eight single-bit steps make of the byte i, so ChecksumOf can take a whole byte
  // with one lookup.
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t a = i, b = i;
      for (int k = 0; k < 8; ++k) {
        a = (a >> 1) ^ (a & 1 ? 0xEDB88320u : 0);
        b = (b >> 1) ^ (b & 1 ? 0x82F63B78u : 0);
      }
      crc32[i] = a;
      crc32c[i] = b;
      // Not reflected, so the byte starts at the top and bits leave from the high end; the cast
      // drops the bit shifted past 16.
      uint16_t c = static_cast<uint16_t>(i << 8);
      for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
      crc16[i] = c;
    }
  }
};

// A function-local static: built on the first call, and the language makes that safe when several
// threads call at once.
const CrcTables& Tables() {
  static const CrcTables tables;
  return tables;
}

class ChecksumType final : public FieldType {
 public:
  ChecksumType() : FieldType(Holds::Whole, kMade) {}
  std::string Name(const Field& f) const override { return kNames[static_cast<int>(f.algorithm)]; }
  // Only the name given by "from" is kept here; Get and FinishChecksums go by the index f.from.
  // Without "order" the order that NameChecksum set stands.
  void Configure(const FieldOptions& o, const std::string& written, Field* f) const override {
    if (o.Has("from")) f->fromName = o.Text("from", "a field");
    if (o.Has("order")) {
      const std::string order = o.Text("order", "big or little");
      if (order != "big" && order != "little") o.Fail("order", "expected big or little");
      f->order = order == "big" ? Order::Big : Order::Little;
    }
    RefuseSize(o, written);
  }
  bool TakesOption(const std::string& key, const Field&) const override { return key == "from" || key == "order"; }
  bool OfRecordOnly() const override { return true; }
  int WholeBits(const Field& f) const override { return 8 * ChecksumBytes(f.algorithm); }
  size_t FixedSize(const Field& f) const override { return static_cast<size_t>(ChecksumBytes(f.algorithm)); }
  void Put(const Field& f, const Given&, std::vector<uint8_t>& out, RunState&) const override {
    // The zeros hold the checksum's full width, so the offsets of later fields are already right
    // when FinishChecksums overwrites them in place.
    PutNumber(out, 0, ChecksumBytes(f.algorithm), f.order);  // filled in once the record is whole
  }
  Got Get(const Field& f, std::span<const uint8_t> body, size_t at, FieldView& v, RunState&,
          const ReadContext& context) const override {
    const size_t need = static_cast<size_t>(ChecksumBytes(f.algorithm));
    // The subtraction is unsigned, so `at` must not lie past the end of the body.
    if (body.size() - at < need) return Got::Fail("too short for its fields");
    v.u = GetNumber(body.subspan(at), static_cast<int>(need), f.order);
    v.s = static_cast<int64_t>(v.u);
    v.f = static_cast<double>(v.u);
    // The views handed over end with this field's own, so the index `from` can name this field or
    // an earlier one, not a later one.
    const size_t from = context.before[static_cast<size_t>(f.from)].offset;  // a record's own field
    // The checksum's own bytes are left out: with the covered field at offset 2 and the checksum
    // at 10, bytes 2 to 9 are summed.
    if (ChecksumOf(f.algorithm, body.subspan(from, at - from)) != v.u) {
      return Got::Fail("a checksum that does not match the bytes it covers", "checksum_mismatch");
    }
    return {need};
  }
  std::string Words(const Field& f, const FieldView& v) const override {
    char number[24];
    // Two hex digits a byte with leading zeros kept, so a crc16 of 0x1F shows as 0x001f.
    std::snprintf(number, sizeof number, "0x%0*" PRIx64, 2 * f.width, v.u);
    return std::string(number) + " (over the bytes from " +
           (f.fromName.empty() ? std::string("the frame's start") : "\"" + f.fromName + "\"") + ")";
  }
  // Empty, so that Describe passes over the field without counting it as shown.
  std::string Brief(const Field&, const FieldView&) const override { return ""; }
};

}  // namespace

// The one source of the width for writing, reading and finishing. The default serves the 32-bit
// algorithms; one of another width needs its own case.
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
      // Starts from all ones and is inverted at the end; over no bytes that gives 0.
      uint32_t c = 0xFFFFFFFFu;
      for (const uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
      return c ^ 0xFFFFFFFFu;
    }
    case Algorithm::Crc16Ccitt: {
      uint16_t c = 0xFFFF;
      // The high byte of c picks the entry, the mirror of the reflected loop above. Over no bytes
      // the result is 0xFFFF.
      for (const uint8_t b : bytes) c = static_cast<uint16_t>((c << 8) ^ Tables().crc16[((c >> 8) ^ b) & 0xFF]);
      return c;
    }
    case Algorithm::Adler32: {
      uint32_t x = 1, y = 0;
      for (const uint8_t b : bytes) {
        // Reduced at each byte, so both sums stay below 65521 and fit 16 bits each. The single
        // byte 0x61 makes x and y 98, giving 0x00620062.
        x = (x + b) % 65521;
        y = (y + x) % 65521;
      }
      return (y << 16) | x;
    }
    case Algorithm::Sum8: {
      uint8_t c = 0;
      // Wraps at 256: 0xFF and 0x02 sum to 0x01.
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

const FieldType& Checksums() {
  static const ChecksumType type;
  return type;
}

// Writes to `f` only when the whole name matches; on false the field is as it was.
bool NameChecksum(const std::string& name, Field* f) {
  for (int a = 0; a < static_cast<int>(std::size(kNames)); ++a) {
    if (name != kNames[a]) continue;
    f->kind = Kind::Checksum;
    f->algorithm = static_cast<Algorithm>(a);
    f->order = Order::Big;
    f->width = ChecksumBytes(f->algorithm);
    return true;
  }
  return false;
}

}  // namespace scenario
