// Scenario files, their records on the wire and one connection's flow, on
// byte arrays: no socket and no clock (the flow is told the time).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Expression.h"
#include "Flow.h"
#include "KeyTable.h"
#include "LogSink.h"
#include "Numbers.h"
#include "Plan.h"
#include "RecordCodec.h"
#include "ScenarioFile.h"
#include "Stamp.h"
#include "Scratch.h"

namespace {

using scenario::Field;
using scenario::FieldView;
using scenario::Kind;
using scenario::Order;
using Bytes = std::vector<uint8_t>;

// Builds the description of a fixed-width number by hand, with no scenario file in between.
// `width` is in bytes, and the byte order defaults to little-endian, so the one-byte cases need
// not give one. The prefix and the size are left at their defaults, since a number's length on the
// wire comes from its width alone.
Field Number(Kind kind, int width, Order order = Order::Little) {
  Field f;
  f.kind = kind;
  f.width = width;
  f.order = order;
  return f;
}

// Describes bytes or text in one of two layouts, according to which argument is zero. With a
// prefix, as in (String, 1, 0), "ab" goes out as 02 'a' 'b'; with a size and no prefix, as in
// (String, 0, 4), it goes out as 'a' 'b' 00 00. Both bounds of the size are set to the same
// number, which makes the length fixed rather than a range to pick from.
Field Sized(Kind kind, int prefix, uint64_t size, Order order = Order::Little) {
  Field f;
  f.kind = kind;
  f.prefix = prefix;
  f.order = order;
  f.size = {size, size};
  return f;
}

// Views the text's own storage without copying, so the string has to outlive the view. A literal
// passed straight into a call is fine, because the temporary string made from it lasts until the
// end of the full expression; keeping the returned span in a variable beyond that would leave it
// dangling.
std::span<const uint8_t> Of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Each kind of field as it goes on the wire, and read back.
TEST(RecordCodec, EachFieldKindOnTheWireAndBack) {
  // One row drives both directions: the value goes in through `number`, `real` or `text`,
  // whichever the field's kind reads, and the unused ones stay at 0 or "". `readBack` is apart
  // from `text` because a fixed size can change the value: "abc" in two bytes comes back as "ab".
  struct Case {
    const char* name;
    Field field;
    uint64_t number;    // for numbers (a signed one as its bits)
    double real;        // for floats
    std::string text;   // for bytes and strings
    Bytes wire;
    std::string readBack;  // bytes and strings: what a decode gives
  };
  // The wire bytes are worked out by hand, so a mistake shared by encoder and decoder still shows.
  // For instance 1.5 as a 4-byte float is 0x3FC00000, hence 00 00 C0 3F in little-endian order.
  // The texts that hold zero bytes are built with an explicit length, since a plain literal would
  // end at its first zero.
  const Case cases[] = {
      {"u1", Number(Kind::Unsigned, 1), 0xAB, 0, "", {0xAB}, ""},
      {"u2be", Number(Kind::Unsigned, 2, Order::Big), 0x0102, 0, "", {0x01, 0x02}, ""},
      {"u4le", Number(Kind::Unsigned, 4), 0x01020304, 0, "", {0x04, 0x03, 0x02, 0x01}, ""},
      {"u8be", Number(Kind::Unsigned, 8, Order::Big), 0x0102030405060708, 0, "", {1, 2, 3, 4, 5, 6, 7, 8}, ""},
      {"s2le -2", Number(Kind::Signed, 2), static_cast<uint64_t>(int64_t{-2}), 0, "", {0xFE, 0xFF}, ""},
      {"s1 -128", Number(Kind::Signed, 1), static_cast<uint64_t>(int64_t{-128}), 0, "", {0x80}, ""},
      {"f4le 1.5", Number(Kind::Float, 4), 0, 1.5, "", {0x00, 0x00, 0xC0, 0x3F}, ""},
      {"f8be 1.0", Number(Kind::Float, 8, Order::Big), 0, 1.0, "", {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, ""},
      {"str(u1)", Sized(Kind::String, 1, 0), 0, 0, "ab", {0x02, 'a', 'b'}, "ab"},
      {"str(u2be)", Sized(Kind::String, 2, 0, Order::Big), 0, 0, "ab", {0x00, 0x02, 'a', 'b'}, "ab"},
      {"str(u4le) empty", Sized(Kind::String, 4, 0), 0, 0, "", {0, 0, 0, 0}, ""},
      {"str size 4, zero-padded", Sized(Kind::String, 0, 4), 0, 0, "ab", {'a', 'b', 0, 0}, "ab"},
      {"bytes size 2, cut", Sized(Kind::Bytes, 0, 2), 0, 0, "abc", {'a', 'b'}, "ab"},
      {"bytes size 3 keeps its zeros", Sized(Kind::Bytes, 0, 3), 0, 0, std::string("a\0", 2), {'a', 0, 0},
       std::string("a\0\0", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    scenario::Encoder e(out);
    // The kind picks the encoder's entry point. Signed numbers share the unsigned one: -2 is
    // passed as its 64 bits, FF..FE, and cutting that to two bytes leaves FE FF, the two's
    // complement form of the same number at the smaller width.
    switch (c.field.kind) {
      case Kind::Unsigned:
      case Kind::Signed:
        e.PutUnsigned(c.field, c.number);
        break;
      case Kind::Float:
        e.PutFloat(c.field, c.real);
        break;
      default:
        e.PutBytes(c.field, Of(c.text));
    }
    EXPECT_EQ(out, c.wire);

    scenario::RecordType type;
    // The record type consists of the tested field and declares no header, so decoding starts at
    // the first byte that was just written. The round trip reads `out`, not the expected `c.wire`;
    // the comparison above has already said whether the two differ.
    type.fields = {c.field};
    std::vector<FieldView> fields;
    std::string_view why;
    // Fatal on purpose, as is the size check after it: `fields[0]` is read straight away and would
    // be out of bounds if the decode had failed.
    ASSERT_TRUE(scenario::Decode(type, out, &fields, &why)) << why;
    ASSERT_EQ(fields.size(), 1u);
    if (c.field.kind == Kind::Unsigned) {
      EXPECT_EQ(fields[0].u, c.number);
    } else if (c.field.kind == Kind::Signed) {
      // Tests the sign extension on the way back: the single byte 80 has to read as -128 and not
      // as 128. The case keeps the number as unsigned bits, so it is cast back to compare like
      // with like.
      EXPECT_EQ(fields[0].s, static_cast<int64_t>(c.number));
    } else if (c.field.kind == Kind::Float) {
      // Exact equality is right here, since 1.5 and 1.0 both have exact representations in 4 and 8
      // bytes. A case such as 0.1 in a 4-byte float would come back as a slightly different double
      // and fail this line.
      EXPECT_EQ(fields[0].f, c.real);
    } else {
      // The strings are built from both ends of the view, so zero bytes take part in the
      // comparison. That is what tells the two fixed-size kinds apart: text drops its zero padding
      // ("ab" from 'a' 'b' 00 00), while raw bytes keep theirs ("a" and two zeros from a size of
      // 3).
      EXPECT_EQ(std::string(fields[0].bytes.begin(), fields[0].bytes.end()), c.readBack);
    }
    // `length` is what the field took up on the wire, not the length of its value. The text "ab"
    // behind a one-byte prefix has 2 bytes of value and a length of 3; padded to a size of 4, it
    // has the same value and a length of 4.
    EXPECT_EQ(fields[0].length, c.wire.size());
  }
}

// A body too short for its type, or a prefix that says more than is left,
// is refused with a reason; nothing is read past the body.
TEST(RecordCodec, ShortAndLyingBodiesAreRefused) {
  scenario::RecordType type;
  type.fields = {Number(Kind::Unsigned, 4), Sized(Kind::String, 2, 0)};
  // The cases fail at successive points of the same record: before the number, inside it, inside
  // the prefix, and then with a complete prefix whose promise is not kept. In the fourth, 5 is
  // promised and two bytes follow. The last uses the largest count a two-byte prefix can say,
  // where arithmetic on offsets has the most room to go wrong.
  const struct {
    const char* name;
    Bytes body;
  } bad[] = {
      {"empty", {}},
      {"three bytes of a u4", {1, 2, 3}},
      {"no room for the prefix", {1, 2, 3, 4, 9}},
      {"a prefix of 5 with 2 left", {1, 2, 3, 4, 5, 0, 'a', 'b'}},
      {"a prefix of 65535", {1, 2, 3, 4, 0xFF, 0xFF, 'a'}},
  };
  std::vector<FieldView> fields;
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // The body alone in a buffer of its own size: ASan sees a read past it.
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[c.body.size() + 1]);
    // An empty vector may give a null data pointer, and memcpy must not be handed one even for
    // zero bytes, so the copy is skipped for the empty body.
    if (!c.body.empty()) std::memcpy(exact.get(), c.body.data(), c.body.size());
    std::string_view why;
    EXPECT_FALSE(scenario::Decode(type, std::span<const uint8_t>(exact.get(), c.body.size()), &fields, &why));
    EXPECT_FALSE(why.empty());
  }
  std::string_view why;
  const Bytes good = {1, 2, 3, 4, 2, 0, 'h', 'i', 0xEE};  // a byte after the last field is a newer peer's
  ASSERT_TRUE(scenario::Decode(type, good, &fields, &why)) << why;
  // The first four bytes, 01 02 03 04, are read least significant first, which gives 0x04030201.
  // The two bytes after them are the prefix 2, and "hi" follows; the trailing EE belongs to no
  // field and does not make the decode fail.
  EXPECT_EQ(fields[0].u, 0x04030201u);
  EXPECT_EQ(std::string(fields[1].bytes.begin(), fields[1].bytes.end()), "hi");
}

// The record layer's faults: each named, at its place, the rest dropped.
TEST(RecordCodec, RecordHeadersThatLieAreFaults) {
  const scenario::Wire wire;  // frameload's own
  // Lays out a 12-byte record header by hand: type, length and check, four bytes each,
  // little-endian, at offsets 0, 4 and 8. The check is a parameter rather than computed from the
  // length, so that a case can make the two disagree, as header(7, 4, 4) does where 3 would be
  // right.
  auto header = [](uint32_t type, uint32_t length, uint32_t check) {
    Bytes h(12);
    for (int i = 0; i < 4; ++i) {
      h[static_cast<size_t>(i)] = static_cast<uint8_t>(type >> (8 * i));
      h[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(length >> (8 * i));
      h[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(check >> (8 * i));
    }
    return h;
  };
  // A fault's position is an offset into the payload. After one whole record of 12 + 1 bytes, a
  // stub of a header is reported at 13; a wrong check is reported at the start of its header, 0; a
  // missing body is reported where the body would begin, 12. The length of 0xFFFFFFFF guards the
  // bounds test against wrapping: in 32 bits, 12 plus that length would come to 11 and seem to
  // fit.
  const struct {
    const char* name;
    Bytes payload;
    std::vector<uint32_t> codes;  // records read before the fault
    std::string fault;            // "" none
    int64_t position;
  } cases[] = {
      {"two records", [&] { Bytes p = header(7, 1, 0); p.push_back(9); Bytes q = header(8, 2, 1); p.insert(p.end(), q.begin(), q.end()); p.insert(p.end(), {1, 2}); return p; }(), {7, 8}, "", 0},
      {"a short header after a record", [&] { Bytes p = header(7, 1, 0); p.push_back(9); p.insert(p.end(), {1, 2, 3}); return p; }(), {7}, "fewer bytes left than a record header", 13},
      {"a check that is not length - 1", header(7, 4, 4), {}, "a record header whose LengthCheck is not Length - 1", 0},
      {"a body shorter than its length", [&] { Bytes p = header(7, 100, 99); p.push_back(1); return p; }(), {}, "fewer bytes left than the record's body", 12},
      {"a length of 0xFFFFFFFF", header(7, 0xFFFFFFFF, 0xFFFFFFFE), {}, "fewer bytes left than the record's body", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> codes;
    std::string fault;
    // Starts at -1 because 0 is a real position, the one expected for a wrong check in the first
    // header. If the fault callback did not run, the value left here could not pass for it.
    int64_t position = -1;
    // Each good record goes to the first callback, which keeps its code and answers true; a fault
    // goes to the second with its reason and offset. Keeping the codes shows that the records
    // ahead of a fault are still delivered, as type 7 is in the second case.
    scenario::SplitRecords(
        wire, c.payload,
        [&](uint32_t code, std::span<const uint8_t>) {
          codes.push_back(code);
          return true;
        },
        [&](const char* why, int64_t at) {
          fault = why;
          position = at;
        });
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(fault, c.fault);
    // Without a fault there is no position to compare, and the -1 set above would differ from the
    // 0 that the table holds for that case.
    if (!c.fault.empty()) {
      EXPECT_EQ(position, c.position);
    }
  }
}

// Writes the count in front of a frame and reads it back under several layouts. The expected bytes
// settle the byte order and whether the count includes its own bytes; the read has to undo both,
// so that callers deal in payload sizes whatever the layout. The two refusals at the end cover
// counts that no payload size could have produced.
TEST(RecordCodec, FrameCountsOfEachWire) {
  const struct {
    const char* name;
    int bytes;
    Order order;
    bool countsItself;
    size_t payload;
    Bytes count;
  } cases[] = {
      {"4 bytes big-endian", 4, Order::Big, false, 0x0102, {0, 0, 1, 2}},
      {"2 bytes little-endian", 2, Order::Little, false, 0x0102, {2, 1}},
      {"2 bytes little-endian, counting itself", 2, Order::Little, true, 10, {12, 0}},
      {"4 bytes big-endian, counting itself", 4, Order::Big, true, 0, {0, 0, 0, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scenario::Wire wire;
    wire.lengthBytes = c.bytes;
    wire.lengthOrder = c.order;
    wire.countsItself = c.countsItself;
    Bytes out;
    // A count that includes itself is larger than the payload by its own width: 10 bytes of
    // payload behind a two-byte count are written as 12, or 0C 00 in little-endian order, and an
    // empty payload behind a four-byte count as 00 00 00 04. Reading takes the width off again, so
    // 12 gives back 10.
    scenario::PutFrameCount(wire, c.payload, out);
    EXPECT_EQ(out, c.count);
    EXPECT_EQ(scenario::FrameCountOf(wire, out), static_cast<int64_t>(c.payload));
  }
  // With a two-byte count that includes itself, the smallest honest value is 2, an empty payload.
  // A value of 1 would work out to a payload of -1 bytes, so it is refused; the result is signed
  // so that -1 can say so. The second refusal is of 80 00 00 00 in the default layout, whose top
  // bit makes it negative as a signed number.
  scenario::Wire self;
  self.lengthBytes = 2;
  self.lengthOrder = Order::Little;
  self.countsItself = true;
  EXPECT_EQ(scenario::FrameCountOf(self, Bytes{1, 0}), -1) << "a count below its own two bytes";
  EXPECT_EQ(scenario::FrameCountOf(scenario::Wire{}, Bytes{0x80, 0, 0, 0}), -1) << "a negative count";
}

// Numbers as a file or a CSV cell writes them: decimal (a leading zero
// is no octal) or hexadecimal, a sign, 64 bits at most; reals finite;
// a real a whole number only within 64 bits.
TEST(ScenarioNumbers, WholeAndRealNumbersAsWritten) {
  // `value` and `negative` go together, because numbers above the signed maximum share their bits
  // with negative ones. 18446744073709551615 comes back as value -1 with `negative` false, while "
  // -1" gives the same value with it true; a field can so accept the one and refuse the other.
  // Blanks are let through in front of a number and not behind it: " -1" is read, "5 " is not.
  const struct {
    const char* text;
    std::optional<int64_t> value;  // none: refused
    bool negative = false;
  } wholes[] = {
      {"010", 10}, {"0x10", 16}, {"0X1f", 31}, {"+7", 7}, {" -1", -1, true}, {"-0x10", -16, true},
      {"18446744073709551615", -1}, {"18446744073709551616", std::nullopt},
      {"-9223372036854775808", INT64_MIN, true}, {"-9223372036854775809", std::nullopt},
      {"1e3", std::nullopt}, {"0x", std::nullopt}, {"--1", std::nullopt}, {"- 1", std::nullopt},
      {"5 ", std::nullopt}, {"", std::nullopt}, {"0x1g", std::nullopt},
  };
  for (const auto& c : wholes) {
    SCOPED_TRACE(c.text);
    const auto w = scenario::ParseWhole(c.text);
    // Fatal, and ahead of any use of the result: beyond this point both sides are known to hold a
    // number or both to hold none, and the next line leaves the loop body in the latter case.
    ASSERT_EQ(w.has_value(), c.value.has_value());
    if (!w) continue;
    EXPECT_EQ(w->value, *c.value);
    EXPECT_EQ(w->bits, static_cast<uint64_t>(*c.value));
    EXPECT_EQ(w->negative, c.negative);
  }
  // The words for infinity and not-a-number are refused although the usual text-to-double
  // conversions know them, and so is 1e999, which is beyond a double's range. Text left over after
  // the number, as in "1.5x", refuses the whole of it.
  for (const char* refused : {"nan", "inf", "-inf", "1e999", "", "1.5x"}) EXPECT_FALSE(scenario::ParseReal(refused)) << refused;
  EXPECT_EQ(scenario::ParseReal("0.5"), 0.5);
  EXPECT_EQ(scenario::WholeOfReal(3.0), 3);
  // The limits are not symmetric. -2^63 is exactly INT64_MIN and converts; 2^63 is one more than
  // INT64_MAX and must be refused before the cast, since converting a double that is out of range
  // to an integer is undefined in C++.
  EXPECT_EQ(scenario::WholeOfReal(-0x1p63), INT64_MIN);
  for (const double no : {3.5, 0x1p63, 1e30, -1e30, std::nan("")}) EXPECT_FALSE(scenario::WholeOfReal(no)) << no;
}

// --- the file ---

std::string Folder() {
  // Gives the directory that the tests' CSV, YAML and Lua files share, and makes it on demand;
  // creating one that is already there is no error. Callers append a file name directly to the
  // result. Since the directory is shared, two tests that write different contents should use
  // different names.
  const std::string folder = Scratch("scenario-test/");
  std::filesystem::create_directories(folder);
  return folder;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, and the file
// is complete when the next line reads it. Opening it this way also empties a file left by an
// earlier run.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Parses text held in memory as though it were a file called t.yaml, which is why the expected
// messages begin with that name. The folder passed along is where the `csv:` and `lua:` entries of
// the text are looked up, so a test writes those files before it comes here.
std::optional<scenario::Scenario> Parse(const std::string& text, std::string* error) {
  return scenario::ParseScenario(text, "t.yaml", Folder(), error);
}

constexpr char kTypes[] = R"(types:
  ping:
    code: 1
    fields:
      - {name: n, type: u1}
      - {name: word, type: str, size: 4}
  pong:
    code: 2
    fields:
      - {name: n, type: u1}
)";

// Every error names its line, column and key, and nothing is accepted.
// Checksums of "123456789", the check values each algorithm is known by.
TEST(RecordCodec, ChecksumsOfTheCheckString) {
  // The two simple sums can be followed by hand. The characters '1' to '9' are 0x31 to 0x39, which
  // add up to 0x1DD, so the 8-bit sum is 0xDD. Xored together, the nine high digits leave 0x30 and
  // the low digits 1 to 9 leave 1, giving 0x31. 0x29B1 belongs to the 16-bit CRC that starts from
  // 0xFFFF; the one that starts from 0 gives another value.
  const std::pair<scenario::Algorithm, uint32_t> cases[] = {
      {scenario::Algorithm::Crc32, 0xCBF43926}, {scenario::Algorithm::Crc32c, 0xE3069283},
      {scenario::Algorithm::Crc16Ccitt, 0x29B1}, {scenario::Algorithm::Adler32, 0x091E01DE},
      {scenario::Algorithm::Sum8, 0xDD}, {scenario::Algorithm::Xor8, 0x31}};
  for (const auto& [algorithm, check] : cases) {
    EXPECT_EQ(scenario::ChecksumOf(algorithm, Of("123456789")), check) << static_cast<int>(algorithm);
  }
}

// A frame's length in a whole number of two bytes: an unsigned one says up
// to 65535, a signed one (the 4-byte count is one) only its positive half,
// so a frame of more is refused rather than sent with a length that reads
// back as less than nothing.
TEST(RecordCodec, ALengthSaysNoMoreThanItsFieldHolds) {
  // Pairs of neighbours around each limit: the largest length that fits and the first that does
  // not. Without the refusal, 65536 would be cut to 0 in two unsigned bytes, and 32768 would read
  // back as -32768 in two signed ones.
  const struct {
    const char* type;
    size_t after;  // the bytes after the length
    bool fits;
  } rows[] = {{"u2le", 65535, true}, {"u2le", 65536, false}, {"s2le", 32767, true}, {"s2le", 32768, false}};
  for (const auto& row : rows) {
    scenario::RecordType t;
    Field length, body;
    // Takes the field descriptions from the type names a scenario would use, so that width, sign
    // and byte order are those of the real names. The role, the header size and the index of the
    // length field are then set by hand, standing in for what reading a `wire:` section would fill
    // in.
    ASSERT_TRUE(scenario::NameType(row.type, &length));
    ASSERT_TRUE(scenario::NameType("bytes", &body));
    length.role = scenario::Role::Length;
    t.fields = {length, body};
    t.header = 1;
    t.lengthField = 0;
    // The frame is built as if its fields had been written already: two bytes kept for the length
    // and then the content, all zeros. `starts` holds the offset at which each field begins, 0 for
    // the length and 2 for the bytes.
    Bytes out(2 + row.after);
    std::vector<uint32_t> starts{0, 2};
    // The length is filled in after the rest because it depends on the finished size. A false
    // result means the size does not fit the field, in which case the frame's bytes are not looked
    // at here.
    EXPECT_EQ(scenario::FinishFrame(t, out, starts), row.fits) << row.type << " " << row.after;
    if (row.fits) {
      // Puts the little-endian length together again; the shift binds tighter than the `|`, so no
      // parentheses are needed. For 65535 both bytes are FF.
      EXPECT_EQ(out[0] | out[1] << 8, static_cast<int>(row.after)) << row.type;
    }
  }
}

// A checksum's words name the field it covers from, however long its name.
TEST(RecordCodec, AChecksumsWordsNameItsFirstFieldWhole) {
  Field sum;
  ASSERT_TRUE(scenario::NameType("crc16", &sum));
  // Three hundred characters are far more than a field name would normally have, so words composed
  // in a buffer of modest fixed size would come out cut, and the comparison with the whole name
  // would show it. An empty name, tried last, stands for cover that begins at the start of the
  // frame.
  sum.fromName = std::string(300, 'a');
  FieldView v;
  v.u = 0xbeef;
  EXPECT_EQ(scenario::TypeOf(sum).Words(sum, v), "0xbeef (over the bytes from \"" + sum.fromName + "\")");
  sum.fromName.clear();
  EXPECT_EQ(scenario::TypeOf(sum).Words(sum, v), "0xbeef (over the bytes from the frame's start)");
}

// Expressions as a check or a value computes them: precedence, names
// resolved to their inputs, and what cannot be had.
TEST(Expression, PrecedenceNamesAndFailures) {
  // Stands in for the scenario's own name lookup. It turns a name into a kind and an index into
  // that kind's inputs, so "request.y" means element 1 of the request values; the value itself is
  // not fetched until evaluation. For an unknown name it fills in the reason and returns false,
  // using the comma operator to do both in one statement.
  const auto resolve = [](const std::string& name, scenario::Operand* o, std::string* why) {
    using K = scenario::Operand::Kind;
    if (name == "request.x") *o = {K::Request, 0};
    else if (name == "request.y") *o = {K::Request, 1};
    else if (name == "reply.hp") *o = {K::Reply, 0};
    else if (name == "var.v") *o = {K::Var, 0};
    else if (name == "counter.n") *o = {K::Counter, 0};
    else if (name == "client") *o = {K::Client, 0};
    else return *why = "no \"" + name + "\"", false;
    return true;
  };
  // Request values are kept as raw 64-bit patterns, with -3 stored as its two's complement.
  // Expressions calculate in signed numbers, so `request.y < 0` is true and `-request.y * 2` is 6.
  const uint64_t request[] = {41, static_cast<uint64_t>(int64_t{-3})};
  const int64_t vars[] = {100};
  const uint64_t reply[] = {12};
  const uint64_t counters[] = {7};
  // The inputs are in the order request, reply, variables, counters, and then the client's number,
  // 5. They refer to the arrays above, which are alive for as long as `in` is used. With them,
  // "${var.v} / 7 % 5" is 100 / 7 = 14 and then 14 % 5 = 4, and "client << 4 | 0x0f" is 80 | 15 =
  // 0x5f.
  const scenario::Inputs in{request, reply, vars, counters, 5};
  const struct {
    const char* text;
    int64_t value;
  } good[] = {
      {"request.x + 1", 42},
      {"1 + 2 * 3", 7},
      {"(1 + 2) * 3", 9},
      {"10 - 4 - 3", 3},
      {"-request.y * 2", 6},
      {"${var.v} / 7 % 5", 4},
      {"client << 4 | 0x0f", 0x5f},
      {"request.x == 41 && request.y < 0", 1},
      {"reply.hp - request.x", -29},
      {"!(counter.n > 6) || 0", 0},
      {"~0 ^ 1", -2},
      {"7 & 3 == 3", 1},  // == binds tighter than &, as in C
      {"(-9223372036854775807 - 1) / -1", INT64_MIN},  // wraps, as the other operators do
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    scenario::Expression e;
    std::string why;
    // An expression is compiled once, with its names already resolved, and can then be evaluated
    // against any set of inputs. Evaluating one that did not compile would say nothing useful,
    // hence the fatal check.
    ASSERT_TRUE(e.Compile(c.text, resolve, &why)) << why;
    int64_t v = 0;
    ASSERT_TRUE(e.Evaluate(in, &v));
    EXPECT_EQ(v, c.value);
  }
  // The reasons are parts of the message and not the whole of it, so wording around them may
  // change freely. The failures are found while compiling, before there are inputs: names that do
  // not resolve, missing or surplus pieces, literals past the range, and parentheses nested beyond
  // the allowed depth.
  const struct {
    const char* text;
    const char* why;
  } bad[] = {
      {"request.z + 1", "no \"request.z\" at character 1"},
      {"1 +", "an operand missing"},
      {"(1 + 2", "a \")\" missing"},
      {"1 2", "unexpected \"2\""},
      {"eleven", "no \"eleven\""},
      {"${var.v", "a \"}\" missing"},
      {"12abc", "a number followed by \"a\""},
      {"99999999999999999999", "a number too large"},
      {"((((((((((((((((((1))))))))))))))))))", "levels of nesting"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    scenario::Expression e;
    std::string why;
    EXPECT_FALSE(e.Compile(c.text, resolve, &why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  // The divisor depends on an input, so the expression compiles; it turns to 0 when the client is
  // 5, and the evaluation then reports failure through its result instead of dividing. A divisor
  // that is already known to be 0 is refused earlier, when the scenario is read, as the "5 / 0"
  // case of the bad files shows.
  scenario::Expression zero;
  std::string why;
  ASSERT_TRUE(zero.Compile("request.x % (client - 5)", resolve, &why)) << why;
  int64_t v = 0;
  EXPECT_FALSE(zero.Evaluate(in, &v)) << "a remainder by zero";
}

// Many levels of plain YAML, and aliases that expand ten times a level.
std::string Nested(int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }
// Every level after the first is a list of ten references to the one before, so the text grows by
// a line while what it stands for grows tenfold. x0 holds 10 ones, x1 stands for 100, and with 7
// levels x6 stands for 10,000,000, well past the limit of a million nodes, from seven lines of
// text.
std::string Expanding(int levels) {
  std::string text = "x0: &x0 [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]\n";
  for (int k = 1; k < levels; ++k) {
    const std::string a = "*x" + std::to_string(k - 1);
    text += "x" + std::to_string(k) + ": &x" + std::to_string(k) + " [" + a;
    // Starts at 1 because the first of the ten references was written with the opening bracket,
    // without a comma in front.
    for (int n = 1; n < 10; ++n) text += ", " + a;
    text += "]\n";
  }
  return text;
}

// Each case is a scenario with one thing wrong and a part of the message it must give. Many expect
// the line and column as well as the path to the key, since a message that points at the wrong
// place is nearly as bad as none. The CSV files are written first because some of the texts refer
// to them by name.
TEST(ScenarioFile, BadFilesNameThePlace) {
  WriteFile(Folder() + "ragged.csv", "user,password\nann,pw\nbob\n");
  WriteFile(Folder() + "users.csv", "user,id\nann,1\nbob,x\n");
  // The blank before -1 is the point. Number parsing accepts a leading blank, so a test for a
  // minus sign in the very first character would miss it, and the value would reach an unsigned
  // field as 2^64 - 1.
  WriteFile(Folder() + "signed.csv", "user,id\nann, -1\nbob,2\n");
  const std::string wide = "types: {a: {code: 1, fields: [{name: x, type: u8le}, {name: z, type: zigzag}, "
                           "{name: r, type: f8le}]}}\n";
  const struct {
    const char* name;
    std::string text;
    std::string error;  // a part of the message
  } cases[] = {
      {"malformed YAML", "types: {ping: [\n", "t.yaml:2:1: "},
      {"not a map", "- 1\n", "a scenario is a map"},
      {"no types", "loop: []\n", "t.yaml:1:1: /types: a scenario declares its record types"},
      {"an unknown field kind",
       "types:\n  ping:\n    code: 1\n    fields:\n      - {name: n, type: u3}\nloop: [{step: a, send: ping}]\n",
       "t.yaml:5:25: /types/ping/fields/0/type: unknown field type \"u3\" (expected u1, u2le"},
      {"a number wider than the field", std::string(kTypes) + "loop: [{step: a, send: ping, values: {n: 300}}]\n",
       "t.yaml:11:42: /loop/0/values/n: the value does not fit field \"n\" (u1)"},
      {"a negative number in an unsigned field", std::string(kTypes) + "loop: [{step: a, send: ping, values: {n: -1}}]\n",
       "does not fit field \"n\" (u1)"},
      {"a text longer than its field", std::string(kTypes) + "loop: [{step: a, send: ping, values: {word: hello}}]\n",
       "\"hello\" is longer than field \"word\" (str)'s 4 bytes"},
      {"a text in a number", std::string(kTypes) + "loop: [{step: a, send: ping, values: {n: one}}]\n",
       "field \"n\" (u1) takes a number, not \"one\""},
      {"a random range wider than the field",
       std::string(kTypes) + "loop: [{step: a, send: ping, values: {n: {random: [0, 256]}}}]\n",
       "the random range does not fit field \"n\" (u1)"},
      {"an unknown key", std::string(kTypes) + "loop: [{step: a, send: ping, sned: 1}]\n",
       "/loop/0/sned: unknown key \"sned\""},
      {"an unknown record type", std::string(kTypes) + "loop: [{step: a, send: pang}]\n", "pang"},
      {"an unknown reply field",
       std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, check: [{field: m, equal: 1}]}}]\n",
       "m"},
      {"a time-out of 0", std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, timeout: 0s}}]\n",
       "a time-out longer than 0"},
      {"a bad time", std::string(kTypes) + "loop: [{step: a, send: ping, think: soon}]\n",
       "expected a time such as 500us, 20ms or 2s, not \"soon\""},
      {"a CSV row short of cells", std::string(kTypes) + "csv: ragged.csv\nloop: [{step: a, send: ping}]\n",
       "ragged.csv line 3: 1 cells, 2 columns"},
      {"a CSV cell that is no number",
       std::string(kTypes) + "csv: users.csv\nloop: [{step: a, send: ping, values: {n: \"${csv.id}\"}}]\n",
       "CSV row 2, column \"id\": \"x\" does not fit field \"n\" (u1)"},
      {"a missing CSV file", std::string(kTypes) + "csv: nowhere.csv\nloop: [{step: a, send: ping}]\n",
       "/csv: cannot read "},
      {"bit fields short of a byte",
       "types:\n  t: {code: 1, fields: [{name: a, type: b3}, {name: b, type: u1}]}\nloop: [{step: a, send: t}]\n",
       "/types/t/fields/0: bit fields side by side fill whole bytes, at most 8 (these make 3 bits)"},
      {"a size from no field",
       "wire: {header: [{name: ty, type: u1, role: type}, {name: len, type: u1, role: length}]}\ntypes:\n  t: {code: 1, fields: [{name: k, type: str, size: klen}]}\nloop: [{step: a, send: t}]\n",
       "no field \"klen\" before this one to take its size from"},
      {"a header without a length",
       "wire: {header: [{name: t, type: u1, role: type}]}\ntypes: {t: {code: 1}}\nloop: [{step: a, send: t}]\n",
       "/wire/header: a header has a field with \"role: length\""},
      {"a length after a varint",
       "wire: {header: [{name: v, type: varint}, {name: l, type: u2be, role: length}]}\ntypes: {t: {code: 1}}\n"
       "loop: [{step: a, send: t}]\n",
       "/wire/header/0: the fields before the length have fixed sizes"},
      {"a value for a size frameload writes",
       "wire: {header: [{name: ty, type: u1, role: type}, {name: len, type: u1, role: length}]}\ntypes:\n  t: {code: 1, fields: [{name: n, type: u1}, {name: k, type: str, size: n}]}\n"
       "loop: [{step: a, send: t, values: {n: 3}}]\n",
       "field \"n\" (u1) takes no value: it is made by frameload"},
      {"a stamp in the header and another in the record",
       "wire: {header: [{name: len, type: u4be, role: length}, {name: s1, type: stamp}, {name: ty, type: u1, role: type}]}\n"
       "types: {t: {code: 1, fields: [{name: s2, type: stamp}]}}\nloop: [{step: a, send: t}]\n",
       "at most one stamp a record"},
      {"a checksum without a declared header",
       "types: {t: {code: 1, fields: [{name: n, type: u1}, {name: c, type: crc32}]}}\nloop: [{step: a, send: t}]\n",
       "a checksum needs a declared header"},
      {"a code wider than the header's type field",
       "wire: {header: [{name: ty, type: b4, role: type}, {name: fl, type: b4}, {name: len, type: varint, role: length}]}\n"
       "types: {t: {code: 16}}\nloop: [{step: a, send: t}]\n",
       "t.yaml:2:19: /types/t/code: code 16 does not fit the header's type field \"ty\" (b4)"},
      {"structures nested too deep",
       "types:\n  t:\n    code: 1\n    fields:\n      - {name: a, type: array, prefix: u1, of: [{name: b, type: array, "
       "prefix: u1, of: [{name: c, type: array, prefix: u1, of: [{name: d, type: array, prefix: u1, of: [{name: e, "
       "type: array, prefix: u1, of: [{name: f, type: array, prefix: u1, of: [{name: g, type: array, prefix: u1, of: "
       "[{name: h, type: array, prefix: u1, of: [{name: i, type: array, prefix: u1, of: [{name: j, type: u1}]}]}]}]}]}]}]}]}]}\n"
       "loop: [{step: a, send: t}]\n",
       "structures nest at most 8 deep"},
      {"an array counted by no name",
       "types: {t: {code: 1, fields: [{name: a, type: array, count: \"\", of: [{name: b, type: u1}]}]}}\n"
       "loop: [{step: a, send: t}]\n",
       "/types/t/fields/0/count: expected an earlier field's name or rest"},
      {"an element of no bytes",
       "types: {t: {code: 1, fields: [{name: a, type: array, count: rest, of: [{name: b, type: bytes, size: 0}]}]}}\n"
       "loop: [{step: a, send: t}]\n",
       "/types/t/fields/0: an array's element takes at least one byte"},
      {"the rest of an element",
       "types: {t: {code: 1, fields: [{name: a, type: array, prefix: u1, of: [{name: b, type: str, size: rest}]}]}}\n"
       "loop: [{step: a, send: t}]\n",
       "\"rest\" in an array's element or a part without a length has nothing to end at"},
      {"parts without a tag",
       "types: {t: {code: 1, fields: [{name: a, type: parts, count: rest, of: [{name: x, tag: 1}]}]}}\nloop: [{step: a, send: t}]\n",
       "a parts field says its tag's type under \"tag\""},
      {"a part's tag wider than the tag",
       "types: {t: {code: 1, fields: [{name: a, type: parts, tag: u1, count: rest, of: [{name: x, tag: 256}]}]}}\n"
       "loop: [{step: a, send: t}]\n",
       "/types/t/fields/0/of/0/tag: expected a whole number from 0 to 255"},
      {"a part no parts field has",
       "types: {t: {code: 1, fields: [{name: options, type: parts, tag: u1, count: rest, of: [{name: nop, tag: 1}]}]}}\n"
       "loop: [{step: a, send: t, values: {options: [nop, pad]}}]\n",
       "parts field \"options\" has no part \"pad\""},
      {"one value for an array",
       "types: {t: {code: 1, fields: [{name: a, type: array, prefix: u1, of: [{name: b, type: u1}]}]}}\n"
       "loop: [{step: a, send: t, values: {a: 3}}]\n",
       "field \"a\" (array) takes a list of elements"},
      {"more elements than the prefix can count",
       "types: {t: {code: 1, fields: [{name: a, type: array, prefix: u1, of: [{name: b, type: u1}]}]}}\n"
       "loop: [{step: a, send: t, values: {a: [" + [] {
         // Writes 256 elements, one more than a one-byte prefix can count. The comma goes in front
         // of each element but the first.
         std::string list;
         for (int i = 0; i < 256; ++i) list += (i ? ", " : "") + std::string("{b: 1}");
         return list;
       }() + "]}}]\n",
       "field \"a\" (array) holds at most 255 elements, not 256"},
      {"${counter} in a check",
       std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, check: [{field: n, equal: \"${counter}+1\"}]}}]\n",
       "${counter} moves on at every use: name a counter"},
      {"a word in a number's check",
       std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, check: [{field: n, equal: eleven}]}}]\n",
       "field \"n\" (u1) is a number: \"eleven\" is neither a number nor an expression of them: no name \"eleven\""},
      {"a request field the request lacks",
       std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, check: [{field: n, equal: request.m}]}}]\n",
       "record type \"ping\" has no whole-number field \"m\""},
      {"a request's text field in an expression",
       std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, check: [{field: n, equal: request.word}]}}]\n",
       "has no whole-number field \"word\""},
      {"a request field in a push's check",
       std::string(kTypes) + "loop: [{step: a, send: ping}]\npushes: [{type: pong, check: [{field: n, equal: request.n}]}]\n",
       "request.FIELD is read by the checks of a reply to a request"},
      {"a named counter in a check",
       std::string(kTypes) + "counters: {c: 0}\nloop: [{step: a, send: ping, expect: {type: pong, check: [{field: n, equal: counter.c}]}}]\n",
       "a named counter moves on with the records that use it"},
      {"a text naming a variable no step captures",
       std::string(kTypes) + "loop: [{step: a, send: ping, values: {word: \"x${var.nope}\"}}]\n",
       "t.yaml:11:45: /loop/0/values/word: no step captures a variable \"nope\""},
      {"a text naming nothing", std::string(kTypes) + "loop: [{step: a, send: ping, values: {word: \"${clint}\"}}]\n",
       "no name \"clint\" in \"${clint}\""},
      {"a request field frameload makes",
       "types:\n  req: {code: 1, fields: [{name: ver, type: u1, value: 3}]}\n  rep: {code: 2, fields: [{name: n, type: u1}]}\n"
       "loop: [{step: a, send: req, expect: {type: rep, check: [{field: n, equal: request.ver}]}}]\n",
       "field \"ver\" is made by frameload"},
      {"hex bytes in a number's check",
       std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, check: [{field: n, equal: {hex: \"01\"}}]}}]\n",
       "field \"n\" (u1) is a number, not hex bytes"},
      {"a fraction in a whole number's check",
       std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, check: [{field: n, equal: 1.5}]}}]\n",
       "field \"n\" (u1) is a whole number, not 1.5"},
      {"a text variable in an expression",
       std::string(kTypes) + "loop: [{step: a, send: ping, values: {n: \"var.w + 1\"}, expect: {type: ping, capture: {word: w}}}]\n",
       "variable \"w\" is captured from a field that is not a whole number"},
      {"a constant expression too large for its field",
       std::string(kTypes) + "loop: [{step: a, send: ping, values: {n: \"200 + 100\"}}]\n", "the value does not fit field \"n\" (u1)"},
      {"a constant expression that divides by zero",
       std::string(kTypes) + "loop: [{step: a, send: ping, values: {n: \"5 / 0\"}}]\n", "\"5 / 0\" divides by zero"},
      {"two sizes from one field",
       "wire: {header: [{name: ty, type: u1, role: type}, {name: len, type: u1, role: length}]}\n"
       "types: {t: {code: 1, fields: [{name: n, type: u1}, {name: a, type: str, size: n}, {name: b, type: str, size: n}]}}\n"
       "loop: [{step: a, send: t}]\n",
       "a size or a count is taken from an unsigned number field (u1, u2be ...) that says no other size"},
      {"arrays sharing a count given different numbers of elements",
       "types: {t: {code: 1, fields: [{name: n, type: u1}, {name: a, type: array, count: n, of: [{name: x, type: u1}]}, "
       "{name: b, type: array, count: n, of: [{name: y, type: u1}]}]}}\n"
       "loop: [{step: a, send: t, values: {a: [{x: 1}], b: [{y: 1}, {y: 2}]}}]\n",
       "\"a\" and \"b\" share their count: give them as many elements (1 and 2)"},
      {"a counter not declared",
       std::string(kTypes) + "loop: [{step: a, send: ping, values: {n: counter.c}}]\n", "no counter \"c\" under \"counters\""},
      {"a push's field outside a push's reply", std::string(kTypes) + "loop: [{step: a, send: ping, values: {n: \"${push.n}\"}}]\n",
       "${push.n} is a value of a push's reply only"},
      {"an unknown choice on failure",
       std::string(kTypes) + "loop: [{step: a, send: ping, on_failure: retry, expect: {type: pong}}]\n",
       "/loop/0/on_failure: expected continue, close, reconnect or stop"},
      {"a choice on failure of a step that cannot fail", std::string(kTypes) + "loop: [{step: a, send: ping, on_failure: stop}]\n",
       "a step that expects nothing cannot fail"},
      {"another reply of the expected type",
       std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, or: [{type: pong, failed: no}]}}]\n",
       "/loop/0/expect/or/0: \"pong\" is already a record this reply takes"},
      {"another reply of no type", std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, or: [{type: pang}]}}]\n",
       "no record type \"pang\""},
      {"a key for a reply matched by order",
       std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, or: [{type: ping, key: n}]}}]\n",
       "/loop/0/expect/or/0/key: a \"key\" is for replies matched by key"},
      {"another reply without the key",
       std::string(kTypes) +
           "loop: [{step: a, send: ping, expect: {type: pong, match: {request: n, reply: n}, or: [{type: ping, key: word}]}}]\n",
       "/loop/0/expect/or/0: the request's key \"n\" (u1) and the reply's key \"word\" (str) are not of one kind"},
      {"a branch on the reply of a step that does not wait",
       std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, wait: false}}, {if: \"reply.n > 1\", then: [{step: b, send: ping}]}]\n",
       "/loop/1/if: \"reply.n > 1\": reply.FIELD is read by a step's set, and by a branch right after a step that waits"},
      {"a branch on a field the reply has not",
       std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong}}, {if: \"reply.word\", then: [{step: b, send: ping}]}]\n",
       "record type \"pong\" has no whole-number field \"word\""},
      {"a branch without then", std::string(kTypes) + "loop: [{if: \"client\", else: [{step: b, send: ping}]}]\n",
       "/loop/0: a branch has \"then\" steps"},
      {"a repeat of none", std::string(kTypes) + "loop: [{repeat: 0, steps: [{step: b, send: ping}]}]\n", "/loop/0/repeat"},
      {"repeats nested too deep",
       std::string(kTypes) + "loop: [" + [] {
         // Nine repeats inside one another, one beyond the permitted eight. Each opens with a
         // brace and a bracket, so the closing loop has to write "]}" just as many times around
         // the single step in the middle.
         std::string nine;
         for (int i = 0; i < 9; ++i) nine += "{repeat: 2, steps: [";
         nine += "{step: b, send: ping}";
         for (int i = 0; i < 9; ++i) nine += "]}";
         return nine;
       }() + "]\n",
       "nest at most 8 deep"},
      {"a set of a step that expects nothing", std::string(kTypes) + "loop: [{step: a, send: ping, set: {x: \"1\"}}]\n",
       "a step sets values once its reply came: it expects one"},
      {"a set of a counter not declared",
       std::string(kTypes) + "loop: [{step: a, send: ping, set: {counter.c: \"1\"}, expect: {type: pong}}]\n",
       "no counter \"c\" under \"counters\""},
      {"a key of text and a number",
       std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, match: {request: word, reply: n}}}]\n",
       "the request's key \"word\" (str) and the reply's key \"n\" (u1) are not of one kind"},
      {"keys unpaired",
       std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, match: {request: [n, word], reply: n}}}]\n",
       "a key match names as many \"reply\" fields as \"request\" fields"},
      {"a key of five fields",
       std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, match: {request: [n, n, n, n, n], reply: n}}}]\n",
       "expected a list of 1 to 4 fields"},
      {"steps by order that take one record unalike",
       std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, wait: false}},"
                             " {step: b, send: ping, expect: {type: ping, or: [{type: pong, failed: no}]}}]\n",
       "steps \"a\" and \"b\" both take \"pong\" by order"},
      {"a greeting after a wait", std::string(kTypes) + "once: [{wait: 1ms}, {step: g, expect: {type: pong}}]\nloop: [{step: a, send: ping}]\n",
       "a greeting the server sends first is awaited by the first item of \"once\""},
      {"a set of a name that is no name",
       std::string(kTypes) + "loop: [{step: a, send: ping, set: {\"a b\": \"1\"}, expect: {type: pong}}]\n",
       "a b: a variable's name is letters, digits and _"},
      {"a key frameload makes",
       "wire: {header: [{name: len, type: u2be, role: length}, {name: op, type: u1, role: type}]}\n"
       "types: {a: {code: 1, fields: [{name: x, type: u1}]}, b: {code: 2, fields: [{name: y, type: u1}]}}\n"
       "loop: [{step: s, send: a, expect: {type: b, match: {request: len, reply: len}}}]\n",
       "a key to match by is a value of the records' own, not a field frameload makes"},
      {"keys of bytes of two sizes",
       "types: {a: {code: 1, fields: [{name: k, type: bytes, size: 4}]}, b: {code: 2, fields: [{name: k, type: bytes, size: 8}]}}\n"
       "loop: [{step: a, send: a, expect: {type: b, match: {request: k, reply: k}}}]\n",
       "are bytes of different sizes: they never hold the same"},
      {"a key the server assigns and one of the request's",
       std::string(kTypes) +
           "loop: [{step: a, send: ping, expect: {type: pong, match: {assigned: {type: ping, field: n}, request: n, reply: n}}}]\n",
       "a key the server assigns is none of the request's"},
      {"a key the server assigns in the reply itself",
       std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, match: {assigned: {type: pong, field: n}, reply: n}}}]\n",
       "\"pong\" names the request: it is not its reply too"},
      {"a key the server assigns of another width",
       "types: {a: {code: 1, fields: [{name: k, type: u4le}]}, b: {code: 2, fields: [{name: k, type: u1}]}}\n"
       "loop: [{step: a, send: a, expect: {type: b, match: {assigned: {type: a, field: k}, reply: k}}}]\n",
       "are not of one kind, width and sign"},
      {"a key the server assigns in text",
       std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, match: {assigned: {type: ping, field: word}, reply: n}}}]\n",
       "a key the server assigns is a whole number of the records' own"},
      // What cannot be walked: a loop, a depth past the stack's, an expansion
      // past memory's. The place is the node that holds the alias.
      {"an alias to a node that encloses it",
       "types: {a: {code: 1, fields: &f [{name: x, type: u1}, {name: y, type: array, of: *f}]}}\n",
       "t.yaml:1:55: /types/a/fields/1/of: an alias refers to a node that encloses it (the one at line 1)"},
      {"a step's values that hold themselves",
       "types: {a: {code: 1, fields: [{name: l, type: array, prefix: u1, of: [{name: x, type: u1}]}]}}\n"
       "loop: [{step: s, send: a, values: &v {l: [*v]}}]\n",
       "t.yaml:2:42: /loop/0/values/l/0: an alias refers to a node that encloses it (the one at line 2)"},
      {"nested deeper than the reader walks", "x: " + Nested(70) + "\n" + std::string(kTypes),
       "nested deeper than 64 levels"},
      {"aliases that expand past a million nodes", Expanding(7) + std::string(kTypes),
       "the file comes to more than 1000000 nodes with its aliases expanded"},
      // Numbers beyond 64 bits, a sign a parser would swallow, reals that
      // are not numbers: each refused, never sent as something else.
      {"a whole number beyond 64 bits",
       wide + "loop: [{step: s, send: a, values: {x: 259999999999999999999999999999999999999999999999999996}}]\n",
       "the value does not fit field \"x\" (u8le)"},
      {"a number beyond 64 bits in a zigzag varint",
       wide + "loop: [{step: s, send: a, values: {z: 259999999999999999999999999999999999999999999999999996}}]\n",
       "the value does not fit field \"z\" (zigzag)"},
      {"a negative CSV cell behind a blank, in an unsigned field",
       wide + "csv: signed.csv\nloop: [{step: s, send: a, values: {x: \"${csv.id}\"}}]\n",
       "CSV row 1, column \"id\": \" -1\" does not fit field \"x\" (u8le)"},
      {"not a number", wide + "loop: [{step: s, send: a, values: {r: nan}}]\n",
       "field \"r\" (f8le) takes a number, not \"nan\""},
      {"a real beyond a double", wide + "loop: [{step: s, send: a, values: {r: 1e999}}]\n",
       "field \"r\" (f8le) takes a number, not \"1e999\""},
      // A variable a number field cannot take.
      {"a text variable in a number field",
       "types: {a: {code: 1, fields: [{name: t, type: str, size: 4}, {name: n, type: u4le}]}}\n"
       "loop: [{step: s, send: a, values: {n: \"${var.t}\"}, expect: {type: a, capture: {t: t}}}]\n",
       "t.yaml:2:39: /loop/0/values/n: field \"n\" (u4le) is a whole number: variable \"t\" may hold text"},
      {"a real variable in a whole number field",
       "types: {a: {code: 1, fields: [{name: r, type: f8le}, {name: n, type: u4le}]}}\n"
       "loop: [{step: s, send: a, values: {n: \"${var.r}\"}, expect: {type: a, capture: {r: r}}}]\n",
       "field \"n\" (u4le) is a whole number: variable \"r\" may hold a real number"},
      {"a number field checked against a text variable",
       "types: {a: {code: 1, fields: [{name: t, type: str, size: 4}, {name: n, type: u4le}]}}\n"
       "loop: [{step: s, send: a, expect: {type: a, capture: {t: t}, check: [{field: n, equal: \"${var.t}\"}]}}]\n",
       "field \"n\" (u4le) is a whole number: variable \"t\" may hold text"},
      {"a step that sends a tag and no name (the planner read a reply it has not)",
       std::string(kTypes) + "loop: [{step: s, send: !t }]\n", "t.yaml:11:24: /loop/0/send: expected a record type"},
      {"a failure's name that is no name",
       std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, or: [{type: ping, failed: \"no way\"}]}}]\n",
       "a failure's name is letters, digits and _"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(Parse(c.text, &error));
    // The found text is compared as a part, so a message may carry other errors and surroundings.
    // When the search fails, the complete message is printed, which is usually enough to see
    // whether the wording or the position has moved.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The first text has three unrelated mistakes, in a field's type, in a repeated code and in an
// unknown key, and one parse must report them together. Stopping at the first would make an author
// fix and rerun for each in turn.
TEST(ScenarioFile, EveryErrorIsNamedNotJustTheFirst) {
  const std::string text =
      "types:\n"
      "  ping:\n"
      "    code: 1\n"
      "    fields:\n"
      "      - {name: n, type: u3}\n"
      "  pong:\n"
      "    code: 1\n"
      "loop:\n"
      "  - {step: a, send: ping, bogus: 1}\n";
  std::string error;
  EXPECT_FALSE(Parse(text, &error));
  for (const char* part : {"t.yaml:5:25: /types/ping/fields/0/type: unknown field type",
                           "t.yaml:7:11: /types/pong/code: another type has this code",
                           "t.yaml:9:27: /loop/0/bogus: unknown key"}) {
    EXPECT_NE(error.find(part), std::string::npos) << part << "\nin:\n" << error;
  }
  // Names that do not resolve, four of them: each is said, not only the
  // first, and of each kind of check's mistakes, the one it makes.
  const std::string names =
      "types:\n"
      "  ping: {code: 1, fields: [{name: n, type: u1}]}\n"
      "  pong: {code: 2, fields: [{name: n, type: u1}]}\n"
      "loop:\n"
      "  - {step: a, send: pnig}\n"
      "  - {step: b, send: ping, values: {m: 1}}\n"
      "  - {step: c, send: ping, expect: {type: pong, check: [{field: x, equal: 1}], capture: {y: v}}}\n";
  EXPECT_FALSE(Parse(names, &error));
  // In this text the types themselves are sound, and the mistakes are in names that refer to them:
  // a record type, a field to fill, a field to check and a field to capture. Step c has two of
  // them, so a step is not given up at its first bad name either.
  for (const char* part : {"t.yaml:5:5: /loop/0: no record type \"pnig\"", "has no field \"m\"",
                           "record type \"pong\" has no field \"x\"", "has no field \"y\" to capture"}) {
    EXPECT_NE(error.find(part), std::string::npos) << part << "\nin:\n" << error;
  }
  // Two mistakes that concern something absent rather than something misspelt: a text without a
  // way to know its length, and a list of permitted values with nothing in it. The first pair
  // spells out its type, from which the list's element type is deduced; the second can then be
  // plain braces.
  for (const auto& [text, said] :
       {std::pair<const char*, const char*>{"types: {a: {code: 1, fields: [{name: s, type: str}]}}\nloop: [{step: x, send: a}]\n",
                                            "a str field needs a \"size\" or a \"prefix\""},
        {"types: {a: {code: 1, fields: [{name: n, type: u1}]}}\n"
         "loop: [{step: x, send: a, expect: {type: a, check: [{field: n, one_of: []}]}}]\n",
         "one_of is empty"}}) {
    EXPECT_FALSE(Parse(text, &error));
    EXPECT_NE(error.find(said), std::string::npos) << said << "\nin:\n" << error;
  }
}

// JSON is the same structure: the same scenario from either.
TEST(ScenarioFile, JsonReadsAsTheSameScenario) {
  // The text uses a big-endian field and a think time because both need interpreting beyond the
  // bare structure. The order of `u2be` has to come out as Big, and "5ms" as 5,000,000, since
  // times are held in nanoseconds.
  const std::string json = R"({"types": {"ping": {"code": 1, "fields": [{"name": "n", "type": "u2be"}]}},
    "loop": [{"step": "a", "send": "ping", "values": {"n": 513}, "think": "5ms"}]})";
  std::string error;
  const auto s = Parse(json, &error);
  ASSERT_TRUE(s) << error;
  ASSERT_EQ(s->types.size(), 1u);
  EXPECT_EQ(s->types[0].fields[0].order, Order::Big);
  ASSERT_EQ(s->loop.size(), 1u);
  EXPECT_EQ(s->loop[0].step->think.a, 5'000'000u);
}

// The number of clients is a matter of the run and not of the file, so it is checked on loading
// and not by the parser. The same file with two data rows is good for two clients and refused for
// three. It names its CSV without a folder, and the file is found beside the YAML.
TEST(ScenarioFile, ACsvNeedsARowForEveryClient) {
  WriteFile(Folder() + "two.csv", "user\nann\nbob\n");
  WriteFile(Folder() + "two.yaml", std::string(kTypes) + "csv: two.csv\nloop: [{step: a, send: ping}]\n");
  std::string error;
  EXPECT_TRUE(scenario::LoadScenario(Folder() + "two.yaml", 2, &error)) << error;
  EXPECT_FALSE(scenario::LoadScenario(Folder() + "two.yaml", 3, &error));
  EXPECT_NE(error.find("has 2 rows, fewer than the 3 clients"), std::string::npos) << error;
}

// --- one connection's flow ---

// The connection: what the flow sends is kept; it can be made to refuse.
class Wire final : public scenario::Outbox {
 public:
  // Answers whether a frame may be sent now. The size asked about is ignored: there is room for
  // everything or for nothing, as a test chooses through `full`.
  Result Ready(size_t) override { return full ? Result::Blocked : Result::Sent; }
  // Copies the frame, because the span is only lent for the call while the tests look at the bytes
  // much later. It does not look at `full`; a test that wants a refusal gets it from Ready.
  Result Send(std::span<const uint8_t> frame) override {
    frames.emplace_back(frame.begin(), frame.end());
    return Result::Sent;
  }
  // Reports the close to the flow at once, from inside the flow's own call, as a connection that
  // goes down immediately would. The flow therefore has to bear Closed() being called while it is
  // still handling a reply or a time-out. The count and the reason are recorded first.
  void Close(scenario::OnFailure how) override {
    ++closes;
    lastClose = how;
    flow->Closed();
  }
  // Set after construction, because the two need each other: the flow is built with a reference to
  // this object, and only then is there a flow to point to. It owns nothing, and it must be set
  // before anything can lead to a close.
  scenario::Flow* flow = nullptr;
  int closes = 0;
  // Keeps its starting value as long as nothing was closed, which the table of choices on failure
  // relies on: the cases that go on expect Default here together with a count of 0.
  scenario::OnFailure lastClose = scenario::OnFailure::Default;
  // Grows over the whole test and is not emptied when a connection closes or a new one opens. An
  // index therefore counts sends since the fixture was made: after four frames on connection 1,
  // the first of connection 2 is number 4.
  std::vector<Bytes> frames;
  bool full = false;
};

class Lines final : public LogSink {
 public:
  // Joins the lines to one string in the order they come. The size is given, so a zero byte in a
  // line would be kept rather than end it, and a test can search for one.
  void Write(const char* text, size_t size) noexcept override { all.append(text, size); }
  std::string all;
};

// A scenario read, planned, and one client's flow over a Wire.
struct Fixture {
  // `offset`: the number of this machine's first client in the test.
  explicit Fixture(const std::string& text, uint64_t offset = 0) {
    std::string error;
    // A constructor cannot hold gtest's fatal assertions, so a bad scenario is recorded as a
    // failure and the constructor returns early. `flow` then stays null, which is why the tests
    // check it before their first use of it.
    auto s = Parse(text, &error);
    EXPECT_TRUE(s) << error;
    if (!s) return;
    // The order from here on matters. The plan is made from the scenario in its final place on the
    // heap; hooks are loaded from the plan into the workspace that the flow calls are given later;
    // the figures take their shape from the plan; and the flow comes last, because it refers to
    // the plan, the figures, the counters and the wire.
    loaded = std::make_unique<scenario::Scenario>(std::move(*s));
    EXPECT_TRUE(scenario::MakePlan(*loaded, &plan, &error)) << error;
    EXPECT_TRUE(scenario::LoadHooks(plan, w, &error)) << error;
    plan.clientOffset = offset;
    figures = plan.EmptyFigures();
    // The client is number 3 throughout, so `${client}` in the scenarios gives 3, or 3 plus the
    // offset where a test sets one. A number other than 0 also shows up mistakes that a zero would
    // hide, such as a client term left out of a sum.
    flow = std::make_unique<scenario::Flow>(plan, 3, figures, counters, wire);
    wire.flow = flow.get();
    flow->SetLog(&lines, nullptr);
  }
  // A frame of one record, the body given.
  Bytes Frame(const char* type, const Bytes& body) const {
    // Looks the record type up by its name in the loaded scenario; the name must be one the
    // scenario declares. The type decides the header's code, not the layout of the body, which the
    // caller has laid out already.
    const scenario::RecordType* t = nullptr;
    for (const auto& r : loaded->types) {
      if (r.name == type) t = &r;
    }
    Bytes out;
    // The frame's count and header are made by the same code that sends records, and only the body
    // comes from the test. It is put in as raw bytes of exactly its own size, so a body that does
    // not suit its type can be framed too, such as the two bytes given for a five-byte reply.
    scenario::ComposeFrame(loaded->wire, *t, out,
                           [&](scenario::Encoder& e) { e.PutBytes(Sized(Kind::Bytes, 0, body.size()), body); });
    return out;
  }
  // Takes off the count in front, since a flow is handed frames without it. The result points into
  // `frame`; a frame made inside the same call expression lives until that call returns, which is
  // long enough. Scenarios with a declared header have their length among the fields instead, and
  // their tests pass the frame whole.
  std::span<const uint8_t> Payload(const Bytes& frame) const {
    return std::span<const uint8_t>(frame).subspan(static_cast<size_t>(loaded->wire.lengthBytes));
  }
  // The body of a frame the flow sent (one record).
  Bytes Body(const Bytes& frame) const { return Bytes(frame.begin() + 4 + 12, frame.end()); }
  // Finds the figures kept under a name, which may be a step's or one of the collective ones in
  // parentheses, such as "(unasked)" or "(flow)". The reference stays good while the flow runs on,
  // so a test can take it early and read newer totals from it later.
  const StepFigures& Step(const std::string& name) const {
    for (const auto& f : figures) {
      if (f.name == name) return f;
    }
    // The function has to return a reference, so a wrong name is recorded as a failure that does
    // not stop the test, and the first figures stand in. The checks that follow may then fail as
    // well; this message is the one to read first.
    ADD_FAILURE() << "no step " << name;
    return figures.front();
  }

  // Members are destroyed in the reverse of their order here. The flow stands last, so it goes
  // first, while the plan, figures, counters, wire and workspace it works with still exist. A new
  // member the flow refers to belongs above it.
  std::unique_ptr<scenario::Scenario> loaded;
  scenario::Plan plan;
  std::vector<StepFigures> figures;
  ClientCounters counters;
  Wire wire;
  Lines lines;
  scenario::Workspace w;
  std::unique_ptr<scenario::Flow> flow;
};

// The lowest `width` bytes of a number, least significant first. Negative numbers are passed as
// their unsigned bits: -2 in two bytes gives FE FF.
Bytes Le(uint64_t v, int width) {
  Bytes b;
  for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
// Joins pieces into one body, so that an expectation can be written field by field in the order of
// the record's declaration.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A header with parts that are not given as values: the magic differs by direction, the type's
// code and the flags share a byte, and the length takes as many bytes as it needs. `klen` is not
// among the step's values either, since it follows from `key`, and the checksum covers from `n` to
// its own start. The second type is there for the rule that nothing may be left over.
constexpr char kDeclared[] = R"(wire:
  header:
    - {name: magic, type: u1, value: {send: 0xa5, receive: 0x5a}}
    - {name: kind, type: b4, role: type}
    - {name: flags, type: b4}
    - {name: len, type: varint, most_bytes: 4, role: length}
types:
  rec:
    code: 3
    fields:
      - {name: n, type: varint}
      - {name: z, type: zigzag}
      - {name: name, type: cstr}
      - {name: klen, type: u1}
      - {name: key, type: str, size: klen}
      - {name: tail, type: bytes, size: rest}
      - {name: crc, type: crc32, from: n}
  short: {code: 4, exact: true, fields: [{name: a, type: u1}]}
loop: [{step: a, send: rec, values: {flags: 2, n: 300, z: -3, name: ann, key: k1, tail: {hex: "0909"}}}]
)";

// A declared header and the new kinds, as a flow writes them: bit fields
// sharing a byte, a length of 7 bits a byte filled in last, sizes taken
// from the field that says them, a checksum over its span; and read back.
TEST(RecordCodec, ADeclaredFrameIsWrittenFieldByFieldAndReadBack) {
  Fixture f(kDeclared);
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  f.flow->Due(0, 0, f.w);
  ASSERT_EQ(f.wire.frames.size(), 1u);
  const Bytes& frame = f.wire.frames[0];
  // The fields from `n` to `tail`, by hand. 300 in 7-bit groups is AC 02; zigzag turns -3 into 5;
  // the name ends with a zero; 02 is the size of "k1"; the tail is 09 09. That makes 12 bytes, and
  // with the 4 of the checksum the length is 16, the 0x10 in the frame. The 0x32 before it is type
  // 3 in the high bits and flags 2 in the low ones.
  const Bytes body{0xac, 0x02, 0x05, 'a', 'n', 'n', 0, 0x02, 'k', '1', 0x09, 0x09};
  // The header stays out of the sum, because the checksum is declared to start from `n`. That is
  // also why the magic can be swapped further down without making the checksum wrong.
  const uint32_t crc = scenario::ChecksumOf(scenario::Algorithm::Crc32, body);
  Bytes expected = Cat({{0xa5, 0x32, 0x10}, body, {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                                                   static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)}});
  EXPECT_EQ(frame, expected);

  const scenario::RecordType& rec = *f.loaded->Type("rec");
  std::vector<FieldView> views;
  std::string_view why;
  // The final `true` reads the frame as one that was sent, with the sender's magic. Without it the
  // same bytes are refused for their constant, as the second case below shows. The views follow
  // the declaration, header first: 1 is the type, 3 the length, 4 is `n` and 8 the key.
  ASSERT_TRUE(scenario::Decode(rec, frame, &views, &why, nullptr, true)) << why;
  EXPECT_EQ(views[1].u, 3u);
  EXPECT_EQ(views[2].u, 2u);
  EXPECT_EQ(views[3].u, 16u);
  EXPECT_EQ(views[4].u, 300u);
  EXPECT_EQ(views[5].s, -3);
  EXPECT_EQ(std::string(views[6].bytes.begin(), views[6].bytes.end()), "ann");
  EXPECT_EQ(std::string(views[8].bytes.begin(), views[8].bytes.end()), "k1");
  EXPECT_EQ(Bytes(views[9].bytes.begin(), views[9].bytes.end()), (Bytes{9, 9}));
  uint32_t code = 0;
  // The type's code can be had from the header alone. A receiver needs that first, since the code
  // decides which record type to decode by.
  EXPECT_TRUE(scenario::TypeCodeOf(f.loaded->wire, frame, &code));
  EXPECT_EQ(code, 3u);

  // What the server sends back, each fault named.
  const scenario::RecordType& shortType = *f.loaded->Type("short");
  // Turns the sent frame into one a server could have sent by changing the magic alone. The
  // altered copy then has one bit changed in byte 5, the zigzag number: 05 becomes 04, which is
  // still a good number, so nothing but the checksum can notice.
  Bytes received = frame;
  received[0] = 0x5a;
  Bytes flipped = received;
  flipped[5] ^= 1;
  // Each broken frame is whole up to the fault it is named for. In the one whose size says too
  // much, the header promises 6 bytes and they are all there, but `klen` says 9 with a single byte
  // behind it. In the varint case 80 announces a further byte and none comes. The pair for the
  // second type differs by one surplus byte.
  const struct {
    const char* name;
    const scenario::RecordType& type;
    Bytes bytes;
    const char* fault;  // null: read
  } cases[] = {
      {"as received", rec, received, nullptr},
      {"the sender's magic", rec, frame, "constant_mismatch"},
      {"a byte changed under the checksum", rec, flipped, "checksum_mismatch"},
      {"a size that says more than is there", rec, Cat({{0x5a, 0x30, 0x06, 0x01, 0x00, 'a', 0, 0x09, 'k'}}), "unparsable_reply"},
      {"a varint cut short", rec, {0x5a, 0x30, 0x01, 0x80}, "unparsable_reply"},
      {"a text without its zero", rec, {0x5a, 0x30, 0x03, 0x01, 0x00, 'a'}, "unparsable_reply"},
      {"exact and whole", shortType, {0x5a, 0x40, 0x01, 0x07}, nullptr},
      {"exact with a byte over", shortType, {0x5a, 0x40, 0x02, 0x07, 0x08}, "bytes_left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* fault = nullptr;
    // The reason text is for people and the fault is a fixed name for counting, so the test
    // compares the name and prints the text. The pointer is cleared for each case, or a fault kept
    // from the one before could pass for this one's.
    EXPECT_EQ(scenario::Decode(c.type, c.bytes, &views, &why, &fault), c.fault == nullptr);
    if (c.fault != nullptr) {
      EXPECT_STREQ(fault, c.fault) << why;
    }
  }
}

// Brings together the ways to say how many elements there are: an earlier field, a prefix of its
// own, or as many as reach the end. The `bare` type has parts without a length, so a tag it does
// not know cannot be passed over; `pairs` has two arrays that take their number from one field.
// The step gives no value for `n` or `klen`, which follow from the lists and texts.
constexpr char kNested[] = R"(wire:
  header:
    - {name: len, type: u2be, role: length}
    - {name: kind, type: u1, role: type}
types:
  report:
    code: 1
    fields:
      - {name: n, type: u1}
      - name: samples
        type: array
        count: n
        of:
          - {name: klen, type: u1}
          - {name: label, type: str, size: klen}
          - {name: points, type: array, prefix: u1, of: [{name: v, type: s2be}]}
      - name: options
        type: parts
        tag: u1
        length: varint
        count: rest
        of:
          - {name: mss, tag: 2, fields: [{name: value, type: u2be}]}
          - {name: nop, tag: 1}
          - {name: text, tag: 5, fields: [{name: s, type: str, size: rest}]}
  bare:
    code: 2
    fields: [{name: opts, type: parts, tag: u1, prefix: u1, of: [{name: one, tag: 1, fields: [{name: x, type: u1}]}]}]
  pairs:
    code: 3
    fields:
      - {name: n, type: u1}
      - {name: keys, type: array, count: n, of: [{name: k, type: u1}]}
      - {name: vals, type: array, count: n, of: [{name: v, type: u1}]}
loop:
  - step: a
    send: report
    values:
      samples: [{label: ab, points: [{v: -1}, {v: 2}]}, {label: "${client}", points: []}]
      options: [{mss: {value: 1460}}, nop, {text: {s: hi}}]
    expect: {type: bare, timeout: 1s, check: [{field: opts, equal: 1}]}
)";

