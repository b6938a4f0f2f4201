// The test record and its frame, as bytes. No socket, stream or thread here.
//
//   Frame:  | count: int32 big-endian | payload: count bytes              |
//   Record: | Type u32 LE | Length i32 LE | LengthCheck i32 LE | body ... |
//            `--------------- RecordHeaderSize = 12 ---------------'
//
// LengthCheck = Length - 1 modulo 2^32. A payload holds records back to back.
#pragma once

#include <array>
#include <cstdint>
#include <span>

constexpr uint32_t TestPacketType = 0xBFCF;
constexpr int RecordHeaderSize = 12;
constexpr int ReceiveBodyCapacity = 32768;
constexpr int FrameCountSize = 4;

struct RecordHeader {
  uint32_t Type;
  int32_t Length;
  int32_t LengthCheck;
};

// The 12 header bytes of a record of `type` with a body of `length` bytes.
std::array<uint8_t, RecordHeaderSize> EncodeRecordHeader(uint32_t type, int32_t length);

// The 4-byte count that opens a frame of `payloadSize` bytes.
std::array<uint8_t, FrameCountSize> EncodeFrameCount(int32_t payloadSize);
int32_t DecodeFrameCount(std::span<const uint8_t, FrameCountSize> bytes);

// What the walk can find wrong with a record.
enum class RecordFault {
  ShortHeader,         // fewer than 12 bytes left; walk stops
  InconsistentHeader,  // LengthCheck + 1 != Length; walk stops
  ShortBody,           // Length > bytes left after the header; walk stops
  ForeignRecord,       // Type != TestPacketType; record skipped whole, walk goes on
};

// One fault with the values its report needs. `position` is the record's
// start for a short header and the offset just past the header otherwise;
// `size` is the payload's size.
struct RecordFaultInfo {
  RecordFault fault;
  int64_t position;
  int64_t size;
  RecordHeader header;  // meaningful for all but ShortHeader
};

// Receives, in order, every test record that passes all checks and every
// fault of the walk. May throw: the walk then ends.
class RecordFaultSink {
 public:
  virtual void OnFault(const RecordFaultInfo& info) = 0;
  // A record of TestPacketType with consistent lengths; `body` is its body
  // in the payload (all of it, even beyond the body area).
  virtual void OnRecord(const RecordHeader& /*header*/, std::span<const uint8_t> /*body*/) {}

 protected:
  ~RecordFaultSink() = default;
};

// Walks every record of `payload`, copying each body that passes the length
// checks into `bodyArea` (a body longer than the area is consumed whole but
// only the area's size is copied; nothing is written past its end). Good
// records and faults go to `sink`. Returns the position where the walk
// ended: payload.size() unless a fault stopped it, else the stopping
// record's start or (after an inconsistent header or short body) the
// offset just past its header.
int64_t WalkRecords(std::span<const uint8_t> payload, std::span<uint8_t> bodyArea,
                    RecordFaultSink& sink);
