#include "Numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace scenario {

std::optional<Whole> ParseWhole(const std::string& text) {
  size_t at = text.find_first_not_of(" \t");
  if (at == std::string::npos) return std::nullopt;
  Whole w;
  w.negative = text[at] == '-';
  // strtoull would take a sign too, and negate: the sign is read here.
  const size_t digits = w.negative || text[at] == '+' ? at + 1 : at;
  if (digits >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[digits]))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  if (w.negative) {
    w.value = std::strtoll(text.c_str() + at, &end, 0);
    w.bits = static_cast<uint64_t>(w.value);
  } else {
    w.bits = std::strtoull(text.c_str() + digits, &end, 0);
    w.value = static_cast<int64_t>(w.bits);
  }
  if (errno == ERANGE || end == nullptr || *end != '\0') return std::nullopt;
  return w;
}

std::optional<double> ParseReal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double real = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(real)) return std::nullopt;
  return real;
}

std::optional<int64_t> WholeOfReal(double real) {
  if (!(real >= -0x1p63 && real < 0x1p63) || real != std::floor(real)) return std::nullopt;
  return static_cast<int64_t>(real);
}

bool FitsUnsigned(uint64_t v, int width) { return width >= 8 || v < (uint64_t{1} << (8 * width)); }

bool FitsSigned(int64_t v, int width) {
  if (width >= 8) return true;
  const int64_t most = (int64_t{1} << (8 * width - 1)) - 1;
  return v >= -most - 1 && v <= most;
}

}  // namespace scenario
