// The record and frame codec on byte arrays.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "Loopback.h"
#include "Packet.h"

namespace {

// Taking ints lets the expected bytes be written as plain literals with no cast. Each is narrowed
// to a byte, so values must stay within 0 to 255.
Bytes Hex(std::initializer_list<int> bytes) { return Bytes(bytes.begin(), bytes.end()); }

// Faults are kept in the order they were reported, which is what lets the walk table compare them
// index by index.
struct Collected final : RecordFaultSink {
  std::vector<RecordFaultInfo> faults;
  void OnFault(const RecordFaultInfo& info) override { faults.push_back(info); }
};

// The count is big-endian while the record's own fields are little-endian: 0x0F is 15, the 12-byte
// header plus 3 body bytes. The header then holds the type, Length 3 and LengthCheck 2, one less
// than Length.
TEST(Codec, WorkedExampleFrames) {
  auto header = EncodeRecordHeader(TestPacketType, 3);
  Bytes record = Cat({Bytes(header.begin(), header.end()), Hex({0x01, 0x02, 0x03})});
  EXPECT_EQ(Frame(record), Hex({0x00, 0x00, 0x00, 0x0F, 0xCF, 0xBF, 0x00, 0x00, 0x03, 0x00, 0x00,
                                0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03}));

  auto empty = EncodeRecordHeader(TestPacketType, 0);
  Bytes two = Frame(Cat({record, Bytes(empty.begin(), empty.end())}));
  // The 4-byte count is followed by records of 15 and 12 bytes, so the frame takes 31 bytes and
  // its count reads 27, which is 0x1B.
  ASSERT_EQ(two.size(), 31u);
  EXPECT_EQ(Bytes(two.begin(), two.begin() + 4), Hex({0x00, 0x00, 0x00, 0x1B}));
  // An empty body has Length 0, and one less than that is -1, which is four 0xFF bytes.
  EXPECT_EQ(Bytes(two.end() - 12, two.end()),
            Hex({0xCF, 0xBF, 0x00, 0x00, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));

  EXPECT_EQ(Frame({}), Hex({0, 0, 0, 0}));
}

TEST(Codec, FrameCountsOfSentRecords) {
  // The count covers header and body but not its own four bytes: 12 + 1000 is 1012, or 0x3F4, and
  // 12 + 1999 is 2011, or 0x7DB.
  auto c1000 = EncodeFrameCount(RecordHeaderSize + 1000);
  auto c1999 = EncodeFrameCount(RecordHeaderSize + 1999);
  EXPECT_EQ(Bytes(c1000.begin(), c1000.end()), Hex({0x00, 0x00, 0x03, 0xF4}));
  EXPECT_EQ(Bytes(c1999.begin(), c1999.end()), Hex({0x00, 0x00, 0x07, 0xDB}));
  uint8_t negative[4] = {0xFF, 0xFF, 0xFF, 0xFB};
  uint8_t largest[4] = {0x7F, 0xFF, 0xFF, 0xFF};
  // The count is signed, so a peer's high bit comes out as a negative number: 0xFFFFFFFB is -5.
  // Callers have to expect values below zero.
  EXPECT_EQ(DecodeFrameCount(negative), -5);
  EXPECT_EQ(DecodeFrameCount(largest), INT32_MAX);
}

struct WalkCase {
  const char* name;
  Bytes payload;
  std::vector<RecordFaultInfo> faults;  // header compared only where it matters
  int64_t end;
};

// The header may be left out for a ShortHeader fault, where no whole header exists to compare.
RecordFaultInfo Fault(RecordFault f, int64_t pos, int64_t size, RecordHeader h = {}) {
  return {f, pos, size, h};
}

TEST(Codec, WalkTable) {
  const Bytes good3 = GoodRecord(3);  // 15 bytes
  // A fault's position is where the walk stood when it was found, and size is the payload's
  // length. A bad LengthCheck is found after the 12 header bytes and ends the walk at 12 of 31,
  // whereas a foreign record is passed over with its body (12 + 4 = 16) and the walk goes on to
  // 31.
  const WalkCase cases[] = {
      {"empty payload", {}, {}, 0},
      {"two good records", Cat({good3, GoodRecord(0)}), {}, 27},
      {"empty body, LengthCheck -1", Record(TestPacketType, 0, -1, 0), {}, 12},
      {"11 bytes", Bytes(11, 0), {Fault(RecordFault::ShortHeader, 0, 11)}, 0},
      {"5 stray bytes after a record",
       Cat({good3, Bytes(5, 0)}),
       {Fault(RecordFault::ShortHeader, 15, 20)},
       15},
      {"LengthCheck equal to Length",
       Cat({Record(TestPacketType, 4, 4, 4), good3}),
       {Fault(RecordFault::InconsistentHeader, 12, 31, {TestPacketType, 4, 4})},
       12},
      {"Length past the payload",
       Record(TestPacketType, 100, 99, 10),
       {Fault(RecordFault::ShortBody, 12, 22, {TestPacketType, 100, 99})},
       12},
      {"foreign record, then a good one",
       Cat({Record(7, 4, 3, 4), good3}),
       {Fault(RecordFault::ForeignRecord, 16, 31, {7, 4, 3})},
       31},
      {"two foreign records", Cat({Record(1, 0, -1, 0), Record(2, 1, 0, 1)}),
       {Fault(RecordFault::ForeignRecord, 12, 25, {1, 0, -1}),
        Fault(RecordFault::ForeignRecord, 25, 25, {2, 1, 0})},
       25},
      {"negative Length consumes nothing", Cat({Record(TestPacketType, -5, -6, 0), good3}), {}, 27},
      {"INT_MIN Length with INT_MAX check", Record(TestPacketType, INT_MIN, INT_MAX, 0), {}, 12},
      {"body larger than the area", Cat({GoodRecord(40000), good3}), {}, 40027},
      {"largest body that fits", GoodRecord(ReceiveBodyCapacity), {}, 12 + ReceiveBodyCapacity},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> area(ReceiveBodyCapacity);
    Collected sink;
    EXPECT_EQ(WalkRecords(c.payload, area, sink), c.end);
    // The loop below indexes both lists by the expected size, so a different number of faults must
    // end the test here.
    ASSERT_EQ(sink.faults.size(), c.faults.size());
    for (size_t i = 0; i < c.faults.size(); ++i) {
      const RecordFaultInfo& got = sink.faults[i];
      const RecordFaultInfo& want = c.faults[i];
      EXPECT_EQ(got.fault, want.fault);
      EXPECT_EQ(got.position, want.position);
      EXPECT_EQ(got.size, want.size);
      if (want.fault != RecordFault::ShortHeader) {
        EXPECT_EQ(got.header.Type, want.header.Type);
        EXPECT_EQ(got.header.Length, want.header.Length);
        EXPECT_EQ(got.header.LengthCheck, want.header.LengthCheck);
      }
    }
  }
}

TEST(Codec, BodyIsCopiedIntoTheAreaAndNeverPastIt) {
  // The area sits between guard bytes; an oversized body must leave them.
  std::vector<uint8_t> memory(ReceiveBodyCapacity + 64, 0xEE);
  std::span<uint8_t> area(memory.data() + 32, ReceiveBodyCapacity);
  Bytes payload = GoodRecord(ReceiveBodyCapacity + 1000);
  // Each body byte holds the low 8 bits of its payload offset, so the first byte copied must be 12
  // and a copy from the wrong offset shows.
  for (size_t i = RecordHeaderSize; i < payload.size(); ++i) payload[i] = uint8_t(i);
  Collected sink;
  // The walk consumes the whole oversized record, including the 1000 bytes that have no room in
  // the area. Otherwise the next record would be looked for inside this one's body.
  EXPECT_EQ(WalkRecords(payload, area, sink), static_cast<int64_t>(payload.size()));
  EXPECT_TRUE(sink.faults.empty());
  EXPECT_EQ(area[0], uint8_t(RecordHeaderSize));
  EXPECT_EQ(area[ReceiveBodyCapacity - 1], uint8_t(RecordHeaderSize + ReceiveBodyCapacity - 1));
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(memory[i], 0xEE);
    EXPECT_EQ(memory[32 + ReceiveBodyCapacity + i], 0xEE);
  }
}

}  // namespace
