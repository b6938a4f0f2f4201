// A scenario: the records a server speaks and what one connection does
// with them, as plain data. ScenarioFile reads one from YAML (or JSON);
// RecordCodec encodes and decodes records by these declarations; Flow runs
// one connection's steps. Nothing here knows YAML, sockets or clocks.
//
//   wire       how frames are delimited, and how a record's type is told
//   types      record types: a type code and fields in order
//   data       CSV files whose rows the clients take values from
//   once       steps each connection runs after it connects (a login)
//   loop       steps each connection runs on the run's schedule
//   pushes     records the server sends unasked, counted (and checked)
//
// Plain values; no thread of their own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace scenario {

// Where in the file a thing was declared: for the errors found later
// (a value that does not fit its field, a type that does not exist).
struct Place {
  int line = 0, column = 0;  // from 1; 0: not from a file
  std::string path;          // the key's path: /types/login/fields/2
};

enum class Order { Little, Big };

enum class Kind {
  Unsigned,  // 1..8 bytes: u1, u2le, u4be, u8le ...
  Signed,    // 1..8 bytes: s1, s2le, s4be, s8le ...
  Float,     // 4 or 8 bytes: f4le, f8be
  Bytes,     // a run of bytes: fixed size or a length prefix
  String,    // text: fixed size (zero-padded) or a length prefix
  Padding,   // bytes that carry nothing (zeros), fixed or drawn size
  Stamp,     // frameload's 40-byte stamp: send time and sequence
  Varint,    // a variable-length whole number: 7 bits a byte, low first
  Bits,      // 1..32 bits, packed high bit first with the bit fields beside it
  Checksum,  // computed over a span of the frame on send, checked on receive
  Array,     // elements of one nested structure: counted by a prefix, by an earlier field, or to the end
  Parts,     // parts each of a tag, a length (if the wire has one) and the value its tag chooses
};

// How deep structures may nest in a record (an array of parts of arrays
// ...): a file that declares deeper ones is refused, so the reader's
// recursion is bounded by the declaration, never by the bytes.
inline constexpr int kMostNesting = 8;

// How many fields a key to match by may take (a composite key).
inline constexpr size_t kMostKeyFields = 4;

// How many of a request's fields the checks of its reply may read
// (request.FIELD): the request keeps their values while it waits.
inline constexpr size_t kRemembered = 4;

// What a field of a declared frame header is for.
enum class Role : uint8_t {
  Plain,     // a value like a record's (a step may give it; checks may read it)
  Length,    // the frame's length: written by frameload, read to cut frames
  Type,      // the record's type code
  Constant,  // a magic number: written on send, checked on receive
};

// What a frame's length counts (then an adjustment is added).
enum class Span : uint8_t {
  AfterLength,  // the bytes after the length field
  AfterHeader,  // the bytes after the whole header
  Frame,        // the whole frame
};

enum class Algorithm : uint8_t { Crc32, Crc32c, Crc16Ccitt, Adler32, Sum8, Xor8 };

// A number of bytes given as a literal or drawn uniformly per record.
struct Size {
  uint64_t least = 0, most = 0;  // least == most: fixed
  bool Fixed() const { return least == most; }
};

struct Field;
class FieldType;

// One part a `parts` field may hold: its tag, and the fields of its value.
struct PartType {
  std::string name;
  uint64_t tag = 0;
  std::vector<Field> fields;
  Place place;
};

