// Bit fields, b1 .. b32: packed high bit first, side by side, into runs
// of whole bytes (at most 8). The run is read at its first field and its
// bytes taken at its last, where they are written too.
#include <cinttypes>
#include <cstdio>

#include "FieldType.h"
#include "RecordCodec.h"

namespace scenario {

namespace {

bool FirstOfRun(const Field& f) { return f.bitShift + f.bits == f.runBytes * 8; }

class BitsType final : public FieldType {
 public:
  BitsType() : FieldType(Holds::Whole) {}
  std::string Name(const Field& f) const override {
    std::string name = "b";  // appended: GCC 12 at -O3 warns (-Wrestrict) of "b" + a string's insert
    return name += std::to_string(f.bits);
  }
  void Configure(const FieldOptions& o, const std::string& written, Field*) const override {
    RefuseSize(o, written);
  }
  int WholeBits(const Field& f) const override { return f.bits; }
  bool Delimited(const Field&) const override { return true; }
  bool Takes(Role role, const Field&) const override { return role == Role::Type || role == Role::Constant; }
  size_t FixedSize(const Field& f) const override { return f.runEnds ? static_cast<size_t>(f.runBytes) : 0; }
  bool Fits(const Field& f, const std::variant<int64_t, uint64_t, double, std::string>& l) const override {
    return std::holds_alternative<uint64_t>(l) && std::get<uint64_t>(l) < (uint64_t{1} << f.bits);
  }
  bool FitsRange(const Field& f, int64_t low, int64_t high) const override {
    return low >= 0 && static_cast<uint64_t>(high) < (uint64_t{1} << f.bits);
  }
  bool FitsCell(const Field& f, int64_t, uint64_t bits, bool negative) const override {
    return !negative && bits < (uint64_t{1} << f.bits);
  }
  void Put(const Field& f, const Given& v, std::vector<uint8_t>& out, RunState& state) const override {
    if (FirstOfRun(f)) state.run = 0;  // the run's first (highest) field
    const uint64_t mask = (uint64_t{1} << f.bits) - 1;
    state.run |= (v.bits & mask) << f.bitShift;
    if (f.runEnds) PutNumber(out, state.run, f.runBytes, Order::Big);
  }
  Got Get(const Field& f, std::span<const uint8_t> body, size_t at, FieldView& v, RunState& state,
          const ReadContext&) const override {
    if (FirstOfRun(f)) {  // the run's first field: the run is read
      if (body.size() - at < static_cast<size_t>(f.runBytes)) return Got::Fail("too short for its fields");
      state.run = GetNumber(body.subspan(at), f.runBytes, Order::Big);
    }
    v.u = (state.run >> f.bitShift) & ((uint64_t{1} << f.bits) - 1);
    v.s = static_cast<int64_t>(v.u);
    v.f = static_cast<double>(v.u);
    Got got{f.runEnds ? static_cast<size_t>(f.runBytes) : 0};
    got.length = static_cast<size_t>(f.runBytes);
    return got;
  }
  std::string Words(const Field& f, const FieldView& v) const override { return Brief(f, v); }
  std::string Brief(const Field&, const FieldView& v) const override {
    char number[32];
    std::snprintf(number, sizeof number, "%" PRIu64, v.u);
    return number;
  }
  std::string Title(const Field& f) const override {
    return Name(f) + " (bits " + std::to_string(f.bitShift) + "-" + std::to_string(f.bitShift + f.bits - 1) + ")";
  }
  bool ShowsBytes(const Field& f) const override { return FirstOfRun(f); }
};

}  // namespace

const FieldType& BitFields() {
  static const BitsType type;
  return type;
}

// "b1" .. "b32".
bool NameBits(const std::string& name, Field* f) {
  if (name.size() < 2 || name.size() > 3 || name[0] != 'b') return false;
  int n = 0;
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    n = n * 10 + (name[i] - '0');
  }
  if (n < 1 || n > 32) return false;
  f->kind = Kind::Bits;
  f->bits = n;
  return true;
}

}  // namespace scenario
