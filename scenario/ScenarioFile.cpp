#include "ScenarioFile.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "RecordCodec.h"
#include "Structure.h"
#include "Stamp.h"

namespace scenario {

std::string Printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
      out += escaped;
    }
  }
  return out;
}


namespace {

Place PlaceOf(const YAML::Node& node, const std::string& path) {
  const YAML::Mark mark = node.Mark();
  return {mark.line >= 0 ? mark.line + 1 : 0, mark.column >= 0 ? mark.column + 1 : 0, path};
}

// Throws a plain Problem, which is no std::exception, so it passes handlers for library errors and
// ends in the nearest Noting, or in ParseScenario if there is none. Code after a call can count on
// the condition tested.
[[noreturn]] void Fail(const YAML::Node& node, const std::string& path, const std::string& what) {
  throw Problem{PlaceOf(node, path), what};
}


// How far a file's nodes may nest, and how many they may come to with
// their aliases expanded: the reader walks them recursively, once per use
// of an alias.
constexpr size_t kMostDepth = 64;
constexpr size_t kMostNodes = 1'000'000;

// The file's nodes as a tree the reader can walk: no alias refers to a
// node that encloses it (a loop), none nests deeper than kMostDepth, and
// they come to at most kMostNodes with every alias expanded. `enclosing`
// holds the nodes above `node` and `path` their keys.
void CheckShape(const YAML::Node& node, std::vector<YAML::Node>& enclosing, std::vector<std::string>& path,
                size_t* nodes) {
  const auto at = [&] {
    std::string p;
    for (const std::string& key : path) p += "/" + key;
    return p;
  };
  for (const YAML::Node& above : enclosing) {
    // The alias has no place of its own: the node it sits in is named, and
    // the line of the one it refers to.
    if (above.is(node)) {
      Fail(enclosing.back(), at(), "an alias refers to a node that encloses it (the one at line " +
                                       std::to_string(node.Mark().line + 1) + ")");
    }
  }
  if (++*nodes > kMostNodes) {
    Fail(node, at(), "the file comes to more than " + std::to_string(kMostNodes) + " nodes with its aliases expanded");
  }
  if (!node.IsMap() && !node.IsSequence()) return;
  if (enclosing.size() >= kMostDepth) Fail(node, at(), "nested deeper than " + std::to_string(kMostDepth) + " levels");
  enclosing.push_back(node);
  size_t index = 0;
  for (const auto& item : node) {
    if (node.IsSequence()) {
      path.push_back(std::to_string(index++));
      CheckShape(item, enclosing, path, nodes);
    } else {
      path.push_back(item.first.IsScalar() ? item.first.Scalar() : "?");
      CheckShape(item.first, enclosing, path, nodes);
      CheckShape(item.second, enclosing, path, nodes);
    }
    path.pop_back();
  }
  enclosing.pop_back();
}

// A name the figures and expressions can carry: letters, digits and _.
bool IsName(const std::string& name) {
  // The empty name is refused by itself because all_of is true for an empty range. The cast
  // matters as well: isalnum is undefined for the negative chars that bytes above 127 can give.
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char x) { return std::isalnum(static_cast<unsigned char>(x)) || x == '_'; });
}

// `what` completes the message "expected ...". A key with nothing after it is a null node and not
// a scalar, so it fails here too, although a test such as `if (node["x"])` finds it present.
std::string Scalar(const YAML::Node& node, const std::string& path, const char* what) {
  if (!node.IsScalar()) Fail(node, path, std::string("expected ") + what);
  return node.Scalar();
}

// A map's keys, each one of `known`.
void OnlyKeys(const YAML::Node& node, const std::string& path, std::initializer_list<const char*> known) {
  // Refusing unknown keys turns a misspelt option into an error; without this it would be ignored
  // in silence. The first unknown key throws, so a map reports one such key at a time.
  if (!node.IsMap()) Fail(node, path, "expected a map");
  for (const auto& item : node) {
    const std::string key = item.first.Scalar();
    if (std::none_of(known.begin(), known.end(), [&](const char* k) { return key == k; })) {
      std::string list;
      for (const char* k : known) list += (list.empty() ? "" : ", ") + std::string(k);
      // The position reported is that of the key itself, not of the map around it.
      Fail(item.first, path + "/" + key, "unknown key \"" + key + "\" (expected " + list + ")");
    }
  }
}

// A whole number: decimal, 0x hexadecimal, a sign (ParseWhole).
bool WholeNumber(const std::string& text, int64_t* value, uint64_t* bits, bool* negative) {
  const std::optional<Whole> w = ParseWhole(text);
  if (!w) return false;
  *value = w->value;
  *bits = w->bits;
  *negative = w->negative;
  return true;
}

// Both bounds are allowed values. A text with a minus is refused whatever its number, so "-0"
// fails even where `low` is 0.
uint64_t Unsigned(const YAML::Node& node, const std::string& path, uint64_t low, uint64_t high) {
  int64_t v;
  uint64_t bits;
  bool negative;
  const std::string text = Scalar(node, path, "a whole number");
  if (!WholeNumber(text, &v, &bits, &negative) || negative || bits < low || bits > high) {
    Fail(node, path, "expected a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                         ", not \"" + text + "\"");
  }
  return bits;
}

