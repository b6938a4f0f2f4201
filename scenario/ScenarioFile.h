// A scenario file read into a Scenario: YAML (or JSON, the same structure),
// every key checked, every error named with its line, column and key path
// ("users.yaml:12:7: /types/login/fields/1/type: unknown field type
// \"u3\" (expected u1, u2le, ...)"). README has the format field by field,
// and scenario.schema.json the same as a JSON Schema.
//
// What can be judged before anything connects is judged here: the record
// types and their fields, every step's record and reply, values that
// cannot fit their fields, CSV cells that are not numbers where numbers
// are wanted. The CSV files are read too (relative to the scenario's
// folder).
//
// Reads files; no thread of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Plan.h"
#include "Scenario.h"

namespace scenario {

// `text` with every control byte written as \xNN: what lines, the summary
// and the report carry whole (a zero byte would end a line).
std::string Printable(const std::string& text);

// The scenario in `path`, or nullopt and every error found, one a line.
std::optional<Scenario> ReadScenario(const std::string& path, std::string* error);
// The same from text (its name for the messages).
std::optional<Scenario> ParseScenario(const std::string& text, const std::string& name, const std::string& folder,
                                      std::string* error);

// Whether `scenario` can run with `clients` clients numbered from `offset`:
// every CSV file has a row for each (client k takes row k). Otherwise false
// and why.
bool EnoughRows(const Scenario& scenario, int clients, std::string* error, uint64_t offset = 0);

// A scenario read, planned and checked for a run of `clients` clients:
// what run --scenario and search --scenario drive. The plan points into
// the scenario, which is held where it does not move.
struct LoadedScenario {
  std::unique_ptr<Scenario> scenario;
  std::unique_ptr<Plan> plan;
};
// `offset` is the number of the first client (Plan::clientOffset).
std::optional<LoadedScenario> LoadScenario(const std::string& path, int clients, std::string* error,
                                           uint64_t offset = 0);

// What in a good file is likely not meant, a line each ("FILE:LINE:COL:
// PATH: warning: ..."): a reply matched by order whose request shares a
// whole number field with it by name (the likely key: a server that answers
// out of order pairs them wrongly).
std::vector<std::string> ScenarioWarnings(const Scenario& scenario, const Plan& plan);

// A field type's name as the file writes it: "u4le", "str", "stamp".
std::string KindName(const Field& f);

}  // namespace scenario
