/*
 * Turns the text of a whole-number expression into a postfix program and runs that program on a
 * small stack. Compile hands program_ to an ExpressionParser, which appends steps as it reads,
 * then measures how deep a stack they need and refuses more than kMostStack. Evaluate relies on
 * that measurement and does not check its stack again, while Constant and Text walk the same steps
 * without computing them. A failed Compile leaves the program empty, and for an empty program
 * Evaluate and Constant give false and Text an empty string.
 */
#include "Expression.h"

#include <cctype>
#include <climits>

namespace scenario {

// Recursive descent, an operator's precedence a level each; the program
// comes out in postfix order. Parentheses and unary operators nest at most
// kMostDepth deep, so that no text can run the parser's stack out.
class ExpressionParser {
 public:
  ExpressionParser(const std::string& text, const Expression::Resolve& resolve, std::vector<Expression::Step>* out)
      : text_(text), resolve_(resolve), out_(*out) {}

  bool Parse(std::string* why) {
    bool ok = Binary(0);
    Space();
    // Binary stops without an error at whatever is no operator, so leftover text is caught here:
    // "1 2" fails at character 3.
    if (ok && at_ != text_.size()) ok = Fail("unexpected \"" + text_.substr(at_, 8) + "\"");
    if (!ok) *why = why_;
    return ok;
  }

 private:
  using Op = Expression::Op;
  static constexpr int kMostDepth = 16;

  struct Binary_ {
    const char* token;
    Op op;
    int level;  // higher binds tighter
  };
  // The first match wins, so "<<" and "<=" must stand before "<", and "||" before "|". The levels
  // rank as in C: == binds tighter than &, so "a & 1 == 1" reads as a & (1 == 1).
  static constexpr Binary_ kBinary[] = {
      {"||", Op::LogicalOr, 1}, {"&&", Op::LogicalAnd, 2}, {"==", Op::Eq, 6}, {"!=", Op::Ne, 6},
      {"<<", Op::Shl, 8},       {">>", Op::Shr, 8},        {"<=", Op::Le, 7}, {">=", Op::Ge, 7},
      {"<", Op::Lt, 7},         {">", Op::Gt, 7},          {"|", Op::Or, 3},  {"^", Op::Xor, 4},
      {"&", Op::And, 5},        {"+", Op::Add, 9},         {"-", Op::Sub, 9}, {"*", Op::Mul, 10},
      {"/", Op::Div, 10},       {"%", Op::Mod, 10},
  };

  // Reports at_ counted from 1, so callers that want the start of a bad token named move at_ back
  // first. It returns false so that a caller can fail in one statement.
  bool Fail(const std::string& what) {
    why_ = what + " at character " + std::to_string(at_ + 1) + " of \"" + text_ + "\"";
    return false;
  }
  void Space() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  // At the end of the text this compares with nothing and gives false; with at_ past the end,
  // compare would throw.
  bool Ahead(const char* token) const { return text_.compare(at_, std::char_traits<char>::length(token), token) == 0; }

  // An operand and the operators after it that bind at least as tight as
  // `least`, left to right (precedence climbing).
  bool Binary(int least) {
    if (!Unary()) return false;
    for (;;) {
      Space();
      const Binary_* found = nullptr;
      for (const Binary_& b : kBinary) {  // two-character tokens come first
        if (Ahead(b.token)) {
          found = &b;
          break;
        }
      }
      // The end of the text, a ")" or a looser operator ends this operand; the token is left
      // unread for the caller.
      if (found == nullptr || found->level < least) return true;
      at_ += std::char_traits<char>::length(found->token);
      // One level higher makes equal operators group from the left: in "10 - 4 - 3" the right side
      // of the first minus stops after 4, giving 6 and then 3. In "1 + 2 * 3" it takes in the
      // tighter *, so the steps are 1 2 3 * +.
      if (!Binary(found->level + 1)) return false;
      out_.push_back({found->op, {}});
    }
  }

  bool Unary() {
    Space();
    if (at_ >= text_.size()) return Fail("an operand missing");
    const char c = text_[at_];
    if (c == '-' || c == '~' || c == '!' || c == '(') {
      // Sixteen levels pass and the seventeenth fails. The count drops again on the way out, so
      // groups side by side, as in "(1) + (2)", do not add up.
      if (++depth_ > kMostDepth) return Fail("more than " + std::to_string(kMostDepth) + " levels of nesting");
      ++at_;
      bool ok;
      if (c == '(') {
        ok = Binary(0);
        Space();
        // Testing ok first keeps the message of a failure inside the parentheses from being
        // replaced by this one.
        if (ok && (at_ >= text_.size() || text_[at_] != ')')) return Fail("a \")\" missing");
        ++at_;
      } else {
        // Recursing into Unary and not Binary binds the sign to its operand alone: "-2 * 3" is
        // (-2) * 3.
        ok = Unary();
        if (ok) out_.push_back({c == '-' ? Op::Neg : c == '~' ? Op::BitNot : Op::Not, {}});
      }
      --depth_;
      return ok;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) return Number();
    return Name();
  }

