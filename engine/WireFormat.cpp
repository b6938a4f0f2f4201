#include "WireFormat.h"

#include "RecordCodec.h"

FrameFormat FrameFormatOf(const scenario::Wire& wire) {
  if (!wire.Declared()) return FrameFormat::Count(wire.lengthBytes, wire.lengthOrder == scenario::Order::Big, wire.countsItself);
  FrameFormat f;
  f.handsHeader = true;
  const scenario::Field& length = wire.header[static_cast<size_t>(wire.lengthField)];
  int at = 0;  // the fixed fields before it (a file's reader saw that they are)
  for (int i = 0; i < wire.lengthField; ++i) {
    at += static_cast<int>(scenario::FixedSize(wire.header[static_cast<size_t>(i)]));
  }
  f.lengthAt = at;
  f.lengthBytes = length.kind == scenario::Kind::Varint ? 0 : length.width;
  f.varintMost = length.mostBytes;
  f.bigEndian = length.order == scenario::Order::Big;
  f.signedLength = length.kind == scenario::Kind::Signed;
  f.counts = length.span == scenario::Span::AfterLength   ? FrameFormat::Counts::AfterLength
             : length.span == scenario::Span::AfterHeader ? FrameFormat::Counts::AfterHeader
                                                          : FrameFormat::Counts::Frame;
  f.adjust = length.adjust;
  for (size_t i = static_cast<size_t>(wire.lengthField) + 1; i < wire.header.size(); ++i) {
    f.headerAfterLength += static_cast<int>(scenario::FixedSize(wire.header[i]));
  }
  return f;
}