struct Field {
  std::string name;
  Kind kind = Kind::Unsigned;
  // Its kind's behaviour (wire/FieldType.h), set with the kind when the
  // field is named: null (a Field made in code) or &TypeOfKind(kind); the
  // type objects are constants that outlive every Field, none owned here.
  const FieldType* type = nullptr;
  int width = 0;                  // Unsigned, Signed, Float: bytes
  Order order = Order::Little;    // Unsigned, Signed, Float: byte order; Bytes, String: of the prefix
  int prefix = 0;                 // Bytes, String: bytes of a length prefix (1, 2, 4); 0: `size`
                                  // Array, Parts: bytes of a count prefix; 0: `count`
  Size size;                      // Bytes, String, Padding without a prefix
  // Bytes, String: the size is the value of an earlier whole-number field
  // (of the header or the record), written by frameload on send; Array,
  // Parts: the count of elements is.
  std::string sizeName;
  int sizeField = -1;             // that field's index in the record's (or the structure's) fields
  bool rest = false;              // Bytes, String, Array, Parts: all the record holds up to its last fixed fields
  size_t tail = 0;                // rest: the bytes of the fixed fields after it
  bool terminated = false;        // String: ends at a zero byte (written with one)
  bool zigzag = false;            // Varint: signed, zigzag-coded
  int mostBytes = 10;             // Varint: 10 (LEB128) or 4 (MQTT's form)
  int bits = 0;                   // Bits: how many
  int bitShift = 0;               // Bits: the field's lowest bit's place in its run
  uint64_t sizeMost = UINT64_MAX; // sizeField: the most it can say
  int runBytes = 0;               // Bits: bytes of the run of bit fields it is in
  bool runEnds = false;           // Bits: the run's last field
  Algorithm algorithm = Algorithm::Crc32;  // Checksum
  std::string fromName;           // Checksum: the first field covered (default: the frame's start)
  int from = 0;                   // its index; the span ends where the checksum starts
  // Fields of a declared frame header:
  Role role = Role::Plain;
  uint64_t sendValue = 0, receiveValue = 0;  // Constant
  Span span = Span::AfterLength;             // Length
  int64_t adjust = 0;                        // Length: it says this many bytes more than its span holds
  bool sizeGiver = false;         // another field's size is this field's value (written by frameload)
  bool countGiver = false;        // of those, an array's or parts field's count
  // Array: each element's fields. Parts: the parts it may hold, and what
  // opens each: the tag, then the value's length in bytes (when there is
  // one, a part of a tag not declared is passed over by it).
  std::vector<Field> element;
  std::vector<PartType> parts;
  std::vector<Field> partHead;    // Parts: the tag, then the length if any
  Place place;
  const PartType* PartOfTag(uint64_t tag) const {
    for (const PartType& p : parts) {
      if (p.tag == tag) return &p;
    }
    return nullptr;
  }
};


struct RecordType {
  std::string name;
  uint32_t code = 0;
  // With a declared frame header, the header's fields come first (`header`
  // of them), then the record's own: one record a frame.
  std::vector<Field> fields;
  size_t header = 0;
  std::string headerName;  // the wire's header it takes, when not the first (`headers`)
  int lengthField = -1, typeField = -1;  // in `fields`: its header's length and type
  bool exact = false;  // bytes left after the last field are a fault
  bool nested = false; // it has arrays or parts
  Place place, codePlace;
  // The fields' place of a stamp (at most one), or -1.
  int StampField() const;
  const Field* Find(const std::string& name) const;
};

// How frames are delimited and how a record's type is told: frameload's
// own count (2 or 4 bytes at the frame's start), or a declared header.
struct Wire {
  int lengthBytes = 4;            // the frame's count: 2 or 4 bytes
  Order lengthOrder = Order::Big;
  bool countsItself = false;      // the count includes its own bytes
  // frameload's record layer in each frame: Type, Length, LengthCheck
  // (12 bytes, little-endian), then the body; several records a frame.
  bool records = true;
  int32_t maxFrame = 16 * 1024 * 1024;
  // A declared header (records false): its fields in order, one of them
  // the length. Every record type's fields begin with these.
  std::vector<Field> header;
  int lengthField = -1, typeIndex = -1;  // in `header`; typeIndex -1: no type (one reply type)
  std::string replyType;  // no type in the header: what every frame received is
  uint32_t replyCode = 0; // its code
  // Other headers, by name: a record type that says `header: NAME` is
  // framed by one of these instead (a startup message with no type, a
  // request header that its replies do not share). Frames received are
  // framed by `header`, but for the first of a connection when
  // `firstReply` says what it is (framed by that type's header).
  std::vector<std::pair<std::string, std::vector<Field>>> headers;
  std::string firstReply;
  uint32_t firstReplyCode = 0;
  const std::vector<Field>* Header(const std::string& name) const {
    if (name.empty()) return &header;
    for (const auto& [n, h] : headers) {
      if (n == name) return &h;
    }
    return nullptr;
  }
  // The frames inside TLS (`tls: true` or `tls: {ca, cert, key,
  // server_name, insecure, min, resume}`, files beside the scenario's);
  // frameload-cli's --tls options, when given, take its place.
  struct Tls {
    bool on = false;
    std::string ca, cert, key, serverName;
    bool insecure = false;
    int minVersion = 12;  // 12: TLS 1.2, 13: TLS 1.3
    bool resume = false;
  } tls;
  bool exact = false;     // every type's `exact`, unless it says otherwise
  bool ownCount = false;  // the header is frameload's count and a type number: max_frame counts after the count
  bool Declared() const { return !header.empty(); }
};