// Arrays and parts nested in each other: counts written where the file
// says (a prefix, an earlier field, none to the end), each part's tag and
// length; read back, and what the bytes can get wrong refused by name.
TEST(RecordCodec, ArraysAndPartsAreWrittenAndReadBack) {
  Fixture f(kNested);
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  f.flow->Due(0, 0, f.w);
  ASSERT_EQ(f.wire.frames.size(), 1u);
  const Bytes frame = f.wire.frames[0];
  // The length counts what comes after its own two bytes: the type, `n`, 8 bytes for the first
  // sample, 3 for the second, and 4, 2 and 4 for the options, 23 or 0x17 in all. A part is written
  // as tag, length and content, so `nop` is 01 00, with nothing after it.
  const Bytes expected{0x00, 0x17, 0x01,                            // length 23, type 1
                       0x02,                                        // n: two samples
                       0x02, 'a', 'b', 0x02, 0xff, 0xff, 0x00, 0x02,  // "ab", points -1 and 2
                       0x01, '3', 0x00,                             // "3" (the client), no points
                       0x02, 0x02, 0x05, 0xb4,                      // mss 1460
                       0x01, 0x00,                                  // nop
                       0x05, 0x02, 'h', 'i'};                       // text "hi"
  EXPECT_EQ(frame, expected);

  const scenario::RecordType& report = *f.loaded->Type("report");
  const scenario::RecordType& bare = *f.loaded->Type("bare");
  const scenario::RecordType& pairs = *f.loaded->Type("pairs");
  std::vector<FieldView> views;
  std::string_view why;
  ASSERT_TRUE(scenario::Decode(report, frame, &views, &why)) << why;
  // Nested elements have no views of their own here: there is one view per declared field, and for
  // an array or parts field its number is the count of elements. The elements themselves are
  // walked on request, as below.
  ASSERT_EQ(views.size(), report.fields.size());
  EXPECT_EQ(views[3].u, 2u) << "samples";
  EXPECT_EQ(views[4].u, 3u) << "options";
  std::vector<std::string> seen;
  // Visits the three options in the order they have on the wire, with the part's type and its
  // values. `nop` has no fields and so no values; the text part shows 0 because its value is a
  // string and the number of that view was not set.
  scenario::ForEachElement(report.fields[4], frame, views[4], false,
                           [&](const scenario::PartType* part, const std::vector<Field>&, const std::vector<FieldView>& v) {
                             seen.push_back(part->name + (v.empty() ? "" : "=" + std::to_string(v[0].u)));
                           });
  EXPECT_EQ(seen, (std::vector<std::string>{"mss=1460", "nop", "text=0"}));

  // Gives a copy of the good frame with a single byte replaced. The offsets used below are those
  // of the expected frame: 3 is `n`, 7 the count of the first sample's points, 19 the tag of
  // `nop`, and 22 the length of the text part.
  const auto with = [&](size_t at, uint8_t byte) {
    Bytes b = frame;
    b[at] = byte;
    return b;
  };
  // The lies are counts, lengths and tags. A sample count of 200 with 21 bytes behind it, or 64
  // points with 17, has to be refused by comparing with what is left, before space is set aside or
  // elements are read. An unknown tag is harmless where a length says how far to skip, and fatal
  // in `bare`, where nothing does.
  const struct {
    const char* name;
    const scenario::RecordType& type;
    Bytes bytes;
    const char* why;  // null: read
  } cases[] = {
      {"a part of a tag not declared, passed by its length", report, with(19, 0x09), nullptr},
      {"two arrays counted by one field", pairs, {0, 6, 3, 2, 1, 2, 3, 4}, nullptr},
      {"a count that says more elements than there are bytes", report, with(3, 200), "a count that says more"},
      {"an element's count prefix beyond the record", report, with(7, 0x40), "a count that says more"},
      {"a part's length beyond the record", report, with(22, 0x30), "a part's length that says more"},
      {"a varint length cut short", report, Cat({Bytes(frame.begin(), frame.begin() + 22), {0x80}}), "cut short"},
      {"a tag not declared, with no length to pass it by", bare, {0, 4, 2, 2, 1, 7, 9}, "a part whose tag is not declared"},
      {"a prefix that counts parts that are not there", bare, {0, 4, 2, 255, 1, 7}, "a count that says more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* fault = nullptr;
    EXPECT_EQ(scenario::Decode(c.type, c.bytes, &views, &why, &fault), c.why == nullptr) << why;
    if (c.why != nullptr) {
      EXPECT_NE(why.find(c.why), std::string_view::npos) << why;
      EXPECT_STREQ(fault, "unparsable_reply");
    }
  }

  ASSERT_TRUE(scenario::Decode(report, with(19, 0x09), &views, &why)) << why;
  EXPECT_EQ(views[4].u, 3u) << "a part passed over is counted with the others";

  // A check on an array or parts field checks how many it holds.
  constexpr uint64_t kMs = 1'000'000;
  // These replies are given whole, with their length, since the header is declared field by field.
  // The first holds one part and meets the check. The second, to the next iteration's request,
  // holds two, so it fails the check and is still counted as matched: a check judges a reply that
  // has found its request.
  f.flow->Received(Bytes{0, 4, 2, 1, 1, 7}, kMs, kMs, f.w);
  f.flow->Due(2 * kMs, 2 * kMs, f.w);
  f.flow->Received(Bytes{0, 6, 2, 2, 1, 7, 1, 8}, 3 * kMs, 3 * kMs, f.w);
  const StepFigures& a = f.Step("a");
  EXPECT_EQ(a.totals.matched, 2u) << f.lines.all;
  EXPECT_EQ(a.totals.checkFailures, 1u) << "two parts where one was expected";
}

// One millisecond in the unit the flow is told times in, nanoseconds. The latency figures are in
// microseconds, so a reply after 7 ms is expected as 7'000.
constexpr uint64_t kMs = 1'000'000;

// The login waits for its reply, so nothing of the loop is sent until the token is captured. The
// requests do not wait: several may be under way, and the id from the unnamed counter, which
// starts at 0, tells their replies apart. News comes unasked and is checked by its own range.
constexpr char kLogin[] = R"(types:
  login: {code: 1, fields: [{name: user, type: str, prefix: u1}]}
  login_ok: {code: 2, fields: [{name: status, type: u1}, {name: token, type: u8le}]}
  request: {code: 3, fields: [{name: token, type: u8le}, {name: id, type: u4le}]}
  reply: {code: 4, fields: [{name: id, type: u4le}, {name: status, type: u1}]}
  news: {code: 5, fields: [{name: n, type: u1}]}
once:
  - step: login
    send: login
    values: {user: "user-${client}"}
    expect: {type: login_ok, timeout: 1s, check: [{field: status, equal: 0}], capture: {token: token}}
loop:
  - step: request
    send: request
    values: {token: "${var.token}", id: "${counter}"}
    expect: {type: reply, match: {request: id, reply: id}, wait: false, timeout: 1s,
             check: [{field: status, one_of: [0, 1]}]}
pushes:
  - {type: news, check: [{field: n, range: [1, 9]}]}
)";

