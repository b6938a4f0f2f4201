/*
 * Turns a scenario's header description into the FrameFormat a frame reader is built with: both
 * overloads give one helper the header's fields and the length's index, except that a wire
 * declaring no header gets the plain count format.
 */
#include "WireFormat.h"

#include "RecordCodec.h"

namespace {

// A declared header's fields, `length` of them the length.
FrameFormat Declared(std::span<const scenario::Field> header, size_t length) {
  FrameFormat f;
  f.handsHeader = true;
  const scenario::Field& l = header[length];
  for (size_t i = 0; i < length; ++i) f.lengthAt += static_cast<int>(scenario::FixedSize(header[i]));  // fixed, as read
  // A varint has no fixed width: 0 marks it, and varintMost bounds its bytes.
  f.lengthBytes = l.kind == scenario::Kind::Varint ? 0 : l.width;
  f.varintMost = l.mostBytes;
  f.bigEndian = l.order == scenario::Order::Big;
  f.signedLength = l.kind == scenario::Kind::Signed;
  f.counts = l.span == scenario::Span::AfterLength   ? FrameFormat::Counts::AfterLength
             : l.span == scenario::Span::AfterHeader ? FrameFormat::Counts::AfterHeader
                                                     : FrameFormat::Counts::Frame;
  f.adjust = l.adjust;
  // With a two-byte id as the only field after the length, this comes to 2.
  for (size_t i = length + 1; i < header.size(); ++i) f.headerAfterLength += static_cast<int>(scenario::FixedSize(header[i]));
  return f;
}

}  // namespace

FrameFormat FrameFormatOf(const scenario::Wire& wire) {
  if (!wire.Declared()) return FrameFormat::Count(wire.lengthBytes, wire.lengthOrder == scenario::Order::Big, wire.countsItself);
  FrameFormat f = Declared(wire.header, static_cast<size_t>(wire.lengthField));
  f.limitAfterLength = wire.ownCount;  // as frameload's count always said it
  return f;
}

FrameFormat FrameFormatOf(const scenario::RecordType& type) {
  // Fields past the first type.header are body, so lengthField must index within that prefix.
  return Declared(std::span(type.fields).first(type.header), static_cast<size_t>(type.lengthField));
}
