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
#include "Wait.h"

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

// The port a frameload-cli run with --metrics 0 took, as it said on its
// standard error (in `output`); 0 if it said none within 20 s.
inline uint16_t MetricsPortSaid(const std::string& output) {
  uint16_t port = 0;
  WaitFor([&] {
    const std::string text = ReadFile(output);
    const size_t at = text.find("/metrics at http://127.0.0.1:");
    if (at == std::string::npos || text.find('/', at + 29) == std::string::npos) return false;
    port = static_cast<uint16_t>(std::stoi(text.substr(at + 29)));
    return true;
  }, std::chrono::seconds(20));
  return port;
}

inline Report Load(const std::string& path) {
  std::string error;
  auto report = ReadReport(path, &error);
  EXPECT_TRUE(report) << error;
  return report ? *report : Report{};
}