// `id`, `copy` and `tag` all read one named counter, and `x` is computed from the client's number.
// The check refers to the request, so what it expects depends on which request the reply answers.
constexpr char kComputed[] = R"(counters: {id: 10}
types:
  move: {code: 1, fields: [{name: id, type: u4le}, {name: copy, type: u4le}, {name: x, type: s2le}, {name: tag, type: str, prefix: u1}]}
  moved: {code: 2, fields: [{name: id, type: u4le}, {name: state, type: s2le}]}
loop:
  - step: move
    send: move
    values: {id: counter.id, copy: "${counter.id} * 2", x: "${client} - 5", tag: "m${counter.id}"}
    expect: {type: moved, match: {request: id, reply: id}, wait: false, timeout: 1s,
             check: [{field: state, equal: "request.x + 1"}]}
)";

// Values computed from a named counter (read once a record, however many
// fields read it) and the client; a reply checked against its own
// request's field, whichever order the replies come in.
TEST(Flow, ValuesAndChecksComputedFromTheRequestAndCounters) {
  Fixture f(kComputed);
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  f.flow->Due(0, 0, f.w);
  f.flow->Due(kMs, kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 2u);
  // Client 3 gives x = 3 - 5 = -2 in both records. The counter starts at 10 and is the same
  // wherever the record reads it: id 10, copy 20, tag "m10". It moves on by one for the next
  // record, which has 11, 22 and "m11".
  EXPECT_EQ(f.Body(f.wire.frames[0]), Cat({Le(10, 4), Le(20, 4), Le(static_cast<uint64_t>(-2), 2), {3, 'm', '1', '0'}}))
      << "client 3";
  EXPECT_EQ(f.Body(f.wire.frames[1]), Cat({Le(11, 4), Le(22, 4), Le(static_cast<uint64_t>(-2), 2), {3, 'm', '1', '1'}}));
  // The reply to the second request comes first, and -1 is right for it, being x + 1. The reply to
  // the first says 5 where -1 is expected too, and is the one check failure counted.
  f.flow->Received(f.Payload(f.Frame("moved", Cat({Le(11, 4), Le(static_cast<uint64_t>(-1), 2)}))), 2 * kMs, 2 * kMs, f.w);
  f.flow->Received(f.Payload(f.Frame("moved", Cat({Le(10, 4), Le(5, 2)}))), 3 * kMs, 3 * kMs, f.w);
  const StepFigures& move = f.Step("move");
  EXPECT_EQ(move.totals.matched, 2u) << f.lines.all;
  EXPECT_EQ(move.totals.checkFailures, 1u) << "state 5 where the move's x + 1 is -1";
  EXPECT_NE(f.lines.all.find("check_failed"), std::string::npos) << f.lines.all;
}

