// Bytes and text: `bytes` and `str` of a fixed size (text zero-padded),
// after a length prefix, of a size an earlier field says or all the
// record has left; `cstr`, text that ends at a zero byte; `padding`,
// zeros of a fixed or drawn size that carry nothing.
#include <algorithm>
#include <cctype>

#include "FieldType.h"
#include "RecordCodec.h"

namespace scenario {

namespace {

// What `size` or `prefix` says of a bytes, str or padding field.
void ConfigureSize(const FieldOptions& o, const std::string& written, bool padding, Field* f) {
  if (o.Has("prefix")) {
    Field prefix;
    const std::string p = o.Text("prefix", "u1, u2le, u2be, u4le or u4be");
    if (padding || !NameType(p, &prefix) || !TypeOf(prefix).Takes(Role::Plain, prefix) || prefix.width == 8) {
      o.Fail("prefix", "expected a length prefix: u1, u2le, u2be, u4le or u4be");
    }
    if (o.Has("size")) o.Fail("", "a field has a size or a prefix, not both");
    f->prefix = prefix.width;
    f->order = prefix.order;
    return;
  }
  if (!o.Has("size")) {
    o.Fail("", padding ? std::string("a padding field needs a \"size\"") : "a " + written + " field needs a \"size\" or a \"prefix\"");
  }
  uint64_t least = 0, most = 0;
  if (padding && o.Pair("size", 0, 1 << 24, &least, &most)) {
    f->size.least = least;
    f->size.most = most;
    return;
  }
  std::string size;
  if (!padding && o.IsText("size", &size) && !size.empty() && std::isalpha(static_cast<unsigned char>(size[0]))) {
    if (size == "rest") f->rest = true;
    else f->sizeName = size;  // an earlier field's name: resolved with the record's fields
    return;
  }
  f->size.least = f->size.most = o.Whole("size", 0, 1 << 24);
}

size_t TextFixedSize(const Field& f) {
  return f.prefix == 0 && f.size.Fixed() && f.sizeField < 0 && f.sizeName.empty() && !f.rest && !f.terminated
             ? f.size.least
             : 0;
}

// The bytes of a text or bytes field from `at`: how many it takes, and
// where its value lies within them.
Got TextSpan(const Field& f, std::span<const uint8_t> body, size_t at, const ReadContext& context, size_t* value,
             size_t* skip) {
  *skip = 0;
  if (f.terminated) {
    const auto rest = body.subspan(at);
    const auto zero = std::find(rest.begin(), rest.end(), uint8_t{0});
    if (zero == rest.end()) return Got::Fail("a string without its ending zero byte");
    *value = static_cast<size_t>(zero - rest.begin());
    return {*value + 1};
  }
  if (f.sizeField >= 0) {
    const uint64_t n = context.before[static_cast<size_t>(f.sizeField)].u;
    if (n > body.size() - at) return Got::Fail("a size field that says more than the record holds");
    *value = static_cast<size_t>(n);
    return {*value};
  }
  if (f.rest) {
    if (body.size() - at < f.tail) return Got::Fail("too short for its fields");
    *value = body.size() - at - f.tail;
    return {*value};
  }
  if (f.prefix > 0) {
    if (body.size() - at < static_cast<size_t>(f.prefix)) return Got::Fail("too short for a length prefix");
    const uint64_t n = GetNumber(body.subspan(at), f.prefix, f.order);
    if (n > body.size() - at - static_cast<size_t>(f.prefix)) {
      return Got::Fail("a length prefix that says more than the record holds");
    }
    *skip = static_cast<size_t>(f.prefix);
    *value = static_cast<size_t>(n);
    return {*skip + *value};
  }
  if (body.size() - at < f.size.least) return Got::Fail("too short for its fields");
  *value = f.size.least;
  return {*value};
}

void PutText(const Field& f, std::span<const uint8_t> v, std::vector<uint8_t>& out) {
  if (f.terminated) {  // up to a zero byte of its own, then the zero
    const auto zero = std::find(v.begin(), v.end(), uint8_t{0});
    out.insert(out.end(), v.begin(), zero);
    out.push_back(0);
    return;
  }
  if (f.sizeField >= 0 || f.rest) {  // its size is said elsewhere, or is what is left
    const size_t n = static_cast<size_t>(std::min<uint64_t>(v.size(), f.sizeMost));
    out.insert(out.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    return;
  }
  if (f.prefix > 0) {
    const uint64_t most = f.prefix >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * f.prefix)) - 1;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(v.size(), most));
    PutNumber(out, n, f.prefix, f.order);
    out.insert(out.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    return;
  }
  const size_t n = std::min<size_t>(v.size(), f.size.least);
  out.insert(out.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), f.size.least - n, 0);
}

