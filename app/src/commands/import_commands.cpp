#include "commands/import_commands.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <system_error>

#include "bundle/bundle_writer.hpp"
#include "commands/copc_file.hpp"
#include "commands/path_text.hpp"
#include "commands/working_copc.hpp"
#include "commands/write_marks.hpp"
#include "lock/project_lock.hpp"
#include "platform/error_text.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"
#include "platform/remove_tree.hpp"
#include "platform/running.hpp"
#include "runner/run_python.hpp"

namespace lumivex::commands {
namespace fs = std::filesystem;
namespace {

// An import writes a new bundle over whatever lies at the project path: one that another
// instance or another computer is editing must be left alone, as for a save. The check takes
// the lock of a free path. An import that then fails gives back a lock it took for a bundle
// that does not exist, so no lock file is left beside a project nobody can open; a batch
// gives back every lock it took when the project's step ends, since no window shows that
// project. A lock this process held before (the project open in the window) stays.
enum class LockAfterImport { kept, released };

Result<Json> with_project_path(const std::string& project_path, LockAfterImport after,
                               const std::function<Result<Json>()>& import) {
  lock::LockRegistry& registry = lock::process_lock_registry();
  const auto running = platform::running_pids();
  sweep_killed_writes(platform::cache_dir(), running, registry);
  const bool held_before = lock::lock_registered(registry, platform::resolved_path(project_path));
  const WriteMark mark(project_path);
  if (auto guarded = lock::save_guard(registry, project_path, running); !guarded)
    return Failure{guarded.error()};
  auto imported = import();
  std::error_code ec;
  const bool missing = !fs::exists(project_path, ec) && !ec;
  if (!held_before && (after == LockAfterImport::released || (!imported && missing)))
    lock::release_lock(registry, project_path);
  return imported;
}

// What a conversion tells of the new COPC. `classes` (points per class code) is what the page
// shows as the project's class counts until the first edit; a copy has none, as no tool read
// its points. A copy whose points lie outside its header box or their nodes' cubes is not what
// the check promised: `rebuild` has the input built anew by the conversion instead.
struct Conversion {
  std::int64_t points = 0;
  Json dropped_extra = nullptr;
  Json classes = nullptr;
  bool rebuild = false;
};

// A conversion result: `ok` must be the value true.
Result<Conversion> read_conversion(const Json& result) {
  const bool ok = result.is_object() && result.contains("ok") && result["ok"].is_boolean() &&
                  result["ok"].get<bool>();
  if (!ok) {
    if (result.is_object() && result.contains("error") && result["error"].is_string())
      return Failure{result["error"].get<std::string>()};
    return Failure{"変換失敗"};
  }
  Conversion conversion;
  const Json& points = result.contains("points") ? result["points"] : Json();
  if (points.is_number_integer() &&
      (!points.is_number_unsigned() ||
       points.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)))
    conversion.points = points.get<std::int64_t>();
  if (result.contains("dropped_extra")) conversion.dropped_extra = result["dropped_extra"];
  if (result.contains("classes")) conversion.classes = result["classes"];
  return conversion;
}

// Whether the tool's check of a copy asks for the input to be built anew.
bool rebuild_asked(const Json& checked) {
  return checked.is_object() && checked.contains("rebuild") && checked["rebuild"].is_boolean() &&
         checked["rebuild"].get<bool>();
}

// A COPC input copied as it is: the copy must be a COPC file the page can open, whose header
// gives the point count. The page decodes every point of it, so the tool then reads every
// chunk of the copy as the import check reads the input: what the check refuses is refused
// here, in its words (a running job, so a cancel ends it).
Result<Conversion> copy_input(const std::string& input, const fs::path& output) {
  const std::string name = fs::path(input).filename().string();
  const auto cache = platform::process_temp_dir();
  if (!cache) return Failure{cache.error()};
  // Copied as a bundle's members are, also where a file system refuses the kernel's copy; a
  // copy that cannot be written names the input saved into the cache directory, never the copy.
  if (auto copied = platform::copy_file(input, output, platform::saved_in_cache(*cache, input)); !copied)
    return Failure{"コピー失敗: " + name + ": " + copied.error()};
  auto points = copc_point_count(output);
  if (!points) return Failure{"コピー失敗: " + name + ": " + points.error()};
  auto checked = runner::run_python("convert_copc.py", {"--check-copy", input, output.string()}, {});
  if (!checked) return Failure{checked.error()};
  if (auto read = read_conversion(*checked); !read) return Failure{read.error()};
  return Conversion{static_cast<std::int64_t>(*points), nullptr, nullptr, rebuild_asked(*checked)};
}

// What the check the page runs before an import says of the batch's one input: its warnings,
// or its errors (joined as the conversion joins them) as a failure.
Result<Json> check_input(const std::string& input) {
  auto result = runner::run_python("convert_copc.py", {"--check", input}, {});
  if (!result) return Failure{result.error()};
  const Json& check = *result;
  if (!check.is_object()) return Failure{"確認失敗"};
  if (check.contains("ok") && check["ok"].is_boolean() && check["ok"].get<bool>())
    return check.contains("warnings") && check["warnings"].is_array() ? check["warnings"] : Json::array();
  std::string errors;
  if (check.contains("errors") && check["errors"].is_array())
    for (const Json& error : check["errors"])
      if (error.is_string()) errors += (errors.empty() ? "" : " / ") + error.get<std::string>();
  if (errors.empty() && check.contains("error") && check["error"].is_string()) errors = check["error"].get<std::string>();
  return Failure{errors.empty() ? "確認失敗" : errors};
}

// The new project's document; with the conversion's points per class when it counted them,
// which the page shows as the project's class counts until the first edit.
Json new_project_document(const Conversion& conversion) {
  Json document{{"classes", Json::object()}, {"editLog", Json::array()}};
  if (conversion.classes.is_object()) document["importClasses"] = conversion.classes;
  return document;
}

// Converts (or copies) inputs into output; temp_outputs are what a cancel deletes. A copy the
// tool's check asks to be built anew is converted as any other input, over the copy.
Result<Conversion> convert(const std::vector<std::string>& inputs, const fs::path& output,
                           std::vector<std::string> temp_outputs) {
  auto args = converter_args(inputs, output.string());
  if (!args) {
    auto copied = copy_input(inputs.front(), output);
    if (!copied || !copied->rebuild) return copied;
    args = std::vector<std::string>{inputs.front(), output.string()};
  }
  auto result = runner::run_python("convert_copc.py", *args, std::move(temp_outputs));
  if (!result) return Failure{result.error()};
  return read_conversion(*result);
}

Result<Json> import_project(const RunImportArgs& args) {
  auto working = WorkingCopc::create(args.project_path);
  if (!working) return Failure{working.error()};
  const fs::path output = working->file();
  auto conversion = convert(args.inputs, output, {});
  if (!conversion) return Failure{working->failure_text(conversion.error(), args.project_path)};
  auto written = bundle::bundle_from_copc(args.project_path, new_project_document(*conversion), output);
  if (!written) return Failure{written.error()};
  working->hand_out(CopcOwner::run_import);
  Json reply{{"copc", output.string()}, {"ok", true}, {"points", conversion->points},
             {"project_path", args.project_path}, {"classes", conversion->classes}};
  // The bundle stands and opens; a folder that could not be synced after it is told.
  if (written->folder_unsynced) reply["warning"] = *written->folder_unsynced;
  return reply;
}

// The batch has no page to ask: it runs the page's check itself, refuses what the check
// refuses, and hands the check's warnings back with its reply.
Result<Json> batch_import_project(const RunBatchImportArgs& args) {
  auto warnings = check_input(args.input);
  if (!warnings) return Failure{warnings.error()};
  const auto cache = platform::process_temp_dir();
  if (!cache) return Failure{cache.error()};
  const fs::path folder = *cache / "batch";
  if (auto made = platform::recreate_folder(folder, platform::saved_in_cache(folder.parent_path(), args.project_path));
      !made)
    return Failure{made.error()};
  const fs::path output = folder / "data.copc.laz";
  auto conversion = convert({args.input}, output, {output.string() + ".tmp"});
  if (!conversion) return Failure{conversion.error()};
  auto written = bundle::bundle_from_copc(args.project_path, new_project_document(*conversion), output);
  (void)platform::remove_tree(folder);
  if (!written) return Failure{written.error()};
  if (written->folder_unsynced) warnings->push_back(*written->folder_unsynced);
  return Json{{"dropped_extra", conversion->dropped_extra}, {"ok", true}, {"points", conversion->points},
              {"project_path", args.project_path}, {"warnings", *warnings}, {"classes", conversion->classes}};
}

// A bundle written over an input would replace the user's own file, and one is never put in
// place of a folder, FIFO or device; the working COPC needs a cache folder that can be named:
// refused before anything runs or is made beside the path.
Result<void> refuse_import_paths(const std::string& project_path, const std::vector<std::string>& inputs) {
  for (const std::string& input : inputs)
    if (platform::same_file(project_path, input)) return Failure{std::string(OUTPUT_IS_INPUT) + project_path};
  if (auto cache = platform::process_temp_dir(); !cache) return Failure{cache.error()};
  return platform::replaceable(project_path);
}

}  // namespace