// Checks against the request as its fields went on the wire, each reply
// echoing its request: values cut to their field's width, bounds below
// zero, an operand that divides by zero failing its check (and only its
// own operand of a one_of).
TEST(Flow, ChecksReadTheRequestAsItWentOnTheWire) {
  // `trips` is the number of request and reply rounds. The counter case needs two: it starts at
  // 65535, so the second record computes 65536, which goes out as 0 in two bytes. The echo then
  // says 0, and the check passes because request.n reads 0 as well and not 65536.
  const struct {
    const char* name;
    const char* values;
    const char* check;
    int trips;
    uint64_t failures;
  } cases[] = {
      {"a counter past its field's width", "{n: counter.c}", "{field: n, equal: request.n}", 2, 0},
      {"a negative value in an unsigned field", "{n: \"client - 5\"}", "{field: n, equal: request.n}", 1, 0},
      {"a bound below zero", "{n: 2}", "{field: n, range: [\"request.n - 5\", \"request.n + 5\"]}", 1, 0},
      {"a lower bound that divides by zero", "{n: 0}", "{field: n, range: [\"10 / request.n\", 100]}", 1, 1},
      {"one operand of one_of that divides by zero", "{n: 0}", "{field: n, one_of: [\"1 / request.n\", request.n]}", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(std::string("counters: {c: 65535}\ntypes:\n  req: {code: 1, fields: [{name: n, type: u2le}]}\n"
                          "  rep: {code: 2, fields: [{name: n, type: u2le}]}\n"
                          "loop: [{step: a, send: req, values: ") +
              c.values + ", expect: {type: rep, timeout: 1s, check: [" + c.check + "]}}]\n");
    ASSERT_TRUE(f.flow);
    f.flow->Opened(1);
    for (int i = 0; i < c.trips; ++i) {
      f.flow->Due(i * kMs, i * kMs, f.w);
      ASSERT_EQ(f.wire.frames.size(), static_cast<size_t>(i + 1));
      // The last request's body is sent back under the reply's type, which works because both
      // types are laid out alike. What the check sees as the reply is thus exactly what went on
      // the wire, cut to two bytes.
      f.flow->Received(f.Payload(f.Frame("rep", f.Body(f.wire.frames.back()))), i * kMs + 1, i * kMs + 1, f.w);
    }
    EXPECT_EQ(f.Step("a").totals.matched, static_cast<uint64_t>(c.trips));
    EXPECT_EQ(f.Step("a").totals.checkFailures, c.failures) << f.lines.all;
  }
  // A number given to a text field is that text, sent and compared.
  Fixture text("types:\n  req: {code: 1, fields: [{name: t, type: str, prefix: u1}]}\n"
               "  rep: {code: 2, fields: [{name: t, type: str, prefix: u1}]}\n"
               "loop: [{step: a, send: req, values: {t: 5}, expect: {type: rep, check: [{field: t, equal: 5}]}}]\n");
  ASSERT_TRUE(text.flow);
  text.flow->Opened(1);
  text.flow->Due(0, 0, text.w);
  ASSERT_EQ(text.wire.frames.size(), 1u);
  EXPECT_EQ(text.Body(text.wire.frames[0]), (Bytes{1, '5'}));
  text.flow->Received(text.Payload(text.Frame("rep", {1, '5'})), 1, 1, text.w);
  EXPECT_EQ(text.Step("a").totals.checkFailures, 0u) << text.lines.all;
}

// On a machine whose clients start at 100 in the whole test, client 3 is
// client 103 to the server: its number, its text and its CSV row.
TEST(Flow, AClientOffsetNumbersTheClientsAndTheirRows) {
  // One header line and 110 data rows, where row k holds "u" and k counted from 0. The text found
  // in a record so tells which row it came from. There are more than 103 rows, since the second
  // round needs row 103.
  std::string rows = "user\n";
  for (int i = 0; i < 110; ++i) rows += "u" + std::to_string(i) + "\n";
  WriteFile(Folder() + "offset.csv", rows);
  const std::string text = R"(types:
  hello: {code: 1, fields: [{name: n, type: u4le}, {name: tag, type: str, prefix: u1}, {name: user, type: str, prefix: u1}]}
csv: offset.csv
loop: [{step: a, send: hello, values: {n: "${client}", tag: "c${client}", user: "${csv.user}"}}]
)";
  for (const auto& [offset, n] : {std::pair<uint64_t, uint32_t>{0, 3}, {100, 103}}) {
    Fixture f(text, offset);
    ASSERT_TRUE(f.flow);
    f.flow->Opened(1);
    f.flow->Due(0, 0, f.w);
    ASSERT_EQ(f.wire.frames.size(), 1u);
    const std::string digits = std::to_string(n);
    // The number shows up in three forms: as four bytes, in the text "c103" and in the row's
    // "u103". The one-byte prefix is the count of digits plus one for the letter, 4 for client 103
    // and 2 for client 3.
    EXPECT_EQ(f.Body(f.wire.frames[0]), Cat({Le(n, 4), {static_cast<uint8_t>(digits.size() + 1), 'c'},
                                              Bytes(digits.begin(), digits.end()),
                                              {static_cast<uint8_t>(digits.size() + 1), 'u'},
                                              Bytes(digits.begin(), digits.end())}))
        << "offset " << offset;
  }
}

// A number captured from a reply goes into a text field as its digits,
// alone as within a text (signed read as signed), and a text field is
// checked against it by the same digits; a push's number field answered
// into a text field likewise.
TEST(Flow, ANumberVariableInATextFieldIsItsDigits) {
  Fixture f(R"(types:
  open: {code: 1, fields: [{name: id, type: u4le}]}
  opened: {code: 2, fields: [{name: n, type: u4le}, {name: s, type: s2le}, {name: name, type: str, prefix: u1}]}
  use: {code: 3, fields: [{name: alone, type: str, prefix: u1}, {name: within, type: str, prefix: u1},
                          {name: sign, type: str, prefix: u1}]}
  used: {code: 4, fields: [{name: text, type: str, prefix: u1}]}
  tick: {code: 5, fields: [{name: seq, type: u2le}]}
  ack: {code: 6, fields: [{name: seq, type: str, prefix: u1}]}
once:
  - step: open
    send: open
    expect: {type: opened, capture: {n: n, s: s}}
loop:
  - step: use
    send: use
    values: {alone: "${var.n}", within: "n=${var.n}", sign: "${var.s}"}
    expect: {type: used, check: [{field: text, equal: "${var.n}"}]}
pushes:
  - {type: tick, reply: {send: ack, values: {seq: "${push.seq}"}}}
)");
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  f.flow->Due(kMs, kMs, f.w);
  // The reply gives 4242 and -7, the latter as two bytes whose sign has to survive the capture,
  // and an empty name, which is the single zero of its prefix. The iteration that was due along
  // with the opening step goes out as soon as the variables are there, so a second frame exists
  // right after this call.
  f.flow->Received(f.Payload(f.Frame("opened", Cat({Le(4242, 4), Le(static_cast<uint64_t>(-7), 2), {0}}))), 2 * kMs,
                   2 * kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 2u) << f.lines.all;
  const auto text = [](const std::string& s) { return Cat({{static_cast<uint8_t>(s.size())}, Bytes(s.begin(), s.end())}); };
  EXPECT_EQ(f.Body(f.wire.frames[1]), Cat({text("4242"), text("n=4242"), text("-7")}));
  f.flow->Received(f.Payload(f.Frame("used", text("4242"))), 3 * kMs, 3 * kMs, f.w);
  f.flow->Due(4 * kMs, 4 * kMs, f.w);
  // The empty text is a well-formed reply, so it is matched and fails only the comparison. A zero
  // prefix must not be taken for a text that equals the captured number.
  f.flow->Received(f.Payload(f.Frame("used", text(""))), 5 * kMs, 5 * kMs, f.w);
  const StepFigures& use = f.Step("use");
  EXPECT_EQ(use.totals.matched, 2u);
  EXPECT_EQ(use.totals.checkFailures, 1u) << "the empty text is not 4242";
  // 513 is 01 02 on the wire and "513" in the answer. The record comes unasked, so the answer is
  // sent on top of the frames so far: the opening step, two uses and this one, which is index 3.
  f.flow->Received(f.Payload(f.Frame("tick", Le(513, 2))), 6 * kMs, 6 * kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 4u);
  EXPECT_EQ(f.Body(f.wire.frames[3]), text("513"));
}

