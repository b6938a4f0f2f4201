// Nested structures: an `array` of elements of one structure, and `parts`,
// each chosen by its tag (type-length-value), counted by a prefix, by an
// earlier field, or to the end. Their elements are structures of their
// own, which the codec walks (Codec.cpp); a list's own number is its count.
#include "FieldType.h"
#include "RecordCodec.h"

namespace scenario {

namespace {

class ListType final : public FieldType {
 public:
  explicit ListType(bool parts) : FieldType(Holds::List), parts_(parts) {}
  std::string Name(const Field&) const override { return parts_ ? "parts" : "array"; }
  void Configure(const FieldOptions& o, const std::string& written, Field* f) const override {
    for (const char* only : {"size", "from", "order", "most_bytes"}) {
      if (o.Has(only)) o.Fail(only, std::string("\"").append(only) + "\" is not an option of " + written);
    }
    if (o.Has("prefix") && o.Has("count")) o.Fail("", "a " + written + " field has a \"count\" or a \"prefix\", not both");
    if (o.Has("prefix")) {
      Field prefix;
      const std::string p = o.Text("prefix", "u1, u2le, u2be, u4le or u4be");
      if (!NameType(p, &prefix) || !TypeOf(prefix).Takes(Role::Plain, prefix) || prefix.width > 4 || prefix.width == 3) {
        o.Fail("prefix", "expected a count prefix: u1, u2le, u2be, u4le or u4be");
      }
      f->prefix = prefix.width;
      f->order = prefix.order;
    } else if (o.Has("count")) {
      const std::string c = o.Text("count", "an earlier field's name or rest");
      if (c.empty()) o.Fail("count", "expected an earlier field's name or rest");
      if (c == "rest") f->rest = true;
      else f->sizeName = c;
    } else {
      o.Fail("", "a " + written + " field is counted by a \"prefix\" (u1, u2be ...) or a \"count\" (an earlier "
                 "field's name, or rest)");
    }
  }
  bool Tagged() const override { return parts_; }
  size_t FixedSize(const Field&) const override { return 0; }
  size_t LeastSize(const Field& f) const override { return static_cast<size_t>(f.prefix); }
  // A list is written and read by the codec, element by element.
  void Put(const Field&, const Given&, std::vector<uint8_t>&, RunState&) const override {}
  Got Get(const Field&, std::span<const uint8_t>, size_t, FieldView&, RunState&, const ReadContext&) const override {
    return Got::Fail("a list is read by its structure");
  }
  std::string Words(const Field&, const FieldView& v) const override {
    return std::to_string(v.u) + (parts_ ? " part" : " element") + (v.u == 1 ? "" : "s");
  }
  std::string Brief(const Field&, const FieldView& v) const override {
    std::string brief = "[";  // appended: GCC 12 at -O3 warns (-Wrestrict) of "[" + a string's insert
    return brief.append(std::to_string(v.u)).append("]");
  }

 private:
  const bool parts_;
};

}  // namespace

const FieldType& Arrays() {
  static const ListType type(false);
  return type;
}
const FieldType& PartsLists() {
  static const ListType type(true);
  return type;
}

}  // namespace scenario
