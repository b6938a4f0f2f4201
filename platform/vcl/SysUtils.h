// Run-time library basics the system is written against: the base exception
// with its message, text-to-integer conversion, the pseudo-random generator
// and the conversion of a message to the log's code page.
#pragma once

#include <cstdint>
#include <string>

// Base of every failure the system raises on purpose. Not derived from
// std::exception: code that catches `Exception` deliberately lets foreign
// throws (std::bad_alloc, a thrown int, ...) pass on to its caller.
// `Message` is UTF-8 text.
class Exception {
 public:
  explicit Exception(std::string message) : Message(std::move(message)) {}
  virtual ~Exception() = default;

  std::string Message;
};

// Memory could not be obtained for a stream or buffer.
class EOutOfMemory : public Exception {
 public:
  using Exception::Exception;
};

// A text could not be converted to a number.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// Converts UTF-8 text to code page 949, the code page of the log. A
// character that code page lacks, or a byte that is not valid UTF-8,
// becomes '?'. Safe on any thread.
std::string ToAnsi(const std::string& utf8);

// Converts text to a signed 32-bit integer: leading spaces, an optional sign,
// then decimal digits, or hexadecimal digits after "$", "x", "X", "0x" or
// "0X" (up to 32 bits, taken as two's complement). Nothing may follow the
// digits; a decimal value must fit 32 signed bits. Anything else raises
// EConvertError "''<text>'' is not a valid integer value".
int32_t StrToInt(const std::string& text);

// Whole number uniform in 0..range-1 (0 for range <= 0) from the process's
// one generator, seeded once from a high-resolution clock. For the UI
// thread only.
int32_t Random(int32_t range);