struct Element;

// A value a field is given when a record is sent.
struct Value {
  enum class From {
    Literal,  // number or text
    Client,   // the client's number in the run (0..)
    Counter,  // the connection's own counter: 0, 1, 2 ... per use
    Random,   // a whole number drawn uniformly in [low, high]
    Csv,      // column `name` of the client's row of a data file
    Var,      // a variable captured from an earlier reply
    Text,     // text with ${client}, ${counter}, ${csv.column}, ${var.name} in it
    Push,     // a field of the push a reply answers: ${push.name}
    Lua,      // what function `name` of the scenario's Lua file gives
  } from = From::Literal;
  std::variant<int64_t, uint64_t, double, std::string> literal = int64_t{0};
  bool hex = false;           // Literal: bytes written in hex
  int64_t low = 0, high = 0;  // Random
  std::string name;           // Csv: the column; Var: the variable; Text: the text; Lua: the function
  // An array's elements or a parts field's parts, in order (`list`: the
  // value was a list, even of none).
  std::vector<Element> elements;
  bool list = false;
  Place place;
};

// One element of an array, or one part (`part`: its name) of a parts
// field: values by field, as a step's.
struct NamedValue {
  std::string name;
  Value value;
};
struct Element {
  std::string part;
  std::vector<NamedValue> values;
  Place place;
};

// A check on a field of a reply (or a push).
struct Check {
  std::string field;
  std::string of;     // the field is of the last records gathered of this type (each is checked)
  std::string count;  // not a field: how many records of this gathered type came
  enum class Op { Equal, Range, OneOf, Lua } op = Op::Equal;
  std::vector<Value> operands;  // Equal: 1; Range: low, high; OneOf: any; Lua: none
  std::string hook;             // Lua: the function of the scenario's Lua file that judges the field
  std::string name;             // "order.status == 0": how the figures name it
  Place place;
};

struct Think {
  enum class Kind { None, Constant, Uniform, Exponential } kind = Kind::None;
  uint64_t a = 0, b = 0;  // ns: the constant, the uniform range, the exponential's mean
};

// Another record that may answer an expect's request in place of its own
// type (an error record carrying the request's id): matched the same way,
// with checks and captures of its own, and an outcome.
struct Alternative {
  std::string type;
  std::vector<std::string> keys;  // matched by key: its fields holding the request's key (default: the expect's reply fields)
  std::vector<Check> checks;
  std::vector<std::pair<std::string, std::string>> captures;  // its field -> variable
  std::string failed;  // empty: an answer as good as the expect's own; else the step fails, by this reason
  Place place;
};

// What a step does when it fails: its reply fails a check, is an
// alternative that fails it, or does not come in time.
enum class OnFailure : uint8_t {
  Default,    // close for a once step, continue for a loop step
  Continue,   // the flow goes on with the next step
  Close,      // the connection is closed (back after the backoff with reconnects on)
  Reconnect,  // closed, and back after the backoff whether reconnects are on or not
  Stop,       // closed, and the client sends nothing more in the run
};

