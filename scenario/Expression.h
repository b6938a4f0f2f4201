// Expressions of whole numbers in a scenario file: a check's operand
// ("request.id + 1") or a value to send ("${client} * 1000 + counter.id").
// Compiled once, when the file is read, into a program of a few
// operations on a stack of fixed size; evaluating it allocates nothing.
//
//   operands   whole numbers (7, -1, 0x10); request.FIELD (the request a
//              reply answers); reply.FIELD (a step's reply); var.NAME (a
//              variable); client; counter.NAME (a named counter); each
//              also as ${...}
//   operators  + - * / % & | ^ << >> ~, == != < <= > >=, && || !, ( )
//
// Arithmetic is on 64-bit signed numbers and wraps; a division or a
// remainder by zero makes the expression fail (a check fails, a value is
// not sent as such). Comparisons and && || ! give 1 or 0.
//
// Plain values; any thread may evaluate one, each with its own inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace scenario {

// What a name in an expression stands for, as the caller resolves it.
struct Operand {
  enum class Kind : uint8_t { Literal, Request, Reply, Var, Client, Counter } kind = Kind::Literal;
  int64_t value = 0;  // Literal: the number; Request, Reply, Var, Counter: the index in its inputs
};

// What an expression reads when it is evaluated.
struct Inputs {
  std::span<const uint64_t> request;   // the request's remembered fields
  std::span<const uint64_t> reply;     // the fields kept of a step's reply
  std::span<const int64_t> vars;       // the variables, as whole numbers
  std::span<const uint64_t> counters;  // the named counters
  uint64_t client = 0;
};

class Expression {
 public:
  // Resolves a name ("request.id", "var.token", "client", "counter.n";
  // without ${ }): true with the operand, or false with why not.
  using Resolve = std::function<bool(const std::string& name, Operand* operand, std::string* why)>;

  // Compiles `text`. False, with why: a syntax error (and where) or a
  // name that does not resolve.
  bool Compile(const std::string& text, const Resolve& resolve, std::string* why);
  bool Empty() const { return program_.empty(); }
  // Its value; false when it cannot be had (a division by zero).
  bool Evaluate(const Inputs& in, int64_t* value) const;
  // A constant's value, when it reads nothing (a literal, or arithmetic of them).
  bool Constant() const;
  // As it was read, every operation in parentheses ("((1 + (2 * 3)) < var.n)"),
  // each name written by `name`.
  std::string Text(const std::function<std::string(const Operand&)>& name) const;

  static constexpr size_t kMostStack = 32;

 private:
  enum class Op : uint8_t {
    Push,  // an operand
    Neg, Not, BitNot,
    Add, Sub, Mul, Div, Mod, And, Or, Xor, Shl, Shr,
    Eq, Ne, Lt, Le, Gt, Ge, LogicalAnd, LogicalOr,
  };
  struct Step {
    Op op = Op::Push;
    Operand operand;
  };
  friend class ExpressionParser;
  std::vector<Step> program_;
};

}  // namespace scenario