// A failed check's line says what was expected where the check computes
// it, and a check of a text holding a zero byte is named whole (the byte
// written out), its line ending where it ends.
TEST(Flow, AFailedChecksLineSaysWhatWasExpected) {
  // In a raw string the backslash and the zero reach YAML as two characters, and YAML's
  // double-quoted form turns them into one zero byte. The checked text is thus three bytes long
  // with a zero in the middle, where treating it as a C string would end after the "a".
  Fixture f(R"(types:
  ask: {code: 1, fields: [{name: id, type: u4le}]}
  got: {code: 2, fields: [{name: id, type: u4le}, {name: v, type: u4le}, {name: t, type: str, prefix: u1}]}
loop:
  - step: ask
    send: ask
    values: {id: 5}
    expect: {type: got, check: [{field: v, equal: "request.id + 1"}, {field: t, equal: "a\0b"}]}
)");
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  f.flow->Due(kMs, kMs, f.w);
  // One reply fails both checks. The computed one gets " (expected 6)", which is 5 + 1, as the
  // reader could not tell it from the check's words; the constant one already says its value.
  f.flow->Received(f.Payload(f.Frame("got", Cat({Le(5, 4), Le(1, 4), {1, 'x'}}))), 2 * kMs, 2 * kMs, f.w);
  EXPECT_EQ(f.Step("ask").totals.checkFailures, 2u);
  const std::string& lines = f.lines.all;
  EXPECT_NE(lines.find(" (expected 6): the reply id=5 v=1"), std::string::npos) << lines;
  EXPECT_NE(lines.find("t == a\\x00b: the reply"), std::string::npos) << lines;
  // No real zero byte may reach the log, where it would cut the line for many readers. The same
  // holds for the name under which the check is counted, looked at last. Two failures give two
  // line ends, so nothing after the written-out zero was lost.
  EXPECT_EQ(lines.find('\0'), std::string::npos);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_EQ(f.Step("ask").checks.back().first.find('\0'), std::string::npos);
}

// What carries frameload's stamp is counted stamped; what awaits a reply,
// awaited: a stamped request, a request matched by its id, a record sent
// and forgotten.
TEST(Flow, StampedAndAwaitedAreCountedApart) {
  // None of these steps waits, so a single turn sends all three records. Echo carries a stamp and
  // awaits a reply, ask awaits one without a stamp, and note does neither: one stamped and two
  // awaited in all.
  Fixture f(R"(types:
  echo: {code: 1, fields: [{name: stamp, type: stamp}]}
  ask: {code: 2, fields: [{name: id, type: u4le}]}
  note: {code: 3, fields: [{name: id, type: u4le}]}
loop:
  - {step: echo, send: echo, expect: {type: echo, match: stamp, wait: false}}
  - {step: ask, send: ask, values: {id: 1}, expect: {type: ask, match: {request: id, reply: id}, wait: false}}
  - {step: note, send: note}
)");
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  f.flow->Due(kMs, kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 3u) << f.lines.all;
  const ClientTotals t = f.counters.Read();
  EXPECT_EQ(t.stampedSent, 1u);
  EXPECT_EQ(t.awaitedSent, 2u);
  EXPECT_EQ(f.Step("echo").totals.stampedSent, 1u);
  EXPECT_EQ(f.Step("ask").totals.stampedSent, 0u);
  EXPECT_EQ(f.Step("ask").totals.awaitedSent, 1u);
  EXPECT_EQ(f.Step("note").totals.awaitedSent + f.Step("note").totals.stampedSent, 0u);
}

