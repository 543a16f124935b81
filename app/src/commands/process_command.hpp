/*
 * Declares the arguments of one processing run and the call that takes them, with fields() tying a
 * key to the member that holds its value.
 */
#pragma once
// run_process: one automatic operation on a COPC file by the processing tool.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "commands/args.hpp"
#include "commands/json.hpp"
#include "commands/result.hpp"

namespace lumivex::commands {

struct RunProcessArgs {
  std::string input;
  std::string op;
  Json params;
  std::vector<double> origin;
  Json groups;
  std::optional<bool> overlay_out;
  std::optional<std::string> overlay_in;
  std::optional<std::string> seg;

  // The keys are camel case and the members are not, so "overlayOut" goes with overlay_out; a new
  // member needs an entry here to have a key.
  static constexpr auto fields() {
    using A = RunProcessArgs;
    return std::tuple{field("input", &A::input),         field("op", &A::op),
                      field("params", &A::params),       field("origin", &A::origin),
                      field("groups", &A::groups),       field("overlayOut", &A::overlay_out),
                      field("overlayIn", &A::overlay_in), field("seg", &A::seg)};
  }
};

Result<Json> run_process(const RunProcessArgs& args);

}  // namespace lumivex::commands
