#include "Numbers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace scenario {

std::optional<Whole> ParseWhole(const std::string& text) {
  const size_t at = text.find_first_not_of(" \t");
  if (at == std::string::npos) return std::nullopt;
  Whole w;
  w.negative = text[at] == '-';
  // The sign and the base are read here: strtoull would negate a minus
  // sign, and base 0 would take a leading zero for octal (010 is ten).
  size_t digits = w.negative || text[at] == '+' ? at + 1 : at;
  int base = 10;
  if (text.compare(digits, 2, "0x") == 0 || text.compare(digits, 2, "0X") == 0) {
    base = 16;
    digits += 2;
  }
  const auto digit = [base](char c) {
    return base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : std::isdigit(static_cast<unsigned char>(c)) != 0;
  };
  if (digits >= text.size() || !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits), text.end(), digit)) {
    return std::nullopt;
  }
  errno = 0;
  const uint64_t magnitude = std::strtoull(text.c_str() + digits, nullptr, base);
  if (errno == ERANGE) return std::nullopt;
  if (w.negative) {
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    w.bits = 0 - magnitude;
    w.value = static_cast<int64_t>(w.bits);
  } else {
    w.bits = magnitude;
    w.value = static_cast<int64_t>(w.bits);
  }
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