// A login's token goes into every request; replies that come out of
// order are matched by their id, each to its own request.
TEST(Flow, ALoginThenRequestsMatchedByIdOutOfOrder) {
  Fixture f(kLogin);
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  EXPECT_TRUE(f.wire.frames.empty()) << "the login waits for the connection's first turn";
  f.flow->Due(10 * kMs, 10 * kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 1u) << "the login, and the turn's request behind it";
  EXPECT_EQ(f.Body(f.wire.frames[0]), Cat({{6}, Bytes{'u', 's', 'e', 'r', '-', '3'}})) << "user-${client}";
  // The token is sent with bytes that differ from one another, so that a wrong byte order or a
  // wrong offset would show in the requests that repeat it. The zero in front is the status the
  // login's check asks for.
  const Bytes ok = f.Frame("login_ok", Cat({{0}, Le(0x1122334455667788, 8)}));
  f.flow->Received(f.Payload(ok), 11 * kMs, 11 * kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 2u) << "the first turn's request, once logged in";
  // Two more turns, at 12 and 13 ms. With the request that went at 11 ms, when the login's reply
  // came, three are under way with the ids 0, 1 and 2; none holds up the next, since the step does
  // not wait.
  for (int i = 0; i < 2; ++i) f.flow->Due((12 + i) * kMs, (12 + i) * kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 4u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.Body(f.wire.frames[1 + i]), Cat({Le(0x1122334455667788, 8), Le(i, 4)})) << "request " << i;
  }
  EXPECT_EQ(f.flow->InFlight(), 3u);
  uint64_t at = 20 * kMs;
  // Replies come at 20, 21 and 22 ms for the requests 2, 0 and 1. Written at 13, 11 and 12 ms,
  // they took 7, 10 and 10 ms. Matching by order instead of by id would give 9 ms three times, so
  // the smallest and largest latencies prove the pairing.
  for (uint32_t id : {2u, 0u, 1u}) {
    f.flow->Received(f.Payload(f.Frame("reply", Cat({Le(id, 4), {0}}))), at, at, f.w);
    at += kMs;
  }
  EXPECT_EQ(f.flow->InFlight(), 0u);
  const StepFigures& request = f.Step("request");
  EXPECT_EQ(request.totals.framesSent, 3u);
  EXPECT_EQ(request.totals.matched, 3u);
  EXPECT_EQ(request.latency.Count(), 3u);
  EXPECT_EQ(request.latency.Min(), 7'000u) << "request 2: written at 13 ms, its reply the first, at 20 ms";
  EXPECT_EQ(request.latency.Max(), 10'000u) << "requests 0 and 1: 10 ms each";
  // Two clocks run for a request. From its write, request 0 took 10 ms; from 10 ms, when its
  // iteration was due but had to wait for the login, it took 11. The second figure holds the
  // delays on the client's side that the first leaves out.
  EXPECT_EQ(request.latencyFromDue.Max(), 11'000u) << "request 0 was due at 10 ms, with the login";
  EXPECT_EQ(f.Step("login").totals.matched, 1u);
  // Each frame is its reply's step's.
  EXPECT_EQ(f.Step("login").totals.framesReceived, 1u);
  EXPECT_EQ(request.totals.framesReceived, 3u);
  // The bytes counted are those of the whole frame, with the count in front of it, although the
  // flow was handed the payload without that count.
  EXPECT_EQ(request.totals.bytesReceived, 3 * f.Frame("reply", Cat({Le(0, 4), {0}})).size());
  const ClientTotals t = f.counters.Read();
  EXPECT_EQ(t.framesReceived, 4u);
  EXPECT_EQ(t.matched, 4u);
  EXPECT_EQ(t.unexpected + t.unparsable + t.checkFailures + t.timeouts + t.lost, 0u) << f.lines.all;
  EXPECT_EQ(f.lines.all, "");
}

// A coordination service's protocol: the server greets first, in a frame
// of its own header; requests carry a call id and a type, replies only
// the call id they repeat.
constexpr char kGreeted[] = R"(wire:
  header:  # replies
    - {name: len, type: u4be, role: length}
    - {name: xid, type: s4be}
    - {name: err, type: s4be}
  reply: result
  first_reply: hello
  headers:
    request:
      - {name: len, type: u4be, role: length}
      - {name: xid, type: s4be}
      - {name: op, type: u1, role: type}
    bare: [{name: len, type: u4be, role: length}]
types:
  hello: {header: bare, fields: [{name: session, type: u8be}, {name: motd, type: cstr}]}
  connect: {header: bare, fields: [{name: session, type: u8be}]}
  get: {header: request, code: 4, fields: [{name: path, type: cstr}]}
  result: {code: 100, fields: [{name: data, type: bytes, size: rest}]}
once:
  - step: greeting
    expect: {type: hello, capture: {session: session}}
  - step: connect
    send: connect
    values: {session: "${var.session}"}
loop:
  - step: get
    send: get
    values: {xid: "${counter}", path: /a}
    expect: {type: result, match: {request: xid, reply: xid}, wait: false, check: [{field: err, equal: 0}]}
)";

// Shows a connection on which the server has the first word. The greeting's reply is awaited from
// the opening, its session number goes into the next record, and the later replies carry no type:
// their layout follows from the wire's settings, and the call id says which request they answer.
TEST(Flow, AServerThatSpeaksFirstAndRepliesKnownOnlyByTheirCallId) {
  Fixture f(kGreeted);
  ASSERT_TRUE(f.flow);
  // This form of opening takes the time and the workspace, because it can start the wait for the
  // greeting there and then. Nothing is sent, as the step has nothing to send.
  f.flow->Opened(1, 5 * kMs, f.w);
  EXPECT_TRUE(f.wire.frames.empty());
  EXPECT_TRUE(f.flow->AwaitsReply()) << "the greeting is awaited from the connection's opening";
  // The length 11 covers the eight bytes of the session and "hi" with its closing zero. The frame
  // has the bare header, which is the length alone, so the first reply needs no type either.
  const Bytes hello{0, 0, 0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 'h', 'i', 0};
  f.flow->Received(hello, 7 * kMs, 7 * kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 1u) << "connect, with the session the greeting gave";
  EXPECT_EQ(f.wire.frames[0], (Bytes{0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(f.Step("greeting").totals.matched, 1u);
  EXPECT_EQ(f.Step("greeting").latency.Max(), 2'000u) << "timed from the opening at 5 ms";
  for (int i = 0; i < 2; ++i) f.flow->Due((10 + i) * kMs, (10 + i) * kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 3u);
  EXPECT_EQ(f.wire.frames[1], (Bytes{0, 0, 0, 8, 0, 0, 0, 0, 4, '/', 'a', 0})) << "the call id, the type, the path";
  // Replies in the other order, each known by its call id; the second
  // says an error.
  f.flow->Received(Bytes{0, 0, 0, 10, 0, 0, 0, 1, 0, 0, 0, 0, 'o', 'k'}, 12 * kMs, 12 * kMs, f.w);
  f.flow->Received(Bytes{0, 0, 0, 8, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x9b}, 13 * kMs, 13 * kMs, f.w);
  const StepFigures& get = f.Step("get");
  EXPECT_EQ(get.totals.matched, 2u);
  EXPECT_EQ(get.totals.checkFailures, 1u);
  EXPECT_EQ(get.latency.Max(), 3'000u) << "call 0, written at 10 ms, answered at 13";
  const ClientTotals t = f.counters.Read();
  EXPECT_EQ(t.unexpected + t.unparsable + t.timeouts + t.lost, 0u) << f.lines.all;
}

// Each fault of a reply is counted by its kind and logged: a failed
// check, a record nobody awaits, one that does not decode, one of a type
// the file does not know, a reply that never came, and one that came
// after its time-out (answering nothing, not timed).
TEST(Flow, FaultsOfRepliesAreCountedAndLoggedByKind) {
  Fixture f(kLogin);
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  f.flow->Due(10 * kMs, 10 * kMs, f.w);
  // The login is answered in the same millisecond it went out, so request 0 is written at 10 ms.
  // Request 1 follows at 11 ms and is left without a reply, to be the one that times out.
  f.flow->Received(f.Payload(f.Frame("login_ok", Cat({{0}, Le(9, 8)}))), 10 * kMs, 10 * kMs, f.w);
  f.flow->Due(11 * kMs, 11 * kMs, f.w);
  // The five records that follow are wrong in different ways, or not wrong at all, and each must
  // land in its own count. A status of 7 fails a check but still answers request 0; id 99 answers
  // nobody; two bytes are too few for a reply; news of 5 is a push as declared, and news of 0 is
  // one outside its range.
  f.flow->Received(f.Payload(f.Frame("reply", Cat({Le(0, 4), {7}}))), 12 * kMs, 12 * kMs, f.w);   // status 7
  f.flow->Received(f.Payload(f.Frame("reply", Cat({Le(99, 4), {0}}))), 12 * kMs, 12 * kMs, f.w);  // no request 99
  f.flow->Received(f.Payload(f.Frame("reply", {1, 2})), 12 * kMs, 12 * kMs, f.w);                   // too short
  f.flow->Received(f.Payload(f.Frame("news", {5})), 12 * kMs, 12 * kMs, f.w);                       // a push
  f.flow->Received(f.Payload(f.Frame("news", {0})), 12 * kMs, 12 * kMs, f.w);                       // a push out of range
  Bytes unknown = f.Frame("news", {1});
  // Byte 4 is the first of the record header, just behind the frame's four-byte count, and so the
  // lowest byte of the type's code. Changing it turns a good news record into one of code 77.
  unknown[4] = 77;  // a type the file does not declare
  f.flow->Received(f.Payload(unknown), 12 * kMs, 12 * kMs, f.w);
  // The next thing the flow needs waking for is request 1 running out, one second after its write.
  // Request 0, whose time would end sooner, has been answered, so its deadline must be gone.
  EXPECT_EQ(f.flow->NextTimer(), 11 * kMs + 1000 * kMs) << "request 1's time-out";
  f.flow->Tick(2000 * kMs, f.w);
  f.flow->Received(f.Payload(f.Frame("reply", Cat({Le(1, 4), {0}}))), 2001 * kMs, 2001 * kMs, f.w);  // too late

  const ClientTotals t = f.counters.Read();
  EXPECT_EQ(t.checkFailures, 2u) << "the reply's status, a push's n";
  EXPECT_EQ(t.unexpected, 2u) << "reply 99 and type 77";
  EXPECT_EQ(t.unparsable, 1u);
  EXPECT_EQ(t.timeouts, 1u);
  EXPECT_EQ(t.lateAfterTimeout, 1u);
  EXPECT_EQ(t.matched, 2u) << "the login and request 0";
  EXPECT_EQ(f.Step("request").latency.Count(), 1u) << "the late reply is not timed";
  EXPECT_EQ(f.Step("request").totals.timeouts, 1u);
  EXPECT_EQ(f.Step("request").totals.lateAfterTimeout, 1u);
  EXPECT_EQ(f.Step("request").totals.checkFailures, 1u);
  const StepFigures& unasked = f.Step("(unasked)");
  EXPECT_EQ(unasked.totals.unexpected, 2u);
  EXPECT_EQ(unasked.totals.unparsable, 1u);
  uint64_t news = 0;
  // Both news records are counted as pushes, the one that failed its check included: the check is
  // about its content, not about whether it was expected.
  for (const auto& [type, n] : unasked.pushes) news += type == "news" ? n : 0;
  EXPECT_EQ(news, 2u);
  for (const char* line : {"Scenario check_failed: request: ", "Scenario unexpected_reply: reply: a reply no request awaits",
                           "Scenario unparsable_reply: reply: ", "Scenario unexpected_reply: type code 77",
                           "Scenario timeout: request: no reply in time (client 3, connection 1)",
                           "Scenario late_reply: request: a reply after its request's time-out"}) {
    EXPECT_NE(f.lines.all.find(line), std::string::npos) << line << "\nin:\n" << f.lines.all;
  }
}

// An open model: an iteration due while the last still waits is queued,
// starts when that one ends, and its latency counts from its due time.
TEST(Flow, AnIterationDueWhileTheLastWaitsStartsLateFromItsDueTime) {
  Fixture f(std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, timeout: 1s}}]\n");
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  EXPECT_TRUE(f.wire.frames.empty()) << "no once steps";
  f.flow->Due(10 * kMs, 10 * kMs, f.w);
  // The first reply is not there yet, and the step waits for it, so this turn sends nothing. Its
  // due time of 20 ms is kept, though. When the first reply comes at 50 ms the second record is
  // written at once; answered at 55 ms, it took 5 ms from its write and 35 ms from its due time.
  f.flow->Due(20 * kMs, 20 * kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 1u) << "the second waits for the first's reply";
  f.flow->Received(f.Payload(f.Frame("pong", {0})), 50 * kMs, 50 * kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 2u) << "then goes at once";
  f.flow->Received(f.Payload(f.Frame("pong", {0})), 55 * kMs, 55 * kMs, f.w);
  const StepFigures& a = f.Step("a");
  EXPECT_EQ(a.totals.late, 1u);
  EXPECT_EQ(a.latency.Max(), 40'000u) << "first: 10 ms to 50 ms from its write";
  EXPECT_EQ(a.latencyFromDue.Max(), 40'000u);
  EXPECT_EQ(a.latencyFromDue.Min(), 35'000u) << "second: due at 20 ms, answered at 55 ms";
  EXPECT_EQ(a.latency.Min(), 5'000u) << "second: written at 50 ms";
  // Here the earlier iterations have ended, so the turn would send if it could. The refusal comes
  // from the connection being full, and is counted apart from the case after it, where there is no
  // connection at all.
  f.wire.full = true;
  f.flow->Due(60 * kMs, 60 * kMs, f.w);
  EXPECT_EQ(f.counters.Read().blocked, 1u) << "a connection with no room blocks the record";
  f.flow->Closed();
  f.flow->Due(70 * kMs, 70 * kMs, f.w);
  EXPECT_EQ(f.counters.Read().skipped, 1u) << "no connection: skipped";
}

// Replies matched by the stamp: each answers its own request whatever the
// order, unless the file holds the server to its order (`ordered`), as
// frameload's own echo traffic is. The wrong echoes count alike in both.
TEST(Flow, StampedRepliesAreAccountedAsEchoes) {
  // The same replies are judged by two rules. Held to its order, the server has lost request 1 as
  // soon as 2 is answered; when 1 does come it is taken off the lost and counted as reordered.
  // Left free, each reply simply answers its own, and what has no reply by the end is unanswered
  // and not lost.
  const struct {
    const char* ordered;
    uint64_t matched, reordered, lost, unanswered;
  } cases[] = {
      {"false", 4, 0, 0, 1},  // 0, 2, 1, 4 each answer their own; 3 is unanswered
      {"true", 3, 1, 1, 0},   // 2 counts 1 lost, 1 then comes: reordered; 4 counts 3 lost
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("ordered: ") + c.ordered);
    Fixture f(std::string(R"(types:
  test: {code: 0xBFCF, fields: [{name: stamp, type: stamp}, {name: body, type: padding, size: 8}]}
loop: [{step: echo, send: test, expect: {type: test, match: stamp, ordered: )") + c.ordered +
              ", wait: false, timeout: 10s}}]\n");
    ASSERT_TRUE(f.flow);
    f.flow->Opened(1);
    for (int i = 0; i < 5; ++i) f.flow->Due((1 + i) * kMs, (1 + i) * kMs, f.w);
    ASSERT_EQ(f.wire.frames.size(), 5u);
    // Plays the server by handing back a frame as it was sent. The types of request and reply are
    // the same, so the stamp in it is found where the step looks for it.
    auto echo = [&](size_t k) { f.flow->Received(f.Payload(f.wire.frames[k]), 10 * kMs, 10 * kMs, f.w); };
    echo(0);
    echo(0);  // twice
    echo(2);  // overtakes 1
    echo(1);
    Bytes corrupt = f.wire.frames[3];
    // Skips the four-byte count and the twelve-byte record header, then goes 20 bytes into the
    // stamp. A single changed bit has to be noticed; request 3 then gets no valid reply, which is
    // what leaves it open at the end.
    corrupt[4 + 12 + 20] ^= 0x40;  // inside the stamp
    f.flow->Received(f.Payload(corrupt), 10 * kMs, 10 * kMs, f.w);
    echo(4);
    // Closing settles the requests that are still waiting, so it has to come before the figures
    // are read. Without it request 3 would be in none of the counts, and the sum checked at the
    // end would fall one short of the five sent.
    f.flow->Closed();
    const StepFigures& s = f.Step("echo");
    EXPECT_EQ(s.totals.matched, c.matched);
    EXPECT_EQ(s.totals.duplicated, 1u);
    EXPECT_EQ(s.totals.reordered, c.reordered);
    EXPECT_EQ(s.totals.corrupt, 1u);
    EXPECT_EQ(s.latency.Count(), 4u) << "every reply that answered is timed";
    EXPECT_EQ(s.totals.unanswered, c.unanswered) << "3, corrupted on the way";
    const ClientTotals t = f.counters.Read();
    EXPECT_EQ(t.matched, c.matched);
    EXPECT_EQ(t.reordered, c.reordered);
    EXPECT_EQ(t.lost, c.lost);
    EXPECT_EQ(t.lost + t.unanswered, 1u) << "3, either way";
    EXPECT_EQ(t.duplicated, 1u);
    EXPECT_EQ(t.corrupt, 1u);
    // Whatever the rule, the ways to end add up to the five requests sent: 4 + 0 + 0 + 1 when left
    // free, 3 + 1 + 1 + 0 when held to the order. The duplicate and the corrupt copy stay out of
    // the sum, as they end nothing.
    EXPECT_EQ(t.matched + t.reordered + t.lost + t.unanswered, t.awaitedSent) << "every stamped request ends once";
  }
}

// On a later connection (a reconnect) the stamps count from 0 again, and a
// reply after its request's time-out stays lost, counted once, untimed.
TEST(Flow, StampsOfALaterConnectionAndRepliesAfterTheirTimeOut) {
  Fixture f(R"(types:
  test: {code: 0xBFCF, fields: [{name: stamp, type: stamp}, {name: body, type: padding, size: 8}]}
loop: [{step: echo, send: test, expect: {type: test, match: stamp, wait: false, timeout: 5ms}}]
)");
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  for (int i = 0; i < 4; ++i) f.flow->Due((1 + i) * kMs, (1 + i) * kMs, f.w);
  // The replies come at 5 ms, before the first request's time runs out at 6, so connection 1 ends
  // with its four requests matched and nothing open.
  for (size_t k = 0; k < 4; ++k) f.flow->Received(f.Payload(f.wire.frames[k]), 5 * kMs, 5 * kMs, f.w);
  f.flow->Closed();
  f.flow->Opened(2);
  f.flow->Due(10 * kMs, 10 * kMs, f.w);
  f.flow->Due(11 * kMs, 11 * kMs, f.w);
  f.flow->Due(12 * kMs, 12 * kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 7u);
  auto echo = [&](size_t k, uint64_t at) { f.flow->Received(f.Payload(f.wire.frames[k]), at, at, f.w); };
  // Frames 4, 5 and 6 are the three of connection 2. Their numbering starts over, so the frames of
  // connection 1 carry the same numbers; were the connection not looked at, the old frame echoed
  // at the end could pass for a reply to one of these.
  echo(5, 13 * kMs);  // the second of connection 2 first
  echo(4, 13 * kMs);  // then the first: each its own
  // The third request, sent at 12 ms, runs out at 17, and this tick notices it. It is counted lost
  // there and then, and the reply at 31 ms does not take that back: it adds to the late ones, and
  // its second copy to the duplicates.
  f.flow->Tick(30 * kMs, f.w);  // the third times out
  echo(6, 31 * kMs);            // and comes after all
  echo(6, 32 * kMs);            // twice: the second copy is a repeat
  echo(0, 31 * kMs);            // one of connection 1
  const StepFigures& s = f.Step("echo");
  EXPECT_EQ(s.totals.matched, 6u) << "4 on connection 1, 2 on connection 2";
  EXPECT_EQ(s.totals.timeouts, 1u);
  EXPECT_EQ(s.totals.lost, 1u) << "the timed-out one, once";
  EXPECT_EQ(s.totals.lateAfterTimeout, 1u);
  EXPECT_EQ(s.totals.duplicated, 1u) << "a late reply's second copy";
  EXPECT_EQ(s.totals.stale, 1u);
  EXPECT_EQ(s.latency.Count(), 6u);
  const ClientTotals t = f.counters.Read();
  EXPECT_EQ(t.lost, 1u);
  EXPECT_EQ(t.matched + t.reordered + t.lost, t.awaitedSent) << "every stamped request ends once";
}

// A random range of all 64 bits is drawn, not divided by zero.
TEST(Flow, ARandomRangeOfEverySixtyFourBits) {
  Fixture f(R"(types:
  r: {code: 1, fields: [{name: v, type: s8le}]}
loop: [{step: r, send: r, values: {v: {random: [-9223372036854775808, 9223372036854775807]}}}]
)");
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  // From the smallest to the largest there are 2^64 values, a count that wraps to 0 in 64 bits and
  // would then be used as a divisor. Any value drawn is right, so the test asks only that each
  // turn sent a record.
  for (int i = 0; i < 4; ++i) f.flow->Due((1 + i) * kMs, (1 + i) * kMs, f.w);
  EXPECT_EQ(f.wire.frames.size(), 4u);
}

// --- the requests a flow awaits ---

// The deadline heap against a sorted set, and the key table against a map
// of queues, over a long run of random operations with many keys alike:
// what the earliest deadline is, and which request each key's reply
// takes, agree at every step.
TEST(Requests, DeadlinesAndKeysAgreeWithPlainContainers) {
  // The seed is fixed and this generator's output is laid down by the C++ standard, so a failure
  // at a given step can be repeated with the same operations.
  std::mt19937_64 random(7);
  scenario::Requests requests;
  scenario::KeyTable table;
  // The simple counterparts. The set orders the requests by deadline with the id beside it, so
  // equal deadlines remain distinct entries; the map holds, for each key that has requests, their
  // ids from oldest to newest.
  std::multiset<std::pair<uint64_t, uint32_t>> deadlines;
  std::map<uint64_t, std::deque<uint32_t>> keys;
  for (int op = 0; op < 200'000; ++op) {
    // Multiples of 0x10000 have sixteen zero bits at the bottom. A table that took its slot from
    // the low bits as they stand would put all 97 keys in one place, so this presses on its
    // handling of collisions.
    const uint64_t key = random() % 97 * 0x10000;  // keys that share their low bits
    // Two operations out of three add a request, so the containers keep growing; an empty start
    // forces an add, since there is nothing to take. The rest are shared between replies and
    // deadlines that pass.
    if (random() % 3 != 0 || deadlines.empty()) {
      scenario::Request r;
      r.state = scenario::Request::State::Waiting;
      // Fewer than a thousand different deadlines for many thousands of requests means many ties,
      // which the heap may order as it likes.
      r.deadline = random() % 1000;
      r.key = key;
      // The request is stored first, because the table works on ids and keeps its chain through
      // the stored requests. Both plain containers then get the same id, which is what lets the
      // answers be compared later.
      const uint32_t id = requests.Add(r);
      deadlines.insert({r.deadline, id});
      table.Append(requests, key, id);
      keys[key].push_back(id);
    } else if (random() % 2 == 0) {
      // A reply of `key`: the oldest request of it, if any.
      scenario::KeyTable::Chain* chain = table.Find(key);
      // Asks with `count` and not with the subscript, which would insert an empty queue and make
      // the two sizes differ from then on.
      ASSERT_EQ(chain != nullptr, keys.count(key) > 0) << op;
      if (chain == nullptr) continue;
      const uint32_t id = table.PopHead(requests, *chain);
      ASSERT_EQ(id, keys[key].front()) << op;
      keys[key].pop_front();
      if (keys[key].empty()) keys.erase(key);
      // The stored deadline is needed to find the matching entry in the set, so the request is
      // removed from its store only after this line.
      deadlines.erase(deadlines.find({requests[id].deadline, id}));
      requests.Remove(id);
    } else {
      // The earliest deadline passes: that request leaves its key too.
      const uint32_t id = requests.Earliest();
      ASSERT_EQ(requests.NextDeadline(), deadlines.begin()->first) << op;
      // With equal deadlines there is no single right answer as to which request is earliest. The
      // deadline itself must be the smallest in the set, and the id must be one that has it; which
      // of several is not laid down.
      ASSERT_TRUE(deadlines.count({requests.NextDeadline(), id})) << op;
      deadlines.erase(deadlines.find({requests[id].deadline, id}));
      const uint64_t k = requests[id].key;
      // A request whose time has passed may stand anywhere among those of its key, unlike the
      // answered one, which is at the head. Its neighbours have to be joined up so that later
      // replies still find them in order, which the queue's `erase` from the middle copies.
      table.Unlink(requests, k, id);
      auto& queue = keys[k];
      queue.erase(std::find(queue.begin(), queue.end(), id));
      if (queue.empty()) keys.erase(k);
      requests.Remove(id);
    }
    ASSERT_EQ(requests.Size(), deadlines.size());
    // The table's size is a number of keys, not of requests, so a key has to vanish with its last
    // request. The map's empty queues are erased for the same reason.
    ASSERT_EQ(table.Size(), keys.size());
  }
}

// A reply more than 1,024 stamped sends late, with several steps stamping
// and the server held to its order: it answers its own request on its own
// step, and no figure goes below zero.
TEST(Flow, AnOrderedStampFarBehindTakesBackWhatItsOwnStepCounted) {
  Fixture f(R"(types:
  test: {code: 0xBFCF, fields: [{name: stamp, type: stamp}]}
loop:
  - step: a
    send: test
    expect: {type: test, match: stamp, ordered: true, wait: false, timeout: 60s}
  - step: b
    send: test
    expect: {type: test, match: stamp, ordered: true, wait: false, timeout: 60s}
)");
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  // Each turn sends one record for step a and one for b, so the even frames are a's and the odd
  // ones b's: 1,400 in all, numbered in one series for the connection.
  for (int i = 0; i < 700; ++i) f.flow->Due((1 + i) * kMs, (1 + i) * kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 1400u);
  auto echo = [&](size_t k) { f.flow->Received(f.Payload(f.wire.frames[k]), 800 * kMs, 800 * kMs, f.w); };
  // The very last frame, one of b's, is answered first. It leaves 700 of a's and 699 of b's behind
  // it counted as lost. The two replies that follow each take one back from the step that sent the
  // request, leaving 699 and 698.
  echo(1399);  // overtakes every other: 1,399 lost
  echo(0);     // step a's first, 1,399 sends late: reordered, on a
  echo(1);     // step b's
  for (const char* name : {"a", "b"}) {
    const StepFigures& s = f.Step(name);
    // The counts are unsigned, so taking one too many from a step would give a gigantic number
    // rather than a negative one. The bound catches that before the exact figures are compared.
    EXPECT_LT(s.totals.lost, 700u) << name;
    EXPECT_EQ(s.totals.reordered, 1u) << name;
  }
  EXPECT_EQ(f.Step("a").totals.lost, 699u);
  EXPECT_EQ(f.Step("b").totals.lost, 698u) << "its last one came first";
  const ClientTotals t = f.counters.Read();
  EXPECT_EQ(t.lost, 1397u);
  EXPECT_EQ(t.matched + t.reordered + t.lost, t.awaitedSent);
}

// Every entry for a pushed type checks what it says, not only the first;
// the push is counted once.
TEST(Flow, EveryPushEntryOfATypeChecks) {
  Fixture f(std::string(kTypes) + R"(loop: [{step: a, send: ping}]
pushes:
  - {type: pong, check: [{field: n, equal: 1}]}
  - {type: pong, check: [{field: n, range: [5, 9]}]}
)");
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  // The value 3 is neither 1 nor between 5 and 9, so both entries fail. If the second entry were
  // passed over, or the first failure ended the matter, there would be one check failure instead
  // of two.
  f.flow->Received(f.Payload(f.Frame("pong", {3})), kMs, kMs, f.w);
  const StepFigures& unasked = f.Step("(unasked)");
  EXPECT_EQ(unasked.totals.checkFailures, 2u);
  EXPECT_EQ(unasked.checks.at(0).second, 1u);
  EXPECT_EQ(unasked.checks.at(1).second, 1u);
  uint64_t pushes = 0;
  for (const auto& [type, n] : unasked.pushes) pushes += n;
  EXPECT_EQ(pushes, 1u);
}

// A push that carries a stamp of the run is timed from the stamp's write
// and due times into its type's fan-out figures; a stamp of another run is
// told apart and not timed, and bytes that are no stamp are counted so.
TEST(Flow, APushCarryingAStampIsTimedFromItsSend) {
  Fixture f(std::string(kTypes) + R"(  news: {code: 3, fields: [{name: topic, type: u1}, {name: st, type: stamp}]}
loop: [{step: a, send: ping}]
pushes:
  - {type: news}
)");
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  // Builds a news record whose stamp begins behind the one-byte topic. The run and both times are
  // parameters, so the cases can choose what the receiver is to make of them.
  const auto news = [&](uint32_t run, uint64_t written, uint64_t due) {
    Bytes body(1 + StampSize, 0);
    WriteStamp(std::span<uint8_t>(body).subspan(1), {run, 9, 1, 0, written, due});
    return f.Frame("news", body);
  };
  // The written time is 100 ms, the due time 97 and the arrival 130, which gives 30 ms from the
  // write and 33 from the due time. The second record took 10 ms by both, so the largest values
  // checked below are the first record's.
  f.flow->Received(f.Payload(news(ThisRun(), 100 * kMs, 97 * kMs)), 130 * kMs, 130 * kMs, f.w);
  f.flow->Received(f.Payload(news(ThisRun(), 200 * kMs, 200 * kMs)), 210 * kMs, 210 * kMs, f.w);
  // Differs from the good ones in its run number alone. Times stamped by another run cannot be
  // compared with this one's, so it is counted under a name of its own and kept out of the
  // latencies; the last record has the right size but no valid stamp.
  f.flow->Received(f.Payload(news(ThisRun() + 1, 100 * kMs, 100 * kMs)), 220 * kMs, 220 * kMs, f.w);
  f.flow->Received(f.Payload(f.Frame("news", Bytes(1 + StampSize, 7))), 230 * kMs, 230 * kMs, f.w);
  const StepFigures& fanOut = f.Step("(fan-out:news)");
  EXPECT_EQ(fanOut.totals.matched, 2u);
  EXPECT_EQ(fanOut.latency.Count(), 2u);
  EXPECT_EQ(fanOut.latency.Max(), 30'000u) << "from the stamp's write, in microseconds";
  EXPECT_EQ(fanOut.latencyFromDue.Max(), 33'000u);
  EXPECT_EQ(fanOut.pushes, (std::vector<std::pair<std::string, uint64_t>>{
                               {"timed", 2}, {"another run's", 1}, {"without a stamp", 1}}));
  EXPECT_EQ(f.counters.Read().matched, 0u) << "no echo of the client's own";
  EXPECT_EQ(f.Step("(unasked)").totals.unexpected, 0u);
}

// A once step that fails closes the connection; the next connection starts
// with no variable of the last.
TEST(Flow, AFailedLoginClosesItsConnectionAndTheNextStartsAfresh) {
  Fixture f(kLogin);
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  f.flow->Due(10 * kMs, 10 * kMs, f.w);
  f.flow->Received(f.Payload(f.Frame("login_ok", Cat({{0}, Le(0x55, 8)}))), 11 * kMs, 11 * kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 2u) << "the login and the first request, with token 0x55";
  // Closed by the test and not by the flow, so it does not count among the wire's closes. The two
  // closes expected later are those the flow asks for.
  f.flow->Closed();
  f.flow->Opened(2);
  f.flow->Due(20 * kMs, 20 * kMs, f.w);
  // The token is there, but the status of 1 fails the check. For a step of `once` that ends the
  // connection, so the request waiting behind it must not go out, neither with the new token nor
  // with the old 0x55.
  f.flow->Received(f.Payload(f.Frame("login_ok", Cat({{1}, Le(0x66, 8)}))), 21 * kMs, 21 * kMs, f.w);  // refused
  EXPECT_EQ(f.wire.closes, 1) << "the refused login closed the connection";
  EXPECT_FALSE(f.flow->Open());
  EXPECT_EQ(f.wire.frames.size(), 3u) << "no request after the refused login";
  EXPECT_EQ(f.Step("login").totals.closedOnFailure, 1u);
  f.flow->Opened(3);
  f.flow->Due(30 * kMs, 30 * kMs, f.w);
  // A login that gets no answer ends like a refused one. The tick lies well past the one-second
  // limit, and the second close follows from it without any record having come.
  f.flow->Tick(2000 * kMs, f.w);  // no answer: the login times out
  EXPECT_EQ(f.wire.closes, 2);
  EXPECT_EQ(f.wire.frames.size(), 4u);
  EXPECT_EQ(f.Step("login").totals.closedOnFailure, 2u);
  EXPECT_NE(f.lines.all.find("Scenario once_failed: login: no reply in time: the connection is closed"), std::string::npos)
      << f.lines.all;
}

// The expected type and `refused` call their key `id`, while `busy` has it under another name and
// so says which field to use. Only `refused` is marked as a failure. A later test inserts a line
// before `expect:` and renames `loop:` by searching this text, so its indentation and wording
// matter there too.
constexpr char kRefusing[] = R"(types:
  move: {code: 1, fields: [{name: id, type: u4le}]}
  moved: {code: 2, fields: [{name: id, type: u4le}]}
  refused: {code: 3, fields: [{name: code, type: u1}, {name: id, type: u4le}]}
  busy: {code: 4, fields: [{name: req, type: u4le}]}
loop:
  - step: move
    send: move
    values: {id: "${counter}"}
    expect:
      type: moved
      match: {request: id, reply: id}
      wait: false
      timeout: 1s
      or:
        - {type: refused, failed: refused, check: [{field: code, range: [1, 9]}]}
        - {type: busy, key: req}
)";

// A record of another type that carries a request's key answers that
// request: an error is its failure, counted by name, never unexpected and
// never a time-out; one without `failed` is an answer as good as the
// expected type's. Its checks are its own.
TEST(Flow, AnErrorRecordIsItsRequestsFailureByName) {
  Fixture f(kRefusing);
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  for (int i = 0; i < 4; ++i) f.flow->Due((10 + i) * kMs, (10 + i) * kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 4u);
  f.flow->Received(f.Payload(f.Frame("moved", Le(0, 4))), 20 * kMs, 20 * kMs, f.w);
  // Request 1 is answered by an error with a permitted code. Request 3's error has code 12, beyond
  // the 1 to 9 its own check allows, so it counts as a failure and as a failed check at once. The
  // busy record answers request 2 as an ordinary reply would.
  f.flow->Received(f.Payload(f.Frame("refused", Cat({{7}, Le(1, 4)}))), 21 * kMs, 21 * kMs, f.w);
  f.flow->Received(f.Payload(f.Frame("busy", Le(2, 4))), 22 * kMs, 22 * kMs, f.w);
  f.flow->Received(f.Payload(f.Frame("refused", Cat({{12}, Le(3, 4)}))), 23 * kMs, 23 * kMs, f.w);  // fails its check too
  f.flow->Received(f.Payload(f.Frame("refused", Cat({{1}, Le(9, 4)}))), 24 * kMs, 24 * kMs, f.w);  // no request 9
  // Far beyond every request's limit of one second. Each of the four was answered by some record,
  // so the tick must find nothing to time out.
  f.flow->Tick(5000 * kMs, f.w);
  const StepFigures& move = f.Step("move");
  EXPECT_EQ(move.totals.matched, 4u);
  EXPECT_EQ(move.totals.failed, 2u);
  EXPECT_EQ(move.failures, (std::vector<std::pair<std::string, uint64_t>>{{"refused", 2}}));
  EXPECT_EQ(move.totals.checkFailures, 1u);
  EXPECT_EQ(move.checks, (std::vector<std::pair<std::string, uint64_t>>{{"refused: code in [1, 9]", 1}}));
  EXPECT_EQ(move.totals.timeouts, 0u);
  EXPECT_EQ(move.totals.lost, 0u);
  EXPECT_EQ(f.Step("(unasked)").totals.unexpected, 1u) << "only the error that answers nothing";
  EXPECT_EQ(f.wire.closes, 0) << "a loop step goes on by default";
  EXPECT_NE(f.lines.all.find("Scenario failed: move: refused: the reply code=7 id=1 (client 3"), std::string::npos)
      << f.lines.all;
}

// A Lua file's faults are said where they lie: in it (by its own line),
// or at the value of the scenario that names what it lacks.
TEST(ScenarioFile, LuaHooksAreCheckedWhenTheFileIsRead) {
  // The files are deliberately broken in different ways: one does not parse, one lacks the
  // function asked for, one does not finish loading, and one makes reading an undefined global an
  // error. With the last, looking for a missing function must still end in the ordinary message
  // and not in the file's own.
  WriteFile(Folder() + "broken.lua", "function sign(r)\n  return r.n +\nend\n");
  WriteFile(Folder() + "hooks.lua", "function sign(r) return 1 end\n");
  WriteFile(Folder() + "spins.lua", "while true do end\n");
  WriteFile(Folder() + "strict.lua", "setmetatable(_G, {__index = function(_, k) error('undefined ' .. k, 2) end})\n"
                                     "function sign(r) return 1 end\n");
  const std::string loop = "loop: [{step: a, send: ping, values: {n: {lua: sign}}}]\n";
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"a syntax error", "lua: broken.lua\n" + std::string(kTypes) + loop, "broken.lua:3: unexpected symbol near 'end'"},
      {"a function it lacks", "lua: hooks.lua\n" + std::string(kTypes) + "loop: [{step: a, send: ping, values: {n: {lua: nope}}}]\n",
       "t.yaml:12:42: /loop/0/values/n: " + Folder() + "hooks.lua defines no function \"nope\""},
      {"a check's function it lacks",
       "lua: hooks.lua\n" + std::string(kTypes) +
           "loop: [{step: a, send: ping, expect: {type: pong, check: [{field: n, lua: judge}]}}]\n",
       "defines no function \"judge\""},
      {"no file", std::string(kTypes) + loop, "Lua function \"sign\" needs the scenario's Lua file: lua: FILE"},
      {"a file that runs away as it loads", "lua: {file: spins.lua, budget: 1ms}\n" + std::string(kTypes) + loop,
       "spins.lua:1: ran past its budget of 1000 ms"},
      {"a function a strict file lacks",
       "lua: strict.lua\n" + std::string(kTypes) + "loop: [{step: a, send: ping, values: {n: {lua: nope}}}]\n",
       "strict.lua defines no function \"nope\""},
      {"a function as a check's operand",
       std::string(kTypes) + "loop: [{step: a, send: ping, expect: {type: pong, check: [{field: n, equal: {lua: f}}]}}]\n",
       "a Lua function judges a field itself: {field: F, lua: FUNCTION}"},
      {"a budget of nothing", "lua: {file: hooks.lua, budget: 0ms}\n" + std::string(kTypes) + loop,
       "/lua/budget: a hook's budget is 1ms to 10s"},
      {"no such file", "lua: absent.lua\n" + std::string(kTypes) + loop, "/lua: cannot read"},
      {"a name that is no name", "lua: hooks.lua\n" + std::string(kTypes) + "loop: [{step: a, send: ping, values: {n: {lua: \"a b\"}}}]\n",
       "a Lua function's name is letters, digits and _"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(Parse(c.text, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// The order of the fields matters, as a hook sees those before its own: `twice` reads the id, and
// `sig` reads the body. The signature field has 64 characters because an HMAC-SHA256 is 32 bytes,
// written as two hex digits each.
constexpr char kHooks[] = R"(lua: flow-hooks.lua
csv: flow-hooks.csv
types:
  req:
    code: 1
    fields:
      - {name: id, type: u4le}
      - {name: body, type: str, prefix: u1}
      - {name: twice, type: u4le}
      - {name: sig, type: str, size: 64}
  resp: {code: 2, fields: [{name: id, type: u4le}, {name: twice, type: u4le}]}
loop:
  - step: send
    send: req
    values: {id: "${counter}", body: "what do ya want for nothing?", twice: {lua: double}, sig: {lua: sign}}
    expect:
      type: resp
      match: {request: id, reply: id}
      wait: false
      timeout: 1s
      check: [{field: twice, lua: verify}]
)";

void WriteHooks() {
  WriteFile(Folder() + "flow-hooks.csv", "user,key\nann,Jefe\n");
  WriteFile(Folder() + "flow-hooks.lua",
            "function sign(r, vars, row) return frameload.hex(frameload.hmac_sha256(row.key, r.body)) end\n"
            "function double(r, vars, row, client) return r.id * 2 + client end\n"
            "function verify(v, reply, vars, row, client) return v == reply.id * 2 + client end\n"
            "function spin() while true do end end\n"
            "function keeps() seen = 1 return 1 end\n"
            "function hungry() return #string.rep('x', 1 << 27) end\n"
            "function wordy() return 'ten' end\n"
            "function fails() error('no value today') end\n"
            "function half() return 2.5 end\n"
            "n = 0\n"
            "function bumps() n = n + 1 return n end\n"
            "function sly() while true do pcall(function() while true do end end) end end\n"
            "function poisons() frameload.hmac_sha256 = nil return 1 end\n"
            "function dodges() rawset(_G, 'n', 2) return 1 end\n");
}

// Hooks give a record's values from the fields before them, its client
// and its CSV row (an HMAC of its body, keyed by the row's key: RFC
// 4231's second case), and judge its reply's field.
TEST(Flow, LuaHooksGiveValuesAndJudgeReplies) {
  WriteHooks();
  Fixture f(kHooks);
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  f.flow->Due(0, 0, f.w);
  f.flow->Due(kMs, kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 2u) << f.lines.all;
  const std::string body = "what do ya want for nothing?";
  const Bytes text(body.begin(), body.end());
  const std::string hmac = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
  const Bytes sig(hmac.begin(), hmac.end());
  // Client 3 gives 0 * 2 + 3 = 3 for the first record and 1 * 2 + 3 = 5 for the second. The
  // signature is the same in both, as neither the body nor the row's key changes.
  EXPECT_EQ(f.Body(f.wire.frames[0]), Cat({Le(0, 4), {static_cast<uint8_t>(body.size())}, text, Le(3, 4), sig}));
  EXPECT_EQ(f.Body(f.wire.frames[1]), Cat({Le(1, 4), {static_cast<uint8_t>(body.size())}, text, Le(5, 4), sig}));
  f.flow->Received(f.Payload(f.Frame("resp", Cat({Le(0, 4), Le(3, 4)}))), 2 * kMs, 2 * kMs, f.w);
  // 4 is not 1 * 2 + 3, so the judging function says no, and the failure is counted under that
  // check's words. The step's failures list "hook" with 0: a rejection by the function is a failed
  // check and not a hook that failed.
  f.flow->Received(f.Payload(f.Frame("resp", Cat({Le(1, 4), Le(4, 4)}))), 3 * kMs, 3 * kMs, f.w);
  const StepFigures& step = f.Step("send");
  EXPECT_EQ(step.totals.matched, 2u);
  EXPECT_EQ(step.checks, (std::vector<std::pair<std::string, uint64_t>>{{"twice lua verify", 1}}));
  EXPECT_EQ(step.failures, (std::vector<std::pair<std::string, uint64_t>>{{"hook", 0}}));
}

// A hook's time is the client's: the record it makes is written once it
// has run, so its reply's latency from write holds none of it, and a step
// after it in the same turn is written (and due) after it too. Its send
// is late by it, from due. The replies come 1 ms after the turn that sent
// them; the turn's own length is measured around it.
TEST(Flow, AHooksTimeIsTheClientsNotTheServers) {
  // The loop is long enough to measure on a real clock, and the budget and the time-outs below are
  // set generously, so that a slow machine does not turn the test into one of limits.
  WriteFile(Folder() + "slow-hook.lua", "function slow(r) local n = 0 for i = 1, 20000000 do n = n + i end return n % 7 end\n");
  Fixture f(R"(lua: {file: slow-hook.lua, budget: 10s}
types:
  req: {code: 1, fields: [{name: id, type: u4le}, {name: v, type: u4le}]}
  resp: {code: 2, fields: [{name: id, type: u4le}]}
loop:
  - {step: slow, send: req, values: {id: "${counter}", v: {lua: slow}},
     expect: {type: resp, match: {request: id, reply: id}, wait: false, timeout: 60s}}
  - {step: after, send: req, values: {id: "${counter}", v: 1},
     expect: {type: resp, match: {request: id, reply: id}, wait: false, timeout: 60s}}
)");
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  const uint64_t due = 10 * kMs;
  // The flow is told the time, but the hook really runs, so its cost has to be taken from a real
  // clock around the call. The pretended arrival is then moved on by that measured time plus 1 ms.
  const auto began = std::chrono::steady_clock::now();
  f.flow->Due(due, due, f.w);
  const uint64_t turn = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count());
  ASSERT_EQ(f.wire.frames.size(), 2u) << f.lines.all;
  ASSERT_GT(turn, 2 * kMs) << "the hook is meant to take a while";
  const uint64_t arrived = due + turn + kMs;
  f.flow->Received(f.Payload(f.Frame("resp", Le(0, 4))), arrived, arrived, f.w);
  f.flow->Received(f.Payload(f.Frame("resp", Le(1, 4))), arrived, arrived, f.w);
  for (const char* step : {"slow", "after"}) {
    SCOPED_TRACE(step);
    const StepFigures& s = f.Step(step);
    ASSERT_EQ(s.totals.matched, 1u);
    // From write: the 1 ms and what of the turn was not the hook (a
    // sliver of it).
    EXPECT_GE(s.latency.Max(), 1000u);
    // From the write, the latency should be the 1 ms and a little more. Half of the turn is
    // allowed on top: that is roomy enough for an unsteady machine and still far less than the
    // whole hook, which would be in the figure if the record were timed from the turn's start.
    EXPECT_LT(s.latency.Max(), 1000 + turn / 1000 / 2) << "turn " << turn / 1000 << " us";
  }
  // One microsecond is allowed for rounding from nanoseconds. From its due time the record did
  // suffer the hook's run, so here, unlike above, the whole of it must be in the figure.
  EXPECT_GE(f.Step("slow").latencyFromDue.Min(), (turn + kMs) / 1000 - 1) << "from due: all of the turn";
  EXPECT_EQ(f.counters.late.Get(), 1u) << "the hook's send left late from its due time";

  // The same of a hook that judges a reply: the step sent after it is
  // written once it has run.
  WriteFile(Folder() + "slow-check.lua",
            "function slow(v) local n = 0 for i = 1, 20000000 do n = n + i end return n ~= 1 end\n");
  Fixture c(R"(lua: {file: slow-check.lua, budget: 10s}
types:
  req: {code: 1, fields: [{name: id, type: u4le}]}
  resp: {code: 2, fields: [{name: id, type: u4le}]}
loop:
  - {step: judged, send: req, values: {id: 0}, expect: {type: resp, timeout: 60s, check: [{field: id, lua: slow}]}}
  - {step: next, send: req, values: {id: 1}, expect: {type: resp, timeout: 60s}}
)");
  ASSERT_TRUE(c.flow);
  c.flow->Opened(1);
  c.flow->Due(due, due, c.w);
  const uint64_t replied = due + kMs;
  const auto judging = std::chrono::steady_clock::now();
  // The check runs inside this call, and the next step's record is sent from it too, since the
  // first step waited for this reply. The call's measured length is therefore the time by which
  // that record's write should have been put off.
  c.flow->Received(c.Payload(c.Frame("resp", Le(0, 4))), replied, replied, c.w);
  const uint64_t judged = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - judging).count());
  ASSERT_EQ(c.wire.frames.size(), 2u) << c.lines.all;
  ASSERT_GT(judged, 2 * kMs) << "the check is meant to take a while";
  const uint64_t back = replied + judged + kMs;
  c.flow->Received(c.Payload(c.Frame("resp", Le(1, 4))), back, back, c.w);
  const StepFigures& next = c.Step("next");
  ASSERT_EQ(next.totals.matched, 1u);
  EXPECT_GE(next.latency.Max(), 1000u);
  EXPECT_LT(next.latency.Max(), 1000 + judged / 1000 / 2) << "judged " << judged / 1000 << " us";
}

// The digests hooks sign with, against known answers (FIPS 180-2's "abc";
// an HMAC of an empty key and message), each call after the first reusing
// what the first fetched.
TEST(Hooks, DigestsGiveTheirKnownAnswers) {
  WriteFile(Folder() + "digests.lua",
            "function sha() return frameload.hex(frameload.sha256('abc')) end\n"
            "function empty() return frameload.hex(frameload.hmac_sha256('', '')) end\n"
            "K = {5, 6, 7}\n"
            "function length() local n = 0 for _ in pairs(K) do n = n + 1 end return #K * 10 + n + K[3] end\n");
  scenario::Hooks hooks;
  std::string why;
  // Functions are given by name here and called by their place in this list afterwards, so 2 means
  // `length` in the call below and 0 and 1 the two digests.
  ASSERT_TRUE(hooks.Load(Folder() + "digests.lua", {"sha", "empty", "length"}, 10'000'000, &why)) << why;
  // A table of the file's own reads as it was, locked: its length, its pairs, its fields.
  scenario::HookValue length;
  std::string none;
  ASSERT_TRUE(hooks.Value(2, {}, &length, &none, &why)) << why;
  EXPECT_EQ(length.number, 3 * 10 + 3 + 7);
  const struct {
    size_t function;
    const char* hex;
  } cases[] = {{0, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
               {1, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"}};
  // The second round repeats the same calls, because what the first one fetched is then used
  // again; a digest state that was not reset in between would give another answer.
  for (int twice = 0; twice < 2; ++twice) {
    for (const auto& c : cases) {
      scenario::HookValue value;
      std::string text;
      ASSERT_TRUE(hooks.Value(c.function, {}, &value, &text, &why)) << why;
      EXPECT_EQ(text, c.hex);
    }
  }
}

// A hook that fails, runs past its budget, keeps state of its own, asks
// for more memory than a state may hold or gives a field a value of
// another kind fails its step by name: nothing is sent, the flow goes on.
TEST(Flow, AHookThatFailsFailsItsStepByName) {
  WriteHooks();
  const struct {
    const char* hook;
    // A part of the log line expected for that hook. Most name the Lua file's line or the field
    // that could not take the value. `dodges` finds no `rawset` to call, which would otherwise
    // have let it write a global past the lock.
    const char* line;
  } cases[] = {
      {"spin", "flow-hooks.lua:4: ran past its budget of 10 ms"},
      {"keeps", "flow-hooks.lua:5: global \"seen\" set by a hook"},
      {"hungry", "not enough memory"},
      {"wordy", "wordy: gave a string to field \"twice\" (u4le), a number"},
      {"fails", "flow-hooks.lua:8: no value today"},
      {"half", "half: gave 2.5 to field \"twice\" (u4le), a whole number"},
      {"bumps", "flow-hooks.lua:11: global \"n\" set by a hook"},
      {"sly", "ran past its budget of 10 ms"},
      {"poisons", "flow-hooks.lua:13: \"hmac_sha256\" set in a table of the file or a library: they are read-only"},
      {"dodges", "global 'rawset'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hook);
    std::string text = kHooks;
    // Swaps the hook of the field `twice` for the one under test; 13 is the length of the text
    // replaced. The rest of the scenario stays good, so the failure can come from nowhere else.
    text.replace(text.find("{lua: double}"), 13, std::string("{lua: ") + c.hook + "}");
    Fixture f(text);
    ASSERT_TRUE(f.flow);
    f.flow->Opened(1);
    f.flow->Due(0, 0, f.w);
    // A second turn after the failure, so that "goes on" is really shown: the step is tried again
    // and fails again, which makes two of each count. Nothing is written in either turn, since a
    // record is not sent with one of its fields missing.
    f.flow->Due(kMs, kMs, f.w);
    EXPECT_TRUE(f.wire.frames.empty());
    const StepFigures& step = f.Step("send");
    EXPECT_EQ(step.failures, (std::vector<std::pair<std::string, uint64_t>>{{"hook", 2}}));
    EXPECT_EQ(step.totals.failed, 2u);
    EXPECT_EQ(f.wire.closes, 0) << "a loop step goes on by default";
    EXPECT_NE(f.lines.all.find(std::string("Scenario hook_failed: send: ") + c.hook + ": "), std::string::npos) << f.lines.all;
    EXPECT_NE(f.lines.all.find(c.line), std::string::npos) << f.lines.all;
  }
}

// What a failed step does, as its on_failure says: a loop step goes on by
// default, a once step closes; reconnect and stop say so to the engine,
// and a stopped client is counted.
TEST(Flow, EachChoiceOnFailureDoesWhatItSays) {
  const struct {
    const char* choice;  // "": the default
    bool once;
    int closes;
    scenario::OnFailure how;
  } cases[] = {
      {"", false, 0, scenario::OnFailure::Default},         {"continue", false, 0, scenario::OnFailure::Default},
      {"close", false, 1, scenario::OnFailure::Close},      {"reconnect", false, 1, scenario::OnFailure::Reconnect},
      {"stop", false, 1, scenario::OnFailure::Stop},        {"", true, 1, scenario::OnFailure::Close},
      {"continue", true, 0, scenario::OnFailure::Default},  {"stop", true, 1, scenario::OnFailure::Stop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.once ? "once, " : "loop, ") + (*c.choice ? c.choice : "the default"));
    std::string text = kRefusing;
    // A replacement of length 0 is an insertion, which puts the choice as a line of its own before
    // `expect:`. The default is tested by leaving the line out and not by writing some word for
    // it.
    if (*c.choice) text.replace(text.find("    expect:"), 0, std::string("    on_failure: ") + c.choice + "\n");
    // Turns the loop into set-up and then appends a small loop, so the scenario still has one; the
    // replacement returns the text itself, to which the rest is added.
    if (c.once) text.replace(text.find("loop:"), 5, "once:") += "loop: [{step: tick, send: move}]\n";
    Fixture f(text);
    ASSERT_TRUE(f.flow);
    f.flow->Opened(1);
    f.flow->Due(10 * kMs, 10 * kMs, f.w);
    f.flow->Received(f.Payload(f.Frame("refused", Cat({{7}, Le(0, 4)}))), 11 * kMs, 11 * kMs, f.w);
    EXPECT_EQ(f.wire.closes, c.closes);
    // A step of `once` that says nothing closes with Close, while one that says "continue" leaves
    // the reason untouched. Reconnect and Stop reach the wire as they are, since what to do after
    // the close is for the wire's owner to decide.
    EXPECT_EQ(f.wire.lastClose, c.how);
    EXPECT_EQ(f.flow->Open(), c.closes == 0);
    const StepFigures& move = f.Step("move");
    EXPECT_EQ(move.totals.failed, 1u);
    EXPECT_EQ(move.totals.closedOnFailure, static_cast<uint64_t>(c.closes));
    EXPECT_EQ(move.totals.stopped, c.how == scenario::OnFailure::Stop ? 1u : 0u);
    // Going on: the next record is sent (a once step that does not wait
    // has its iteration's record sent beside it).
    f.flow->Due(20 * kMs, 20 * kMs, f.w);
    // Before the failure one record was sent in the loop cases and two in the others, where the
    // set-up step does not wait and `tick` goes out in the same turn. This turn adds one more if
    // the connection is still open and none if it was closed.
    EXPECT_EQ(f.wire.frames.size(), (c.once ? 2u : 1u) + (c.closes == 0 ? 1u : 0u));
  }
}

// Branches taken on a step's reply, a repeat with waits in it, and what a
// step sets from its reply: a variable, and a named counter moved on.
// A reply that does not come leaves the branch reading nothing (0).
TEST(Flow, BranchesRepeatsAndWhatAStepSets) {
  Fixture f(R"(counters: {round: 0}
types:
  look: {code: 1, fields: [{name: id, type: u4le}]}
  seen: {code: 2, fields: [{name: hp, type: s2le}]}
  heal: {code: 3, fields: [{name: amount, type: u4le}]}
  hit: {code: 4, fields: [{name: power, type: u4le}]}
loop:
  - step: look
    send: look
    values: {id: counter.round}
    set: {last_hp: "reply.hp", counter.round: "counter.round + 10"}
    expect: {type: seen, timeout: 1s}
  - if: "reply.hp < 10"
    then: [{step: heal, send: heal, values: {amount: "100 - var.last_hp"}}]
    else:
      - repeat: 2
        steps: [{step: hit, send: hit, values: {power: "var.last_hp"}}, {wait: 5ms}]
)");
  ASSERT_TRUE(f.flow);
  const auto sent = [&](size_t i) { return f.Body(f.wire.frames.at(i)); };
  f.flow->Opened(1);
  f.flow->Due(10 * kMs, 10 * kMs, f.w);
  // A reply of hp 5 sets last_hp to 5 and takes the first branch, which sends 100 - 5 = 95. The
  // set is done before the branch and its step are reached, or the amount would come from a
  // variable not yet given.
  f.flow->Received(f.Payload(f.Frame("seen", Le(5, 2))), 11 * kMs, 11 * kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 2u);
  EXPECT_EQ(sent(0), Le(0, 4));
  EXPECT_EQ(sent(1), Le(95, 4)) << "healed: hp 5 is below 10";
  f.flow->Due(20 * kMs, 20 * kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 3u);
  // The counter was 0 for the first record and moved to 1 with it; the set then made it 1 + 10 =
  // 11, the id seen here. After this record it is 12, and the next reply makes it 22, the id of
  // the third.
  EXPECT_EQ(sent(2), Le(11, 4)) << "the counter moved on by its record, then set to itself + 10";
  f.flow->Received(f.Payload(f.Frame("seen", Le(50, 2))), 21 * kMs, 21 * kMs, f.w);
  EXPECT_EQ(f.wire.frames.size(), 4u) << "the first hit, then a wait";
  // The repeat sends, waits 5 ms and sends again. The first hit went at 21 ms, so this tick brings
  // the second. The tick at 31 ms ends the wait that follows it, and with that the iteration,
  // without a third hit.
  f.flow->Tick(26 * kMs, f.w);
  EXPECT_EQ(f.wire.frames.size(), 5u);
  f.flow->Tick(31 * kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 5u) << "two hits, no more";
  EXPECT_EQ(sent(3), Le(50, 4));
  EXPECT_EQ(sent(4), Le(50, 4));
  EXPECT_EQ(f.Step("(flow)").totals.matched, 2u) << "both iterations ended";
  f.flow->Due(40 * kMs, 40 * kMs, f.w);
  // When the time runs out there is no reply to read, so hp counts as 0 and the healing branch is
  // taken. The variable is still the 50 of the previous iteration, which gives 100 - 50 = 50.
  f.flow->Tick(2000 * kMs, f.w);  // no reply: reply.hp reads 0, and nothing was set
  ASSERT_EQ(f.wire.frames.size(), 7u);
  EXPECT_EQ(sent(5), Le(22, 4));
  EXPECT_EQ(sent(6), Le(50, 4)) << "healed by 100 - 50";
  EXPECT_EQ(f.Step("heal").totals.framesSent, 2u);
  EXPECT_EQ(f.Step("hit").totals.framesSent, 2u);
}

// Lists laid out as ops: nested repeats, branches and choices send what
// they say in the order they say it, one iteration's worth (client 3).
// A repeat that sends nothing for all it runs yields its turn instead of
// holding the thread.
TEST(Flow, NestedRepeatsBranchesAndChoicesRunInOrder) {
  int named = 0;  // step names are unique in a file
  // Writes one step that sends a ping with n as its value, so a list can be read as the numbers it
  // sends. The name is made unique with the counter above, since each use ends up in the same file
  // as others.
  const auto a = [&](int n) {
    return "{step: s" + std::to_string(named++) + ", send: ping, values: {n: " + std::to_string(n) + "}}";
  };
  // In the first case, each of the two outer rounds sends 1 and then 2 three times. A choice of
  // weight 0 is not taken: beside one of weight 1 the other is chosen, and alone it sends nothing
  // and the flow goes on to 3. The last case has 10^12 rounds that send nothing, far too many to
  // run in one call.
  const struct {
    std::string loop;
    std::vector<uint8_t> sent;  // each frame's n
  } cases[] = {
      {"[{repeat: 2, steps: [" + a(1) + ", {repeat: 3, steps: [" + a(2) + "]}]}]", {1, 2, 2, 2, 1, 2, 2, 2}},
      {"[{if: \"client == 3\", then: [" + a(1) + "], else: [" + a(2) + "]}]", {1}},
      {"[{if: \"client == 4\", then: [" + a(1) + "], else: [" + a(2) + "]}, " + a(3) + "]", {2, 3}},
      {"[{choose: [{weight: 0, steps: [" + a(1) + "]}, {weight: 1, steps: [" + a(2) + "]}]}, " + a(3) + "]", {2, 3}},
      {"[{choose: [{weight: 0, steps: [" + a(1) + "]}]}, " + a(3) + "]", {3}},
      {"[{repeat: 2, steps: [{if: \"client == 3\", then: [{repeat: 2, steps: [" + a(1) + ", {wait: 0ms}]}], else: [" + a(2) +
           "]}, " + a(3) + "]}]",
       {1, 1, 3, 1, 1, 3}},
      {"[{repeat: 1000000, steps: [{repeat: 1000000, steps: [{wait: 0ms}]}]}, " + a(4) + "]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loop);
    Fixture f(std::string(kTypes) + "loop: " + c.loop + "\n");
    ASSERT_TRUE(f.flow);
    f.flow->Opened(1);
    f.flow->Due(10 * kMs, 10 * kMs, f.w);
    std::vector<uint8_t> sent;
    for (const Bytes& frame : f.wire.frames) sent.push_back(f.Body(frame).at(0));
    EXPECT_EQ(sent, c.sent);
    if (c.sent.empty()) {
      // The timer is set one nanosecond on: the flow has stopped part of the way and asks to be
      // called again. After that call it is still in the repeats, so the step behind them has not
      // been reached.
      EXPECT_EQ(f.flow->NextTimer(), 10 * kMs + 1) << "the flow yields and goes on at its next turn";
      f.flow->Tick(10 * kMs + 1, f.w);
      EXPECT_TRUE(f.wire.frames.empty());
    } else {
      EXPECT_EQ(f.Step("(flow)").totals.matched, 1u) << "the iteration ended";
    }
  }
}

// A branch reads the reply of the step just before it, the one the flow
// waited for: another step's reply that came in the same frame (one that
// does not wait, with values of its own to set) is not read in its place.
TEST(Flow, ABranchReadsTheReplyItWaitedFor) {
  Fixture f(R"(types:
  ping: {code: 1, fields: [{name: n, type: u1}]}
  pong: {code: 2, fields: [{name: hp, type: u1}]}
  other: {code: 3, fields: [{name: v, type: u1}]}
loop:
  - {step: b, send: ping, values: {n: 2}, set: {x: "reply.v"}, expect: {type: other, wait: false}}
  - {step: a, send: ping, values: {n: 1}, expect: {type: pong}}
  - if: "reply.hp < 10"
    then: [{step: heal, send: ping, values: {n: 3}}]
    else: [{step: hit, send: ping, values: {n: "var.x"}}]
)");
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  f.flow->Due(10 * kMs, 10 * kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 2u);
  const Bytes pong = f.Frame("pong", {50}), other = f.Frame("other", {5});
  const auto payload = [&](const Bytes& frame) { return Bytes(f.Payload(frame).begin(), f.Payload(frame).end()); };
  // Two records in one frame, the awaited pong first and the other reply behind it. If the branch
  // read the latest reply, it would find 5 where hp belongs, take that as below 10 and send 3; the
  // 5 expected below comes from the other path, through the variable.
  const Bytes both = Cat({payload(pong), payload(other)});
  f.flow->Received(both, 11 * kMs, 11 * kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 3u);
  EXPECT_EQ(f.Body(f.wire.frames[2]), Bytes{5}) << "hit (hp 50), with the value the other reply set";
}

// No field of the request takes part in the matching. The server's ack carries an order number,
// and from then on the request is known by it. The quantities 5, 15, 25 and so on differ from
// request to request, so the check on `filled` shows whether a reply was tied to the right one.
constexpr char kAssigned[] = R"(counters: {n: 0}
types:
  place: {code: 1, fields: [{name: qty, type: u4le}]}
  ack: {code: 2, fields: [{name: order, type: u8le}]}
  done: {code: 3, fields: [{name: order, type: u8le}, {name: filled, type: u4le}]}
  cancelled: {code: 4, fields: [{name: ref, type: u8le}]}
loop:
  - step: place
    send: place
    values: {qty: "counter.n * 10 + 5"}
    expect:
      type: done
      match: {assigned: {type: ack, field: order}, reply: order}
      wait: false
      timeout: 1s
      check: [{field: filled, equal: "request.qty"}]
      or: [{type: cancelled, key: ref, failed: cancelled}]
)";

// A key the server assigns: each ack names the oldest request not yet
// named, in order; the records that repeat its key then answer that
// request in any order (its checks reading the request as it went). A
// record of a key nobody was given is unexpected; a request never named
// times out, and its ack, late, names it all the same: its reply is late.
TEST(Flow, AKeyTheServerAssignsInItsFirstReply) {
  Fixture f(kAssigned);
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  for (int i = 0; i < 4; ++i) f.flow->Due(i * kMs, i * kMs, f.w);  // qty 5, 15, 25, 35
  ASSERT_EQ(f.wire.frames.size(), 4u);
  // Sends one record at a time given in milliseconds, so the lines below read as a log of what the
  // server said.
  const auto in = [&](const char* type, const Bytes& body, uint64_t at) {
    f.flow->Received(f.Payload(f.Frame(type, body)), at * kMs, at * kMs, f.w);
  };
  in("ack", Le(900, 8), 10);                          // names the first (qty 5)
  in("ack", Le(700, 8), 11);                          // the second (qty 15)
  in("ack", Le(800, 8), 12);                          // the third (qty 25)
  // 700 was given to the second request, whose quantity is 15, so this passes. The first request's
  // reply two lines on says 6 where 5 was asked for and fails. Tied together by order and not by
  // the key, the two would be compared the wrong way round and both would fail.
  in("done", Cat({Le(700, 8), Le(15, 4)}), 13);       // the second's, first
  in("cancelled", Le(800, 8), 14);                    // the third, cancelled by name
  in("done", Cat({Le(900, 8), Le(6, 4)}), 15);        // the first's: filled 6 of 5, a check fails
  in("done", Cat({Le(555, 8), Le(1, 4)}), 16);        // no request was given 555
  f.flow->Tick(2000 * kMs, f.w);                      // the fourth, never named, times out
  in("ack", Le(100, 8), 2001);                        // its ack, late: names it all the same
  in("done", Cat({Le(100, 8), Le(35, 4)}), 2002);     // so its reply is late, not unexpected
  const StepFigures& place = f.Step("place");
  // The matched ones are the two orders carried out and the cancelled one, which is an answer as
  // well as a failure. The fourth is missing here because its reply came after its time had run
  // out.
  EXPECT_EQ(place.totals.matched, 3u) << f.lines.all;
  EXPECT_EQ(place.totals.checkFailures, 1u);
  EXPECT_EQ(place.failures, (std::vector<std::pair<std::string, uint64_t>>{{"cancelled", 1}}));
  EXPECT_EQ(place.totals.timeouts, 1u);
  EXPECT_EQ(place.totals.lateAfterTimeout, 1u);
  EXPECT_EQ(f.Step("(unasked)").totals.unexpected, 1u) << "only the done of 555";
  EXPECT_EQ(f.flow->InFlight(), 0u);
  // Two requests named alike: counted, and answered oldest first.
  f.flow->Due(2100 * kMs, 2100 * kMs, f.w);
  f.flow->Due(2101 * kMs, 2101 * kMs, f.w);
  in("ack", Le(42, 8), 2102);
  in("ack", Le(42, 8), 2103);
  // The two requests given 42 have the quantities 45 and 55, and the replies say them in that
  // order. The count of check failures does not rise, which is only so if the older request is
  // answered first.
  in("done", Cat({Le(42, 8), Le(45, 4)}), 2104);
  in("done", Cat({Le(42, 8), Le(55, 4)}), 2105);
  EXPECT_EQ(place.totals.keyReused, 1u);
  EXPECT_EQ(place.totals.matched, 5u);
  EXPECT_EQ(place.totals.checkFailures, 1u) << "each done the filled qty of its own request";
}

// Keys of text and of several fields: a reply answers the request whose
// key fields held what its own hold, in any order, and another record
// with the key laid out its own way (a fixed-size text) answers alike. A
// reply of the right text but another shard answers nothing.
TEST(Flow, KeysOfTextAndOfSeveralFields) {
  Fixture f(R"(types:
  get: {code: 1, fields: [{name: key, type: str, prefix: u1}, {name: shard, type: u2le}]}
  got: {code: 2, fields: [{name: shard, type: u2le}, {name: key, type: str, prefix: u1}, {name: v, type: u1}]}
  miss: {code: 3, fields: [{name: k, type: str, size: 8}, {name: s, type: u2le}]}
loop:
  - step: get
    send: get
    values: {key: "user-${counter}", shard: "${client}"}
    expect:
      type: got
      match: {request: [key, shard], reply: [key, shard]}
      wait: false
      timeout: 1s
      check: [{field: shard, equal: "request.shard"}]
      or: [{type: miss, key: [k, s], failed: miss}]
)");
  ASSERT_TRUE(f.flow);
  f.flow->Opened(1);
  for (int i = 0; i < 3; ++i) f.flow->Due((10 + i) * kMs, (10 + i) * kMs, f.w);
  ASSERT_EQ(f.wire.frames.size(), 3u);
  const auto text = [](const std::string& t) { return Bytes(t.begin(), t.end()); };
  // Lays the key's fields out in the reply's order, shard first, whereas the request has the text
  // first. The two are compared value by value and not as one run of bytes.
  const auto got = [&](uint16_t shard, const std::string& key) {
    return f.Frame("got", Cat({Le(shard, 2), {static_cast<uint8_t>(key.size())}, text(key), {9}}));
  };
  // The miss for user-0 pads its key to eight bytes with two zeros, and must still equal the six
  // characters the request carried behind a prefix. The record of shard 4 has a text that one
  // request does have, and comes before the right reply to it; taking it on the text alone would
  // use up that request.
  const Bytes replies[] = {got(3, "user-2"), f.Frame("miss", Cat({text("user-0"), {0, 0}, Le(3, 2)})), got(4, "user-1"),
                           got(3, "user-1")};
  for (const Bytes& r : replies) f.flow->Received(f.Payload(r), 20 * kMs, 20 * kMs, f.w);
  f.flow->Tick(5000 * kMs, f.w);
  const StepFigures& get = f.Step("get");
  EXPECT_EQ(get.totals.matched, 3u);
  EXPECT_EQ(get.totals.failed, 1u) << "user-0 missed";
  EXPECT_EQ(get.totals.timeouts, 0u);
  EXPECT_EQ(get.totals.checkFailures, 0u) << "no reply answered a request of another shard";
  EXPECT_EQ(f.Step("(unasked)").totals.unexpected, 1u) << "user-1 of shard 4";
}

// What frameload fills in once a frame is whole reads back as a server
// would read it: each way of counting a length, a stamp after a length of
// 7 bits a byte and under a checksum (the checksum made again once the
// stamp is written), a stamp in the header before the type, and a
// bit-field key that wraps at its width. Each frame sent comes back as its
// own reply: every one is matched, none unexpected or unparsable.
TEST(Flow, WhatFrameloadFillsInReadsBackAsAServerWouldReadIt) {
  // The body that the first two headers share: the stamp first, the free text, and a checksum from
  // `id` in the header onwards. The sum therefore covers the stamp, which is written late, and has
  // to be made after it.
  constexpr char kBody[] = "[{name: st, type: stamp}, {name: text, type: str, size: rest}, {name: sum, type: crc32c, from: id}]";
  const struct {
    const char* header;
    const char* body;
  } cases[] = {
      {"[{name: kind, type: u1, role: type}, {name: len, type: varint, role: length}, {name: id, type: b12},"
       " {name: flags, type: b4}]", kBody},
      {"[{name: kind, type: u1, role: type}, {name: len, type: u2le, role: length, counts: frame, adjust: -1},"
       " {name: id, type: b12}, {name: flags, type: b4}]", kBody},
      {"[{name: len, type: u3be, role: length, counts: after_header, adjust: 4}, {name: st, type: stamp},"
       " {name: kind, type: u1, role: type}, {name: id, type: b12}, {name: flags, type: b4}]",
       "[{name: text, type: str, size: rest}, {name: sum, type: crc32c, from: id}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Fixture f(std::string("wire: {header: ") + c.header + "}\ntypes:\n  ask: {code: 1, fields: " + c.body + "}\n" +
              "loop: [{step: a, send: ask, values: {id: \"${counter}\", text: \"some text\"},"
              " expect: {type: ask, match: {request: id, reply: id}, wait: false}}]\n");
    ASSERT_TRUE(f.flow);
    f.flow->Opened(1);
    // An id of 12 bits has 4,096 values, so 4,099 sends use 0, 1 and 2 twice. No reply is given
    // until all have been sent, so for these three ids two requests wait at the same time.
    for (int i = 0; i < 4099; ++i) f.flow->Due((10 + i) * kMs, (10 + i) * kMs, f.w);
    ASSERT_EQ(f.wire.frames.size(), 4099u);
    const scenario::RecordType& ask = *f.loaded->Type("ask");
    std::vector<FieldView> views;
    std::string_view why;
    ASSERT_TRUE(scenario::Decode(ask, f.wire.frames.back(), &views, &why, nullptr, true)) << why;
    // The field's place is found from its address in the list of fields, since it differs between
    // the headers tried. The last counter value, 4098, keeps 2 after the wrap.
    EXPECT_EQ(views[static_cast<size_t>(ask.Find("id") - ask.fields.data())].u, 4098u % 4096) << "the id at its 12 bits";
    const auto stamp = ReadStamp(views[static_cast<size_t>(ask.StampField())].bytes);
    ASSERT_TRUE(stamp) << "the stamp where a reader finds it";
    EXPECT_EQ(stamp->sequence, 4098u);
    // The frames come back in the order they went, so for an id in double use the older request is
    // answered first. The header is declared, so each frame is passed with its length still in it.
    for (const Bytes& sent : f.wire.frames) f.flow->Received(sent, 5000 * kMs, 5000 * kMs, f.w);
    const ClientTotals t = f.counters.Read();
    EXPECT_EQ(t.matched, 4099u) << "the ids that wrapped at 4096 find their requests, oldest first";
    EXPECT_EQ(t.keyReused, 3u) << "ids 0, 1 and 2 sent again while awaited";
    EXPECT_EQ(t.unexpected + t.unparsable, 0u) << f.lines.all;
  }
}

// A frame longer than its length field can say is not sent, and is said;
// a once step whose gathered record fails a check fails as a reply would.
TEST(Flow, AFrameItsLengthCannotSayAndAGatheredRecordThatFails) {
  // The text alone is 300 bytes, where a one-byte length says at most 255. The size is not known
  // from the file, as the text takes the rest of the record, so it is at the send that this is
  // refused and counted.
  Fixture tooLong("wire: {header: [{name: t, type: u1, role: type}, {name: len, type: u1, role: length}]}\n"
                  "types: {ask: {code: 1, fields: [{name: text, type: str, size: rest}]}}\n"
                  "loop: [{step: a, send: ask, values: {text: \"" + std::string(300, 'x') + "\"}}]\n");
  ASSERT_TRUE(tooLong.flow);
  tooLong.flow->Opened(1);
  tooLong.flow->Due(10 * kMs, 10 * kMs, tooLong.w);
  EXPECT_TRUE(tooLong.wire.frames.empty());
  EXPECT_EQ(tooLong.Step("a").totals.sendFailures, 1u);
  EXPECT_NE(tooLong.lines.all.find("Scenario send: a: a frame of more bytes than its length field can say"),
            std::string::npos) << tooLong.lines.all;

  Fixture login(R"(wire: {header: [{name: t, type: u1, role: type}, {name: len, type: u1, role: length}]}
types:
  hello: {code: 1}
  row: {code: 2, fields: [{name: ok, type: u1}]}
  done: {code: 3}
once:
  - step: login
    send: hello
    expect: {type: done, gather: [row], check: [{field: ok, of: row, equal: 1}, {count: row, equal: 2}]}
loop: [{step: a, send: hello}]
)");
  ASSERT_TRUE(login.flow);
  // Two logins on two connections, each of two rows and a closing record. The first time both rows
  // say 1; the second time the latter says 0. The number of rows is right in both, so the
  // difference comes from the check on the rows' `ok`.
  for (const uint8_t second : {1, 0}) {
    login.flow->Opened(second == 1 ? 1 : 2);
    login.flow->Due(10 * kMs, 10 * kMs, login.w);
    // Type 2, length 1, and then the row's single byte. Rows are gathered for the step that awaits
    // `done` and are judged when that record comes; type 3 with length 0 is that record, without
    // any content.
    login.flow->Received(Bytes{2, 1, 1}, 11 * kMs, 11 * kMs, login.w);
    login.flow->Received(Bytes{2, 1, second}, 11 * kMs, 11 * kMs, login.w);
    login.flow->Received(Bytes{3, 0}, 12 * kMs, 12 * kMs, login.w);
  }
  EXPECT_EQ(login.Step("login").totals.matched, 2u);
  EXPECT_EQ(login.wire.closes, 1) << "the second login's row failed its check: its connection closed";
  EXPECT_EQ(login.Step("login").totals.closedOnFailure, 1u);
  EXPECT_EQ(login.Step("a").totals.framesSent, 1u) << "only the first connection went on";
}

// Whether a connection may await two replies at once (its frames then read
// one at a time while reads gather): only where an iteration sends again
// before a reply it goes on without, or pushes may come.
TEST(ScenarioPlan, RepliesOverlapWhereAnIterationGoesOnWithoutItsReply) {
  // The piece that makes a step go on without its reply. Whether that can lead to two awaited
  // replies depends on what an iteration sends after it, so the rows vary the surroundings: a
  // following step, a repeat, a set-up, a branch or a choice.
  const std::string goesOn = "expect: {type: pong, wait: false}";
  const struct {
    const char* what;
    std::string flow;
    bool overlap;
  } rows[] = {
      {"one step that waits", "loop: [{step: a, send: ping, expect: {type: pong}}]\n", false},
      {"one step that goes on: the next is an interval later",
       "loop: [{step: a, send: ping, " + goesOn + "}]\n", false},
      {"a set-up that waits, then one that goes on",
       "once: [{step: s, send: ping, expect: {type: pong}}]\nloop: [{step: a, send: ping, " + goesOn + "}]\n", false},
      {"a step that goes on, then one that awaits",
       "loop: [{step: a, send: ping, " + goesOn + "}, {step: b, send: ping, expect: {type: pong}}]\n", true},
      {"a step that goes on, then one that awaits nothing",
       "loop: [{step: a, send: ping, " + goesOn + "}, {step: b, send: ping}]\n", false},
      {"a set-up that goes on, then the loop's",
       "once: [{step: s, send: ping, " + goesOn + "}]\nloop: [{step: a, send: ping, expect: {type: pong}}]\n", true},
      {"a step that goes on, repeated",
       "loop: [{repeat: 2, steps: [{step: a, send: ping, " + goesOn + "}]}]\n", true},
      {"a step that goes on, after a repeat of another",
       "loop: [{repeat: 2, steps: [{step: r, send: ping}]}, {step: a, send: ping, " + goesOn + "}]\n", false},
      {"a step that goes on, then one that only awaits",
       "loop: [{step: a, send: ping, " + goesOn + "}, {step: b, expect: {type: pong}}]\n", true},
      {"a step that goes on in one choice, one that awaits in the other",
       "loop: [{choose: [{weight: 1, steps: [{step: a, send: ping, " + goesOn +
           "}]}, {weight: 1, steps: [{step: b, send: ping, expect: {type: pong}}]}]}]\n",
       false},
      {"a step that goes on within a branch, then one that awaits after it",
       "loop: [{if: \"client\", then: [{step: a, send: ping, " + goesOn +
           "}]}, {step: b, send: ping, expect: {type: pong}}]\n",
       true},
      {"pushes", "loop: [{step: a, send: ping, expect: {type: pong}}]\npushes: [{type: pong}]\n", true},
  };
  // The answer belongs to the plan and no flow is needed for it. Of the last rows, the two ways of
  // a choice exclude each other and so do not overlap, whereas a step inside a branch can be
  // followed by the one after the branch.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string error;
    auto s = Parse(std::string(kTypes) + row.flow, &error);
    ASSERT_TRUE(s) << error;
    scenario::Plan plan;
    ASSERT_TRUE(scenario::MakePlan(*s, &plan, &error)) << error;
    EXPECT_EQ(plan.repliesOverlap, row.overlap);
  }
}

// A reply matched by order whose request shares a whole number field with
// it by name: the likely key, said as a warning (a good file, all the same).
TEST(ScenarioFile, AnOrderMatchOverALikelyKeyIsWarnedOf) {
  // The types are appended to those above it, hence the indentation of the first line. Step c is a
  // near miss on purpose: its request and reply both have a `word`, but that is text, and only a
  // whole number is taken for a likely key.
  const std::string text = std::string(kTypes) + R"(  ask: {code: 3, fields: [{name: id, type: u4le}, {name: n, type: u1}]}
  answer: {code: 4, fields: [{name: id, type: u4le}, {name: word, type: str, size: 4}]}
loop:
  - {step: a, send: ask, expect: {type: answer}}
  - {step: b, send: ask, expect: {type: answer, match: {request: id, reply: id}}}
  - {step: c, send: ping, expect: {type: answer}}
)";
  std::string error;
  auto s = Parse(text, &error);
  ASSERT_TRUE(s) << error;
  scenario::Plan plan;
  ASSERT_TRUE(scenario::MakePlan(*s, &plan, &error)) << error;
  const std::vector<std::string> warnings = scenario::ScenarioWarnings(*s, plan);
  ASSERT_EQ(warnings.size(), 1u) << "step a only: b matches by the key, c's request has no id";
  EXPECT_NE(warnings[0].find("warning: step \"a\" is matched by order, but its request and reply share the field \"id\""),
            std::string::npos)
      << warnings[0];
  // The warning ends in something that can be pasted into the step, the very match that step b
  // uses. It names the field on both sides, so it has to be built from the shared name and not be
  // a fixed sentence.
  EXPECT_NE(warnings[0].find("match: {request: id, reply: id}"), std::string::npos) << warnings[0];
}

}  // namespace
