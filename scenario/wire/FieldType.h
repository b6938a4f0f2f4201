// What each kind of declared field is on the wire, one type a family,
// each with its whole behaviour: its name in a file, what its value is to
// a step, a check and a hook, the bytes it takes, whether a literal fits
// it, how it is written and read back, and how `scenario show` and a log
// line word it. A field's own settings (its width, its order, its size)
// are the Field's; a FieldType reads them and keeps none of its own.
//
//   numbers    u1 u2le u3be ... s8le f4le f8be   (NumberTypes.cpp)
//   varint     varint zigzag                      (Varint.cpp)
//   bits       b1 .. b32                          (Bits.cpp)
//   text       bytes str cstr padding             (Text.cpp)
//   stamp      stamp                              (Stamp.cpp)
//   checksums  crc32 crc32c crc16 adler32 sum8 xor8  (Checksums.cpp)
//   lists      array parts                        (Lists.cpp: their elements
//              are structures of their own, which the codec walks)
//
// The registry (Registry.cpp) has a row for each: the names it takes, what
// makes a Field of one, and the words of the "expected u1, u2le ..." list.
// A new kind is its file, its row there, and its name in `Kind`.
//
// Plain constant objects; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Encoding.h"
#include "Numbers.h"
#include "Scenario.h"

namespace scenario {

struct FieldView;

// What a field's value is to a step (what it is given), a check (what it
// is compared with) and a hook (what it is handed).
enum class Holds : uint8_t {
  Whole,  // a whole number (checksums and bits too)
  Real,   // a floating-point number
  Text,   // bytes or text (a stamp's and a padding's bytes too)
  List,   // an array's elements, a parts field's parts: its count is its number
};

// A value as a step gives it to a field: a whole number's bits, a real,
// and text (for bytes and text fields).
struct Given {
  uint64_t bits = 0;
  double real = 0;
  std::span<const uint8_t> text;
};

// The bit fields of a run, as the fields of a structure are written or
// read one after another.
struct RunState {
  uint64_t run = 0;
};

// What reading one field found: the bytes it takes from where it starts,
// or why it cannot be read there (`fault` its name: "unparsable_reply",
// "constant_mismatch", "checksum_mismatch").
struct Got {
  size_t bytes = 0;
  const char* why = nullptr;
  const char* fault = "unparsable_reply";
  size_t length = SIZE_MAX;  // the field's own span, where it is not the bytes taken (a bit field's run)
  static Got Fail(const char* why, const char* fault = "unparsable_reply") { return {0, why, fault}; }
};

// What a field is read against: the views of the fields before it in its
// structure (a size another field says, where a checksum starts).
struct ReadContext {
  std::span<const FieldView> before;
};

// A field's options as its file gives them (`size`, `prefix`, `from`,
// `order`, `most_bytes`), for the type to read what it takes. The reader
// of the file implements it over the file's own nodes; every call that
// finds the option wrong does not return (the file's error, with its
// place).
class FieldOptions {
 public:
  virtual bool Has(const char* key) const = 0;
  // The option's text (a name, "rest", "big"); `expected` says what it
  // should be, where it is not text.
  virtual std::string Text(const char* key, const char* expected) const = 0;
  // Whether the option is a plain text (not a list, not a map), and its text.
  virtual bool IsText(const char* key, std::string* text) const = 0;
  // A whole number from `low` to `high`.
  virtual uint64_t Whole(const char* key, uint64_t low, uint64_t high) const = 0;
  // A list of two whole numbers from `low` to `high`, the first no more
  // than the second (a drawn size); false: not a list.
  virtual bool Pair(const char* key, uint64_t low, uint64_t high, uint64_t* first, uint64_t* second) const = 0;
  // The field's error at `key` (or at the field, with an empty key).
  [[noreturn]] virtual void Fail(const char* key, const std::string& what) const = 0;

 protected:
  ~FieldOptions() = default;
};

class FieldType {
 public:
  // What its value is, and whether frameload makes it: the same for every
  // field of the type, and asked once a field of every record, so kept
  // here rather than asked by a virtual call.
  static constexpr bool kMade = true;
  explicit constexpr FieldType(Holds holds, bool made = false) : holds_(holds), made_(made) {}
  virtual ~FieldType() = default;

