#include "commands/process_command.hpp"

#include <filesystem>
#include <optional>

#include "commands/path_text.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"
#include "runner/job_file.hpp"
#include "runner/run_python.hpp"

namespace lumivex::commands {
namespace fs = std::filesystem;
namespace {

enum class Target { overlay, segment, copc };

struct Route {
  Target target;
  std::string_view suffix;  // of a new COPC file
};

// The operation table: where each operation's result goes.
Result<Route> route_of(const std::string& op, bool overlay_out) {
  if (op == "segment") return Route{Target::segment, ""};
  if (op == "bake") {
    if (!overlay_out) return Failure{"編集の確定はオーバーレイ経路でのみ実行できます"};
    return Route{Target::overlay, ""};
  }
  static constexpr std::pair<std::string_view, std::string_view> COPC_SUFFIX[] = {
      {"dedup", "_dedup"}, {"ground", "_ground"}, {"denoise", "_denoised"}};
  for (const auto& [name, suffix] : COPC_SUFFIX)
    if (op == name) return Route{overlay_out ? Target::overlay : Target::copc, suffix};
  return Failure{"未知の処理: " + op};
}

// A cache folder that cannot be made (no home folder, a read-only one) is told by its own
// name, before the tool would tell the file it cannot write there.
Result<std::string> cache_file(std::string_view name) {
  const auto dir = platform::process_temp_dir();
  if (!dir) return Failure{dir.error()};
  if (auto made = platform::create_folders(*dir); !made) return Failure{made.error()};
  return (*dir / name).string();
}

// Where the operation's result goes: a new COPC beside the input, or the overlay or segment
// file of the cache folder.
Result<std::string> output_of(const Route& route, const std::string& input) {
  if (route.target == Target::copc) return derived_output_path(input, route.suffix);
  return cache_file(route.target == Target::overlay ? "overlay.ovl" : "segment.seg");
}

}  // namespace

Result<Json> run_process(const RunProcessArgs& args) {
  const bool overlay_out = args.overlay_out.value_or(false);
  auto route = route_of(args.op, overlay_out);
  if (!route) return Failure{route.error()};

  auto made = output_of(*route, args.input);
  if (!made) return Failure{made.error()};
  const std::string output = std::move(*made);
  std::vector<std::string> temp_outputs{output + ".tmp", output + ".tiles"};
  std::vector<std::string> tool_args{args.input, output, args.op, compact_json(args.params)};

  std::optional<runner::JobFile> job;  // until the run ends
  if (args.groups.is_array() && !args.groups.empty()) {
    const auto dir = platform::process_temp_dir();
    if (!dir) return Failure{dir.error()};
    auto written = runner::write_job_file(
        *dir, runner::PROCESS_JOB,
        runner::edit_document(args.groups, std::nullopt, runner::origin_array(args.origin), args.seg));
    if (!written) return Failure{written.error()};
    job.emplace(std::move(*written));
    tool_args.push_back(job->text());
  }
  if (overlay_out) tool_args.emplace_back("--overlay-out");
  if (args.overlay_in) {
    tool_args.emplace_back("--overlay-in");
    tool_args.push_back(*args.overlay_in);
  }
  return runner::run_python("process.py", tool_args, std::move(temp_outputs));
}

}  // namespace lumivex::commands
