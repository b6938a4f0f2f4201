// Captures what the process writes to standard output (the log) while the
// object lives, in a memory file, so a test can compare exact log bytes.
// Writers on other threads are safe: the switch happens under stdout's lock.
// gtest reports failures on standard output too, so a failed test's capture
// is replayed on standard error when the capture ends.
#pragma once

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Wait.h"

class LogCapture {
 public:
  LogCapture() {
    flockfile(stdout);
    std::fflush(stdout);
    file_ = memfd_create("log", 0);
    saved_ = dup(STDOUT_FILENO);
    dup2(file_, STDOUT_FILENO);
    funlockfile(stdout);
  }
  ~LogCapture() {
    if (::testing::Test::HasFailure()) {
      std::string text = Text();
      std::fprintf(stderr, "--- log captured during the failed test ---\n%s\n---\n", text.c_str());
    }
    flockfile(stdout);
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    funlockfile(stdout);
    close(saved_);
    close(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, including a pending line without LF.
  std::string Text() const {
    std::fflush(stdout);
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
      ssize_t n = pread(file_, chunk, sizeof chunk, at);
      if (n <= 0) return text;
      text.append(chunk, static_cast<size_t>(n));
      at += n;
    }
  }

  // Waits (up to 10 s) until the log contains `needle`.
  bool WaitFor(const std::string& needle) const {
    return ::WaitFor([&] { return Text().find(needle) != std::string::npos; });
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};
