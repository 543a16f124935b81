#include "commands/export_commands.hpp"

#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "bundle/bundle_reader.hpp"
#include "bundle/layout.hpp"
#include "bundle/zip_reader.hpp"
#include "commands/path_text.hpp"
#include "commands/project_file.hpp"
#include "lock/registry.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"
#include "platform/remove_tree.hpp"
#include "runner/job_file.hpp"
#include "runner/run_python.hpp"
#include "runner/tool_result.hpp"

namespace lumivex::commands {
namespace fs = std::filesystem;
namespace {

// The export tool's class-count file: the output's path with this appended.
constexpr char CLASSES_SUFFIX[] = ".classes.json";

Result<void> check_export_format(const std::string& format) {
  for (std::string_view known : {"las", "laz", "e57", "copc"})
    if (format == known) return {};
  return Failure{"未知の出力形式: " + format};
}

// An export written over the file it reads, or over a project this program has open, would
// destroy the data being exported: refused before anything is written.
Result<void> check_export_target(const std::string& output, std::vector<std::string> sources) {
  for (const lock::Registration& open : lock::process_lock_registry().registrations())
    sources.push_back(open.bundle.string());
  for (const std::string& source : sources)
    if (platform::same_file(output, source)) return Failure{std::string(OUTPUT_IS_INPUT) + output};
  return {};
}

// What a batch export hands the tool: the COPC file, the overlay and segment copies, and
// the project document whose edit log and origin go into the job file.
struct BatchInputs {
  Json project;
  std::string copc;
  std::optional<std::string> overlay;
  std::optional<std::string> seg;
};

// Copies the bundle's overlay member into the work folder, decompressing it on the way.
// The bundle is judged first, as every command that reads one judges it: a bundle whose
// points or members are missing or damaged fails before anything is copied.
Result<std::optional<std::string>> copy_overlay(const std::string& bundle_path, const fs::path& folder,
                                                Json& project) {
  auto opened = bundle::open_checked_bundle(bundle_path);
  if (!opened) return Failure{opened.error()};
  const bundle::ZipArchive& archive = opened->archive;
  auto document = bundle::read_project_json(bundle_path, archive);
  if (!document) return Failure{document.error()};
  project = std::move(*document);
  if (!bundle::overlay_member_range(archive)) return std::optional<std::string>();
  auto entry = archive.find(bundle::OVERLAY_MEMBER);
  if (!entry) return Failure{"オーバーレイ無し: " + entry.error()};
  const fs::path target = folder / bundle::OVERLAY_MEMBER;
  auto out = platform::open_file(target, O_WRONLY | O_CREAT | O_TRUNC);
  if (!out) return Failure{out.error()};
  const int fd = out->get();
  auto copied = archive.read_member(
      **entry, [fd](const char* data, std::size_t n) { return platform::write_all(fd, data, n); });
  if (!copied) return Failure{"overlay展開失敗: " + copied.error()};
  if (auto closed = out->close(); !closed) return Failure{"overlay展開失敗: " + closed.error()};
  return std::optional<std::string>(target.string());
}

Result<BatchInputs> bundle_inputs(const std::string& bundle_path, const fs::path& folder) {
  BatchInputs inputs;
  auto overlay = copy_overlay(bundle_path, folder, inputs.project);
  if (!overlay) return Failure{overlay.error()};
  inputs.overlay = *overlay;
  auto seg = bundle::extract_member(bundle_path, bundle::SEGMENT_MEMBER, folder, bundle::MemberCheck::head);
  if (!seg) return Failure{seg.error()};
  if (*seg) inputs.seg = (*seg)->string();
  auto copc = bundle::extract_copc(bundle_path, folder, bundle::MemberCheck::head);
  if (!copc) return Failure{copc.error()};
  inputs.copc = copc->string();
  return inputs;
}

Result<BatchInputs> legacy_inputs(const std::string& path) {
  auto document = read_legacy_project(path);
  if (!document) return Failure{document.error()};
  auto copc = legacy_copc_path(*document);
  if (!copc) return Failure{"プロジェクトに COPC 参照がありません（「" + path + "」は点群ファイルを指していません）"};
  return BatchInputs{std::move(*document), *copc, std::nullopt, std::nullopt};
}

// The file at a path, told apart from any other: none, or its device and inode. A file the
// tool renamed into place is a new one, whatever its name.
using FileId = std::optional<std::pair<dev_t, ino_t>>;

FileId file_id(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// "「site.las.classes.json」", the class-count file of an output, by its name.
std::string sidecar_named(const std::string& output) {
  return "「" + fs::path(output + CLASSES_SUFFIX).filename().string() + "」";
}

std::string counts_missing(const std::string& output) {
  return "クラス別の点数を記録する" + sidecar_named(output) + "は書き出されていません";
}

// The reply of an export that was cancelled or ended without its result once its output was
// renamed into place whole: the export stands, and its warning says so and whether the
// class-count file beside it is this export's, missing, or an earlier export's (which the
// tool, moving the earlier one aside before the output's rename, never leaves).
Json whole_output_left(const std::string& output, FileId sidecar_before, FileId sidecar_now) {
  const std::string sidecar = sidecar_named(output);
  std::string said = "エクスポートが中断されましたが、「" + output + "」は最後まで書き出されています。";
  Json reply{{"ok", true}, {"output", output}, {"classes_file", nullptr}};
  if (!sidecar_now) {
    said += counts_missing(output);
  } else if (sidecar_now == sidecar_before) {
    said += "同じフォルダーの" + sidecar + "は前のエクスポートのもので、このファイルの点数とは合いません";
  } else {
    said += "クラス別の点数を記録した" + sidecar + "も書き出されています";
    reply["classes_file"] = fs::path(output + CLASSES_SUFFIX).filename().string();
  }
  reply["warning"] = said;
  return reply;
}

// The export tool on one output. The output and then its class-count file are renamed into
// place from temporaries, which a cancel, or a tool that ends without its result, removes.
// Once in place the output is exported, and nothing after turns the reply into a failure: a
// class-count file that could not follow it ("classes_file": null), a folder the tool could
// not sync (told by the runner) and a cancel or an end of the tool after it are told in the
// reply's warning.
Result<Json> run_export_tool(const std::string& output, const std::vector<std::string>& tool_args) {
  const std::string sidecar = output + CLASSES_SUFFIX;
  const FileId output_before = file_id(output), sidecar_before = file_id(sidecar);
  auto result = runner::run_python("apply_edits.py", tool_args, {output + ".tmp", sidecar + ".tmp"});
  if (result) {
    if (auto counts = result->find("classes_file"); counts != result->end() && counts->is_null())
      runner::add_warning(*result, "「" + output + "」を書き出しましたが、" + counts_missing(output));
    return result;
  }
  const FileId output_now = file_id(output);
  if (!output_now || output_now == output_before) return result;
  return whole_output_left(output, sidecar_before, file_id(sidecar));
}

Json member_or(const Json& project, const char* key, Json fallback) {
  if (project.is_object())
    if (auto it = project.find(key); it != project.end()) return *it;
  return fallback;
}

// The export of one project through the work folder, which holds the members extracted.
Result<Json> batch_export_through(const fs::path& folder, const RunBatchExportArgs& args) {
  auto is_bundle = is_bundle_file(args.project);
  if (!is_bundle) return Failure{is_bundle.error()};
  auto inputs = *is_bundle ? bundle_inputs(args.project, folder) : legacy_inputs(args.project);
  if (!inputs) return Failure{inputs.error()};

  const Json origin = member_or(inputs->project, "origin", Json::array({0.0, 0.0, 0.0}));
  const Json groups = member_or(inputs->project, "editLog", Json::array());
  auto job = runner::write_job_file(folder, runner::BATCH_JOB,
                                    runner::edit_document(groups, inputs->copc, origin, inputs->seg));
  if (!job) return Failure{job.error()};

  std::vector<std::string> tool_args{inputs->copc, args.output, job->text(), args.format};
  if (inputs->overlay) {
    tool_args.emplace_back("--overlay-in");
    tool_args.push_back(*inputs->overlay);
  }
  return run_export_tool(args.output, tool_args);
}

}  // namespace

Result<Json> run_export(const RunExportArgs& args) {
  if (auto known = check_export_format(args.format); !known) return Failure{known.error()};
  std::vector<std::string> sources{args.input};
  for (const auto& extra : {args.overlay, args.seg})
    if (extra) sources.push_back(*extra);
  if (auto target = check_export_target(args.output, sources); !target) return Failure{target.error()};
  const auto dir = platform::process_temp_dir();
  if (!dir) return Failure{dir.error()};
  auto job = runner::write_job_file(
      *dir, runner::EXPORT_JOB,
      runner::edit_document(args.groups, args.input, runner::origin_array(args.origin), args.seg));
  if (!job) return Failure{job.error()};

  std::vector<std::string> tool_args{args.input, args.output, job->text(), args.format};
  if (args.overlay) {
    tool_args.emplace_back("--overlay-in");
    tool_args.push_back(*args.overlay);
  }
  if (args.keep_deleted.value_or(false)) tool_args.emplace_back("--keep-deleted");
  auto result = run_export_tool(args.output, tool_args);
  if (!result) return result;
  // The page shows the written file by its name.
  if (result->is_object()) {
    auto it = result->find("output");
    if (it != result->end() && it->is_string())
      if (auto name = final_component(it->get<std::string>())) *it = *name;
  }
  return result;
}

// The work folder goes whatever the outcome: a project that fails on its way to the tool
// leaves no extracted members (up to the size of its point data) behind, and a failure naming
// the folder names the cache folder holding it instead.
Result<Json> run_batch_export(const RunBatchExportArgs& args) {
  if (auto known = check_export_format(args.format); !known) return Failure{known.error()};
  if (auto target = check_export_target(args.output, {args.project}); !target)
    return Failure{target.error()};
  const auto dir = platform::process_temp_dir();
  if (!dir) return Failure{dir.error()};
  const fs::path folder = *dir / "batch";
  if (auto made = platform::recreate_folder(folder); !made) return Failure{made.error()};
  auto exported = batch_export_through(folder, args);
  (void)platform::remove_tree(folder);
  if (!exported)
    if (auto renamed = folder_renamed(exported.error(), folder.string(), folder.parent_path().string()))
      return Failure{*renamed};
  return exported;
}

}  // namespace lumivex::commands
