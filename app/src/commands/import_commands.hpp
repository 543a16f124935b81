#pragma once
// run_import_check, run_import and run_batch_import: point files into a new project.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "commands/args.hpp"
#include "commands/json.hpp"
#include "commands/result.hpp"

namespace lumivex::commands {

struct RunImportCheckArgs {
  std::vector<std::string> inputs;
  static constexpr auto fields() { return std::tuple{field("inputs", &RunImportCheckArgs::inputs)}; }
};

struct RunImportArgs {
  std::vector<std::string> inputs;
  std::string project_path;
  static constexpr auto fields() {
    return std::tuple{field("inputs", &RunImportArgs::inputs),
                      field("projectPath", &RunImportArgs::project_path)};
  }
};

struct RunBatchImportArgs {
  std::string input;
  std::string project_path;
  static constexpr auto fields() {
    return std::tuple{field("input", &RunBatchImportArgs::input),
                      field("projectPath", &RunBatchImportArgs::project_path)};
  }
};

// The conversion tool's arguments: the inputs then the output, or none when a single
// input already is a COPC file (its lower-cased text ends with ".copc.laz") and is copied.
std::optional<std::vector<std::string>> converter_args(const std::vector<std::string>& inputs,
                                                       const std::string& output);

Result<Json> run_import_check(const RunImportCheckArgs& args);
Result<Json> run_import(const RunImportArgs& args);
Result<Json> run_batch_import(const RunBatchImportArgs& args);

}  // namespace lumivex::commands
