// frameload-cli scenario check FILE: the file read, every key checked; the
// error said with its line, column and key, or that it is good.
// frameload-cli scenario show FILE: the frames client 0 would send first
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
