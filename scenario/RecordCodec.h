// Records of a scenario as bytes: one encoder and one decoder walk a record
// type's fields in order; no code is written per record type. Frames as
// the scenario's wire delimits them: the count, the record layer (or the
// type number at the payload's start).
//
//   u1 u2le u4be u8le ...  whole numbers, unsigned or signed (s), 1..8 bytes
//   f4le f8be              IEEE floats
//   bytes, str             a fixed size (text zero-padded) or a length prefix
//   padding                zeros, a fixed or drawn size
//   stamp                  frameload's 40-byte stamp
//   varint, zigzag         7 bits a byte, low first (LEB128; MQTT's at most 4)
//   b1 .. b32              bit fields, packed high bit first into whole bytes
//   cstr                   text ending at a zero byte
//   crc32 crc32c crc16 adler32 sum8 xor8   checksums over a span before them
//   array, parts           nested structures: elements of one, or parts each
//                          chosen by its tag (type-length-value), counted
//
// With a declared header a record is a frame: the header's fields first
// (the length, the type, magic numbers), written and read with the rest;
// what frameload makes (lengths, sizes, checksums) is filled in once the
// record's bytes are all there.
//
// Pure: functions on bytes and plain state; no allocation once the
// buffers given have grown to the largest record.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Scenario.h"
#include "Numbers.h"

namespace scenario {

// One field of a decoded record: a number (as each kind reads it) or the
// bytes it holds (a string without its prefix or zero padding, a stamp).
struct FieldView {
  uint64_t u = 0;
  int64_t s = 0;
  double f = 0;
  std::span<const uint8_t> bytes;
  size_t offset = 0, length = 0;  // where the whole field lies in the body (its prefix and padding included)
};

// Appends the fields of one record to `out`, the caller saying each
// field's value in order (Put* of the field's kind, once each). Arrays
// and parts: PutList, then each element's fields between Open and Close.
class Encoder {
 public:
  // `starts`, when given, gets where each field starts (one Put a field;
  // a nested structure's are taken back by its Close). A record with
  // arrays or parts needs it.
  explicit Encoder(std::vector<uint8_t>& out, std::vector<uint32_t>* starts = nullptr) : out_(out), starts_(starts) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  // Unsigned, Signed given as bits, Varint, Bits; Checksum and a length
  // or a size: room for what is filled in later (a varint length: none).
  void PutUnsigned(const Field& f, uint64_t v);
  void PutSigned(const Field& f, int64_t v);
  void PutFloat(const Field& f, double v);
  // Bytes and String: `v` (cut to a fixed size, zero-padded to it), or
  // after its length prefix (cut to what the prefix can say).
  void PutBytes(const Field& f, std::span<const uint8_t> v);
  void PutPadding(size_t n);
  // A stamp's 40 bytes, zero for now: returns where they start in `out`.
  size_t PutStamp();
  // An array or parts field of `n` elements: its count prefix, or the
  // count written into `giver` (the earlier field of the same structure
  // that says it; already put).
  void PutList(const Field& f, uint64_t n, const Field* giver);
  // One element of array `f`, or one part of parts field `f` (its tag
  // and room for its length): the fields of its structure follow, then
  // Close, which fills in the sizes its fields say and the part's length.
  void Open(const Field& f, const PartType* part = nullptr);
  void Close();
  // False once a part was longer than its length can say (the frame is
  // not to be sent).
  bool Fits() const { return fits_; }

