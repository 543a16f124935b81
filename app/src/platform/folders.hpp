#pragma once
// The program's folders: resources beside the executable, the per-user cache folder
// and, inside it, one cache directory per running process.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/result.hpp"
#include "platform/running.hpp"

namespace lumivex::platform {

std::optional<std::filesystem::path> executable_path();
// "resources" beside the executable when it is a folder (links followed), else none.
std::optional<std::filesystem::path> resources_dir();
std::optional<std::filesystem::path> resources_dir_beside(const std::filesystem::path& exe);
// $XDG_CACHE_HOME (an absolute path), else ~/.cache, then "Lumivex/cache". The folder
// need not exist.
std::filesystem::path cache_dir();
// $XDG_RUNTIME_DIR plus "Lumivex", when that is an absolute path to a folder (not a link)
// of this user that nobody else may enter, as the XDG rule has it: a folder in memory that
// lasts until the user's last session ends. The folder need not exist.
std::optional<std::filesystem::path> runtime_dir();
// This process's own cache directory (process_folder.hpp: "<pid>-<16 hex digits>", made
// and claimed at the first call), where its commands write. Paths there go out as text, which
// is UTF-8 (in replies, the tools' arguments and job files): a cache folder whose path is not
// refuses every such command at once, in one sentence that names it and how to choose
// another.
Result<std::filesystem::path> process_temp_dir();
// The saved_as (file.hpp) of a working copy made in the cache directory `cache` for the
// file the user chose: that file's name in that folder, so that a failure names the file
// and the folder whose disk refused it, never the copy
// ("フォルダー「~/.cache/Lumivex/cache/4242-5c0e9a1b2d3f4e67」に「site.pcproj」を保存できません（…）").
std::filesystem::path saved_in_cache(const std::filesystem::path& cache, const std::filesystem::path& file);

// The name of a rebuild folder of a save in a cache directory begins so; it holds copies of a
// bundle's members that no reply names.
inline constexpr std::string_view REBUILD_FOLDER_PREFIX = "reembed-";

// How long a cache directory whose owner left no whole record (a claim cut short), or one
// that proves nothing of its owner (owner_record.hpp: unproven), stays after its last change.
inline constexpr std::chrono::hours UNRECORDED_FOLDER_KEPT{24};

// How long the cache directory of a command-line run stays once the run has ended: its
// replies name files in it (a working COPC, an overlay), which the next runs may take.
inline constexpr std::chrono::hours FINISHED_RUN_KEPT{24};

// A command-line run's clean-up judges the cache directories only once this has passed since
// the last clean-up, which stamps the file SWEEP_STAMP of the cache folder: a start then costs
// the same whatever the cache holds.
inline constexpr std::chrono::minutes SWEEP_INTERVAL{1};
inline constexpr std::string_view SWEEP_STAMP = ".swept";

// The window's clean-up as it starts, whenever the last one ran. Of the cache directories of
// the program (process_folder.hpp), judges each whose lock it takes alone (nobody runs in it
// or uses its files), keeping the lock meanwhile: whose owner has provably ended
// (owner_record.hpp), the whole directory of a window, and of a command-line run the rebuild
// folders (REBUILD_FOLDER_PREFIX) at once and the directory itself when nothing else is left
// in it or nothing in it changed for FINISHED_RUN_KEPT before `now`; those without a whole
// record, or with one that proves nothing, once nothing in them changed for
// UNRECORDED_FOLDER_KEPT. A directory whose lock is held, or whose owner ran on another
// machine or in another PID namespace, stays. Of the other folders, as
// earlier versions named them by the process id alone, removes every one whose name is not a
// process id, and every one named after a process that is not running, except own_pid's;
// with no running set only the names that are not process ids go. Plain files stay; links
// are removed as links; errors are ignored.
void cleanup_stale_cache_dirs(const std::filesystem::path& cache, std::uint32_t own_pid,
                              const std::optional<RunningSet>& running,
                              std::chrono::system_clock::time_point now);

// A command-line run's clean-up as it starts, once SWEEP_INTERVAL has passed since the last.
// Judges the program's cache directories as cleanup_stale_cache_dirs does, with `kept` for
// FINISHED_RUN_KEPT. Of the folders named by a process id alone (earlier versions'), removes those of a
// process that does not run (in the running set or now), plainly named (decimal, as those
// versions wrote it), in which neither the folder nor anything below it was modified for
// `kept`; none without a running set. Anything else stays: other names, links, plain files,
// this process's own directory. Links are never followed; errors are ignored.
void cleanup_finished_runs(const std::filesystem::path& cache, std::uint32_t own_pid,
                           const std::optional<RunningSet>& running,
                           std::chrono::system_clock::time_point now, std::chrono::seconds kept);

}  // namespace lumivex::platform
