// Running the built frameload-cli from a test: to its end with its output
// captured, with scratch files in the build folder. Header-only; needs
// FRAMELOAD_CLI and FRAMELOAD_BUILD_DIR defined by the test's build.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "Desktop.h"
#include "ReferenceServer.h"
#include "Report.h"

struct CliResult {
  int code;  // as Process::Wait gives it (-2: still running at the limit)
  std::string out, err;
  double seconds = 0;  // how long it ran, start to exit
};

// A file the test leaves in the build folder; the cases run again on
// another loop (FRAMELOAD_IO) keep theirs apart, as both may run at once.
inline std::string Scratch(const std::string& name) {
  const char* io = std::getenv("FRAMELOAD_IO");
  return std::string(FRAMELOAD_BUILD_DIR) + "/cli-" + (io != nullptr ? std::string(io) + "-" : "") + name;
}

// Runs frameload-cli with `args` to its end, at most `seconds`.
inline CliResult Cli(const std::vector<std::string>& args, int seconds = 120) {
  static std::atomic<int> runs{0};
  const std::string base = Scratch("run" + std::to_string(runs++) + "-" + std::to_string(getpid()));
  std::vector<std::string> argv = {FRAMELOAD_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  int code;
  const auto start = std::chrono::steady_clock::now();
  {
    Process program(argv, {}, base + ".out", base + ".err");
    code = program.Wait(seconds);
  }
  const std::chrono::duration<double> ran = std::chrono::steady_clock::now() - start;
  return {code, ReadFile(base + ".out"), ReadFile(base + ".err"), ran.count()};
}

inline std::string Target(const ReferenceServer& s) { return "127.0.0.1:" + std::to_string(s.Port()); }

inline Report Load(const std::string& path) {
  std::string error;
  auto report = ReadReport(path, &error);
  EXPECT_TRUE(report) << error;
  return report ? *report : Report{};
}
