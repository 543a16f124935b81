#include "commands/save_commands.hpp"

#include <functional>

#include "bundle/bundle_reader.hpp"
#include "bundle/bundle_writer.hpp"
#include "bundle/project_update.hpp"
#include "commands/path_text.hpp"
#include "commands/write_marks.hpp"
#include "lock/project_lock.hpp"
#include "platform/file.hpp"
#include "platform/folders.hpp"
#include "platform/process_folder.hpp"
#include "platform/running.hpp"

namespace lumivex::commands {
namespace {

using OptionalPath = std::optional<std::filesystem::path>;

OptionalPath as_path(const std::optional<std::string>& text) {
  return text ? OptionalPath(*text) : std::nullopt;
}

// Nothing is written to a bundle that another editor holds. What killed writes left goes
// first; from before this save takes the lock until it ends, a mark names its bundle. A
// folder, FIFO or device at the path is refused before a lock or temporary is made beside it.
Result<Json> guarded(const std::string& path, const std::function<Result<Json>()>& save) {
  if (auto place = platform::replaceable(path); !place) return Failure{place.error()};
  lock::LockRegistry& registry = lock::process_lock_registry();
  const auto running = platform::running_pids();
  sweep_killed_writes(platform::cache_dir(), running, registry);
  const WriteMark mark(path);
  if (auto guard = lock::save_guard(registry, path, running); !guard) return Failure{guard.error()};
  return save();
}

// A save in place: with "warning" when what was saved could not be made sure of (the bundle's
// folder not synced after the rename or the journal, or an in-place write the next opening
// finishes): the bundle is saved and opens as saved; the page says both.
Json save_reply(const std::string& path, const std::optional<std::string>& warning) {
  Json reply{{"name", display_name(path)}, {"ok", true}, {"output", path}};
  if (warning) reply["warning"] = *warning;
  return reply;
}

// Where the members of a bundle just rebuilt lie now: the page reads them from there.
Result<Json> member_offsets(const std::string& path) {
  auto index = bundle::member_index(path);
  if (!index) return Failure{index.error()};
  return bundle::to_json(*index);
}

// Whether the bundle holds "overlay.ovl" now; the bundle is closed again on return. A bundle
// that opening refuses is refused as opening refuses it (bundle::check_bundle), before a
// save writes anything: its damage is not carried into the saved bundle.
Result<bool> has_overlay_member(const std::string& path) {
  auto opened = bundle::open_checked_bundle(path);
  if (!opened) return Failure{opened.error()};
  return bundle::overlay_member_range(opened->archive).has_value();
}

// A bundle written from itself would hold its own old bytes as a member, its points lost.
Result<void> refuse_itself_as_source(const std::string& path, std::initializer_list<OptionalPath> sources) {
  for (const OptionalPath& source : sources)
    if (source && platform::same_file(path, *source)) return Failure{std::string(OUTPUT_IS_INPUT) + path};
  return {};
}

}  // namespace

Result<Json> save_project_bundle(const SaveBundleArgs& args) {
  return guarded(args.path, [&args]() -> Result<Json> {
    if (auto own = refuse_itself_as_source(
            args.path, {OptionalPath(args.copc), as_path(args.overlay), as_path(args.seg)});
        !own)
      return Failure{own.error()};
    const Json project = bundle::stamp_min_reader_version(args.project, args.overlay.has_value());
    auto written = bundle::bundle_from_files(args.path, project, args.copc, as_path(args.overlay), as_path(args.seg),
                                             bundle::MemberCheck::head);
    if (!written) return Failure{written.error()};
    return save_reply(args.path, written->folder_unsynced);
  });
}

Result<Json> save_project_with_overlay(const SaveWithOverlayArgs& args) {
  return guarded(args.path, [&args]() -> Result<Json> {
    if (auto own = refuse_itself_as_source(args.path, {as_path(args.overlay), as_path(args.seg)}); !own)
      return Failure{own.error()};
    if (auto sound = bundle::open_checked_bundle(args.path); !sound) return Failure{sound.error()};
    const Json project = bundle::stamp_min_reader_version(args.project, args.overlay.has_value());
    auto written = bundle::resave_with_overlay(args.path, project, as_path(args.overlay), as_path(args.seg),
                                               bundle::MemberCheck::head);
    if (!written) return Failure{written.error()};
    auto offsets = member_offsets(args.path);
    if (!offsets) return Failure{offsets.error()};
    Json reply = save_reply(args.path, written->folder_unsynced);
    reply["offsets"] = *offsets;
    return reply;
  });
}

Result<Json> save_project_edit(const SaveEditArgs& args) {
  return guarded(args.path, [&args]() -> Result<Json> {
    auto overlay = has_overlay_member(args.path);
    if (!overlay) return Failure{overlay.error()};
    const Json project = bundle::stamp_min_reader_version(args.project, *overlay);
    // A rebuild's copies never leave the program, so the cache folder serves whatever its name.
    auto saved = bundle::save_project_json(args.path, project, platform::claimed_folder(platform::cache_dir()));
    if (!saved) return Failure{saved.error()};
    Json reply = save_reply(args.path, saved->warning);
    reply["fast"] = saved->way == bundle::SaveWay::in_place;
    reply["offsets"] = nullptr;
    if (saved->way == bundle::SaveWay::rebuilt) {
      auto offsets = member_offsets(args.path);
      if (!offsets) return Failure{offsets.error()};
      reply["offsets"] = *offsets;
    }
    return reply;
  });
}

}  // namespace lumivex::commands
