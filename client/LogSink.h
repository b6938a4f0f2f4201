// Where a client's log text goes when it does not go straight to standard
// output. The window's clients print each line with one printf, as the
// console expects; frameload-cli's engine hands each line to a sink of its
// own I/O thread instead, so that writing the log never stalls the loop
// that sends and receives (see cli/LogWriter.h).
//
// The text is the log's exact bytes: code page 949, a line as a rule
// ending with LF (the foreign-record line has none: the next text
// continues it).
#pragma once

#include <cstddef>

class LogSink {
 public:
  // Takes `size` bytes of log text; never blocks, never throws. Called on
  // the thread that owns the sink.
  virtual void Write(const char* text, size_t size) noexcept = 0;

 protected:
  ~LogSink() = default;
};

// Formats like printf and writes the result to `sink`, or with printf to
// standard output when `sink` is null. Never throws.
void LogPrintf(LogSink* sink, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));

// The traffic's tick line, "%d\n" with the milliseconds since boot (signed:
// negative after 24.8 days), to `sink` or standard output.
void LogTickLine(LogSink* sink) noexcept;
