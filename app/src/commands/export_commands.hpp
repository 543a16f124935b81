/*
 * Declares the two export commands and their argument structs, whose fields() tuples pair each
 * argument's key with its member. Both commands refuse an unknown format, or an output that is the
 * same file as an input or an open project, before anything is written. run_export is given its
 * edits and origin by the caller, while run_batch_export reads them from the project file.
 */
#pragma once
// run_export and run_batch_export: the export tool over the open project or over one
// project file from disk.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "commands/args.hpp"
#include "commands/json.hpp"
#include "commands/result.hpp"

namespace lumivex::commands {

struct RunExportArgs {
  std::string input;
  std::string output;
  std::string format;
  std::vector<double> origin;
  Json groups;
  std::optional<std::string> overlay;
  // Absent counts as false; the tool gets --keep-deleted only for true.
  std::optional<bool> keep_deleted;
  std::optional<std::string> seg;

  static constexpr auto fields() {
    using A = RunExportArgs;
    return std::tuple{field("input", &A::input),     field("output", &A::output),
                      field("format", &A::format),   field("origin", &A::origin),
                      field("groups", &A::groups),   field("overlay", &A::overlay),
                      field("keepDeleted", &A::keep_deleted), field("seg", &A::seg)};
  }
};

struct RunBatchExportArgs {
  std::string project;
  std::string output;
  std::string format;

  static constexpr auto fields() {
    using A = RunBatchExportArgs;
    return std::tuple{field("project", &A::project), field("output", &A::output),
                      field("format", &A::format)};
  }
};

Result<Json> run_export(const RunExportArgs& args);
Result<Json> run_batch_export(const RunBatchExportArgs& args);

}  // namespace lumivex::commands
