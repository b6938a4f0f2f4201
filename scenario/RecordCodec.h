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
//
// Pure: functions on bytes and plain state; no allocation once the
// buffers given have grown to the largest record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Scenario.h"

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

// Whether `v` fits a field of `kind` and `width` bytes (a negative value
// never fits an unsigned field; a signed one holds -2^(8w-1)..2^(8w-1)-1).
bool FitsUnsigned(uint64_t v, int width);
bool FitsSigned(int64_t v, int width);

// Appends the fields of one record to `out`, the caller saying each
// field's value in order (Put* of the field's kind, once each).
class Encoder {
 public:
  explicit Encoder(std::vector<uint8_t>& out) : out_(out) {}
  void PutUnsigned(const Field& f, uint64_t v);  // Unsigned, or Signed given as bits
  void PutSigned(const Field& f, int64_t v);
  void PutFloat(const Field& f, double v);
  // Bytes and String: `v` (cut to a fixed size, zero-padded to it), or
  // after its length prefix (cut to what the prefix can say).
  void PutBytes(const Field& f, std::span<const uint8_t> v);
  void PutPadding(size_t n);
  // A stamp's 40 bytes, zero for now: returns where they start in `out`.
  size_t PutStamp();

 private:
  std::vector<uint8_t>& out_;
};

// Decodes `body` as a record of `type` into `fields` (one view a field;
// the vector is resized, not reallocated once large enough). False, with
// why, when the body is too short for a field or a prefix says more than
// is left; bytes after the last field are allowed (a newer peer's).
bool Decode(const RecordType& type, std::span<const uint8_t> body, std::vector<FieldView>* fields,
            std::string_view* why);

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
// Returns where the body starts in `out` (cleared first).
template <class Fill>
size_t ComposeFrame(const Wire& wire, const RecordType& type, std::vector<uint8_t>& out, Fill&& fill);

// The records of one frame's payload: `onRecord(code, body)` for each
// (false: stop), `onFault(why, position)` for what cannot be read (the
// rest of the payload is dropped then).
template <class OnRecord, class OnFault>
void SplitRecords(const Wire& wire, std::span<const uint8_t> payload, OnRecord&& onRecord, OnFault&& onFault);

// --- the templates ---

void PutNumber(std::vector<uint8_t>& out, uint64_t v, int width, Order order);
uint64_t GetNumber(std::span<const uint8_t> in, int width, Order order);

template <class Fill>
size_t ComposeFrame(const Wire& wire, const RecordType& type, std::vector<uint8_t>& out, Fill&& fill) {
  out.clear();
  const size_t count = static_cast<size_t>(wire.lengthBytes);
  out.resize(count);  // the count, written once the size is known
  if (wire.records) {
    out.resize(count + 12);
  } else if (wire.typeField) {
    PutNumber(out, type.code, wire.typeField->width, wire.typeField->order);
  }
  const size_t body = out.size();
  Encoder encoder(out);
  fill(encoder);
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
  if (!wire.records) {
    const size_t width = wire.typeField ? static_cast<size_t>(wire.typeField->width) : 0;
    if (payload.size() < width) return onFault("a payload shorter than its type number", 0);
    const uint32_t code =
        width > 0 ? static_cast<uint32_t>(GetNumber(payload, wire.typeField->width, wire.typeField->order)) : 0;
    onRecord(code, payload.subspan(width));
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