 private:
  void Start() {
    if (starts_ != nullptr) starts_->push_back(static_cast<uint32_t>(out_.size()));
  }
  size_t Base() const { return depth_ == 0 ? 0 : levels_[depth_ - 1].mark; }
  struct Level {
    const Field* list = nullptr;
    const std::vector<Field>* fields = nullptr;
    const PartType* part = nullptr;
    size_t mark = 0;      // its first field's entry in `starts`
    size_t lengthAt = 0;  // a part: where its length goes
    size_t valueAt = 0;   // a part: where its value starts
  };
  std::vector<uint8_t>& out_;
  std::vector<uint32_t>* starts_;
  uint64_t run_ = 0;  // the bit fields of a run so far
  Level levels_[kMostNesting];
  int depth_ = 0;
  bool fits_ = true;
};

// The elements of an array or parts field `f` of a record decoded from
// `frame` (`v` its view), one at a time: onElement(part, fields, views),
// `part` null for an array's element, `views` one per field of `fields`
// (offsets in `frame`); parts of tags not declared are passed over. `sent`:
// a frame frameload wrote (its constants are the ones it sends). For
// showing a record; it allocates.
void ForEachElement(const Field& f, std::span<const uint8_t> frame, const FieldView& v, bool sent,
                    const std::function<void(const PartType*, const std::vector<Field>&,
                                             const std::vector<FieldView>&)>& onElement);

// A declared frame's lengths, sizes and checksums, filled in once its
// fields are written (`starts` as the Encoder gave them, moved on past a
// length of 7 bits a byte put in). False: the frame is longer than its
// length field can say.
bool FinishFrame(const RecordType& type, std::vector<uint8_t>& out, std::vector<uint32_t>& starts);
// Its checksums again, after bytes under them changed (a stamp written).
void FinishChecksums(const RecordType& type, std::vector<uint8_t>& out, const std::vector<uint32_t>& starts);

// The bytes a field of fixed size takes in a frame (a run of bit fields:
// its last field takes the run's bytes, the others none; 0 for a field
// whose size varies).
size_t FixedSize(const Field& f);

// The checksum of `bytes` by `algorithm`.
uint32_t ChecksumOf(Algorithm algorithm, std::span<const uint8_t> bytes);
int ChecksumBytes(Algorithm algorithm);

// A variable-length whole number: appended; read back (0: not one, too
// long or cut short; else its bytes).
void PutVarint(std::vector<uint8_t>& out, uint64_t v);
size_t GetVarint(std::span<const uint8_t> in, int mostBytes, uint64_t* v);

// The type code of a declared frame, read from its header (false: the
// header is cut short or its type field says nothing).
bool TypeCodeOf(const Wire& wire, std::span<const uint8_t> frame, uint32_t* code);

// Decodes `body` as a record of `type` into `fields` (one view a field;
// the vector is resized, not reallocated once large enough). False, with
// why, when the body is too short for a field or a prefix says more than
// is left; bytes after the last field are allowed (a newer peer's).
// `fault`, when given, gets the fault's name: "unparsable_reply",
// "constant_mismatch", "checksum_mismatch" or "bytes_left" (an `exact`
// type's). `sent`: the record is one frameload wrote (its constants are
// the ones it sends). `decoded`, when given, gets how many of the
// record's fields were read whole, in order (all of them but for a
// failure: those before the field that failed).
bool Decode(const RecordType& type, std::span<const uint8_t> body, std::vector<FieldView>* fields,
            std::string_view* why, const char** fault = nullptr, bool sent = false, size_t* decoded = nullptr);

// A decoded record in a few words for a log line: "id=17 status=3
// name=\"ann\"" (its first fields, numbers as numbers, text cut short,
// bytes and stamps by their size, padding left out).
std::string Describe(const RecordType& type, const std::vector<FieldView>& fields);

// The count that opens a frame of `payload` bytes, as the wire writes it.
void PutFrameCount(const Wire& wire, size_t payload, std::vector<uint8_t>& out);
// The count read back: the payload's size, or -1 (a count below what it
// counts of itself, or negative). `bytes` holds wire.lengthBytes bytes.
int64_t FrameCountOf(const Wire& wire, std::span<const uint8_t> bytes);

// A frame holding one record of `type`, fields written by `fill` (an
// Encoder over the body): count, record header or type number, body.
// Returns where the body starts in `out` (cleared first). A declared frame
// longer than its length field can say is not made: `out` is left empty.
template <class Fill>
size_t ComposeFrame(const Wire& wire, const RecordType& type, std::vector<uint8_t>& out, Fill&& fill,
                    std::vector<uint32_t>* starts = nullptr);

// The records of one frame's payload: `onRecord(code, body)` for each
// (a declared header's frame is handed whole: one record, header included)
// (false: stop), `onFault(why, position)` for what cannot be read (the
// rest of the payload is dropped then).
template <class OnRecord, class OnFault>
void SplitRecords(const Wire& wire, std::span<const uint8_t> payload, OnRecord&& onRecord, OnFault&& onFault);

// --- the templates ---

void PutNumber(std::vector<uint8_t>& out, uint64_t v, int width, Order order);
uint64_t GetNumber(std::span<const uint8_t> in, int width, Order order);

template <class Fill>
size_t ComposeFrame(const Wire& wire, const RecordType& type, std::vector<uint8_t>& out, Fill&& fill,
                    std::vector<uint32_t>* starts) {
  out.clear();
  if (wire.Declared()) {
    std::vector<uint32_t> own;
    std::vector<uint32_t>& at = starts != nullptr ? *starts : own;
    at.clear();
    Encoder encoder(out, &at);
    fill(encoder);
    if (!encoder.Fits() || !FinishFrame(type, out, at)) out.clear();
    return 0;
  }
  const size_t count = static_cast<size_t>(wire.lengthBytes);
  out.resize(count);  // the count, written once the size is known
  if (wire.records) out.resize(count + 12);
  const size_t body = out.size();
  std::vector<uint32_t> own;  // where the fields of arrays and parts are, when the caller keeps none
  std::vector<uint32_t>* at = type.nested ? (starts != nullptr ? starts : &own) : nullptr;
  if (at != nullptr) at->clear();
  Encoder encoder(out, at);
  fill(encoder);
  if (!encoder.Fits()) {
    out.clear();
    return 0;
  }
  if (wire.records) {
    const uint32_t length = static_cast<uint32_t>(out.size() - body);
    uint8_t* h = out.data() + count;
    for (int i = 0; i < 4; ++i) {
      h[i] = static_cast<uint8_t>(type.code >> (8 * i));
      h[4 + i] = static_cast<uint8_t>(length >> (8 * i));
      h[8 + i] = static_cast<uint8_t>((length - 1) >> (8 * i));
    }
  }
  const size_t payload = out.size() - count;
  const uint64_t n = wire.countsItself ? payload + count : payload;
  for (size_t i = 0; i < count; ++i) {
    const size_t shift = wire.lengthOrder == Order::Big ? 8 * (count - 1 - i) : 8 * i;
    out[i] = static_cast<uint8_t>(n >> shift);
  }
  return body;
}

template <class OnRecord, class OnFault>
void SplitRecords(const Wire& wire, std::span<const uint8_t> payload, OnRecord&& onRecord, OnFault&& onFault) {
  if (wire.Declared()) {  // one record, the whole frame
    uint32_t code = 0;
    if (!TypeCodeOf(wire, payload, &code)) return onFault("a frame shorter than its header", 0);
    onRecord(code, payload);
    return;
  }
  if (!wire.records) {
    onRecord(0, payload);
    return;
  }
  size_t p = 0;
  while (p < payload.size()) {
    if (payload.size() - p < 12) return onFault("fewer bytes left than a record header", static_cast<int64_t>(p));
    const uint32_t code = static_cast<uint32_t>(GetNumber(payload.subspan(p), 4, Order::Little));
    const uint32_t length = static_cast<uint32_t>(GetNumber(payload.subspan(p + 4), 4, Order::Little));
    const uint32_t check = static_cast<uint32_t>(GetNumber(payload.subspan(p + 8), 4, Order::Little));
    if (check + 1 != length) return onFault("a record header whose LengthCheck is not Length - 1", static_cast<int64_t>(p));
    if (length > payload.size() - p - 12) {
      return onFault("fewer bytes left than the record's body", static_cast<int64_t>(p + 12));
    }
    if (!onRecord(code, payload.subspan(p + 12, length))) return;
    p += 12 + length;
  }
}

}  // namespace scenario
