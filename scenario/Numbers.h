// Numbers as a scenario gives them (a file's scalars, CSV cells, what a
// Lua hook returns) and the conversions between them. Each refuses what
// does not fit instead of wrapping, saturating or leaving the result
// undefined: a value that does not fit is the file's error, said where it
// is read, never bytes on the wire that the file did not ask for.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace scenario {

// A whole number as written: decimal (a leading zero is no octal) or 0x
// hexadecimal, a sign, leading blanks; none beyond 64 bits (-2^63 ..
// 2^64-1). `bits` is its two's complement, `value` its signed reading.
struct Whole {
  int64_t value = 0;
  uint64_t bits = 0;
  bool negative = false;
};
std::optional<Whole> ParseWhole(const std::string& text);

// A real number as written, finite: "inf" and "nan" are not numbers here.
std::optional<double> ParseReal(const std::string& text);

// A real that is a whole number of 64 bits (3.0; not 3.5, 1e30 or a NaN),
// compared with 2^63 before any cast.
std::optional<int64_t> WholeOfReal(double real);

// Whether `v` fits a field of `width` bytes (a negative value never fits
// an unsigned field; a signed one holds -2^(8w-1)..2^(8w-1)-1).
bool FitsUnsigned(uint64_t v, int width);
bool FitsSigned(int64_t v, int width);

}  // namespace scenario
