// Whole numbers of 1 to 8 bytes, unsigned (u1, u2le, u3be, ... u8be) or
// signed (s1 ... s8be), and IEEE floats (f4le ... f8be), in either order.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "FieldType.h"
#include "RecordCodec.h"

namespace scenario {

namespace {

std::string NumberName(char letter, const Field& f) {
  std::string name(1, letter);
  name += std::to_string(f.width);
  if (f.width > 1) name += f.order == Order::Big ? "be" : "le";
  return name;
}

std::string Printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printed(const char* format, ...) {
  char text[64];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Whole numbers of a fixed width, signed or not: what they share.
class WholeNumberType : public FieldType {
 public:
  WholeNumberType() : FieldType(Holds::Whole) {}
  bool FixedNumber() const override { return true; }
  void Configure(const FieldOptions& o, const std::string& written, Field*) const override {
    RefuseSize(o, written);
  }
  int WholeBits(const Field& f) const override { return 8 * f.width; }
  size_t FixedSize(const Field& f) const override { return static_cast<size_t>(f.width); }
  void Put(const Field& f, const Given& v, std::vector<uint8_t>& out, RunState&) const override {
    PutNumber(out, v.bits, f.width, f.order);
  }
};

class UnsignedType final : public WholeNumberType {
 public:
  std::string Name(const Field& f) const override { return NumberName('u', f); }
  bool Takes(Role role, const Field& f) const override {
    return role == Role::Constant || role == Role::Plain || f.width <= 4;  // a length or a type: 1 to 4 bytes
  }
  bool Fits(const Field& f, const std::variant<int64_t, uint64_t, double, std::string>& l) const override {
    return std::holds_alternative<uint64_t>(l) && FitsUnsigned(std::get<uint64_t>(l), f.width);
  }
  bool FitsRange(const Field& f, int64_t low, int64_t high) const override {
    return low >= 0 && FitsUnsigned(static_cast<uint64_t>(high), f.width);
  }
  bool FitsCell(const Field& f, int64_t, uint64_t bits, bool negative) const override {
    return !negative && FitsUnsigned(bits, f.width);
  }
  Got Get(const Field& f, std::span<const uint8_t> body, size_t at, FieldView& v, RunState&,
          const ReadContext&) const override {
    const size_t need = static_cast<size_t>(f.width);
    if (body.size() - at < need) return Got::Fail("too short for its fields");
    v.u = GetNumber(body.subspan(at), f.width, f.order);
    v.s = static_cast<int64_t>(v.u);
    v.f = static_cast<double>(v.u);
    return {need};
  }
  std::string Words(const Field&, const FieldView& v) const override { return Printed("%" PRIu64, v.u); }
  std::string Brief(const Field&, const FieldView& v) const override { return Printed("%" PRIu64, v.u); }
};

class SignedType final : public WholeNumberType {
 public:
  std::string Name(const Field& f) const override { return NumberName('s', f); }
  bool Signed(const Field&) const override { return true; }
  bool Fits(const Field& f, const std::variant<int64_t, uint64_t, double, std::string>& l) const override {
    if (const auto* i = std::get_if<int64_t>(&l)) return FitsSigned(*i, f.width);
    const auto* u = std::get_if<uint64_t>(&l);
    return u != nullptr && *u <= INT64_MAX && FitsSigned(static_cast<int64_t>(*u), f.width);
  }
  bool FitsRange(const Field& f, int64_t low, int64_t high) const override {
    return FitsSigned(low, f.width) && FitsSigned(high, f.width);
  }
  bool FitsCell(const Field& f, int64_t value, uint64_t, bool) const override { return FitsSigned(value, f.width); }
  Got Get(const Field& f, std::span<const uint8_t> body, size_t at, FieldView& v, RunState&,
          const ReadContext&) const override {
    const size_t need = static_cast<size_t>(f.width);
    if (body.size() - at < need) return Got::Fail("too short for its fields");
    const uint64_t bits = GetNumber(body.subspan(at), f.width, f.order);
    const int shift = 64 - 8 * f.width;
    v.s = shift > 0 ? static_cast<int64_t>(bits << shift) >> shift : static_cast<int64_t>(bits);
    v.u = static_cast<uint64_t>(v.s);
    v.f = static_cast<double>(v.s);
    return {need};
  }
  std::string Words(const Field&, const FieldView& v) const override { return Printed("%" PRId64, v.s); }
  std::string Brief(const Field&, const FieldView& v) const override { return Printed("%lld", static_cast<long long>(v.s)); }
};

class FloatType final : public FieldType {
 public:
  FloatType() : FieldType(Holds::Real) {}
  std::string Name(const Field& f) const override { return NumberName('f', f); }
  void Configure(const FieldOptions& o, const std::string& written, Field*) const override {
    RefuseSize(o, written);
  }
  size_t FixedSize(const Field& f) const override { return static_cast<size_t>(f.width); }
  void Put(const Field& f, const Given& v, std::vector<uint8_t>& out, RunState&) const override {
    uint64_t bits = 0;
    if (f.width == 4) {
      const float narrow = static_cast<float>(v.real);
      uint32_t b;
      std::memcpy(&b, &narrow, sizeof b);
      bits = b;
    } else {
      std::memcpy(&bits, &v.real, sizeof bits);
    }
    PutNumber(out, bits, f.width, f.order);
  }
  Got Get(const Field& f, std::span<const uint8_t> body, size_t at, FieldView& v, RunState&,
          const ReadContext&) const override {
    const size_t need = static_cast<size_t>(f.width);
    if (body.size() - at < need) return Got::Fail("too short for its fields");
    const uint64_t bits = GetNumber(body.subspan(at), f.width, f.order);
    if (f.width == 4) {
      const uint32_t narrow = static_cast<uint32_t>(bits);
      float x;
      std::memcpy(&x, &narrow, sizeof x);
      v.f = x;
    } else {
      std::memcpy(&v.f, &bits, sizeof v.f);
    }
    return {need};
  }
  std::string Words(const Field&, const FieldView& v) const override { return Printed("%g", v.f); }
  std::string Brief(const Field&, const FieldView& v) const override { return Printed("%g", v.f); }
};

}  // namespace

const FieldType& UnsignedNumbers() {
  static const UnsignedType type;
  return type;
}
const FieldType& SignedNumbers() {
  static const SignedType type;
  return type;
}
const FieldType& FloatNumbers() {
  static const FloatType type;
  return type;
}

// "u4le", "s2be", "u1", "f8le": kind, width, order; false if not such a name.
bool NameNumber(const std::string& name, Field* f) {
  if (name.size() < 2 || (name[0] != 'u' && name[0] != 's' && name[0] != 'f')) return false;
  const int width = name[1] - '0';
  const std::string order = name.substr(2);
  if (order != "" && order != "le" && order != "be") return false;
  if (name[0] == 'f' ? (width != 4 && width != 8)
                     : (width != 1 && width != 2 && width != 4 && width != 8 && !(width == 3 && name[0] == 'u'))) {
    return false;
  }
  if (order.empty() && width != 1) return false;  // more than a byte: the order must be said
  f->kind = name[0] == 'u' ? Kind::Unsigned : name[0] == 's' ? Kind::Signed : Kind::Float;
  f->width = width;
  f->order = order == "be" ? Order::Big : Order::Little;
  return true;
}

}  // namespace scenario