// "20ms", "1.5s", "500us", "2m": nanoseconds.
uint64_t Duration(const YAML::Node& node, const std::string& path) {
  // strtod takes the number and leaves the rest as the unit: "1.5s" gives 1.5 and "s", so 1.5 *
  // 1e9 = 1500000000 ns.
  const std::string text = Scalar(node, path, "a time such as 20ms");
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  std::string unit = end ? end : "";
  for (char& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The unit must match as a whole, which keeps "m" (minutes) apart from "ms". An unknown unit, or
  // none as in "20", gets the scale 0 and is refused in the next test.
  const double scale = unit == "us" ? 1e3 : unit == "ms" ? 1e6 : unit == "s" ? 1e9 : unit == "m" ? 60e9 : 0;
  // Written as !(number >= 0) so that NaN is refused along with negative numbers. The cap is one
  // hour: "60m" is exactly 3600e9 and passes, "61m" does not. Zero passes too; a caller that needs
  // more tests for it, as ReadExpect does for its time-out.
  if (end == text.c_str() || scale == 0 || !(number >= 0) || number * scale > 3600e9) {
    Fail(node, path, "expected a time such as 500us, 20ms or 2s, not \"" + text + "\"");
  }
  return static_cast<uint64_t>(std::llround(number * scale));
}

// Runs `read`; a problem it finds is noted and the reading goes on with
// what comes after it (the next section, type, field, step or value).
template <class Read>
void Noting(std::vector<Problem>& problems, Read&& read) {
  // Only a Problem is caught; a YAML::Exception goes on up to ParseScenario and becomes the one
  // message. Whatever `read` had stored before it threw stays stored, so callers decide whether to
  // keep the half-read item. Calls nest, and the innermost one notes the problem.
  try {
    read();
  } catch (const Problem& p) {
    problems.push_back(p);
  }
}

// A field's options as its node gives them, for its type to read.
class NodeOptions final : public FieldOptions {
 public:
  NodeOptions(const YAML::Node& node, const std::string& where) : node_(node), where_(where) {}
  bool Has(const char* key) const override { return static_cast<bool>(node_[key]); }
  std::string Text(const char* key, const char* expected) const override {
    return Scalar(node_[key], where_ + "/" + key, expected);
  }
  bool IsText(const char* key, std::string* text) const override {
    const YAML::Node n = node_[key];
    if (!n.IsScalar()) return false;
    *text = n.Scalar();
    return true;
  }
  uint64_t Whole(const char* key, uint64_t low, uint64_t high) const override {
    return Unsigned(node_[key], where_ + "/" + key, low, high);
  }
  bool Pair(const char* key, uint64_t low, uint64_t high, uint64_t* first, uint64_t* second) const override {
    const YAML::Node n = node_[key];
    if (!n.IsSequence() || n.size() != 2) return false;
    *first = Unsigned(n[0], where_ + "/" + key + "/0", low, high);
    *second = Unsigned(n[1], where_ + "/" + key + "/1", *first, high);
    return true;
  }
  [[noreturn]] void Fail(const char* key, const std::string& what) const override {
    if (*key == '\0') throw Problem{PlaceOf(node_, where_), what};
    throw Problem{PlaceOf(node_[key], where_ + "/" + key), what};
  }

 private:
  const YAML::Node node_;
  const std::string where_;
};

class Reader {
 public:
  // `folder` is put in front of relative file names as it stands, so it has to be empty or end in
  // a slash, as ReadScenario passes it.
  Reader(std::string name, std::string folder) : name_(std::move(name)), folder_(std::move(folder)) {}

  // Every problem found, in the order of the file's sections.
  std::vector<Problem> problems;

  // Each section has a Noting of its own, so a fault in one does not hide those in the next. The
  // order matters: types need the wire read before them, and reply names need the types.
  Scenario Read(const YAML::Node& root) {
    Scenario s;
    s.file = name_;
    Noting(problems, [&] {
      OnlyKeys(root, "", {"scenario", "wire", "types", "csv", "counters", "lua", "once", "loop", "pushes"});
    });
    Noting(problems, [&] {
      // The number is optional, and 1 is the one value accepted.
      if (root["scenario"]) Unsigned(root["scenario"], "/scenario", 1, 1);
    });
    Noting(problems, [&] {
      // If ReadWire throws, s.wire keeps its defaults, and the types below are judged against
      // those.
      if (root["wire"]) s.wire = ReadWire(root["wire"], "/wire");
    });
    Noting(problems, [&] {
      if (!root["types"]) Fail(root, "/types", "a scenario declares its record types under \"types\"");
      // The last argument is true for a declared header without a type field. Codes then do not go
      // on the wire and a type may leave its code out.
      s.types = ReadTypes(root["types"], "/types", s.wire.Declared() && s.wire.typeIndex < 0);
      // Each type is assembled under its own Noting, so that one bad type does not stop the
      // others.
      for (RecordType& t : s.types) Noting(problems, [&] { Assemble(s.wire, t); });
      // The wire section comes first and could only note names. Now that the types are known, a
      // name is replaced by its code.
      if (!s.wire.replyType.empty()) {
        const RecordType* reply = s.Type(s.wire.replyType);
        if (reply == nullptr) Fail(root["wire"]["reply"], "/wire/reply", "no record type \"" + s.wire.replyType + "\"");
        s.wire.replyCode = reply->code;
      }
      if (!s.wire.firstReply.empty()) {
        const RecordType* first = s.Type(s.wire.firstReply);
        if (first == nullptr) Fail(root["wire"]["first_reply"], "/wire/first_reply", "no record type \"" + s.wire.firstReply + "\"");
        s.wire.firstReplyCode = first->code;
      }
    });
    Noting(problems, [&] {
      // At most one CSV is added, and CheckValues relies on that when it takes s.data.front().
      if (root["csv"]) s.data.push_back(ReadCsv(root["csv"], "/csv"));
    });
    Noting(problems, [&] {
      if (root["lua"]) ReadLua(root["lua"], "/lua", &s);
    });
    Noting(problems, [&] {
      const YAML::Node counters = root["counters"];
      if (!counters) return;
      if (!counters.IsMap()) Fail(counters, "/counters", "expected {NAME: START, ...}");
      for (const auto& c : counters) {
        const std::string name = c.first.Scalar();
        if (!IsName(name)) {
          Fail(c.first, "/counters/" + name, "a counter's name is letters, digits and _");
        }
        // The top is INT64_MAX, so a start value also fits a signed 64-bit number.
        s.counters.emplace_back(name, Unsigned(c.second, "/counters/" + name, 0, INT64_MAX));
      }
    });
    Noting(problems, [&] {
      // "once" and "loop" are read by the same Reader, so a step name used in one cannot be used
      // again in the other.
      if (root["once"]) s.once = ReadItems(root["once"], "/once");
    });
    Noting(problems, [&] {
      if (root["loop"]) s.loop = ReadItems(root["loop"], "/loop");
    });
    Noting(problems, [&] {
      if (!root["once"] && !root["loop"]) Fail(root, "/loop", "a scenario has steps: under \"once\", \"loop\" or both");
    });
    Noting(problems, [&] {
      if (root["pushes"]) s.pushes = ReadPushes(root["pushes"], "/pushes");
    });
    return s;
  }

 private:
  // A frame header's fields: one of them the length (after fixed fields
  // only, within the first 48 bytes), at most one the type.
  std::vector<Field> ReadHeader(const YAML::Node& node, const std::string& path, int* lengthField, int* typeIndex) {
    std::vector<Field> header = ReadFields(node, path, true);
    Runs(header);
    *lengthField = *typeIndex = -1;
    for (size_t i = 0; i < header.size(); ++i) {
      const Field& f = header[i];
      if (f.role == Role::Length) {
        if (*lengthField >= 0) Fail(f.place, "a header has one length");
        *lengthField = static_cast<int>(i);
      }
      if (f.role == Role::Type) {
        if (*typeIndex >= 0) Fail(f.place, "a header has at most one type");
        *typeIndex = static_cast<int>(i);
      }
      if (!TypeOf(f).Delimited(f)) {
        Fail(f.place, "a header's fields are numbers, bit fields or of a fixed size");
      }
    }
    if (*lengthField < 0) Fail(node, path, "a header has a field with \"role: length\"");
    int before = 0;  // the length's offset: the fixed fields before it
    for (int i = 0; i < *lengthField; ++i) {
      const Field& f = header[static_cast<size_t>(i)];
      if (TypeOf(f).Varies(f)) Fail(f.place, "the fields before the length have fixed sizes");
      before += static_cast<int>(FixedSize(f));
    }
    const Field& length = header[static_cast<size_t>(*lengthField)];
    if (before > 48) Fail(length.place, "the length lies within the first 48 bytes");
    for (size_t i = static_cast<size_t>(*lengthField) + 1; i < header.size(); ++i) {
      if (TypeOf(header[i]).Varies(header[i]) && length.span == Span::AfterHeader) {
        Fail(header[i].place, "a length that counts after the header has a header of fixed size after it");
      }
    }
    return header;
  }

  Wire ReadWire(const YAML::Node& node, const std::string& path) {
    OnlyKeys(node, path,
             {"length", "records", "type", "max_frame", "header", "headers", "first_reply", "reply", "exact", "tls"});
    Wire w;
    if (node["tls"]) w.tls = ReadTls(node["tls"], path + "/tls");
    if (node["max_frame"]) w.maxFrame = static_cast<int32_t>(Unsigned(node["max_frame"], path + "/max_frame", 12, INT32_MAX));
    if (node["exact"]) w.exact = Bool(node["exact"], path + "/exact");
    if (node["header"]) {
      for (const char* other : {"length", "records", "type"}) {
        if (node[other]) Fail(node[other], path + "/" + other, "a declared header says its length and type itself");
      }
      w.records = false;
      w.header = ReadHeader(node["header"], path + "/header", &w.lengthField, &w.typeIndex);
      if (const YAML::Node headers = node["headers"]) {
        if (!headers.IsMap()) Fail(headers, path + "/headers", "expected a map of headers by name");
        for (const auto& item : headers) {
          const std::string name = item.first.Scalar();
          int length, type;
          w.headers.emplace_back(name, ReadHeader(item.second, path + "/headers/" + name, &length, &type));
        }
      }
      if (node["first_reply"]) w.firstReply = Scalar(node["first_reply"], path + "/first_reply", "a record type");
      if (node["reply"]) w.replyType = Scalar(node["reply"], path + "/reply", "a record type");
      if (w.typeIndex < 0 && w.replyType.empty()) {
        Fail(node["header"], path + "/header", "a header without a type field names the type of every reply (\"reply\")");
      }
      if (w.typeIndex >= 0 && node["reply"]) Fail(node["reply"], path + "/reply", "the header's type field tells the replies' types");
      return w;
    }
    for (const char* other : {"headers", "first_reply"}) {
      if (node[other]) Fail(node[other], path + "/" + other, "\"" + std::string(other) + "\" goes with a declared \"header\"");
    }
    if (node["reply"]) Fail(node["reply"], path + "/reply", "\"reply\" is for a declared header without a type");
    if (const YAML::Node length = node["length"]) {
      OnlyKeys(length, path + "/length", {"bytes", "order", "counts_itself"});
      if (length["bytes"]) w.lengthBytes = static_cast<int>(Unsigned(length["bytes"], path + "/length/bytes", 2, 4));
      if (w.lengthBytes == 3) Fail(length["bytes"], path + "/length/bytes", "expected 2 or 4");
      if (length["order"]) {
        const std::string order = Scalar(length["order"], path + "/length/order", "big or little");
        if (order != "big" && order != "little") Fail(length["order"], path + "/length/order", "expected big or little");
        w.lengthOrder = order == "big" ? Order::Big : Order::Little;
      }
      if (length["counts_itself"]) w.countsItself = Bool(length["counts_itself"], path + "/length/counts_itself");
    }
    if (node["records"]) w.records = Bool(node["records"], path + "/records");
    if (node["type"] && w.records) {
      Fail(node["type"], path + "/type", "a type number is for \"records: false\" (the record layer has its own)");
    }
    if (!w.records) {  // frameload's count, then a type number: a header of those two
      Field length;
      length.name = "(length)";
      length.role = Role::Length;
      NameType(std::string(w.lengthBytes == 4 ? "s" : "u") + std::to_string(w.lengthBytes) +
                   (w.lengthOrder == Order::Big ? "be" : "le"),
               &length);  // signed in 4 bytes, as frameload's count
      length.span = w.countsItself ? Span::Frame : Span::AfterLength;
      w.ownCount = true;
      length.place = PlaceOf(node, path);
      w.header.push_back(length);
      w.lengthField = 0;
      if (node["type"]) {
        Field f;
        f.name = "(type)";
        f.role = Role::Type;
        if (!NameType(Scalar(node["type"], path + "/type", "a number type"), &f) || !TypeOf(f).Takes(Role::Plain, f) ||
            f.width > 4) {
          Fail(node["type"], path + "/type", "expected the type number's kind: u1, u2le, u2be, u4le or u4be");
        }
        w.header.push_back(f);
        w.typeIndex = 1;
      }
    }
    return w;
  }

  bool Bool(const YAML::Node& node, const std::string& path) {
    // Exactly these two spellings are accepted; other YAML ways to say it, such as yes, on or
    // True, are refused.
    const std::string text = Scalar(node, path, "true or false");
    if (text != "true" && text != "false") Fail(node, path, "expected true or false");
    return text == "true";
  }

  std::vector<RecordType> ReadTypes(const YAML::Node& node, const std::string& path, bool untyped) {
    if (!node.IsMap() || node.size() == 0) Fail(node, path, "expected a map of record types by name");
    std::vector<RecordType> types;
    std::set<uint32_t> codes;
    std::vector<size_t> unnumbered;
    for (const auto& item : node) {
      RecordType t;
      t.name = item.first.Scalar();
      const std::string where = path + "/" + t.name;
      t.place = PlaceOf(item.second, where);
      // Covers the type's options but not its fields, so a wrong code does not keep faults in the
      // fields from being reported as well.
      Noting(problems, [&] {
        OnlyKeys(item.second, where, {"code", "fields", "exact", "header"});
        if (item.second["exact"]) t.exact = Bool(item.second["exact"], where + "/exact");
        if (item.second["header"]) t.headerName = Scalar(item.second["header"], where + "/header", "a header's name");
        if (untyped && !item.second["code"]) {  // a header without a type: codes only tell types apart
          // types.size() is the index this type will have, since it is pushed below whatever
          // happens in this lambda.
          unnumbered.push_back(types.size());
          // Leaves the lambda only: the type's fields are still read and the type is still kept.
          return;
        }
        if (!item.second["code"]) Fail(item.second, where, "a record type has a \"code\"");
        t.code = static_cast<uint32_t>(Unsigned(item.second["code"], where + "/code", 0, UINT32_MAX));
        t.codePlace = PlaceOf(item.second["code"], where + "/code");
        // insert says in `second` whether the code was new. Two types with one code could not be
        // told apart by it.
        if (!codes.insert(t.code).second) Fail(item.second["code"], where + "/code", "another type has this code");
      });
      if (item.second["fields"]) t.fields = ReadFields(item.second["fields"], where + "/fields");
      types.push_back(std::move(t));  // kept with its faults, so that steps naming it are not faulted too
    }
    uint32_t next = 0;
    // Runs after all types are read, so that declared codes are known and are not given away. With
    // 0 and 2 declared, three types without a code get 1, 3 and 4.
    for (const size_t i : unnumbered) {  // the codes no type declared
      while (codes.count(next) != 0) ++next;
      types[i].code = next;
      codes.insert(next);
    }
    return types;
  }

  // `depth`: how deep in nested structures the fields are (0: a record's).
  std::vector<Field> ReadFields(const YAML::Node& node, const std::string& path, bool header = false, int depth = 0) {
    if (!node.IsSequence()) Fail(node, path, "expected a list of fields");
    std::vector<Field> fields;
    std::set<std::string> names;
    for (size_t i = 0; i < node.size(); ++i) {
      const YAML::Node f = node[i];
      const std::string where = path + "/" + std::to_string(i);
      Field field;
      field.place = PlaceOf(f, where);
      Noting(problems, [&] {
        OnlyKeys(f, where, {"name", "type", "size", "prefix", "role", "value", "counts", "adjust", "from", "order",
                            "most_bytes", "count", "of", "tag", "length"});
        if (!f["name"] || !f["type"]) Fail(f, where, "a field has a \"name\" and a \"type\"");
        field.name = Scalar(f["name"], where + "/name", "a name");
        if (!names.insert(field.name).second) Fail(f["name"], where + "/name", "another field has this name");
        ReadFieldType(f, where, &field, depth);
        ReadRole(f, where, header, &field);
        if (depth > 0 && TypeOf(field).OfRecordOnly()) {
          Fail(f["type"], where + "/type", "a " + KindName(field) + " is a field of the record, not of a nested structure");
        }
      });
      fields.push_back(std::move(field));
    }
    if (Stamps(fields) > 1) {
      Fail(node, path, "at most one stamp a record");
    }
    return fields;
  }

  // What a field is for beyond its value: a header's length or type, a
  // constant; and the options of those.
  void ReadRole(const YAML::Node& f, const std::string& where, bool header, Field* field) {
    if (const YAML::Node role = f["role"]) {
      const std::string r = Scalar(role, where + "/role", "length or type");
      if (!header) Fail(role, where + "/role", "a role is for a field of the wire's header");
      if (r != "length" && r != "type") Fail(role, where + "/role", "expected length or type");
      field->role = r == "length" ? Role::Length : Role::Type;
      if (!TypeOf(*field).Takes(Role::Type, *field)) {  // the broader of the two
        Fail(f["type"], where + "/type", "a " + r + " is an unsigned number of 1 to 4 bytes, bits or a varint");
      }
      if (field->role == Role::Length && !TypeOf(*field).Takes(Role::Length, *field)) {
        Fail(f["type"], where + "/type", "a length is whole bytes");
      }
    }
    if (const YAML::Node counts = f["counts"]) {
      if (field->role != Role::Length) Fail(counts, where + "/counts", "\"counts\" is the length's");
      const std::string c = Scalar(counts, where + "/counts", "after_length, after_header or frame");
      if (c != "after_length" && c != "after_header" && c != "frame") {
        Fail(counts, where + "/counts", "expected after_length, after_header or frame");
      }
      field->span = c == "after_length" ? Span::AfterLength : c == "after_header" ? Span::AfterHeader : Span::Frame;
    }
    if (const YAML::Node adjust = f["adjust"]) {
      if (field->role != Role::Length) Fail(adjust, where + "/adjust", "\"adjust\" is the length's");
      int64_t v;
      uint64_t bits;
      bool negative;
      if (!WholeNumber(Scalar(adjust, where + "/adjust", "a whole number"), &v, &bits, &negative) || v < -65536 ||
          v > 65536) {
        Fail(adjust, where + "/adjust", "expected a whole number from -65536 to 65536");
      }
      field->adjust = v;
    }
    if (const YAML::Node value = f["value"]) {  // a constant: one value, or one each way
      if (field->role != Role::Plain || !TypeOf(*field).Takes(Role::Constant, *field)) {
        Fail(value, where + "/value", "a constant is an unsigned number field's");
      }
      const uint64_t most = TypeOf(*field).Most(*field);
      field->role = Role::Constant;
      if (value.IsMap()) {
        OnlyKeys(value, where + "/value", {"send", "receive"});
        if (!value["send"] || !value["receive"]) Fail(value, where + "/value", "expected {send: N, receive: N}");
        field->sendValue = Unsigned(value["send"], where + "/value/send", 0, most);
        field->receiveValue = Unsigned(value["receive"], where + "/value/receive", 0, most);
      } else {
        field->sendValue = field->receiveValue = Unsigned(value, where + "/value", 0, most);
      }
    }
  }

  // An array of one nested structure, or parts chosen by their tags.
  void ReadList(const YAML::Node& f, const std::string& where, const std::string& type, Field* field, int depth) {
    const bool array = !TypeOf(*field).Tagged();
    if (depth + 1 > kMostNesting) {
      Fail(f["type"], where + "/type", "structures nest at most " + std::to_string(kMostNesting) + " deep");
    }
    TypeOf(*field).Configure(NodeOptions(f, where), type, field);
    if (!f["of"]) {
      Fail(f, where, array ? std::string("an array says its element's fields under \"of\"")
                           : "a parts field lists its parts under \"of\": {name, tag, fields}");
    }
    if (array) {
      if (f["tag"] || f["length"]) Fail(f["tag"] ? f["tag"] : f["length"], where, "\"tag\" and \"length\" are a parts field's");
      field->element = ReadFields(f["of"], where + "/of", false, depth + 1);
      if (field->element.empty()) Fail(f["of"], where + "/of", "an array's element has at least one field");
      return;
    }
    // A tag, then (if any) the length of the value in bytes.
    const auto head = [&](const char* key, const char* name) {
      Field h;
      h.name = name;
      const std::string t = Scalar(f[key], where + "/" + key, "u1, u2le, u2be, u4le, u4be or varint");
      if (!NameType(t, &h) || !TypeOf(h).Takes(Role::Length, h)) {
        Fail(f[key], where + "/" + key, "expected u1, u2le, u2be, u3le, u3be, u4le, u4be or varint");
      }
      field->partHead.push_back(h);
    };
    if (!f["tag"]) Fail(f, where, "a parts field says its tag's type under \"tag\" (u1, u2be ... or varint)");
    head("tag", "(tag)");
    if (f["length"]) head("length", "(length)");
    const Field& tag = field->partHead.front();
    const uint64_t most = TypeOf(tag).Most(tag);
    const YAML::Node of = f["of"];
    if (!of.IsSequence() || of.size() == 0) Fail(of, where + "/of", "expected a list of parts: {name, tag, fields}");
    std::set<std::string> names;
    std::set<uint64_t> tags;
    for (size_t i = 0; i < of.size(); ++i) {
      const YAML::Node p = of[i];
      const std::string at = where + "/of/" + std::to_string(i);
      PartType part;
      part.place = PlaceOf(p, at);
      Noting(problems, [&] {
        OnlyKeys(p, at, {"name", "tag", "fields"});
        if (!p["name"] || !p["tag"]) Fail(p, at, "a part has a \"name\" and a \"tag\"");
        part.name = Scalar(p["name"], at + "/name", "a name");
        if (!names.insert(part.name).second) Fail(p["name"], at + "/name", "another part has this name");
        part.tag = Unsigned(p["tag"], at + "/tag", 0, most);
        if (!tags.insert(part.tag).second) Fail(p["tag"], at + "/tag", "another part has this tag");
        if (p["fields"]) part.fields = ReadFields(p["fields"], at + "/fields", false, depth + 1);
      });
      field->parts.push_back(std::move(part));
    }
  }

  void ReadFieldType(const YAML::Node& f, const std::string& where, Field* field, int depth) {
    const std::string type = Scalar(f["type"], where + "/type", "a field type");
    Field named = *field;
    const bool known = NameType(type, &named);
    if (known && IsList(named)) {
      *field = std::move(named);
      return ReadList(f, where, type, field, depth);
    }
    for (const char* only : {"count", "of", "tag", "length"}) {
      if (f[only]) Fail(f[only], where + "/" + only, "\"" + std::string(only) + "\" is an array's or a parts field's");
    }
    for (const char* only : {"from", "order", "most_bytes"}) {
      if (f[only] && !(known && TypeOf(named).TakesOption(only, named))) {
        Fail(f[only], where + "/" + only, "\"" + std::string(only) + "\" is not an option of " + type);
      }
    }
    if (!known) Fail(f["type"], where + "/type", "unknown field type \"" + type + "\" (expected " + TypeNames() + ")");
    *field = std::move(named);
    TypeOf(*field).Configure(NodeOptions(f, where), type, field);
  }

  // `tls: true` or `tls: {ca, cert, key, server_name, insecure, min,
  // resume}`; files beside the scenario's unless their paths are whole.
  Wire::Tls ReadTls(const YAML::Node& node, const std::string& path) {
    Wire::Tls t;
    if (!node.IsMap()) {
      // A single word turns TLS on or off, so `tls: false` is allowed and leaves the other
      // settings at their defaults.
      t.on = Bool(node, path);
      return t;
    }
    OnlyKeys(node, path, {"ca", "cert", "key", "server_name", "insecure", "min", "resume"});
    t.on = true;
    // Each key is paired with the member it fills, so the three files share one set of rules for
    // paths and messages.
    for (auto [key, into] : {std::pair{"ca", &t.ca}, std::pair{"cert", &t.cert}, std::pair{"key", &t.key}}) {
      if (!node[key]) continue;
      const std::string name = Scalar(node[key], path + "/" + key, "a PEM file's path");
      *into = !name.empty() && name[0] == '/' ? name : folder_ + name;
      std::error_code why;
      // The form with an error_code does not throw: a missing file, a folder or an unreadable path
      // gives false and so the message with its place.
      if (!std::filesystem::is_regular_file(*into, why)) Fail(node[key], path + "/" + key, "cannot read " + *into + ": not a file");
    }
    // True when exactly one of the two was given.
    if (t.cert.empty() != t.key.empty()) Fail(node, path, "cert and key go together");
    if (node["server_name"]) t.serverName = Scalar(node["server_name"], path + "/server_name", "a host name");
    if (node["insecure"]) t.insecure = Bool(node["insecure"], path + "/insecure");
    if (node["resume"]) t.resume = Bool(node["resume"], path + "/resume");
    if (node["min"]) {
      const std::string v = Scalar(node["min"], path + "/min", "1.2 or 1.3");
      if (v != "1.2" && v != "1.3") Fail(node["min"], path + "/min", "expected 1.2 or 1.3");
      t.minVersion = v == "1.3" ? 13 : 12;
    }
    return t;
  }

  // `lua: FILE` or `lua: {file: FILE, budget: 10ms}`: the file is run
  // when the scenario is planned.
  void ReadLua(const YAML::Node& node, const std::string& path, Scenario* s) {
    s->luaPlace = PlaceOf(node, path);
    if (node.IsMap()) {
      OnlyKeys(node, path, {"file", "budget"});
      if (!node["file"]) Fail(node, path, "expected lua: FILE or {file: FILE, budget: TIME}");
      if (node["budget"]) {
        s->luaBudget = Duration(node["budget"], path + "/budget");
        // Times are in nanoseconds: 1'000'000 is 1ms and 10'000'000'000 is 10s, both allowed.
        if (s->luaBudget < 1'000'000 || s->luaBudget > 10'000'000'000) {
          Fail(node["budget"], path + "/budget", "a hook's budget is 1ms to 10s");
        }
      }
    }
    // From here both forms, the bare path and the map with "file", are treated alike.
    const YAML::Node file = node.IsMap() ? node["file"] : node;
    const std::string name = Scalar(file, path, "a Lua file's path");
    s->lua = !name.empty() && name[0] == '/' ? name : folder_ + name;
    std::error_code why;
    if (!std::filesystem::is_regular_file(s->lua, why)) Fail(file, path, "cannot read " + s->lua + ": not a file");
  }

  Data ReadCsv(const YAML::Node& node, const std::string& path) {
    Data d;
    d.name = "csv";
    d.place = PlaceOf(node, path);
    const std::string file = Scalar(node, path, "a CSV file's path");
    const std::string full = !file.empty() && file[0] == '/' ? file : folder_ + file;
    std::error_code why;
    // A device or a pipe named here would be read without end.
    if (!std::filesystem::is_regular_file(full, why)) Fail(node, path, "cannot read " + full + ": not a file");
    std::ifstream in(full);
    if (!in) Fail(node, path, "cannot read " + full);
    std::string line;
    // `number` counts every line, the empty ones too, so that the line in a message is the one an
    // editor shows.
    for (int number = 1; std::getline(in, line); ++number) {
      // Files with Windows line ends leave a \r on each line, which would otherwise become part of
      // the last cell.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      std::vector<std::string> cells;
      std::stringstream split(line);
      for (std::string cell; std::getline(split, cell, ',');) cells.push_back(cell);
      // getline gives no empty last cell: "a,b," yields a and b, and this adds the third. Cells
      // are split at every comma, with no handling of quotes.
      if (!line.empty() && line.back() == ',') cells.emplace_back();
      // The first line that is not empty names the columns. Each later one must have as many
      // cells, so a column index found by name is valid in every row.
      if (d.columns.empty()) {
        d.columns = cells;
      } else if (cells.size() != d.columns.size()) {
        Fail(node, path, full + " line " + std::to_string(number) + ": " + std::to_string(cells.size()) + " cells, " +
                             std::to_string(d.columns.size()) + " columns");
      } else {
        d.rows.push_back(std::move(cells));
      }
    }
    if (d.rows.empty()) Fail(node, path, full + ": no rows under its header");
    return d;
  }

  std::vector<Item> ReadItems(const YAML::Node& node, const std::string& path, int depth = 0) {
    if (!node.IsSequence() || node.size() == 0) Fail(node, path, "expected a list of steps");
    // Blocks call this function again for their steps, one deeper each time; this test stops the
    // recursion.
    if (depth > kMostBlocks) {
      Fail(node, path, "choices, branches and repeats nest at most " + std::to_string(kMostBlocks) + " deep");
    }
    std::vector<Item> items;
    for (size_t i = 0; i < node.size(); ++i) {
      const std::string where = path + "/" + std::to_string(i);
      const YAML::Node n = node[i];
      Item item;
      item.place = PlaceOf(n, where);
      // Set as the last act of the lambda, so it stays false if anything threw. A half-read step
      // is left out of the list, unlike types and fields, which are kept with their faults.
      bool read = false;
      Noting(problems, [&] {
        // IsMap is asked first because looking up a key in a scalar makes yaml-cpp throw its own
        // exception. Whatever is not a map falls through to ReadStep, whose OnlyKeys reports it
        // with its place.
        if (n.IsMap() && n["choose"]) {
          // The key found decides the kind, and any other key beside it is then an error: a step
          // cannot also be a choice.
          OnlyKeys(n, where, {"choose"});
          item.kind = Item::Kind::Choose;
          const YAML::Node choices = n["choose"];
          if (!choices.IsSequence() || choices.size() == 0)
            Fail(choices, where + "/choose", "expected a list of choices");
          for (size_t c = 0; c < choices.size(); ++c) {
            const std::string at = where + "/choose/" + std::to_string(c);
            OnlyKeys(choices[c], at, {"weight", "steps"});
            Choice choice;
            // A weight of 0 is accepted; without a "weight" the default of Choice holds.
            if (choices[c]["weight"])
              choice.weight = static_cast<uint32_t>(Unsigned(choices[c]["weight"], at + "/weight", 0, 1000000));
            if (!choices[c]["steps"]) Fail(choices[c], at, "a choice has \"steps\"");
            choice.items = ReadItems(choices[c]["steps"], at + "/steps", depth + 1);
            item.choose.push_back(std::move(choice));
          }
        } else if (n.IsMap() && n["if"]) {
          OnlyKeys(n, where, {"if", "then", "else"});
          item.kind = Item::Kind::If;
          item.when = Scalar(n["if"], where + "/if", "an expression");
          item.whenPlace = PlaceOf(n["if"], where + "/if");
          if (!n["then"]) Fail(n, where, "a branch has \"then\" steps");
          item.then = ReadItems(n["then"], where + "/then", depth + 1);
          if (n["else"]) item.otherwise = ReadItems(n["else"], where + "/else", depth + 1);
        } else if (n.IsMap() && n["repeat"]) {
          OnlyKeys(n, where, {"repeat", "steps"});
          item.kind = Item::Kind::Repeat;
          // A block runs at least once and at most a million times.
          item.times = static_cast<uint32_t>(Unsigned(n["repeat"], where + "/repeat", 1, 1000000));
          if (!n["steps"]) Fail(n, where, "a repeat has \"steps\"");
          item.body = ReadItems(n["steps"], where + "/steps", depth + 1);
        } else if (n.IsMap() && n["wait"]) {
          OnlyKeys(n, where, {"wait"});
          item.kind = Item::Kind::Wait;
          item.wait = ReadThink(n["wait"], where + "/wait");
        } else {
          item.step = ReadStep(n, where);
        }
        read = true;
      });
      if (read) items.push_back(std::move(item));
    }
    return items;
  }

  Step ReadStep(const YAML::Node& n, const std::string& where) {
    OnlyKeys(n, where, {"step", "send", "values", "expect", "think", "on_failure", "set"});
    Step s;
    s.place = PlaceOf(n, where);
    if (!n["step"] || (!n["send"] && !n["expect"])) {
      Fail(n, where, "a step has a name (\"step\") and a record to send (\"send\"), or one it awaits (\"expect\")");
    }
    s.name = Scalar(n["step"], where + "/step", "a name");
    if (s.name.empty() || s.name[0] == '(') Fail(n["step"], where + "/step", "a step's name is not empty and starts with no \"(\"");
    if (!stepNames_.insert(s.name).second) Fail(n["step"], where + "/step", "another step has this name");
    if (n["send"]) {
      s.type = Scalar(n["send"], where + "/send", "a record type");
      if (s.type.empty()) Fail(n["send"], where + "/send", "expected a record type");  // `send: !tag` is no name
    }
    if (!n["send"] && n["values"]) Fail(n["values"], where + "/values", "a step that sends nothing has no values");
    if (const YAML::Node values = n["values"]) {
      if (!values.IsMap()) Fail(values, where + "/values", "expected a map of values by field");
      for (const auto& v : values) {
        const std::string field = v.first.Scalar();
        s.values.emplace_back(field, ReadValue(v.second, where + "/values/" + field));
      }
    }
    if (n["expect"]) s.expect = ReadExpect(n["expect"], where + "/expect");
    if (n["think"]) s.think = ReadThink(n["think"], where + "/think");
    if (const YAML::Node f = n["on_failure"]) {
      static const std::pair<const char*, OnFailure> kChoices[] = {{"continue", OnFailure::Continue},
                                                                     {"close", OnFailure::Close},
                                                                     {"reconnect", OnFailure::Reconnect},
                                                                     {"stop", OnFailure::Stop}};
      const std::string said = Scalar(f, where + "/on_failure", "continue, close, reconnect or stop");
      for (const auto& [name, choice] : kChoices) {
        if (said == name) s.onFailure = choice;
      }
      if (s.onFailure == OnFailure::Default) Fail(f, where + "/on_failure", "expected continue, close, reconnect or stop");
      if (!n["expect"]) Fail(f, where + "/on_failure", "a step that expects nothing cannot fail");
    }
    if (const YAML::Node set = n["set"]) {
      if (!set.IsMap() || set.size() == 0) Fail(set, where + "/set", "expected a map: NAME: EXPRESSION");
      if (!n["expect"]) Fail(set, where + "/set", "a step sets values once its reply came: it expects one");
      s.setPlace = PlaceOf(set, where + "/set");
      for (const auto& item : set) {
        const std::string name = item.first.Scalar();
        s.set.emplace_back(name, Scalar(item.second, where + "/set/" + name, "an expression"));
      }
    }
    return s;
  }

  Value ReadValue(const YAML::Node& n, const std::string& path) {
    Value v;
    v.place = PlaceOf(n, path);
    if (n.IsSequence()) {  // an array's elements ({FIELD: VALUE, ...} each) or parts ({PART: {FIELD: VALUE}} or PART)
      v.list = true;
      for (size_t i = 0; i < n.size(); ++i) {
        const YAML::Node e = n[i];
        const std::string at = path + "/" + std::to_string(i);
        Element element;
        element.place = PlaceOf(e, at);
        if (e.IsScalar()) {
          element.part = e.Scalar();
        } else if (!e.IsMap()) {
          Fail(e, at, "expected an element {FIELD: VALUE, ...} or a part {PART: {FIELD: VALUE, ...}}");
        }
        for (const auto& item : e) {
          const std::string key = item.first.Scalar();
          const YAML::Node inner = item.second;
          const bool part = e.size() == 1 && (inner.IsNull() || (inner.IsMap() && !inner["hex"] && !inner["random"]));
          if (!part) {
            element.values.push_back({key, ReadValue(inner, at + "/" + key)});
            continue;
          }
          element.part = key;
          for (const auto& field : inner) {
            const std::string name = field.first.Scalar();
            element.values.push_back({name, ReadValue(field.second, at + "/" + key + "/" + name)});
          }
        }
        v.elements.push_back(std::move(element));
      }
      return v;
    }
    if (n.IsMap() && n["hex"]) {  // bytes written in hex: "80 01 00 00" or "80010000"
      OnlyKeys(n, path, {"hex"});
      const std::string hex = Scalar(n["hex"], path + "/hex", "hex digits");
      std::string bytes;
      int half = -1;
      for (const char c : hex) {
        if (c == ' ' || c == ':' || c == '_') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) Fail(n["hex"], path + "/hex", "expected hex digits, not \"" + std::string(1, c) + "\"");
        const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (half < 0) {
          half = digit;
        } else {
          bytes += static_cast<char>(half << 4 | digit);
          half = -1;
        }
      }
      if (half >= 0) Fail(n["hex"], path + "/hex", "an odd number of hex digits");
      v.literal = bytes;
      v.hex = true;
      return v;
    }
    if (n.IsMap() && n["lua"]) {  // what a function of the scenario's Lua file gives
      OnlyKeys(n, path, {"lua"});
      v.from = Value::From::Lua;
      v.name = Scalar(n["lua"], path + "/lua", "a Lua function's name");
      if (!IsName(v.name)) Fail(n["lua"], path + "/lua", "a Lua function's name is letters, digits and _");
      return v;
    }
    if (n.IsMap()) {
      OnlyKeys(n, path, {"random", "hex", "lua"});
      const YAML::Node r = n["random"];
      if (!r.IsSequence() || r.size() != 2) Fail(n, path, "expected {random: [LOW, HIGH]}");
      v.from = Value::From::Random;
      bool negative;
      uint64_t bits;
      if (!WholeNumber(r[0].Scalar(), &v.low, &bits, &negative) || !WholeNumber(r[1].Scalar(), &v.high, &bits, &negative) ||
          v.high < v.low) {
        Fail(n, path, "expected {random: [LOW, HIGH]}, whole numbers, LOW <= HIGH");
      }
      return v;
    }
    const std::string text = Scalar(n, path, "a value: a number, a text, ${client}, ${counter}, ${csv.COLUMN}, "
                                             "${var.NAME} or {random: [LOW, HIGH]}");
    if (text.find("${") == std::string::npos) {  // a quoted text is a text, even of digits
      int64_t i;
      uint64_t bits;
      bool negative;
      std::optional<double> real;
      if (n.Tag() != "!" && WholeNumber(text, &i, &bits, &negative)) {
        v.literal = negative ? std::variant<int64_t, uint64_t, double, std::string>(i) : bits;
      } else if (n.Tag() != "!" && (real = ParseReal(text))) {
        v.literal = *real;
      } else {
        v.literal = text;
      }
      v.name = text;  // as written: a number given to a text field is that text
      return v;
    }
    const auto whole = [&](const std::string& prefix) { return text.starts_with(prefix) && text.ends_with("}") &&
                                                            text.find("${", 2) == std::string::npos; };
    if (text == "${client}") v.from = Value::From::Client;
    else if (text == "${counter}") v.from = Value::From::Counter;
    else if (whole("${csv.")) v.from = Value::From::Csv, v.name = text.substr(6, text.size() - 7);
    else if (whole("${var.")) v.from = Value::From::Var, v.name = text.substr(6, text.size() - 7);
    else if (whole("${push.")) v.from = Value::From::Push, v.name = text.substr(7, text.size() - 8);
    else v.from = Value::From::Text, v.name = text;
    return v;
  }

  Expect ReadExpect(const YAML::Node& n, const std::string& path) {
    OnlyKeys(n, path, {"type", "match", "ordered", "timeout", "wait", "check", "capture", "gather", "or"});
    Expect e;
    e.place = PlaceOf(n, path);
    if (!n["type"]) Fail(n, path, "an expected reply has a \"type\"");
    e.type = Scalar(n["type"], path + "/type", "a record type");
    if (const YAML::Node m = n["match"]) {
      if (m.IsMap()) {
        OnlyKeys(m, path + "/match", {"request", "reply", "assigned"});
        e.match = Expect::Match::Key;
        // With "assigned" the key comes from a field of another record, so the step's own request
        // has none to name. This form allows a single key field, the other several.
        if (const YAML::Node a = m["assigned"]) {  // the server names the request: {type, field}
          const std::string at = path + "/match/assigned";
          if (!a.IsMap() || !a["type"] || !a["field"]) Fail(a, at, "expected {type: TYPE, field: FIELD}: the record that names the request");
          OnlyKeys(a, at, {"type", "field"});
          if (m["request"]) Fail(m["request"], path + "/match/request", "a key the server assigns is none of the request's");
          if (!m["reply"]) Fail(m, path + "/match", "a key match names its \"reply\" field");
          e.assignedType = Scalar(a["type"], at + "/type", "a record type");
          e.assignedField = Scalar(a["field"], at + "/field", "a field");
          e.replyKeys = Fields(m["reply"], path + "/match/reply");
          if (e.replyKeys.size() != 1) Fail(m["reply"], path + "/match/reply", "a key the server assigns is one field");
        } else {
          if (!m["request"] || !m["reply"]) Fail(m, path + "/match", "a key match names its \"request\" and \"reply\" fields");
          e.requestKeys = Fields(m["request"], path + "/match/request");
          e.replyKeys = Fields(m["reply"], path + "/match/reply");
          // Keys are compared pair by pair, the first with the first, so both lists need the same
          // length. CheckValues then judges whether each pair can be equal.
          if (e.requestKeys.size() != e.replyKeys.size()) {
            Fail(m, path + "/match", "a key match names as many \"reply\" fields as \"request\" fields");
          }
        }
      } else {
        const std::string how = Scalar(m, path + "/match", "order, stamp or {request: FIELD, reply: FIELD}");
        if (how != "order" && how != "stamp") Fail(m, path + "/match", "expected order, stamp or {request: FIELD, reply: FIELD}");
        e.match = how == "stamp" ? Expect::Match::Stamp : Expect::Match::Order;
      }
    }
    if (n["ordered"]) {
      e.ordered = Bool(n["ordered"], path + "/ordered");
      // Tested after "match" has been read, whatever the order of the keys in the file.
      if (e.match != Expect::Match::Stamp) Fail(n["ordered"], path + "/ordered", "\"ordered\" holds replies matched by stamp");
    }
    if (n["timeout"]) e.timeout = Duration(n["timeout"], path + "/timeout");
    // Duration accepts 0, so a time-out of no length has to be refused here.
    if (e.timeout == 0) Fail(n["timeout"], path + "/timeout", "a time-out longer than 0");
    if (n["wait"]) e.wait = Bool(n["wait"], path + "/wait");
    if (const YAML::Node g = n["gather"]) {
      if (!g.IsSequence() || g.size() == 0 || g.size() > 8) Fail(g, path + "/gather", "expected a list of 1 to 8 record types");
      for (size_t i = 0; i < g.size(); ++i) e.gather.push_back(Scalar(g[i], path + "/gather/" + std::to_string(i), "a record type"));
    }
    if (n["check"]) e.checks = ReadChecks(n["check"], path + "/check");
    if (n["capture"]) e.captures = ReadCaptures(n["capture"], path + "/capture");
    if (const YAML::Node alternatives = n["or"]) {
      if (!alternatives.IsSequence() || alternatives.size() == 0) Fail(alternatives, path + "/or", "expected a list of replies");
      for (size_t i = 0; i < alternatives.size(); ++i) {
        const YAML::Node a = alternatives[i];
        const std::string at = path + "/or/" + std::to_string(i);
        OnlyKeys(a, at, {"type", "key", "check", "capture", "failed"});
        Alternative alt;
        alt.place = PlaceOf(a, at);
        if (!a["type"]) Fail(a, at, "another reply has a \"type\"");
        alt.type = Scalar(a["type"], at + "/type", "a record type");
        if (a["key"]) alt.keys = Fields(a["key"], at + "/key");
        if (a["key"] && e.match != Expect::Match::Key) Fail(a["key"], at + "/key", "a \"key\" is for replies matched by key");
        // Only the count is compared here; sameKeys in CheckValues looks at the kinds and widths
        // of an alternative's fields.
        if (a["key"] && alt.keys.size() != e.replyKeys.size()) {
          Fail(a["key"], at + "/key", "another reply's key names as many fields as the request's");
        }
        // Without a "key" of its own the alternative is matched by the same field names as the
        // main reply, so its record needs fields of those names.
        if (e.match == Expect::Match::Key && alt.keys.empty()) alt.keys = e.replyKeys;
        if (a["check"]) alt.checks = ReadChecks(a["check"], at + "/check");
        if (a["capture"]) alt.captures = ReadCaptures(a["capture"], at + "/capture");
        if (a["failed"]) {
          alt.failed = Scalar(a["failed"], at + "/failed", "the failure's name");
          if (!IsName(alt.failed)) Fail(a["failed"], at + "/failed", "a failure's name is letters, digits and _");
        }
        e.alternatives.push_back(std::move(alt));
      }
    }
    return e;
  }

  // A field's name, or a list of 1 to kMostKeyFields of them (a composite key).
  std::vector<std::string> Fields(const YAML::Node& n, const std::string& path) {
    std::vector<std::string> names;
    // A single name becomes a list of one, so that callers can compare and index keys without
    // treating it as a special case.
    if (!n.IsSequence()) {
      names.push_back(Scalar(n, path, "a field or a list of fields"));
      return names;
    }
    if (n.size() == 0 || n.size() > kMostKeyFields) {
      Fail(n, path, "expected a list of 1 to " + std::to_string(kMostKeyFields) + " fields");
    }
    for (size_t i = 0; i < n.size(); ++i) names.push_back(Scalar(n[i], path + "/" + std::to_string(i), "a field"));
    return names;
  }

  std::vector<std::pair<std::string, std::string>> ReadCaptures(const YAML::Node& c, const std::string& path) {
    if (!c.IsMap()) Fail(c, path, "expected a map: FIELD: VARIABLE");
    std::vector<std::pair<std::string, std::string>> captures;
    // Each pair is the reply's field first and the variable it goes into second, in the order of
    // the file.
    for (const auto& item : c) captures.emplace_back(item.first.Scalar(), Scalar(item.second, path + "/" + item.first.Scalar(), "a variable's name"));
    return captures;
  }

  std::vector<Check> ReadChecks(const YAML::Node& n, const std::string& path) {
    if (!n.IsSequence()) Fail(n, path, "expected a list of checks");
    std::vector<Check> checks;
    for (size_t i = 0; i < n.size(); ++i) {
      const std::string where = path + "/" + std::to_string(i);
      const YAML::Node c = n[i];
      OnlyKeys(c, where, {"field", "equal", "range", "one_of", "lua", "of", "count"});
      Check check;
      check.place = PlaceOf(c, where);
      if (!c["field"] == !c["count"]) Fail(c, where, "a check names its \"field\" (or the gathered type it \"count\"s)");
      if (c["count"] && c["of"]) Fail(c, where, "a count is of a type already: no \"of\"");
      if (c["field"]) check.field = Scalar(c["field"], where + "/field", "a field");
      if (c["of"]) check.of = Scalar(c["of"], where + "/of", "a gathered record type");
      if (c["count"]) check.count = Scalar(c["count"], where + "/count", "a gathered record type");
      const int ops = (c["equal"] ? 1 : 0) + (c["range"] ? 1 : 0) + (c["one_of"] ? 1 : 0) + (c["lua"] ? 1 : 0);
      if (ops != 1) Fail(c, where, "a check is one of equal, range, one_of or lua");
      std::string said;
      if (c["lua"]) {
        check.op = Check::Op::Lua;
        check.hook = Scalar(c["lua"], where + "/lua", "a Lua function's name");
        if (!IsName(check.hook)) Fail(c["lua"], where + "/lua", "a Lua function's name is letters, digits and _");
        if (!check.count.empty()) Fail(c, where, "a count is checked against whole numbers");
        said = "lua " + check.hook;
      } else if (c["equal"]) {
        check.op = Check::Op::Equal;
        check.operands.push_back(ReadValue(c["equal"], where + "/equal"));
        said = "== " + c["equal"].Scalar();
      } else {
        const bool range = static_cast<bool>(c["range"]);
        const YAML::Node list = range ? c["range"] : c["one_of"];
        const std::string at = where + (range ? "/range" : "/one_of");
        if (!range && list.IsSequence() && list.size() == 0) Fail(list, at, "one_of is empty: no value could pass");
        if (!list.IsSequence() || list.size() == 0 || (range && list.size() != 2)) {
          Fail(list, at, range ? "expected [LOW, HIGH]" : "expected a list of values");
        }
        check.op = range ? Check::Op::Range : Check::Op::OneOf;
        for (size_t k = 0; k < list.size(); ++k) {
          check.operands.push_back(ReadValue(list[k], at + "/" + std::to_string(k)));
          said += (k == 0 ? "" : ", ") + list[k].Scalar();
        }
        said = (range ? "in [" : "one of [") + said + "]";
      }
      check.name = Printable(
          (check.count.empty() ? (check.of.empty() ? "" : check.of + ".") + check.field : "count(" + check.count + ")") +
          " " + said);
      checks.push_back(std::move(check));
    }
    return checks;
  }

  Think ReadThink(const YAML::Node& n, const std::string& path) {
    Think t;
    // A bare time is a constant pause. `a` holds the constant, the least or the mean, depending on
    // the kind, and `b` is used by Uniform alone.
    if (n.IsScalar()) {
      t.kind = Think::Kind::Constant;
      t.a = Duration(n, path);
      return t;
    }
    OnlyKeys(n, path, {"uniform", "exponential"});
    if (n["uniform"]) {
      const YAML::Node u = n["uniform"];
      if (!u.IsSequence() || u.size() != 2) Fail(u, path + "/uniform", "expected [LEAST, MOST]");
      t.kind = Think::Kind::Uniform;
      t.a = Duration(u[0], path + "/uniform/0");
      t.b = Duration(u[1], path + "/uniform/1");
      // Equal ends are allowed and always give the same time.
      if (t.b < t.a) Fail(u, path + "/uniform", "the most is not below the least");
    } else if (n["exponential"]) {
      t.kind = Think::Kind::Exponential;
      t.a = Duration(n["exponential"], path + "/exponential");
    } else {
      Fail(n, path, "expected a time, {uniform: [LEAST, MOST]} or {exponential: MEAN}");
    }
    return t;
  }

  std::vector<Push> ReadPushes(const YAML::Node& n, const std::string& path) {
    if (!n.IsSequence()) Fail(n, path, "expected a list of record types the server sends unasked");
    std::vector<Push> pushes;
    for (size_t i = 0; i < n.size(); ++i) {
      const std::string where = path + "/" + std::to_string(i);
      Noting(problems, [&] {
        OnlyKeys(n[i], where, {"type", "check", "reply"});
        Push p;
        p.place = PlaceOf(n[i], where);
        if (!n[i]["type"]) Fail(n[i], where, "a push names its \"type\"");
        p.type = Scalar(n[i]["type"], where + "/type", "a record type");
        if (n[i]["check"]) p.checks = ReadChecks(n[i]["check"], where + "/check");
        if (const YAML::Node r = n[i]["reply"]) {
          const std::string at = where + "/reply";
          OnlyKeys(r, at, {"send", "values"});
          if (!r["send"]) Fail(r, at, "a push's reply names the record it sends (\"send\")");
          Step reply;
          reply.name = "(reply to " + p.type + ")";
          reply.place = PlaceOf(r, at);
          reply.type = Scalar(r["send"], at + "/send", "a record type");
          if (reply.type.empty()) Fail(r["send"], at + "/send", "expected a record type");
          if (const YAML::Node values = r["values"]) {
            if (!values.IsMap()) Fail(values, at + "/values", "expected a map of values by field");
            for (const auto& v : values) {
              reply.values.emplace_back(v.first.Scalar(), ReadValue(v.second, at + "/values/" + v.first.Scalar()));
            }
          }
          p.reply = std::move(reply);
        }
        pushes.push_back(std::move(p));
      });
    }
    return pushes;
  }

  const std::string name_, folder_;
  // Shared by "once", "loop" and the blocks inside them; the insert in ReadStep fails on a name
  // met before.
  std::set<std::string> stepNames_;
};

