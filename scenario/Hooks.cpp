#include "Hooks.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <lua.hpp>

namespace scenario {

namespace {

uint64_t Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
}

// Lua runs these; an error leaves them by longjmp, so they hold nothing
// that needs destroying.

int Hex(lua_State* L) {
  size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(luaL_checklstring(L, 1, &size));
  luaL_Buffer b;
  char* out = luaL_buffinitsize(L, &b, size * 2);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
  luaL_pushresultsize(&b, size * 2);
  return 1;
}

int NoNewField(lua_State* L) {
  const char* name = lua_tostring(L, 2);
  return luaL_error(L, "\"%s\" set in a table of the file or a library: they are read-only once the file has loaded",
                    name != nullptr ? name : "?");
}

int LockedLength(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(lua_rawlen(L, lua_upvalueindex(1))));
  return 1;
}

int LockedPairs(lua_State* L) {
  lua_getglobal(L, "next");
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushnil(L);
  return 3;
}

// Replaces the table on top of the stack with an empty one that reads
// through to it (#, pairs and ipairs too) and refuses writes.
void Lock(lua_State* L) {
  lua_createtable(L, 0, 0);
  lua_createtable(L, 0, 5);
  lua_pushvalue(L, -3);
  lua_pushcclosure(L, LockedLength, 1);
  lua_setfield(L, -2, "__len");
  lua_pushvalue(L, -3);
  lua_pushcclosure(L, LockedPairs, 1);
  lua_setfield(L, -2, "__pairs");
  lua_rotate(L, -3, -1);  // view, metatable, table
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, NoNewField);
  lua_setfield(L, -2, "__newindex");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_setmetatable(L, -2);
}

int NoNewGlobal(lua_State* L) {
  const char* name = lua_tostring(L, 2);
  return luaL_error(L, "global \"%s\" set by a hook: hooks keep no state of their own between calls "
                       "(a connection's state is its variables)", name != nullptr ? name : "?");
}

}  // namespace

Hooks::Hooks() {
  L_ = lua_newstate(&Hooks::Allocate, this);
  if (L_ == nullptr) return;
  // The file's libraries: no io, os, package or debug (a hook computes).
  static const luaL_Reg kLibraries[] = {{LUA_GNAME, luaopen_base},       {LUA_STRLIBNAME, luaopen_string},
                                        {LUA_TABLIBNAME, luaopen_table}, {LUA_MATHLIBNAME, luaopen_math},
                                        {LUA_UTF8LIBNAME, luaopen_utf8}};
  for (const luaL_Reg& lib : kLibraries) {
    luaL_requiref(L_, lib.name, lib.func, 1);
    lua_pop(L_, 1);
  }
  static const luaL_Reg kFrameload[] = {
      {"hmac_sha256", &Hooks::HmacSha256}, {"sha256", &Hooks::Sha256}, {"hex", Hex}, {nullptr, nullptr}};
  luaL_newlib(L_, kFrameload);
  lua_setglobal(L_, "frameload");
  // dofile and loadfile would read files at run time
  // No files read, nothing printed from an I/O thread, and no chunks of
  // bytecode (which Lua does not check) made or loaded.
  static constexpr char kTrim[] =
      "dofile, loadfile, print, string.dump = nil, nil, nil, nil\n"
      "local load_ = load\n"
      "load = function(chunk, name, mode, env) return load_(chunk, name, 't', env) end\n";
  if (luaL_dostring(L_, kTrim) != LUA_OK) {
    lua_close(L_);
    L_ = nullptr;
  }
}

Hooks::~Hooks() {
  if (L_ != nullptr) lua_close(L_);
  EVP_MAC_CTX_free(hmac_);
  EVP_MD_CTX_free(digest_);
  EVP_MD_free(sha256_);
}

