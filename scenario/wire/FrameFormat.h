// How the engine's frame reader cuts a byte stream into frames (the
// length's place, width and span); a scenario's wire gives one
// (Framing.h). Plain values, no dependency.
#pragma once

#include <cstdint>

// Where a frame's length lies and what it counts. frameload's own count
// is the default: 4 bytes, big-endian and signed, at the frame's start,
// counting what follows it, and only that is handed on. A declared header
// puts the length anywhere in its first bytes (after fixed fields), in 1
// to 4 bytes or 7 bits a byte, counting a span with an adjustment; the
// whole frame is handed on then, header included.
struct FrameFormat {
  enum class Counts : uint8_t { AfterLength, AfterHeader, Frame };
  int lengthAt = 0;          // bytes before the length (at most kMostBefore)
  int lengthBytes = 4;       // 1..4; 0: a variable-length integer
  int varintMost = 4;        // its most bytes (4: MQTT's form; 5 and more: LEB128, capped at 5)
  bool bigEndian = true;
  bool signedLength = true;  // a 4-byte length is signed: below 0, an invalid count
  Counts counts = Counts::AfterLength;
  int headerAfterLength = 0; // AfterHeader: the header's bytes after the length
  int64_t adjust = 0;        // the length says this many bytes more than what it counts
  bool handsHeader = false;  // hand on the whole frame (else what follows the length)
  bool limitAfterLength = false;  // the limit is of what follows the length (frameload's count), not the frame

  static constexpr int kMostBefore = 48;
  // frameload's own count: 2 or 4 bytes, counting itself or not.
  static FrameFormat Count(int countBytes, bool bigEndian, bool countsItself) {
    FrameFormat f;
    f.lengthBytes = countBytes;
    f.bigEndian = bigEndian;
    f.signedLength = countBytes == 4;
    f.counts = countsItself ? Counts::Frame : Counts::AfterLength;
    return f;
  }
};
