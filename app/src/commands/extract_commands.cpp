/*
 * Copies one member of a project bundle to disk and gives back the path of the copy. The point
 * cloud goes into a working folder made for that call, while the overlay and the segment file go
 * straight into the process's temporary directory.
 */
#include "commands/extract_commands.hpp"

#include <filesystem>
#include <system_error>

#include "bundle/bundle_reader.hpp"
#include "bundle/layout.hpp"
#include "bundle/zip_reader.hpp"
#include "commands/working_copc.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"
#include "runner/tool_result.hpp"

namespace lumivex::commands {
namespace fs = std::filesystem;
namespace {

// A file name on Linux can hold bytes that are not UTF-8, which JSON text cannot carry, so replies
// take paths through here.
std::string path_text(const fs::path& path) { return runner::valid_utf8(path.string()); }

}  // namespace

// The folder is handed out to the owner last, once the copy has succeeded; a failed extraction
// returns before that step, with its text built while the working folder object still exists.
Result<fs::path> extract_working_copc(const fs::path& bundle_path, CopcOwner owner) {
  auto working = WorkingCopc::create();
  if (!working) return Failure{working.error()};
  auto extracted = bundle::extract_copc(bundle_path, working->folder(), bundle::MemberCheck::head);
  if (!extracted) return Failure{working->failure_text(extracted.error(), bundle_path)};
  working->hand_out(owner);
  return *extracted;
}

// Into a working-COPC folder of its own: the cache directory's other files (an overlay or
// segment output not saved yet, the COPC the page is showing) stay as they are.
Result<std::string> extract_project_copc(const PathArgs& args) {
  auto extracted = extract_working_copc(args.path, CopcOwner::extract_project_copc);
  if (!extracted) return Failure{extracted.error()};
  return path_text(*extracted);
}

// The result has two layers: a failure means the bundle could not be read or copied, an empty
// optional that it has no overlay. Both are errors here, whereas a batch export simply goes on
// without an overlay.
Result<std::string> extract_project_overlay(const PathArgs& args) {
  const auto dir = platform::process_temp_dir();
  if (!dir) return Failure{dir.error()};
  if (auto made = platform::create_folders(*dir); !made) return Failure{made.error()};
  auto extracted = bundle::extract_member(args.path, bundle::OVERLAY_MEMBER, *dir, bundle::MemberCheck::head);
  if (!extracted) return Failure{extracted.error()};
  if (!*extracted) return Failure{"オーバーレイ無し: " + bundle::member_not_found(args.path, bundle::OVERLAY_MEMBER)};
  return path_text(**extracted);
}

Result<std::string> extract_project_seg(const PathArgs& args) {
  const auto dir = platform::process_temp_dir();
  if (!dir) return Failure{dir.error()};
  auto extracted = bundle::extract_member(args.path, bundle::SEGMENT_MEMBER, *dir, bundle::MemberCheck::head);
  if (!extracted) return Failure{extracted.error()};
  if (!*extracted) return Failure{"塊ファイルがありません（プロジェクト「" + args.path + "」には保存されていません）"};
  return path_text(**extracted);
}

}  // namespace lumivex::commands
