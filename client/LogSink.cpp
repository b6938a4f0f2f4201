/*
 * Formats log text into a stack buffer and passes the bytes to a sink, or prints straight to
 * standard output when the sink is null.
 */
#include "LogSink.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "winapi/WinApi.h"

void LogPrintf(LogSink* sink, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  if (sink == nullptr) {
    std::vprintf(format, args);
    va_end(args);
    return;
  }
  char text[512];
  va_list again;
  // The first vsnprintf consumes args, so formatting a long message again needs its own copy.
  va_copy(again, args);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // n excludes the terminator: 511 characters still fit, 512 take the allocating path.
  if (n >= 0 && static_cast<size_t>(n) < sizeof text) {
    sink->Write(text, static_cast<size_t>(n));
  } else if (n > 0) {
    try {  // a long message: rare, and worth an allocation
      std::string longer(static_cast<size_t>(n) + 1, '\0');
      std::vsnprintf(longer.data(), longer.size(), format, again);
      sink->Write(longer.data(), static_cast<size_t>(n));
    } catch (...) {
      sink->Write(text, sizeof text - 1);  // what fitted
    }
  }
  va_end(again);
}

void LogTickLine(LogSink* sink) noexcept { LogPrintf(sink, "%d\n", static_cast<int>(timeGetTime())); }