// What can only be judged once everything is read: values that cannot
// fit their fields, CSV cells that are not numbers, key fields that are
// not numbers.
void CheckValues(const Scenario& s, const Plan& plan, std::vector<Problem>& problems) {
  std::vector<const PlannedStep*> steps;
  for (const PlannedStep& step : plan.steps) steps.push_back(&step);
  for (const PushPlan& push : plan.pushes) {
    for (const PlannedStep& reply : push.reply) steps.push_back(&reply);
  }
  for (const PlannedStep* planned : steps) {
    const PlannedStep& step = *planned;
    std::vector<const PlannedValue*> values;  // the step's, and those of its arrays' elements and parts
    for (const PlannedValue& pv : step.values) values.push_back(&pv);
    for (size_t k = 0; k < values.size(); ++k) {
      for (const PlannedElement& e : values[k]->elements) {
        for (const PlannedValue& pv : e.values) values.push_back(&pv);
      }
    }
    // Arrays and parts that share a count field are given as many elements each.
    const auto sameCounts = [&](const std::vector<PlannedValue>& structure) {
      for (const PlannedValue& a : structure) {
        for (const PlannedValue& b : structure) {
          if (&a >= &b || a.field->sizeField < 0 || a.field->sizeField != b.field->sizeField ||
              TypeOf(*a.field).Values(*a.field) != Holds::List || a.elements.size() == b.elements.size()) {
            continue;
          }
          Noting(problems, [&] {
            Fail(b.value != nullptr ? b.value->place : step.step->place,
                 "\"" + a.field->name + "\" and \"" + b.field->name + "\" share their count: give them as many elements (" +
                     std::to_string(a.elements.size()) + " and " + std::to_string(b.elements.size()) + ")");
          });
        }
      }
    };
    sameCounts(step.values);
    for (const PlannedValue* each : values) {
      for (const PlannedElement& e : each->elements) sameCounts(e.values);
    }
    for (const PlannedValue* each : values) {
      const PlannedValue& pv = *each;
      if (pv.value == nullptr) continue;
      Noting(problems, [&] {
        const Field& f = *pv.field;
        const Value& v = *pv.value;
        const FieldType& type = TypeOf(f);
        const bool number = type.Values(f) == Holds::Whole || type.Values(f) == Holds::Real;
        const std::string where = "field \"" + f.name + "\" (" + KindName(f) + ")";
        if (f.role == Role::Constant) {
          Fail(v.place, where + " is a constant (" + std::to_string(f.sendValue) + " when sent): it takes no value");
        }
        if (Made(f)) Fail(v.place, where + " takes no value: it is made by frameload");
        if (type.Values(f) == Holds::List) {  // as many as its count can say
          const uint64_t most = f.prefix > 0 ? (uint64_t{1} << (8 * f.prefix)) - 1 : f.sizeMost;
          if (v.elements.size() > most) {
            Fail(v.place, where + " holds at most " + std::to_string(most) + " elements, not " +
                              std::to_string(v.elements.size()));
          }
          return;
        }
        if (number && v.from == Value::From::Text && pv.expression.Empty()) Fail(v.place, where + " takes a number, not a text");
        int64_t constant = 0;
        if (pv.expression.Constant() && !pv.expression.Evaluate({}, &constant)) {
          Fail(v.place, where + ": \"" + (v.from == Value::From::Text ? v.name : std::get<std::string>(v.literal)) +
                            "\" divides by zero");
        }
        if ((v.from == Value::From::Literal && pv.expression.Empty()) || pv.expression.Constant()) {
          const std::variant<int64_t, uint64_t, double, std::string> l =
              !pv.expression.Constant() ? v.literal
              : constant < 0            ? std::variant<int64_t, uint64_t, double, std::string>(constant)
                                        : std::variant<int64_t, uint64_t, double, std::string>(static_cast<uint64_t>(constant));
          if (number && std::holds_alternative<std::string>(l))
            Fail(v.place, where + " takes a number, not " + (v.hex ? std::string("hex bytes") : "\"" + std::get<std::string>(l) + "\""));
          const bool fits = type.Fits(f, l);
          if (!fits) Fail(v.place, "the value does not fit " + where);
          if (!number && f.prefix == 0 && f.sizeName.empty() && !f.rest && !f.terminated &&
              std::holds_alternative<std::string>(l) &&
              std::get<std::string>(l).size() > f.size.least) {
            Fail(v.place, "\"" + std::get<std::string>(l) + "\" is longer than " + where + "'s " +
                              std::to_string(f.size.least) + " bytes");
          }
        }
        if (v.from == Value::From::Random) {
          const bool fits = type.FitsRange(f, v.low, v.high);
          if (!fits) Fail(v.place, "the random range does not fit " + where);
        }
        if (v.from == Value::From::Csv && number) {
          for (size_t r = 0; r < s.data.front().rows.size(); ++r) {
            const std::string& cell = s.data.front().rows[r][static_cast<size_t>(pv.csvColumn)];
            int64_t i;
            uint64_t bits;
            bool negative;
            const bool ok = type.Values(f) == Holds::Real
                                ? ParseReal(cell).has_value()
                                : WholeNumber(cell, &i, &bits, &negative) && type.FitsCell(f, i, bits, negative);
            if (!ok)
              Fail(v.place, "CSV row " + std::to_string(r + 1) + ", column \"" + v.name + "\": \"" + cell +
                                "\" does not fit " + where);
          }
        }
      });
    }
    // Keys are compared as they go on the wire: a u1 request key and a u4
    // reply key would part at 256, and a text key with a bytes one could
    // differ by a zero padding.
    const auto sameKeys = [&](const std::vector<int>& replyKeys, const RecordType& reply, const Place& place) {
      for (size_t k = 0; k < step.requestKeys.size(); ++k) {
        const Field& request = step.type->fields[static_cast<size_t>(step.requestKeys[k])];
        const Field& answer = reply.fields[static_cast<size_t>(replyKeys[k])];
        const auto keyKind = [](const Field& f) {
          const Holds holds = TypeOf(f).Values(f);
          return (holds == Holds::Whole || holds == Holds::Text) && !TypeOf(f).Made(f);
        };
        if (!keyKind(request) || !keyKind(answer)) Fail(place, "a key to match by is a whole number, text or bytes field");
        if (Made(request) || Made(answer)) {
          Fail(place, "a key to match by is a value of the records' own, not a field frameload makes (a length, a type, a "
                      "constant, a size)");
        }
        if (FixedBytes(request) && FixedBytes(answer) && request.size.least != answer.size.least) {
          Fail(place, "the request's key \"" + request.name + "\" and the reply's key \"" + answer.name +
                          "\" are bytes of different sizes: they never hold the same");
        }
        const bool sized = TypeOf(request).Values(request) == Holds::Text;
        const bool oneKind = &TypeOf(request) == &TypeOf(answer);
        if (!oneKind || (!sized && (request.width != answer.width || request.bits != answer.bits ||
                                    request.zigzag != answer.zigzag))) {
          Fail(place, "the request's key \"" + request.name + "\" (" + KindName(request) + ") and the reply's key \"" +
                          answer.name + "\" (" + KindName(answer) + ") are not of one " +
                          (!oneKind ? "kind" : "width and sign"));
        }
      }
    };
    if (step.requestKeys.empty()) continue;
    Noting(problems, [&] { sameKeys(step.replyKeys, *step.reply, step.step->expect->place); });
    for (const PlannedAlternative& a : step.alternatives) {
      Noting(problems, [&] { sameKeys(a.keys, *a.type, a.alternative->place); });
    }
  }
}

