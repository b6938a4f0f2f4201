// Fuzz target: arbitrary bytes as a scenario file. Reading it either gives
// a scenario that plans, or says what is wrong; never a crash, a hang or a
// read outside the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Plan.h"
#include "ScenarioFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  // CSV paths are taken from a folder that does not exist.
  const auto s = scenario::ParseScenario(text, "fuzz.yaml", "/nonexistent/", &error);
  if (!s) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  scenario::Plan plan;
  if (!scenario::MakePlan(*s, &plan, &error)) std::abort();  // a file read whole plans
  return 0;
}