  // --- what it is ---
  // Its name as a file writes it ("u4le", "b3", "cstr", "crc16").
  virtual std::string Name(const Field& f) const = 0;
  // Reads what the file says of it besides its type (its size, prefix,
  // checksum span ...) into `f` (named `written` in the file); an option it
  // does not take is the file's error.
  virtual void Configure(const FieldOptions& options, const std::string& written, Field* f) const = 0;
  Holds Values(const Field&) const { return holds_; }
  // Whether it takes option `key` of those only some types take (`from`,
  // `order`, `most_bytes`: a checksum's, a varint's): the reader refuses
  // the others before the field is made of its name.
  virtual bool TakesOption(const std::string& key, const Field& f) const { (void)key, (void)f; return false; }
  // A whole number read as signed (s2le, zigzag).
  virtual bool Signed(const Field&) const { return false; }
  // Its value is frameload's to make (a stamp, padding, a checksum): a step
  // gives it none.
  bool Made(const Field&) const { return made_; }
  // The bits of a whole number as the wire holds them (what a key of it
  // can tell apart, what a value becomes once written): 64 where the wire
  // holds any.
  virtual int WholeBits(const Field&) const { return 64; }
  // The most an unsigned value of it holds, every bit set: the bound of a
  // constant, a count, a type code and a length (a signed length says
  // half), and the mask of a key of it.
  virtual uint64_t Most(const Field& f) const {
    const int bits = WholeBits(f);
    return bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  }
  // Whether it can play `role` in a header (a length, a type code, a
  // constant), or give another field its size or count (`Role::Plain`).
  virtual bool Takes(Role role, const Field& f) const { (void)role, (void)f; return false; }
  // A field of a record only, never of a nested structure (a stamp, a
  // checksum).
  virtual bool OfRecordOnly() const { return false; }
  // Its size depends on its value (7 bits a byte): it cannot lie before a
  // header's length, nor after one that counts past the header.
  virtual bool Varies(const Field&) const { return false; }
  // Its bytes carry nothing (padding): no hook is handed it.
  virtual bool Blank() const { return false; }
  // Its size is known once the bytes before it are (a fixed size, 7 bits
  // a byte, a bit field's share of its run): it may be a header's.
  virtual bool Delimited(const Field& f) const { return FixedSize(f) > 0; }
  // A list whose elements are parts, each chosen by its tag.
  virtual bool Tagged() const { return false; }
  // A whole number of a fixed number of bytes (u2le, s4be): what a reply
  // may echo of its request where a key would be likely.
  virtual bool FixedNumber() const { return false; }
  // --- the bytes it takes ---
  // When fixed (a run of bit fields: its last field takes the run's bytes,
  // the others none); 0 where its size varies.
  virtual size_t FixedSize(const Field& f) const = 0;
  // The fewest it may take.
  virtual size_t LeastSize(const Field& f) const { return FixedSize(f); }

  // --- what it takes ---
  // Whether `literal` (a number or a text as a file writes it) can be
  // the field's value as it stands: a whole number within its bits, a
  // number for a real, anything for text (its length is judged apart).
  virtual bool Fits(const Field& f, const std::variant<int64_t, uint64_t, double, std::string>& literal) const;
  // Whether every whole number from `low` to `high` fits (a random range,
  // a CSV cell's number).
  virtual bool FitsRange(const Field& f, int64_t low, int64_t high) const;
  // Whether a CSV cell's whole number fits (`negative`: `value` is below 0;
  // else `bits` is the number).
  virtual bool FitsCell(const Field& f, int64_t value, uint64_t bits, bool negative) const;

  // --- on the wire ---
  // Appends the field with the value given (or room for what frameload
  // fills in once the record is whole).
  virtual void Put(const Field& f, const Given& v, std::vector<uint8_t>& out, RunState& run) const = 0;
  // Reads the field at `at` of `body` into `v` (its numbers, or its bytes).
  virtual Got Get(const Field& f, std::span<const uint8_t> body, size_t at, FieldView& v, RunState& run,
                  const ReadContext& context) const = 0;

  // --- in words ---
  // Its value as `scenario show` says it, and its kind (its name, and
  // where in its bytes it lies); whether it shows bytes of its own (a bit
  // field beside the run's first shares the first's).
  virtual std::string Words(const Field& f, const FieldView& v) const = 0;
  virtual std::string Title(const Field& f) const { return Name(f); }
  virtual bool ShowsBytes(const Field&) const { return true; }
  // Its value as a log line's record says it ("7", "\"text\"", "16 bytes");
  // empty: the record's description leaves it out.
  virtual std::string Brief(const Field& f, const FieldView& v) const = 0;

 private:
  const Holds holds_;
  const bool made_;
};

// The type of a kind.
const FieldType& TypeOfKind(Kind kind);
// The type of field `f`: the one that named it, else its kind's (a Field
// made in code).
inline const FieldType& TypeOf(const Field& f) { return f.type != nullptr ? *f.type : TypeOfKind(f.kind); }

// Whole numbers as checks and keys read them, and the signed ones of them.
inline bool IsWhole(const Field& f) { return TypeOf(f).Values(f) == Holds::Whole; }
inline bool IsSigned(const Field& f) { return TypeOf(f).Signed(f); }
// Reals; bytes and text of the record's own (not a stamp's, not a
// padding's); arrays and parts; and what a check compares as a number: a
// whole number, or how many a list holds.
inline bool IsReal(const Field& f) { return TypeOf(f).Values(f) == Holds::Real; }
inline bool IsText(const Field& f) { return TypeOf(f).Values(f) == Holds::Text && !TypeOf(f).Made(f); }
inline bool IsList(const Field& f) { return TypeOf(f).Values(f) == Holds::List; }
inline bool IsNumber(const Field& f) { return IsWhole(f) || IsList(f); }
// Fields whose value frameload makes (a step gives them none): by their
// type, or as a header's length, type or constant, or another's size.
inline bool Made(const Field& f) {
  return TypeOf(f).Made(f) || f.role == Role::Length || f.role == Role::Type || f.role == Role::Constant || f.sizeGiver;
}

// A field of the type a file names (`name`: "u4le", "zigzag", "array"):
// its kind, its type and what the name says of it. False: no type is so
// named.
bool NameType(const std::string& name, Field* f);
// Every type's name, as the reader lists them when a name is not one.
const std::string& TypeNames();
// A type that has no size: `size` or `prefix` refused.
void RefuseSize(const FieldOptions& options, const std::string& written);


// The checksum of `bytes` by `algorithm`, and the bytes it takes.
uint32_t ChecksumOf(Algorithm algorithm, std::span<const uint8_t> bytes);
int ChecksumBytes(Algorithm algorithm);

}  // namespace scenario