// "users.yaml:12:7: /types/login/fields/1/type: unknown field type ..."
std::string Said(const std::string& name, const Problem& p) {
  // A line of 0 leaves out both numbers, and an empty path leaves out the path, so a problem at
  // the root still reads well.
  return name + ":" +
         (p.place.line > 0 ? std::to_string(p.place.line) + ":" + std::to_string(p.place.column) + ":" : "") + " " +
         (p.place.path.empty() ? "" : p.place.path + ": ") + p.what;
}

}  // namespace

std::string KindName(const Field& f) { return TypeOf(f).Name(f); }

std::optional<Scenario> ParseScenario(const std::string& text, const std::string& name, const std::string& folder,
                                      std::string* error) {
  try {
    const YAML::Node root = YAML::Load(text);
    if (!root.IsMap()) {
      *error = name + ": a scenario is a map (wire, types, once, loop, ...)";
      return std::nullopt;
    }
    std::vector<YAML::Node> enclosing;
    std::vector<std::string> path;
    size_t nodes = 0;
    CheckShape(root, enclosing, path, &nodes);
    Reader reader(name, folder);
    Scenario s = reader.Read(root);
    std::vector<Problem> problems = std::move(reader.problems);
    if (problems.empty()) {  // names are judged once all that names them could be read
      Plan plan;
      std::string why;
      if (!MakePlan(s, &plan, &why)) {  // every name that does not resolve, a line each
        error->clear();
        for (size_t at = 0; at <= why.size();) {
          const size_t end = std::min(why.find('\n', at), why.size());
          *error += (error->empty() ? "" : "\n") + name + ":" + why.substr(at, end - at);
          at = end + 1;
        }
        return std::nullopt;
      }
      CheckValues(s, plan, problems);
    }
    if (problems.empty()) return s;
    error->clear();
    for (const Problem& p : problems) *error += (error->empty() ? "" : "\n") + Said(name, p);
    return std::nullopt;
  } catch (const YAML::Exception& e) {
    *error = name + ":" + std::to_string(e.mark.line + 1) + ":" + std::to_string(e.mark.column + 1) + ": " + e.msg;
  } catch (const Problem& p) {
    *error = Said(name, p);
  }
  return std::nullopt;
}