// Lua runs these two; an error leaves them by longjmp, so they hold
// nothing that needs destroying. The contexts are made at the first call.
int Hooks::HmacSha256(lua_State* L) {
  size_t keySize = 0, dataSize = 0;
  const auto* key = reinterpret_cast<const unsigned char*>(luaL_checklstring(L, 1, &keySize));
  const auto* data = reinterpret_cast<const unsigned char*>(luaL_checklstring(L, 2, &dataSize));
  void* self = nullptr;
  lua_getallocf(L, &self);
  Hooks& hooks = *static_cast<Hooks*>(self);
  if (hooks.hmac_ == nullptr) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    hooks.hmac_ = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);  // the context holds it
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    if (hooks.hmac_ != nullptr && EVP_MAC_CTX_set_params(hooks.hmac_, params) != 1) {
      EVP_MAC_CTX_free(hooks.hmac_);
      hooks.hmac_ = nullptr;
    }
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t size = 0;
  // An empty key is a key of no bytes, which OpenSSL wants as a non-null pointer.
  static const unsigned char kNoKey = 0;
  if (hooks.hmac_ == nullptr || EVP_MAC_init(hooks.hmac_, keySize > 0 ? key : &kNoKey, keySize, nullptr) != 1 ||
      EVP_MAC_update(hooks.hmac_, data, dataSize) != 1 || EVP_MAC_final(hooks.hmac_, out, &size, sizeof out) != 1) {
    return luaL_error(L, "hmac_sha256 failed");
  }
  lua_pushlstring(L, reinterpret_cast<const char*>(out), size);
  return 1;
}

int Hooks::Sha256(lua_State* L) {
  size_t size = 0;
  const char* data = luaL_checklstring(L, 1, &size);
  void* self = nullptr;
  lua_getallocf(L, &self);
  Hooks& hooks = *static_cast<Hooks*>(self);
  if (hooks.sha256_ == nullptr) hooks.sha256_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (hooks.digest_ == nullptr) hooks.digest_ = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (hooks.sha256_ == nullptr || hooks.digest_ == nullptr || EVP_DigestInit_ex(hooks.digest_, hooks.sha256_, nullptr) != 1 ||
      EVP_DigestUpdate(hooks.digest_, data, size) != 1 || EVP_DigestFinal_ex(hooks.digest_, out, &length) != 1) {
    return luaL_error(L, "sha256 failed");
  }
  lua_pushlstring(L, reinterpret_cast<const char*>(out), length);
  return 1;
}

void* Hooks::Allocate(void* self, void* block, size_t before, size_t after) {
  Hooks& hooks = *static_cast<Hooks*>(self);
  const size_t had = block != nullptr ? before : 0;
  if (after == 0) {
    std::free(block);
    hooks.memory_ -= had;
    return nullptr;
  }
  if (after > had) {
    const size_t total = hooks.memory_ - had + after;
    if (total > kMostMemory) return nullptr;  // Lua says: not enough memory
    // Near the most, each refusal costs a whole collection, where the
    // count hook never runs: a call past its budget gets no more.
    if (total > kMostMemory / 2 && hooks.deadline_ != 0 && Now() > hooks.deadline_) return nullptr;
  }
  void* grown = std::realloc(block, after);
  if (grown != nullptr) hooks.memory_ = hooks.memory_ - had + after;
  return grown;
}

void Hooks::OnCount(lua_State* L, lua_Debug*) {
  void* self = nullptr;
  lua_getallocf(L, &self);
  const Hooks& hooks = *static_cast<const Hooks*>(self);
  if (hooks.deadline_ != 0 && Now() > hooks.deadline_) {
    // From now on at every instruction: a pcall in the hook that caught
    // this error would otherwise run on for as many again.
    lua_sethook(L, &Hooks::OnCount, LUA_MASKCOUNT, 1);
    luaL_where(L, 0);  // the function running: where it was when its time ran out
    lua_pushfstring(L, "ran past its budget of %d ms", static_cast<int>(hooks.limitNs_ / 1'000'000));
    lua_concat(L, 2);
    lua_error(L);
  }
}

