// Fuzz target: a scenario's Lua hooks called with records, variables and
// CSV rows made of arbitrary bytes: names of any bytes, numbers of every
// 64 bits, reals of every pattern (NaN and the infinities among them),
// texts with zero bytes. Each value must come back from Lua as it went in
// (a value hook that returns a field, a check that compares one), a hook
// that walks every table it is given must end within its budget of 1 ms
// or fail saying so, and every failure says why. Now and then a hook that
// never ends, one that raises its own value as the error, and one that
// grows a table past the state's memory.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "Hooks.h"

namespace {

constexpr char kHooks[] = R"(
function pick(record, vars, row, client) return record.a end
function same(value, reply, vars, row, client) return value == reply.a end
function walk(record, vars, row, client)
  local n = client
  for _, t in ipairs({record, vars, row}) do
    for k, v in pairs(t) do
      n = n + #k
      if type(v) == "string" then n = n + #v + #frameload.hex(v:sub(1, 8)) end
      if math.type(v) == "integer" then n = n ~ v end
      if math.type(v) == "float" and v == v and v > -1e18 and v < 1e18 then n = n + math.floor(v) end
    end
  end
  return n
end
function spin() while true do end end
function raise(record) error(record.a) end
function grow() return ("x"):rep(100000000) end
)";

enum Function : size_t { kPick, kSame, kWalk, kSpin, kRaise, kGrow };

scenario::HookValue ValueOf(FuzzInput& in, std::string& text) {
  scenario::HookValue v;
  switch (in.Byte() % 4) {
    case 0: break;  // nil
    case 1:
      v.kind = scenario::HookValue::Kind::Number;
      v.number = static_cast<int64_t>(in.Word());
      break;
    case 2: {
      v.kind = scenario::HookValue::Kind::Real;
      const uint64_t bits = in.Word();
      std::memcpy(&v.real, &bits, sizeof v.real);
      break;
    }
    default:
      v.kind = scenario::HookValue::Kind::Text;
      text = in.Run();
      v.text = text;
  }
  return v;
}

// Whether Lua gave back what it was given.
bool Same(const scenario::HookValue& sent, const scenario::HookValue& got) {
  switch (sent.kind) {
    case scenario::HookValue::Kind::Nil: return false;  // a value hook never gives nil
    case scenario::HookValue::Kind::Number:
      return got.kind == scenario::HookValue::Kind::Number && got.number == sent.number;
    case scenario::HookValue::Kind::Real:
      return got.kind == scenario::HookValue::Kind::Real &&
             (std::memcmp(&got.real, &sent.real, sizeof got.real) == 0 || (std::isnan(got.real) && std::isnan(sent.real)));
    case scenario::HookValue::Kind::Text:
      return got.kind == scenario::HookValue::Kind::Text && got.text == sent.text;
  }
  return false;
}

scenario::Hooks& Loaded() {
  static scenario::Hooks* hooks = [] {
    char path[] = "/tmp/frameload-hooks-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, kHooks, sizeof kHooks - 1) != static_cast<ssize_t>(sizeof kHooks - 1)) std::abort();
    close(fd);
    auto* h = new scenario::Hooks;
    std::string why;
    if (!h->Load(path, {"pick", "same", "walk", "spin", "raise", "grow"}, 1'000'000, &why)) {
      std::fprintf(stderr, "%s\n", why.c_str());
      std::abort();
    }
    unlink(path);
    return h;
  }();
  return *hooks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scenario::Hooks& hooks = Loaded();
  FuzzInput in(data, size);
  const uint8_t rare = in.Byte();
  // Field "a", then up to 16 of each table, named by the input ("a" only
  // by chance: the last of a name wins, as in a Lua table).
  std::vector<std::string> texts(64), names(64);
  std::vector<scenario::HookArg> record, vars, row;
  size_t used = 0;
  const auto add = [&](std::vector<scenario::HookArg>& into, bool named) {
    const size_t k = used++;
    names[k] = named ? in.Run() : "a";
    into.push_back({names[k], ValueOf(in, texts[k])});
  };
  add(record, false);
  for (auto* table : {&record, &vars, &row}) {
    for (int n = in.Byte() % 17; n > 0 && used < names.size(); --n) add(*table, true);
  }
  const scenario::HookCall call{record, vars, row, in.Word()};
  const scenario::HookValue& a = record.front().value;
  bool aIsLast = true;  // no later field of the record is named "a"
  for (size_t i = 1; i < record.size(); ++i) aIsLast &= record[i].name != "a";

  scenario::HookValue got;
  std::string text, why;
  const bool ok = hooks.Value(kPick, call, &got, &text, &why);
  if (!ok && why.empty()) std::abort();
  if (aIsLast && ok != (a.kind != scenario::HookValue::Kind::Nil)) std::abort();  // nil is no value
  if (aIsLast && ok && !Same(a, got)) std::abort();

  bool passed = false;
  why.clear();
  if (!hooks.Check(kSame, a, call, &passed, &why)) std::abort();  // it cannot fail
  const bool nan = a.kind == scenario::HookValue::Kind::Real && std::isnan(a.real);
  if (aIsLast && passed != !nan) std::abort();

  why.clear();
  if (!hooks.Value(kWalk, call, &got, &text, &why) && why.empty()) std::abort();

  // The rare ones: each fails, saying why, and the state works after it.
  const Function bad = rare == 0xF1 ? kSpin : rare == 0xF2 ? kRaise : rare == 0xF3 ? kGrow : kPick;
  if (bad != kPick) {
    why.clear();
    if (hooks.Value(bad, call, &got, &text, &why)) std::abort();
    if (why.empty()) std::abort();
    if (bad == kSpin && why.find("ran past its budget of 1 ms") == std::string::npos) std::abort();
    if (!hooks.Check(kSame, a, call, &passed, &why)) std::abort();
  }
  return 0;
}