std::optional<Scenario> ReadScenario(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return std::nullopt;
  }
  std::stringstream text;
  // An empty file gives an empty text, whose root is null and not a map, so ParseScenario refuses
  // it.
  text << in.rdbuf();
  const size_t slash = path.rfind('/');
  // The folder keeps its slash: "runs/a.yaml" gives "runs/", and a bare "a.yaml" gives "", so file
  // names can simply be appended.
  return ParseScenario(text.str(), path, slash == std::string::npos ? "" : path.substr(0, slash + 1), error);
}

std::vector<std::string> ScenarioWarnings(const Scenario& s, const Plan& plan) {
  std::vector<std::string> warnings;
  const auto whole = [](const Field& f) { return TypeOf(f).FixedNumber(); };
  for (const PlannedStep& step : plan.steps) {
    if (step.type == nullptr || step.reply == nullptr || step.step->expect->match != Expect::Match::Order) continue;
    for (const Field& f : step.type->fields) {
      const Field* same = step.reply->Find(f.name);
      if (!whole(f) || Made(f) || same == nullptr || !whole(*same) || Made(*same)) continue;
      warnings.push_back(Said(s.file, {step.step->expect->place,
                                       "warning: step \"" + step.step->name + "\" is matched by order, but its request and "
                                       "reply share the field \"" + f.name + "\": a server that answers out of order would "
                                       "pair them wrongly; if it is their key, match: {request: " + f.name + ", reply: " +
                                       f.name + "}"}));
      break;
    }
  }
  return warnings;
}

