// The frame around records, in one place: frameload's own count (2 or 4
// bytes, counting itself or not) and record layer (Type, Length,
// LengthCheck), or a declared header with its length and type anywhere in
// it. What frames a stream for the engine's reader (FrameFormatOf), what
// writes a frame's count and records (ComposeFrame), what reads them back
// (FrameCountOf, SplitRecords, TypeCodeOf).
//
// Pure: functions on bytes and plain state.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "FrameFormat.h"
#include "RecordCodec.h"
#include "Scenario.h"

namespace scenario {

// Frames received: framed by the wire's header (or frameload's count).
FrameFormat FrameFormatOf(const Wire& wire);
// Frames of a record type framed by a header of its own (a connection's
// first reply, framed apart).
FrameFormat FrameFormatOf(const RecordType& type);

// The type code of a declared frame, read from its header (false: the
// header is cut short or its type field says nothing).
bool TypeCodeOf(const Wire& wire, std::span<const uint8_t> frame, uint32_t* code);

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
    PutNumberAt(h, type.code, 4, Order::Little);
    PutNumberAt(h + 4, length, 4, Order::Little);
    PutNumberAt(h + 8, static_cast<uint32_t>(length - 1), 4, Order::Little);
  }
  const size_t payload = out.size() - count;
  PutNumberAt(out.data(), wire.countsItself ? payload + count : payload, wire.lengthBytes, wire.lengthOrder);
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
