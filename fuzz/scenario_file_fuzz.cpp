// Fuzz target: arbitrary bytes as a scenario file. Reading it either gives
// a scenario that plans, or says what is wrong; never a crash, a hang or a
// read outside the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Plan.h"
#include "ScenarioFile.h"

// The record types and steps of a plan, a line each: what a file came to.
std::string PlanText(const scenario::Scenario& s, const scenario::Plan& plan) {
  std::string out = "planned:\n";
  for (const scenario::RecordType& t : s.types) {
    out += "type " + t.name + " " + std::to_string(t.code) + ":";
    for (const scenario::Field& f : t.fields) out += " " + f.name + "=" + scenario::KindName(f);
    out += "\n";
  }
  for (const std::string& step : plan.StepNames()) out += "step " + step + "\n";
  return out;
}

// One input; `outcome`, when given, gets what it came to: what is wrong
// with the file, or its plan.
void FuzzRun(const uint8_t* data, size_t size, std::string* outcome) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  // CSV paths are taken from a folder that does not exist.
  const auto s = scenario::ParseScenario(text, "fuzz.yaml", "/nonexistent/", &error);
  if (!s) {
    if (error.empty()) std::abort();  // a refusal always says why
    if (outcome != nullptr) *outcome = error + "\n";
    return;
  }
  scenario::Plan plan;
  if (!scenario::MakePlan(*s, &plan, &error)) std::abort();  // a file read whole plans
  if (outcome != nullptr) *outcome = PlanText(*s, plan);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzRun(data, size, nullptr);
  return 0;
}