std::optional<std::vector<std::string>> converter_args(const std::vector<std::string>& inputs,
                                                       const std::string& output) {
  if (inputs.size() == 1 && ends_with_ignoring_case(inputs.front(), ".copc.laz")) return std::nullopt;
  std::vector<std::string> args = inputs;
  args.push_back(output);
  return args;
}

Result<Json> run_import_check(const RunImportCheckArgs& args) {
  std::vector<std::string> tool_args{"--check"};
  tool_args.insert(tool_args.end(), args.inputs.begin(), args.inputs.end());
  return runner::run_python("convert_copc.py", tool_args, {});
}

Result<Json> run_import(const RunImportArgs& args) {
  if (args.inputs.empty()) return Failure{"入力ファイルがありません"};
  if (auto refused = refuse_import_paths(args.project_path, args.inputs); !refused) return Failure{refused.error()};
  return with_project_path(args.project_path, LockAfterImport::kept, [&args] { return import_project(args); });
}

Result<Json> run_batch_import(const RunBatchImportArgs& args) {
  if (auto refused = refuse_import_paths(args.project_path, {args.input}); !refused) return Failure{refused.error()};
  return with_project_path(args.project_path, LockAfterImport::released,
                           [&args] { return batch_import_project(args); });
}

}  // namespace lumivex::commands
