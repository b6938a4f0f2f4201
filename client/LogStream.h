// LogStream: the last leg of the log on its way to a terminal or a file. A
// stdio stream (fopencookie) whose flushed bytes, code page 949 text as the
// client writes it, go to a descriptor either as they are or as UTF-8 (a
// character split between two flushes waits for its second byte); whole
// lines of one given text can be left out.
//
// Ownership: the object must outlive every stdio stream opened on it. One
// bound to a standard stream is never destroyed: a client thread may still
// be inside printf when the process ends. After `Close` every write fails
// quietly. Threads: `Write` runs under its stdio stream's lock, `Convert`
// on one thread at a time; `Attach`, `DropLines` only before the stream is
// in use; `Close` under that lock.
#pragma once

#include <iconv.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <cstdio>
#include <string>

class LogStream {
 public:
  enum class Encoding { Cp949, Utf8 };
  static constexpr size_t kBufferSize = 512;  // the line buffer of a buffered stream

  explicit LogStream(Encoding encoding);
  ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  // Points the stream at descriptor `fd` and opens it for writing.
  void Attach(int fd);
  // Lines equal to `line` (its LF included) are left out.
  void DropLines(std::string line) { drop_ = std::move(line); }
  // A stdio stream writing here: line-buffered in 512 bytes of its own
  // (glibc would ignore the size asked of setvbuf for a stream of this kind
  // if it picked the buffer itself), or unbuffered. Null on failure.
  FILE* Open(bool lineBuffered);
  // Every later write fails quietly. Call with the stdio stream's lock held
  // after flushing it.
  void Close() { closed_.store(true); }

  ssize_t Write(const char* data, size_t size);
  // What Write would send for `data`, without sending it: the lines left
  // out, the rest in the stream's encoding.
  std::string Convert(const char* data, size_t size);

 private:
  std::string Filter(const char* data, size_t size);
  std::string ToUtf8(const std::string& in);

  const Encoding encoding_;
  const iconv_t cd_;
  int fd_ = -1;
  std::string carry_;    // an incomplete character at the end of the last flush
  std::string drop_;     // the line left out, if any
  std::string pending_;  // the start of a line not yet complete (only when dropping lines)
  std::atomic<bool> closed_{true};
  std::mutex mutex_;  // guards carry_, pending_ (see Write)
  char buffer_[kBufferSize];
};
