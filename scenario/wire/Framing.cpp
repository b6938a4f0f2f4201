#include "Framing.h"

namespace scenario {

namespace {

// A declared header's fields, `length` of them the length.
FrameFormat Declared(std::span<const Field> header, size_t length) {
  FrameFormat f;
  f.handsHeader = true;
  const Field& l = header[length];
  for (size_t i = 0; i < length; ++i) f.lengthAt += static_cast<int>(FixedSize(header[i]));  // fixed, as read
  f.lengthBytes = static_cast<int>(FixedSize(l));  // 0: 7 bits a byte
  f.varintMost = l.mostBytes;
  f.bigEndian = l.order == Order::Big;
  f.signedLength = TypeOf(l).Signed(l);
  f.counts = l.span == Span::AfterLength   ? FrameFormat::Counts::AfterLength
             : l.span == Span::AfterHeader ? FrameFormat::Counts::AfterHeader
                                           : FrameFormat::Counts::Frame;
  f.adjust = l.adjust;
  for (size_t i = length + 1; i < header.size(); ++i) f.headerAfterLength += static_cast<int>(FixedSize(header[i]));
  return f;
}

}  // namespace

FrameFormat FrameFormatOf(const Wire& wire) {
  if (!wire.Declared()) return FrameFormat::Count(wire.lengthBytes, wire.lengthOrder == Order::Big, wire.countsItself);
  FrameFormat f = Declared(wire.header, static_cast<size_t>(wire.lengthField));
  f.limitAfterLength = wire.ownCount;  // as frameload's count always said it
  return f;
}

FrameFormat FrameFormatOf(const RecordType& type) {
  return Declared(std::span(type.fields).first(type.header), static_cast<size_t>(type.lengthField));
}

bool TypeCodeOf(const Wire& wire, std::span<const uint8_t> frame, uint32_t* code) {
  *code = wire.replyCode;
  if (wire.typeIndex < 0) return true;
  size_t p = 0;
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

void PutFrameCount(const Wire& wire, size_t payload, std::vector<uint8_t>& out) {
  const uint64_t n = wire.countsItself ? payload + static_cast<size_t>(wire.lengthBytes) : payload;
  PutNumber(out, n, wire.lengthBytes, wire.lengthOrder);
}

int64_t FrameCountOf(const Wire& wire, std::span<const uint8_t> bytes) {
  int64_t n = static_cast<int64_t>(GetNumber(bytes, wire.lengthBytes, wire.lengthOrder));
  if (wire.lengthBytes == 4) n = static_cast<int32_t>(static_cast<uint32_t>(n));  // signed, as frameload's count
  if (wire.countsItself) n -= wire.lengthBytes;
  return n < 0 ? -1 : n;
}

}  // namespace scenario