std::optional<LoadedScenario> LoadScenario(const std::string& path, int clients, std::string* error,
                                           uint64_t offset) {
  // The error text is already set when this gives nothing, so it is passed on as it is.
  std::optional<Scenario> s = ReadScenario(path, error);
  if (!s) return std::nullopt;
  // The plan refers to steps and values by pointer, so the Scenario is first moved to its final
  // place on the heap and planned from there. Returning `loaded` moves the two owners and not what
  // they own. Planning before the move would leave pointers to the old object.
  LoadedScenario loaded{std::make_unique<Scenario>(std::move(*s)), std::make_unique<Plan>()};
  // Stops at the first that fails, and that one has written `error`.
  if (!MakePlan(*loaded.scenario, loaded.plan.get(), error) || !EnoughRows(*loaded.scenario, clients, error, offset)) {
    return std::nullopt;
  }
  // Set once the rows are known to reach from the offset on.
  loaded.plan->clientOffset = offset;
  return loaded;
}

bool EnoughRows(const Scenario& s, int clients, std::string* error, uint64_t offset) {
  // Client numbers count over the whole run, and this machine has those from `offset` on. With an
  // offset of 100 and 50 clients, rows 0 to 149 must exist, so 150 are needed. A negative number
  // of clients counts as 0.
  const uint64_t needed = offset + static_cast<uint64_t>(std::max(clients, 0));
  // A scenario without a CSV has no data here and always has enough.
  for (const Data& d : s.data) {
    if (d.rows.size() >= needed) continue;
    *error = s.file + ": the CSV file of \"csv\" has " + std::to_string(d.rows.size()) + " rows, fewer than the " +
             std::to_string(clients) + " clients (client k takes row k)";
    // With an offset the plain message would puzzle: 120 rows look like plenty for 50 clients.
    // This adds that they are clients 100-149.
    if (offset > 0) {
      *error += ": this machine's are clients " + std::to_string(offset) + "-" + std::to_string(needed - 1) +
                " of the whole run, from its client offset " + std::to_string(offset);
    }
    return false;
  }
  return true;
}

}  // namespace scenario
