// Functions of a Lua file a scenario names (`lua: FILE`), for what the
// file itself cannot say: a field's value (a signature over the body) or a
// reply's check. A hook that gives a value is called
//
//   fn(record, vars, row, client)   -> a number or a string
//
// with the record's fields before its own, the connection's variables, the
// client's CSV row (column -> text) and its number; a check's hook
//
//   fn(value, reply, vars, row, client)   -> true when the reply passes
//
// with the field checked and every field of the reply. Whole numbers are
// Lua integers, text and bytes Lua strings. A `frameload` table gives
// hmac_sha256(key, data), sha256(data) (raw bytes, OpenSSL's) and
// hex(bytes).
//
// Each call has a time budget: a hook still running when it passes fails
// with "ran past its budget" and where it was, as a Lua error does (a
// pcall in it that catches the error is stopped at its next instruction);
// the caller fails its step by name. Time inside one call of a library
// function (a string.find over a long text) is counted only once it
// returns. A state holds at most kMostMemory bytes. Globals are the
// file's own: set while it loads, read-only after, with the tables they
// hold (the libraries, the file's own) at their first level (a
// connection's state is its variables); the file's locals are shared by
// every call, and are its own to keep constant. No io, os, print, dofile,
// loadfile, rawset or bytecode.
//
// Not thread-safe: one Hooks a thread (an I/O thread's Workspace holds
// one), created and loaded before the thread calls it.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct lua_State;
struct lua_Debug;

namespace scenario {

struct Plan;

// A value given to a hook or returned by one.
struct HookValue {
  enum class Kind : uint8_t { Nil, Number, Real, Text } kind = Kind::Nil;
  int64_t number = 0;
  double real = 0;
  std::string_view text;
};

// A named value: a field, a variable, a CSV cell.
struct HookArg {
  std::string_view name;
  HookValue value;
};

// What a hook is called with, but the value a check's hook checks.
struct HookCall {
  std::span<const HookArg> record;  // a value's: the fields before it; a check's: the reply's
  std::span<const HookArg> vars;
  std::span<const HookArg> row;
  uint64_t client = 0;
};

class Hooks {
 public:
  Hooks();
  ~Hooks();
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;

  // Runs the file at `path` and finds each of `functions` in it, by index.
  // False, with why: the file's error where it lies ("game.lua:3: '='
  // expected near 'x'"), or a function it does not define (its index in
  // `*missing`, when given).
  bool Load(const std::string& path, const std::vector<std::string>& functions, uint64_t budgetNs, std::string* why,
            size_t* missing = nullptr);

  // Function `index` gives a value: a number (`*result`) or text (into
  // `*text`). False, with why: it failed, ran past its budget, or gave
  // neither a number nor a string.
  bool Value(size_t index, const HookCall& call, HookValue* result, std::string* text, std::string* why);
  // Function `index` checks `value`: `*passed` is whether it returned a
  // true value. False, with why: it failed or ran past its budget.
  bool Check(size_t index, const HookValue& value, const HookCall& call, bool* passed, std::string* why);

  // The time its calls have run since the last time it was taken (ns).
  uint64_t TakeSpent() { return std::exchange(spentNs_, 0); }

  static constexpr size_t kMostMemory = 64u << 20;
  static constexpr uint64_t kDefaultBudgetNs = 10'000'000;
  // The file itself runs once, when loaded, within the longer of this and
  // the calls' budget.
  static constexpr uint64_t kLoadBudgetNs = 1'000'000'000;
  // Instructions between looks at the clock.
  static constexpr int kCountEvery = 1000;

 private:
  static void* Allocate(void* self, void* block, size_t before, size_t after);
  static int HmacSha256(lua_State* L);  // frameload.hmac_sha256
  static int Sha256(lua_State* L);      // frameload.sha256
  static void OnCount(lua_State* L, lua_Debug* ar);
  void Push(const HookValue& v);
  void PushTable(std::span<const HookArg> args);
  bool Invoke(size_t index, const HookValue* value, const HookCall& call, std::string* why);

  lua_State* L_ = nullptr;
  std::vector<int> functions_;  // registry references, by index
  uint64_t budgetNs_ = kDefaultBudgetNs;
  uint64_t limitNs_ = 0;        // the budget of what runs now (a call, or the file's load)
  uint64_t deadline_ = 0;       // of the call running: ns of CLOCK_MONOTONIC
  uint64_t spentNs_ = 0;        // of the calls since TakeSpent
  size_t memory_ = 0;
  // OpenSSL's HMAC-SHA256 and SHA-256, fetched once (a fetch a call costs
  // more than the digest of a short message).
  EVP_MAC_CTX* hmac_ = nullptr;
  EVP_MD* sha256_ = nullptr;
  EVP_MD_CTX* digest_ = nullptr;
};

}  // namespace scenario