// `bytes`, and `str` and `cstr`, which are text.
class TextType final : public FieldType {
 public:
  explicit TextType(bool text) : FieldType(Holds::Text), text_(text) {}
  std::string Name(const Field& f) const override { return !text_ ? "bytes" : f.terminated ? "cstr" : "str"; }
  void Configure(const FieldOptions& o, const std::string& written, Field* f) const override {
    if (f->terminated) {  // cstr: its end is its zero byte
      RefuseSize(o, written);
      return;
    }
    ConfigureSize(o, written, false, f);
  }
  size_t FixedSize(const Field& f) const override { return TextFixedSize(f); }
  size_t LeastSize(const Field& f) const override {
    return f.terminated ? 1 : f.prefix > 0 ? static_cast<size_t>(f.prefix) : TextFixedSize(f);
  }
  void Put(const Field& f, const Given& v, std::vector<uint8_t>& out, RunState&) const override { PutText(f, v.text, out); }
  Got Get(const Field& f, std::span<const uint8_t> body, size_t at, FieldView& v, RunState&,
          const ReadContext& context) const override {
    size_t value = 0, skip = 0;
    const Got got = TextSpan(f, body, at, context, &value, &skip);
    if (got.why != nullptr) return got;
    const auto bytes = body.subspan(at + skip, value);
    size_t n = bytes.size();
    if (text_ && !f.terminated && f.prefix == 0 && f.sizeField < 0 && !f.rest) {
      while (n > 0 && bytes[n - 1] == 0) --n;  // the zero padding of a fixed size
    }
    v.bytes = bytes.first(n);
    return got;
  }
  std::string Words(const Field&, const FieldView& v) const override {
    if (!text_) return std::to_string(v.bytes.size()) + " bytes";
    std::string text(1, '"');
    text.append(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
    return text + '"';
  }
  std::string Brief(const Field&, const FieldView& v) const override {
    if (!text_) return std::to_string(v.bytes.size()) + " bytes";
    constexpr size_t kText = 24;
    std::string out(1, '"');
    for (size_t k = 0; k < v.bytes.size() && k < kText; ++k) {
      const char c = static_cast<char>(v.bytes[k]);
      out += c >= 0x20 && c < 0x7f && c != '"' ? c : '.';
    }
    out += v.bytes.size() > kText ? "...\"" : "\"";
    return out;
  }

 private:
  const bool text_;
};

class PaddingType final : public FieldType {
 public:
  PaddingType() : FieldType(Holds::Text, kMade) {}
  std::string Name(const Field&) const override { return "padding"; }
  void Configure(const FieldOptions& o, const std::string& written, Field* f) const override {
    ConfigureSize(o, written, true, f);
  }
  bool Blank() const override { return true; }
  size_t FixedSize(const Field& f) const override { return TextFixedSize(f); }
  size_t LeastSize(const Field& f) const override { return f.size.least; }
  // `v.bits` is the drawn size.
  void Put(const Field&, const Given& v, std::vector<uint8_t>& out, RunState&) const override {
    out.insert(out.end(), static_cast<size_t>(v.bits), 0);
  }
  Got Get(const Field& f, std::span<const uint8_t> body, size_t at, FieldView& v, RunState&,
          const ReadContext&) const override {
    if (body.size() - at < f.size.least) return Got::Fail("too short for its fields");
    const size_t n = f.size.Fixed() ? f.size.least : body.size() - at;  // a drawn padding takes the rest
    v.bytes = body.subspan(at, n);
    return {n};
  }
  std::string Words(const Field&, const FieldView& v) const override {
    return std::to_string(v.bytes.size()) + " bytes of padding";
  }
  std::string Brief(const Field&, const FieldView&) const override { return ""; }
};

}  // namespace

const FieldType& ByteFields() {
  static const TextType type(false);
  return type;
}
const FieldType& TextFields() {
  static const TextType type(true);
  return type;
}
const FieldType& Paddings() {
  static const PaddingType type;
  return type;
}

}  // namespace scenario