struct Expect {
  std::string type;  // the reply's record type
  enum class Match {
    Order,  // the next reply of the type answers the oldest request waiting for one
    Key,    // a reply whose `replyKeys` fields hold what the request's `requestKeys` held
    Stamp,  // the reply carries the request's stamp: exact echo accounting
  } match = Match::Order;
  // Key: the fields, in pairs (at most kMostKeyFields). One whole number
  // is compared at its width; several fields, or text and bytes, by a
  // 64-bit hash of what they hold.
  std::vector<std::string> requestKeys, replyKeys;
  // Key, a key the server assigns: the request has none of its own. The
  // first record of `assignedType` that comes while it awaits one names it
  // (by order, oldest first) with the whole number in `assignedField`;
  // then the reply whose one key field holds that number answers it.
  std::string assignedType, assignedField;
  bool ordered = false;  // Stamp: replies come in their requests' order; one that overtakes is reordered
  std::vector<Check> checks;
  std::vector<std::pair<std::string, std::string>> captures;  // reply field -> variable
  uint64_t timeout = 10'000'000'000;  // ns
  bool wait = true;  // the next step waits for the reply (false: it goes on at once)
  // A reply of several records: records of these types that come before
  // the one of `type` belong to it (rows before "complete"), at most 8.
  std::vector<std::string> gather;
  std::vector<Alternative> alternatives;  // `or`: other records that may answer the request, in order
  Place place;
};

struct Step {
  std::string name;  // unique in the scenario: the figures are kept by it
  std::string type;  // the record sent; empty: the step only awaits one (a server that speaks first)
  std::vector<std::pair<std::string, Value>> values;  // by field; a field not named is zero
  std::optional<Expect> expect;
  Think think;  // after the step (its reply, if it waits)
  OnFailure onFailure = OnFailure::Default;
  // Variables (NAME or var.NAME) and named counters (counter.NAME) given
  // the values of expressions once its reply came, in order; they may read
  // the reply's own fields (reply.FIELD).
  std::vector<std::pair<std::string, std::string>> set;
  Place setPlace;
  Place place;
};

// One item of a list of steps: a step, a weighted choice between lists, a
// branch, a repeat, or a pause.
struct Item;
struct Choice {
  uint32_t weight = 1;
  std::vector<Item> items;
};
// How deep choices, branches and repeats may nest in one another.
inline constexpr int kMostBlocks = 8;
struct Item {
  enum class Kind : uint8_t {
    Step,
    Choose,  // one of `choose`, drawn by weight
    If,      // `then` when the expression `when` is not 0, else `otherwise`
    Repeat,  // `body`, `times` times over
    Wait,    // `wait` passes, nothing sent
  } kind = Kind::Step;
  std::optional<Step> step;
  std::vector<Choice> choose;
  std::string when;
  std::vector<Item> then, otherwise;
  uint32_t times = 0;
  std::vector<Item> body;
  Think wait;
  Place place, whenPlace;
  // Calls f on each list of steps the item holds.
  template <class F>
  void ForEachList(F&& f) const {
    for (const Choice& c : choose) f(c.items);
    f(then);
    f(otherwise);
    f(body);
  }
};

struct Push {
  std::string type;
  std::vector<Check> checks;
  // What the client answers each push with (an acknowledgement): a record
  // whose values may name the push's fields, ${push.FIELD}.
  std::optional<Step> reply;
  Place place;
};

// A CSV file the clients take rows from: client k row k (a run of more
// clients than rows is refused before anything connects).
struct Data {
  std::string name;  // what ${csv.column} and {csv: column} look in (one file: "csv")
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  Place place;
};

struct Scenario {
  std::string file;  // where it was read from
  Wire wire;
  std::vector<RecordType> types;
  std::vector<Data> data;
  // Named counters and where each starts: a record that uses one (counter.NAME,
  // in a value) reads it once, however many of its fields do, and moves it on by one.
  std::vector<std::pair<std::string, uint64_t>> counters;
  std::vector<Item> once, loop;
  std::vector<Push> pushes;
  // A Lua file whose functions give values and check replies (Hooks.h),
  // and the time each call may take.
  std::string lua;
  uint64_t luaBudget = 10'000'000;  // ns
  Place luaPlace;

  const RecordType* Type(const std::string& name) const;
  const RecordType* TypeOfCode(uint32_t code) const;
  // Every step, in the order declared (once first, then loop, choices
  // in place): its index is its number in the figures.
  std::vector<const Step*> Steps() const;
};

}  // namespace scenario
