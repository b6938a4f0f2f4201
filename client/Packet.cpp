/*
 * Encodes the byte layout of frames and records, and walks a received payload record by record.
 * Header fields are little-endian while the frame count is in network order, so the two use
 * different helpers. The walk reports to the sink as it goes and stops where it can no longer tell
 * where the next record starts.
 */
#include "Packet.h"

#include <algorithm>
#include <cstring>

#include "indy/IdGlobal.h"

namespace {

void PutLe32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetLe32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

}  // namespace

std::array<uint8_t, RecordHeaderSize> EncodeRecordHeader(uint32_t type, int32_t length) {
  std::array<uint8_t, RecordHeaderSize> bytes;
  PutLe32(&bytes[0], type);
  PutLe32(&bytes[4], static_cast<uint32_t>(length));
  // Unsigned arithmetic lets a length of 0 wrap to 0xFFFFFFFF, which reads back as -1.
  PutLe32(&bytes[8], static_cast<uint32_t>(length) - 1u);
  return bytes;
}

std::array<uint8_t, FrameCountSize> EncodeFrameCount(int32_t payloadSize) {
  return HostToNetwork32(static_cast<uint32_t>(payloadSize));
}

int32_t DecodeFrameCount(std::span<const uint8_t, FrameCountSize> bytes) {
  return static_cast<int32_t>(NetworkToHost32(bytes.data()));
}

int64_t WalkRecords(std::span<const uint8_t> payload, std::span<uint8_t> bodyArea,
                    RecordFaultSink& sink) {
  const int64_t size = static_cast<int64_t>(payload.size());
  int64_t p = 0;
  while (p < size) {
    if (size - p < RecordHeaderSize) {
      sink.OnFault({RecordFault::ShortHeader, p, size, {}});
      return p;
    }
    const uint8_t* at = payload.data() + p;
    RecordHeader h{GetLe32(at), static_cast<int32_t>(GetLe32(at + 4)),
                   static_cast<int32_t>(GetLe32(at + 8))};
    p += RecordHeaderSize;
    // Compared as unsigned because adding 1 to a signed check of INT32_MAX would overflow.
    if (static_cast<uint32_t>(h.LengthCheck) + 1u != static_cast<uint32_t>(h.Length)) {
      sink.OnFault({RecordFault::InconsistentHeader, p, size, h});
      return p;
    }
    if (int64_t{h.Length} > size - p) {
      sink.OnFault({RecordFault::ShortBody, p, size, h});
      return p;
    }
    const uint8_t* body = payload.data() + p;
    // A negative length with a matching check (-5 and -6) gets this far and counts as an empty
    // body; p has already passed the header, so the loop still advances.
    const size_t bodySize = h.Length > 0 ? static_cast<size_t>(h.Length) : 0;
    if (bodySize > 0) {
      // Bodies carry no meaning; one larger than the area is consumed whole
      // but copied only as far as the area reaches.
      size_t copy = std::min(bodySize, bodyArea.size());
      if (copy > 0) std::memcpy(bodyArea.data(), body, copy);
      p += h.Length;
    }
    if (h.Type != TestPacketType) {
      sink.OnFault({RecordFault::ForeignRecord, p, size, h});
    } else {
      sink.OnRecord(h, std::span<const uint8_t>(body, bodySize));
    }
  }
  return p;
}
