// Records of a scenario as bytes: one encoder and one decoder walk a record
// type's fields in order, each field written and read by its type
// (wire/FieldType.h lists them); no code is written per record type.
// Implemented in wire/Codec.cpp. How frames are cut and told apart is
// wire/Framing.h's.
//
// With a declared header a record is a frame: the header's fields first
// (the length, the type, magic numbers), written and read with the rest;
// what frameload makes (lengths, sizes, checksums) is filled in once the
// record's bytes are all there.
//
// Pure: functions on bytes and plain state; no allocation once the
// buffers given have grown to the largest record.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "FieldType.h"
#include "Numbers.h"
#include "Scenario.h"

namespace scenario {

// One field of a decoded record: a number (as each kind reads it) or the
// bytes it holds (a string without its prefix or zero padding, a stamp).
struct FieldView {
  uint64_t u = 0;
  int64_t s = 0;
  double f = 0;
  std::span<const uint8_t> bytes;
  size_t offset = 0, length = 0;  // where the whole field lies in the body (its prefix and padding included)
};

// Appends the fields of one record to `out`, the caller saying each
// field's value in order (Put* of the field's kind, once each). Arrays
// and parts: PutList, then each element's fields between Open and Close.
class Encoder {
 public:
  // `starts`, when given, gets where each field starts (one Put a field;
  // a nested structure's are taken back by its Close). A record with
  // arrays or parts needs it.
  explicit Encoder(std::vector<uint8_t>& out, std::vector<uint32_t>* starts = nullptr) : out_(out), starts_(starts) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  // The field's value, written as its type writes it (FieldType::Put):
  // room for what is filled in later where frameload makes it.
  void Put(const Field& f, const Given& v) {
    Start();
    TypeOf(f).Put(f, v, out_, run_);
  }
  // The same of a whole number, a real, bytes or text.
  void PutUnsigned(const Field& f, uint64_t v);
  void PutSigned(const Field& f, int64_t v);
  void PutFloat(const Field& f, double v);
  // Bytes and String: `v` (cut to a fixed size, zero-padded to it), or
  // after its length prefix (cut to what the prefix can say).
  void PutBytes(const Field& f, std::span<const uint8_t> v);
  void PutPadding(size_t n);
  // A stamp's 40 bytes, zero for now: returns where they start in `out`.
  size_t PutStamp();
  // An array or parts field of `n` elements: its count prefix, or the
  // count written into `giver` (the earlier field of the same structure
  // that says it; already put).
  void PutList(const Field& f, uint64_t n, const Field* giver);
  // One element of array `f`, or one part of parts field `f` (its tag
  // and room for its length): the fields of its structure follow, then
  // Close, which fills in the sizes its fields say and the part's length.
  void Open(const Field& f, const PartType* part = nullptr);
  void Close();
  // False once a part was longer than its length can say (the frame is
  // not to be sent).
  bool Fits() const { return fits_; }

 private:
  void Start() {
    if (starts_ != nullptr) starts_->push_back(static_cast<uint32_t>(out_.size()));
  }
  size_t Base() const { return depth_ == 0 ? 0 : levels_[depth_ - 1].mark; }
  struct Level {
    const Field* list = nullptr;
    const std::vector<Field>* fields = nullptr;
    const PartType* part = nullptr;
    size_t mark = 0;      // its first field's entry in `starts`
    size_t lengthAt = 0;  // a part: where its length goes
    size_t valueAt = 0;   // a part: where its value starts
  };
  std::vector<uint8_t>& out_;
  std::vector<uint32_t>* starts_;
  RunState run_;  // the bit fields of a run so far
  Level levels_[kMostNesting];
  int depth_ = 0;
  bool fits_ = true;
};

// The elements of an array or parts field `f` of a record decoded from
// `frame` (`v` its view), one at a time: onElement(part, fields, views),
// `part` null for an array's element, `views` one per field of `fields`
// (offsets in `frame`); parts of tags not declared are passed over. `sent`:
// a frame frameload wrote (its constants are the ones it sends). For
// showing a record; it allocates.
void ForEachElement(const Field& f, std::span<const uint8_t> frame, const FieldView& v, bool sent,
                    const std::function<void(const PartType*, const std::vector<Field>&,
                                             const std::vector<FieldView>&)>& onElement);

// The bytes a field of fixed size takes in a frame (a run of bit fields:
// its last field takes the run's bytes, the others none; 0 for a field
// whose size varies).
inline size_t FixedSize(const Field& f) { return TypeOf(f).FixedSize(f); }

// A declared frame's lengths, sizes and checksums, filled in once its
// fields are written (`starts` as the Encoder gave them, moved on past a
// length of 7 bits a byte put in). False: the frame is longer than its
// length field can say.
bool FinishFrame(const RecordType& type, std::vector<uint8_t>& out, std::vector<uint32_t>& starts);
// Its checksums again, after bytes under them changed (a stamp written).
void FinishChecksums(const RecordType& type, std::vector<uint8_t>& out, const std::vector<uint32_t>& starts);

// Decodes `body` as a record of `type` into `fields` (one view a field;
// the vector is resized, not reallocated once large enough). False, with
// why, when the body is too short for a field or a prefix says more than
// is left; bytes after the last field are allowed (a newer peer's).
// `fault`, when given, gets the fault's name: "unparsable_reply",
// "constant_mismatch", "checksum_mismatch" or "bytes_left" (an `exact`
// type's). `sent`: the record is one frameload wrote (its constants are
// the ones it sends). `decoded`, when given, gets how many of the
// record's fields were read whole, in order (all of them but for a
// failure: those before the field that failed).
bool Decode(const RecordType& type, std::span<const uint8_t> body, std::vector<FieldView>* fields,
            std::string_view* why, const char** fault = nullptr, bool sent = false, size_t* decoded = nullptr);

// A decoded record in a few words for a log line: "id=17 status=3
// name=\"ann\"" (its first fields, numbers as numbers, text cut short,
// bytes and stamps by their size, padding left out).
std::string Describe(const RecordType& type, const std::vector<FieldView>& fields);

}  // namespace scenario

// The frame around records (counts, record headers, a declared header's
// type): Framing.h.
#include "Framing.h"