  bool Number() {
    const size_t start = at_;
    int base = 10;
    if (Ahead("0x") || Ahead("0X")) {
      base = 16;
      at_ += 2;
    }
    uint64_t v = 0;
    bool any = false;
    while (at_ < text_.size() && std::isxdigit(static_cast<unsigned char>(text_[at_]))) {
      const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(text_[at_])));
      const int digit = std::isdigit(static_cast<unsigned char>(d)) ? d - '0' : d - 'a' + 10;
      if (digit >= base) break;
      // Tests before multiplying, since v * base + digit could wrap unnoticed: with v at
      // 1844674407370955161 in base 10, a digit of 5 still fits and a 6 is refused.
      if (v > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
        at_ = start;
        return Fail("a number too large");
      }
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
      any = true;
      ++at_;
    }
    if (!any) return Fail("a number without digits");
    if (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_')) {
      return Fail("a number followed by \"" + std::string(1, text_[at_]) + "\"");
    }
    Operand o;
    // Values above INT64_MAX keep their bits and turn negative. This lets -9223372036854775808 be
    // written: its digits become INT64_MIN, and Neg wraps that back to itself.
    o.value = static_cast<int64_t>(v);
    out_.push_back({Op::Push, o});
    return true;
  }

  bool Name() {
    const size_t start = at_;
    const bool braced = Ahead("${");
    if (braced) at_ += 2;
    const size_t from = at_;
    while (at_ < text_.size() &&
           (std::isalnum(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_' || text_[at_] == '.' || text_[at_] == '-')) {
      // a '-' belongs to a name only inside ${ } (a CSV column "user-id"); bare, it is a minus
      if (text_[at_] == '-' && !braced) break;
      ++at_;
    }
    const std::string name = text_.substr(from, at_ - from);
    if (braced) {
      if (at_ >= text_.size() || text_[at_] != '}') {
        at_ = start;
        return Fail("a \"}\" missing");
      }
      ++at_;
    }
    if (name.empty()) {
      at_ = start;
      return Fail("unexpected \"" + text_.substr(at_, 8) + "\"");
    }
    Operand o;
    std::string why;
    if (!resolve_(name, &o, &why)) {
      at_ = start;
      return Fail(why);
    }
    out_.push_back({Op::Push, o});
    return true;
  }

  // References to Compile's arguments and program, so a parser must not outlive that call.
  const std::string& text_;
  const Expression::Resolve& resolve_;
  std::vector<Expression::Step>& out_;
  size_t at_ = 0;
  int depth_ = 0;
  std::string why_;
};

bool Expression::Compile(const std::string& text, const Resolve& resolve, std::string* why) {
  program_.clear();
  ExpressionParser parser(text, resolve, &program_);
  if (!parser.Parse(why)) {
    program_.clear();
    return false;
  }
  // Replays pushes and pops without values: a push adds one, a binary operator takes two and
  // leaves one, a unary one changes nothing. "1 + 2 * 3" peaks at 3, while "1 + 2 + 3" never
  // passes 2.
  size_t depth = 0, most = 0;  // the stack evaluation needs
  for (const Step& s : program_) {
    if (s.op == Op::Push) {
      most = std::max(most, ++depth);
    } else if (s.op != Op::Neg && s.op != Op::Not && s.op != Op::BitNot) {
      --depth;
    }
  }
  if (most > kMostStack) {
    program_.clear();
    *why = "\"" + text + "\" holds too many operands waiting at once (at most " + std::to_string(kMostStack) + ")";
    return false;
  }
  return true;
}

// Looks only at what is read, not at whether a value exists: "1 / 0" is constant, yet Evaluate
// fails on it.
bool Expression::Constant() const {
  for (const Step& s : program_) {
    if (s.op == Op::Push && s.operand.kind != Operand::Kind::Literal) return false;
  }
  return !program_.empty();
}

bool Expression::Evaluate(const Inputs& in, int64_t* value) const {
  int64_t stack[kMostStack];  // not cleared: only what was pushed is read
  size_t n = 0;
  const auto wrap = [](uint64_t v) { return static_cast<int64_t>(v); };
  for (const Step& s : program_) {
    if (s.op == Op::Push) {
      const Operand& o = s.operand;
      // A negative index becomes a huge one here, so the bounds tests below read it as 0, like any
      // index past its inputs.
      const size_t i = static_cast<size_t>(o.value);
      switch (o.kind) {
        case Operand::Kind::Literal: stack[n++] = o.value; break;
        case Operand::Kind::Request: stack[n++] = i < in.request.size() ? wrap(in.request[i]) : 0; break;
        case Operand::Kind::Reply: stack[n++] = i < in.reply.size() ? wrap(in.reply[i]) : 0; break;
        case Operand::Kind::Var: stack[n++] = i < in.vars.size() ? in.vars[i] : 0; break;
        case Operand::Kind::Counter: stack[n++] = i < in.counters.size() ? wrap(in.counters[i]) : 0; break;
        case Operand::Kind::Client: stack[n++] = wrap(in.client); break;
      }
      continue;
    }
    // The result overwrites the lowest operand's slot. Unary operators then continue past the --n
    // below, since they free no slot.
    int64_t& a = stack[n - (s.op == Op::Neg || s.op == Op::Not || s.op == Op::BitNot ? 1 : 2)];
    const int64_t b = stack[n - 1];
    // Unsigned copies, because signed overflow is undefined in C++ while unsigned arithmetic
    // wraps.
    const uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
    switch (s.op) {
      case Op::Neg: a = wrap(0 - ua); continue;
      case Op::Not: a = a == 0; continue;
      case Op::BitNot: a = ~a; continue;
      case Op::Add: a = wrap(ua + ub); break;
      case Op::Sub: a = wrap(ua - ub); break;
      case Op::Mul: a = wrap(ua * ub); break;
      case Op::Div:
      case Op::Mod:
        // Returns before *value is written, so the caller's variable keeps what it held.
        if (b == 0) return false;
        // This quotient does not fit in 64 bits and the plain division would be undefined, so the
        // wrapped result is given.
        if (a == INT64_MIN && b == -1) {
          a = s.op == Op::Div ? INT64_MIN : 0;
        } else {
          a = s.op == Op::Div ? a / b : a % b;
        }
        break;
      case Op::And: a &= b; break;
      case Op::Or: a |= b; break;
      case Op::Xor: a ^= b; break;
      // Only the low six bits of the count are used, as shifting by 64 or more is undefined: a
      // shift by 65 shifts by 1.
      case Op::Shl: a = wrap(ua << (ub & 63)); break;
      case Op::Shr: a >>= (ub & 63); break;
      case Op::Eq: a = a == b; break;
      case Op::Ne: a = a != b; break;
      case Op::Lt: a = a < b; break;
      case Op::Le: a = a <= b; break;
      case Op::Gt: a = a > b; break;
      case Op::Ge: a = a >= b; break;
      // Both sides have been computed by now, so there is no short circuit: "x != 0 && 10 / x"
      // still fails when x is 0.
      case Op::LogicalAnd: a = a != 0 && b != 0; break;
      case Op::LogicalOr: a = a != 0 || b != 0; break;
      case Op::Push: break;
    }
    --n;
  }
  *value = n == 1 ? stack[0] : 0;
  return n == 1;
}

std::string Expression::Text(const std::function<std::string(const Operand&)>& name) const {
  static constexpr const char* kSigns[] = {"", "-", "!", "~", "+", "-", "*", "/", "%", "&", "|", "^", "<<", ">>",
                                           "==", "!=", "<", "<=", ">", ">=", "&&", "||"};
  std::vector<std::string> stack;
  for (const Step& s : program_) {
    if (s.op == Op::Push) {
      stack.push_back(s.operand.kind == Operand::Kind::Literal ? std::to_string(s.operand.value) : name(s.operand));
      continue;
    }
    // Indexed by the operator's number, so kSigns must keep the order of Op in the header.
    const char* sign = kSigns[static_cast<size_t>(s.op)];
    if (s.op == Op::Neg || s.op == Op::Not || s.op == Op::BitNot) {
      stack.back() = sign + stack.back();
      continue;
    }
    std::string b = std::move(stack.back());
    stack.pop_back();
    stack.back() = "(" + stack.back() + " " + sign + " " + b + ")";
  }
  return stack.size() == 1 ? stack.front() : std::string();
}

}  // namespace scenario
