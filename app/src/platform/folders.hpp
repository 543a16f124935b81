#pragma once
// The program's folders: resources beside the executable, the per-user cache folder
// and, inside it, one cache directory per running process.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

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
// The cache folder plus this process's id in decimal; not created here.
std::filesystem::path process_temp_dir();
// The saved_as (file.hpp) of a working copy made in the cache directory `cache` for the
// file the user chose: that file's name in that folder, so that a failure names the file
// and the folder whose disk refused it, never the copy
// ("フォルダー「~/.cache/Lumivex/cache/4242」に「site.pcproj」を保存できません（…）").
std::filesystem::path saved_in_cache(const std::filesystem::path& cache, const std::filesystem::path& file);

// Removes every folder in cache whose name is not a process id, and every one named
// after a process that is not running, except own_pid's; with no running set only the
// names that are not process ids go. Plain files stay; errors are ignored.
void cleanup_stale_cache_dirs(const std::filesystem::path& cache, std::uint32_t own_pid,
                              const std::optional<RunningSet>& running);

// How long the cache directory of a command-line run stays once the run has ended: its
// replies name files in it (a working COPC, an overlay), which the next runs may take.
inline constexpr std::chrono::hours FINISHED_RUN_KEPT{24};

// Removes the cache directories of ended runs that nothing has changed for longer than
// `kept` before `now`: a folder named by a process id as this program names it (plain
// decimal), of a process that does not run (in the running set or now), in which neither
// the folder nor anything below it (links not followed) was modified since. Anything else
// stays: other names, links, plain files, this process's own directory, and everything
// when the running set is unknown. Errors are ignored.
void cleanup_finished_runs(const std::filesystem::path& cache, std::uint32_t own_pid,
                           const std::optional<RunningSet>& running,
                           std::chrono::system_clock::time_point now, std::chrono::seconds kept);

}  // namespace lumivex::platform