bool Hooks::Load(const std::string& path, const std::vector<std::string>& functions, uint64_t budgetNs,
                 std::string* why, size_t* missing) {
  if (L_ == nullptr) {
    *why = "no Lua state could be made";
    return false;
  }
  budgetNs_ = budgetNs;
  functions_.clear();
  functions_.reserve(functions.size());  // filled by Lua below: no allocation there
  // Run in protected mode: the file, the look-up of each function (raw,
  // whatever the file did to its globals), then the globals locked: moved
  // into a table they are read through, the global table left empty with
  // writes refused. The file runs under a budget of its own.
  struct Context {
    Hooks* hooks;
    const char* path;
    const std::vector<std::string>* functions;
    size_t missing;
  } context{this, path.c_str(), &functions, SIZE_MAX};
  const lua_CFunction setUp = [](lua_State* L) -> int {
    Context& c = *static_cast<Context*>(lua_touserdata(L, 1));
    if (luaL_loadfilex(L, c.path, "t") != LUA_OK) return lua_error(L);
    lua_call(L, 0, 0);
    lua_pushglobaltable(L);  // 2
    for (size_t i = 0; i < c.functions->size(); ++i) {
      lua_pushstring(L, (*c.functions)[i].c_str());
      if (lua_rawget(L, 2) != LUA_TFUNCTION) {
        c.missing = i;
        return 0;
      }
      c.hooks->functions_.push_back(luaL_ref(L, LUA_REGISTRYINDEX));
    }
    lua_newtable(L);  // 3: what the globals are read from
    lua_pushnil(L);
    while (lua_next(L, 2) != 0) {  // a table (a library, the file's own) read through a locked view of it
      if (lua_type(L, -1) == LUA_TTABLE && !lua_rawequal(L, -1, 2)) Lock(L);
      lua_pushvalue(L, -2);
      lua_insert(L, -2);
      lua_rawset(L, 3);
    }
    lua_pushliteral(L, "");
    if (lua_getmetatable(L, -1) != 0) {  // strings' methods: the string library, kept out of reach
      lua_pushboolean(L, 0);
      lua_setfield(L, -2, "__metatable");
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
    lua_pushnil(L);
    while (lua_next(L, 3) != 0) {
      lua_pop(L, 1);
      lua_pushvalue(L, -1);
      lua_pushnil(L);
      lua_rawset(L, 2);
    }
    lua_pushnil(L);
    lua_setfield(L, 3, "rawset");  // it would write past the locks
    lua_createtable(L, 0, 3);
    lua_pushvalue(L, 3);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, NoNewGlobal);
    lua_setfield(L, -2, "__newindex");
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");  // and kept
    lua_setmetatable(L, 2);
    return 0;
  };
  lua_settop(L_, 0);
  lua_sethook(L_, &Hooks::OnCount, LUA_MASKCOUNT, kCountEvery);
  lua_pushcfunction(L_, setUp);
  lua_pushlightuserdata(L_, &context);
  limitNs_ = std::max(budgetNs_, kLoadBudgetNs);
  deadline_ = Now() + limitNs_;
  const int status = lua_pcall(L_, 1, 0, 0);
  deadline_ = 0;
  if (status != LUA_OK) {
    const char* message = lua_tostring(L_, -1);
    *why = message == nullptr ? "an error that is not a string" : *message == '\0' ? "an error with no message" : message;
    lua_settop(L_, 0);
    return false;
  }
  if (context.missing != SIZE_MAX) {
    if (missing != nullptr) *missing = context.missing;
    *why = path + " defines no function \"" + functions[context.missing] + "\"";
    return false;
  }
  return true;
}

