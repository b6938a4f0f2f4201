// frameload-cli scenario check FILE: the file read, every key checked; the
// error said with its line, column and key, or that it is good.
// frameload-cli scenario show FILE: the plan of the once and loop lists,
// then the frames client 0 would send first
// (its `once` steps, then iterations of its loop, each waited reply taken
// as not come), as annotated hex dumps, field by field: the bytes a server
// author compares with what the server expects.
#pragma once

#include <string>

#include "CliOptions.h"

// The exit code: 0, or 2 (the file is not a good scenario).
int RunScenarioCommand(const ScenarioOptions& options);

// The annotated dump of `frames` of `plan` (for tests): what `show` prints.
namespace scenario {
struct Plan;
}
std::string ShowFrames(const scenario::Plan& plan, int iterations);
// The once and loop lists as a flow runs them: each op numbered, each
// step with what it sends and awaits, the expressions it computes as they
// were read (every operation in parentheses), and where branches go.
std::string ShowPlan(const scenario::Plan& plan);
