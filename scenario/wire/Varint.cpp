// Whole numbers of 7 bits a byte, low first, the high bit saying more
// follow: `varint` (LEB128; MQTT's form with most_bytes: 4) and `zigzag`,
// its signed form.
#include <cinttypes>
#include <cstdio>

#include "FieldType.h"
#include "RecordCodec.h"

namespace scenario {

namespace {

class VarintType final : public FieldType {
 public:
  VarintType() : FieldType(Holds::Whole) {}
  std::string Name(const Field& f) const override { return f.zigzag ? "zigzag" : "varint"; }
  void Configure(const FieldOptions& o, const std::string& written, Field* f) const override {
    if (o.Has("most_bytes")) f->mostBytes = static_cast<int>(o.Whole("most_bytes", 1, 10));
    RefuseSize(o, written);
  }
  bool TakesOption(const std::string& key, const Field& f) const override { return key == "most_bytes" && !f.zigzag; }
  bool Signed(const Field& f) const override { return f.zigzag; }
  bool Takes(Role role, const Field& f) const override { return role != Role::Plain && !f.zigzag; }
  size_t FixedSize(const Field&) const override { return 0; }
  bool Varies(const Field&) const override { return true; }
  bool Delimited(const Field&) const override { return true; }
  size_t LeastSize(const Field&) const override { return 1; }
  bool Fits(const Field& f, const std::variant<int64_t, uint64_t, double, std::string>& l) const override {
    return std::holds_alternative<uint64_t>(l) || (f.zigzag && std::holds_alternative<int64_t>(l));
  }
  bool FitsRange(const Field& f, int64_t low, int64_t) const override { return f.zigzag || low >= 0; }
  bool FitsCell(const Field& f, int64_t, uint64_t, bool negative) const override { return f.zigzag || !negative; }
  void Put(const Field& f, const Given& v, std::vector<uint8_t>& out, RunState&) const override {
    if (f.role == Role::Length) return;  // its size depends on its value: put in when known
    uint64_t bits = v.bits;
    if (f.zigzag) bits = (bits << 1) ^ static_cast<uint64_t>(static_cast<int64_t>(bits) >> 63);
    PutVarint(out, bits);
  }
  Got Get(const Field& f, std::span<const uint8_t> body, size_t at, FieldView& v, RunState&,
          const ReadContext&) const override {
    uint64_t raw = 0;
    const size_t need = GetVarint(body.subspan(at), f.mostBytes, &raw);
    if (need == 0) return Got::Fail("a variable-length number cut short or too long");
    v.u = raw;
    v.s = f.zigzag ? static_cast<int64_t>(raw >> 1) ^ -static_cast<int64_t>(raw & 1) : static_cast<int64_t>(raw);
    if (f.zigzag) v.u = static_cast<uint64_t>(v.s);
    v.f = f.zigzag ? static_cast<double>(v.s) : static_cast<double>(v.u);
    return {need};
  }
  std::string Words(const Field& f, const FieldView& v) const override { return Brief(f, v); }
  std::string Brief(const Field& f, const FieldView& v) const override {
    char number[32];
    if (f.zigzag) {
      std::snprintf(number, sizeof number, "%" PRId64, v.s);
    } else {
      std::snprintf(number, sizeof number, "%" PRIu64, v.u);
    }
    return number;
  }
};

}  // namespace

const FieldType& Varints() {
  static const VarintType type;
  return type;
}

}  // namespace scenario