void Hooks::Push(const HookValue& v) {
  switch (v.kind) {
    case HookValue::Kind::Nil:
      lua_pushnil(L_);
      break;
    case HookValue::Kind::Number:
      lua_pushinteger(L_, v.number);
      break;
    case HookValue::Kind::Real:
      lua_pushnumber(L_, v.real);
      break;
    case HookValue::Kind::Text:
      lua_pushlstring(L_, v.text.data(), v.text.size());
      break;
  }
}

void Hooks::PushTable(std::span<const HookArg> args) {
  lua_createtable(L_, 0, static_cast<int>(args.size()));
  for (const HookArg& a : args) {
    lua_pushlstring(L_, a.name.data(), a.name.size());
    Push(a.value);
    lua_rawset(L_, -3);
  }
}

// Calls function `index` with its arguments, the budget running; its
// result is left on the stack. Every table it is given is made here, in
// protected mode, so that running out of memory is an error of the call.
bool Hooks::Invoke(size_t index, const HookValue* value, const HookCall& call, std::string* why) {
  if (L_ == nullptr || index >= functions_.size()) {
    *why = "no such hook";
    return false;
  }
  lua_settop(L_, 0);
  lua_sethook(L_, &Hooks::OnCount, LUA_MASKCOUNT, kCountEvery);  // as it was, if the last call ran out
  struct Context {
    Hooks* hooks;
    size_t index;
    const HookValue* value;
    const HookCall* call;
  } context{this, index, value, &call};
  const lua_CFunction run = [](lua_State* L) -> int {
    const Context& c = *static_cast<const Context*>(lua_touserdata(L, 1));
    lua_rawgeti(L, LUA_REGISTRYINDEX, c.hooks->functions_[c.index]);
    int args = 4;
    if (c.value != nullptr) {
      c.hooks->Push(*c.value);
      ++args;
    }
    c.hooks->PushTable(c.call->record);
    c.hooks->PushTable(c.call->vars);
    c.hooks->PushTable(c.call->row);
    lua_pushinteger(L, static_cast<lua_Integer>(c.call->client));
    lua_call(L, args, 1);
    return 1;
  };
  lua_pushcfunction(L_, run);
  lua_pushlightuserdata(L_, &context);
  limitNs_ = budgetNs_;
  const uint64_t began = Now();
  deadline_ = began + limitNs_;
  const int status = lua_pcall(L_, 1, 1, 0);
  deadline_ = 0;
  spentNs_ += Now() - began;
  if (status != LUA_OK) {
    const char* message = lua_tostring(L_, -1);
    *why = message == nullptr ? "an error that is not a string" : *message == '\0' ? "an error with no message" : message;
    lua_settop(L_, 0);
    return false;
  }
  return true;
}

bool Hooks::Value(size_t index, const HookCall& call, HookValue* result, std::string* text, std::string* why) {
  if (!Invoke(index, nullptr, call, why)) return false;
  bool ok = true;
  *result = HookValue{};
  if (lua_type(L_, -1) == LUA_TSTRING) {
    size_t size = 0;
    const char* s = lua_tolstring(L_, -1, &size);
    text->assign(s, size);
    result->kind = HookValue::Kind::Text;
    result->text = *text;
  } else if (lua_isinteger(L_, -1)) {
    result->kind = HookValue::Kind::Number;
    result->number = lua_tointeger(L_, -1);
    result->real = static_cast<double>(result->number);
  } else if (lua_type(L_, -1) == LUA_TNUMBER) {
    result->kind = HookValue::Kind::Real;
    result->real = lua_tonumber(L_, -1);
  } else {
    *why = std::string("gave ") + luaL_typename(L_, -1) + ", not a number or a string";
    ok = false;
  }
  lua_settop(L_, 0);
  return ok;
}

bool Hooks::Check(size_t index, const HookValue& value, const HookCall& call, bool* passed, std::string* why) {
  if (!Invoke(index, &value, call, why)) return false;
  *passed = lua_toboolean(L_, -1) != 0;
  lua_settop(L_, 0);
  return true;
}

}  // namespace scenario
