// The field types, one row a family of names: what a name makes, and the
// words it adds to the list the reader gives of them. A new kind of field
// is its file, its row here (and in TypeOfKind), and its name in `Kind`.
#include "FieldType.h"

namespace scenario {

// Each family's type (its own file).
const FieldType& UnsignedNumbers();
const FieldType& SignedNumbers();
const FieldType& FloatNumbers();
const FieldType& Varints();
const FieldType& BitFields();
const FieldType& ByteFields();
const FieldType& TextFields();
const FieldType& Paddings();
const FieldType& Stamps();
const FieldType& Checksums();
const FieldType& Arrays();
const FieldType& PartsLists();
bool NameNumber(const std::string& name, Field* f);
bool NameBits(const std::string& name, Field* f);
bool NameChecksum(const std::string& name, Field* f);

namespace {

// A name that is one word.
template <Kind kind>
bool Word(const std::string& name, const char* word, Field* f) {
  if (name != word) return false;
  f->kind = kind;
  return true;
}

struct Row {
  bool (*name)(const std::string& name, Field* f);  // false: not one of the row's names
  const char* words;  // in the list of every type
};

constexpr Row kRows[] = {
    {NameNumber, "u1, u2le, u2be, u3le, u3be, u4le, u4be, u8le, u8be, s1 ... s8be, f4le, f4be, f8le, f8be"},
    {[](const std::string& n, Field* f) {
       return Word<Kind::String>(n, "str", f) || Word<Kind::Bytes>(n, "bytes", f) || Word<Kind::Padding>(n, "padding", f);
     },
     "str, bytes, padding"},
    {[](const std::string& n, Field* f) { return Word<Kind::Stamp>(n, "stamp", f); }, "stamp"},
    {[](const std::string& n, Field* f) {
       if (n != "varint" && n != "zigzag") return false;
       f->kind = Kind::Varint;
       f->zigzag = n == "zigzag";
       return true;
     },
     "varint, zigzag"},
    {NameBits, "b1 ... b32"},
    {[](const std::string& n, Field* f) {
       if (!Word<Kind::String>(n, "cstr", f)) return false;
       f->terminated = true;
       return true;
     },
     "cstr"},
    {NameChecksum, "crc32, crc32c, crc16, adler32, sum8, xor8"},
    {[](const std::string& n, Field* f) { return Word<Kind::Array>(n, "array", f) || Word<Kind::Parts>(n, "parts", f); },
     "array, parts"},
};

}  // namespace

const FieldType& TypeOfKind(Kind kind) {
  switch (kind) {
    case Kind::Unsigned: return UnsignedNumbers();
    case Kind::Signed: return SignedNumbers();
    case Kind::Float: return FloatNumbers();
    case Kind::Varint: return Varints();
    case Kind::Bits: return BitFields();
    case Kind::Bytes: return ByteFields();
    case Kind::String: return TextFields();
    case Kind::Padding: return Paddings();
    case Kind::Stamp: return Stamps();
    case Kind::Checksum: return Checksums();
    case Kind::Array: return Arrays();
    case Kind::Parts: return PartsLists();
  }
  return UnsignedNumbers();
}

bool NameType(const std::string& name, Field* f) {
  for (const Row& row : kRows) {
    if (row.name(name, f)) {
      f->type = &TypeOfKind(f->kind);
      return true;
    }
  }
  f->type = nullptr;
  return false;
}

const std::string& TypeNames() {
  static const std::string names = [] {
    std::string list;
    for (const Row& row : kRows) list += (list.empty() ? "" : ", ") + std::string(row.words);
    return list;
  }();
  return names;
}

}  // namespace scenario
