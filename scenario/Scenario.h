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
};

// A number of bytes given as a literal or drawn uniformly per record.
struct Size {
  uint64_t least = 0, most = 0;  // least == most: fixed
  bool Fixed() const { return least == most; }
};

struct Field {
  std::string name;
  Kind kind = Kind::Unsigned;
  int width = 0;                  // Unsigned, Signed, Float: bytes
  Order order = Order::Little;    // Unsigned, Signed, Float: byte order; Bytes, String: of the prefix
  int prefix = 0;                 // Bytes, String: bytes of a length prefix (1, 2, 4); 0: `size`
  Size size;                      // Bytes, String, Padding without a prefix
  Place place;
};

struct RecordType {
  std::string name;
  uint32_t code = 0;
  std::vector<Field> fields;
  Place place;
  // The fields' place of a stamp (at most one), or -1.
  int StampField() const;
  const Field* Find(const std::string& name) const;
};

// How frames are delimited and how a record's type is told.
struct Wire {
  int lengthBytes = 4;            // the frame's count: 2 or 4 bytes
  Order lengthOrder = Order::Big;
  bool countsItself = false;      // the count includes its own bytes
  // frameload's record layer in each frame: Type, Length, LengthCheck
  // (12 bytes, little-endian), then the body; several records a frame.
  bool records = true;
  // Without the record layer: one record a frame, its type told by a
  // number of this kind at the payload's start (u1, u2be, ...).
  std::optional<Field> typeField;
  int32_t maxFrame = 16 * 1024 * 1024;
};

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
  } from = From::Literal;
  std::variant<int64_t, uint64_t, double, std::string> literal = int64_t{0};
  int64_t low = 0, high = 0;  // Random
  std::string name;           // Csv: the column; Var: the variable; Text: the text
  Place place;
};

// A check on a field of a reply (or a push).
struct Check {
  std::string field;
  enum class Op { Equal, Range, OneOf } op = Op::Equal;
  std::vector<Value> operands;  // Equal: 1; Range: low, high; OneOf: any
  std::string name;             // "order.status == 0": how the figures name it
  Place place;
};

struct Think {
  enum class Kind { None, Constant, Uniform, Exponential } kind = Kind::None;
  uint64_t a = 0, b = 0;  // ns: the constant, the uniform range, the exponential's mean
};

struct Expect {
  std::string type;  // the reply's record type
  enum class Match {
    Order,  // the next reply of the type answers the oldest request waiting for one
    Key,    // a reply whose `replyKey` field equals the request's `requestKey`
    Stamp,  // the reply carries the request's stamp: exact echo accounting
  } match = Match::Order;
  std::string requestKey, replyKey;
  bool ordered = false;  // Stamp: replies come in their requests' order; one that overtakes is reordered
  std::vector<Check> checks;
  std::vector<std::pair<std::string, std::string>> captures;  // reply field -> variable
  uint64_t timeout = 10'000'000'000;  // ns
  bool wait = true;  // the next step waits for the reply (false: it goes on at once)
  Place place;
};

struct Step {
  std::string name;  // unique in the scenario: the figures are kept by it
  std::string type;  // the record sent
  std::vector<std::pair<std::string, Value>> values;  // by field; a field not named is zero
  std::optional<Expect> expect;
  Think think;  // after the step (its reply, if it waits)
  Place place;
};

// One item of a list of steps: a step, or a weighted choice between lists.
struct Item;
struct Choice {
  uint32_t weight = 1;
  std::vector<Item> items;
};
struct Item {
  std::optional<Step> step;
  std::vector<Choice> choose;  // when not a step
};

struct Push {
  std::string type;
  std::vector<Check> checks;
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
  std::vector<Item> once, loop;
  std::vector<Push> pushes;

  const RecordType* Type(const std::string& name) const;
  const RecordType* TypeOfCode(uint32_t code) const;
  // Every step, in the order declared (once first, then loop, choices
  // in place): its index is its number in the figures.
  std::vector<const Step*> Steps() const;
};

}  // namespace scenario
