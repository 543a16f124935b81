#pragma once
// Running one launcher script in the tool environment, and cancelling the recorded run.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "platform/result.hpp"
#include "runner/tool_environment.hpp"

namespace lumivex::runner {

// Starts the environment's python3 in isolated mode (-I) and UTF-8 mode (-X utf8) with the
// script and args and the tool variables, records the run as the running job with its
// temporary outputs, waits for it and gives the tool's result value (whatever its `ok` and
// exit status) or the message why there is none: unusable_environment when the interpreter
// cannot start at all.
platform::Result<json::Json> run_python(std::string_view script,
                                            const std::vector<std::string>& args,
                                            std::vector<std::string> temp_outputs);

// run_python in a given environment.
platform::Result<json::Json> run_python_in(const ToolEnvironment& env, std::string_view script,
                                               const std::vector<std::string>& args,
                                               std::vector<std::string> temp_outputs);

// Kills the recorded run with every process it started (in its group or not), waits
// until none of them is alive (at most `patience`), then deletes its temporary outputs
// without following links.
void cancel_job(std::chrono::milliseconds patience = std::chrono::seconds(5));

// What a program ending on a signal does to its tools: no tool runs from now on (the slot is
// closed), and the running one is cancelled.
void cancel_jobs_for_exit();

}  // namespace lumivex::runner
