#include "vcl/SysUtils.h"

#include <iconv.h>

#include <cerrno>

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
