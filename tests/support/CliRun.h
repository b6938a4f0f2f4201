// Running the built frameload-cli from a test: to its end with its output
// captured in the test's own folder (Scratch.h). Header-only; needs
// FRAMELOAD_CLI defined by the test's build.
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
#include "Scratch.h"

struct CliResult {
  int code;  // as Process::Wait gives it (-2: still running at the limit)
  std::string out, err;
  double seconds = 0;  // how long it ran, start to exit
};

// Runs frameload-cli with `args` to its end, at most `seconds`.
inline CliResult Cli(const std::vector<std::string>& args, int seconds = 120) {
  static std::atomic<int> runs{0};
  const std::string base = Scratch("run" + std::to_string(runs++));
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
