#include "vcl/SysUtils.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>

namespace {

// Bytes of the unconvertible or malformed character at `in`: its lead byte
// and the continuation bytes that follow it, at most a whole sequence.
size_t BadCharacterLength(const char* in, size_t left) {
  unsigned char lead = static_cast<unsigned char>(in[0]);
  size_t whole = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  size_t n = 1;
  while (n < whole && n < left && (static_cast<unsigned char>(in[n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace

std::string ToAnsi(const std::string& utf8) {
  // ASCII is the same in both (the words of socket errors are): no
  // converter to open.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return utf8;
  // iconv descriptors are not thread-safe, so every call opens its own.
  iconv_t cd = iconv_open("CP949", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;

  std::string out;
  out.reserve(utf8.size());
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char chunk[256];
  while (inLeft > 0) {
    char* dst = chunk;
    size_t dstLeft = sizeof chunk;
    size_t rc = iconv(cd, &in, &inLeft, &dst, &dstLeft);
    out.append(chunk, dst - chunk);
    if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
    // Unconvertible or malformed: substitute one character and go on.
    out.push_back('?');
    size_t skip = BadCharacterLength(in, inLeft);
    in += skip;
    inLeft -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

int32_t StrToInt(const std::string& text) {
  auto fail = [&text]() -> int32_t {
    throw EConvertError("''" + text + "'' is not a valid integer value");
  };
  size_t i = text.find_first_not_of(' ');
  if (i == std::string::npos) fail();
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';

  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    i += 1;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i == text.size()) fail();

  uint64_t value = 0;
  const uint64_t limit = hex ? 0xFFFFFFFFull : negative ? 0x80000000ull : 0x7FFFFFFFull;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      fail();
    }
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    if (value > limit) fail();
  }
  uint32_t bits = static_cast<uint32_t>(value);
  return static_cast<int32_t>(negative ? 0u - bits : bits);
}

int32_t Random(int32_t range) {
  static std::mt19937 generator(
      static_cast<uint32_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()));
  if (range <= 0) return 0;
  return std::uniform_int_distribution<int32_t>(0, range - 1)(generator);
}
