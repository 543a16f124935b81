#include "platform/folders.hpp"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/identity.hpp"
#include "platform/process_folder.hpp"
#include "platform/remove_tree.hpp"

namespace lumivex::platform {
namespace fs = std::filesystem;
namespace {

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) == 0 && found)
    return found->pw_dir;
  return fs::temp_directory_path();
}

// Whether neither the folder nor anything below it was modified after `since` (seconds
// since 1970), each entry judged by its own time, links not followed; a tree that cannot
// be read whole counts as changed.
bool unchanged_since(const fs::path& folder, std::int64_t since) {
  const auto changed = [since](const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec > since;
  };
  if (changed(folder)) return false;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (changed(it->path())) return false;
  return !ec;
}

std::int64_t seconds_at(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Whether the entry is a folder itself, not a link to one.
bool is_real_folder(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::directory;
}

// Removes the rebuild folders of a save, which no reply names; whether anything else but the
// record is left (or the folder cannot be read through).
bool remove_rebuild_folders(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> rebuilds;
  bool more = false;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(REBUILD_FOLDER_PREFIX))
      rebuilds.push_back(it->path());
    else if (name != OWNER_FILE)
      more = true;
  }
  for (const fs::path& rebuild : rebuilds) (void)remove_tree(rebuild);
  return more || ec;
}

// Judges another process's cache directory and removes what of it may go, holding its lock
// meanwhile: of an ended window, the whole; of an ended command-line run (or an earlier
// version's run, which does not say which it was), the rebuild folders at once and the rest
// once nothing in it changed for `kept` or nothing else is left; of a directory without a whole
// record, or one whose record proves nothing of its owner, the whole once nothing in it
// changed for UNRECORDED_FOLDER_KEPT.
void sweep_process_folder(const fs::path& folder, const OwnerRecord& self, std::chrono::system_clock::time_point now,
                          std::chrono::seconds kept) {
  if (is_claimed_folder(folder)) return;
  const FolderLook look = look_into(folder);
  const auto by_age = [&] {
    if (unchanged_since(folder, seconds_at(now - UNRECORDED_FOLDER_KEPT))) (void)remove_tree(folder);
  };
  switch (look.owner) {
    case FolderLook::Owner::holds_lock:
    case FolderLook::Owner::unreadable:
      return;
    case FolderLook::Owner::unrecorded:
      return by_age();
    case FolderLook::Owner::recorded:
      break;
  }
  switch (owner_state(*look.record, self, look.locked, look.written)) {
    case OwnerState::ended:
      break;
    case OwnerState::unproven:
      return by_age();
    case OwnerState::running:
    case OwnerState::unknown:
      return;
  }
  // Judged before the rebuild folders go, which changes the folder; a record written within
  // `kept` is a change within it, found without going through the folder.
  const std::int64_t since = seconds_at(now - kept);
  const auto changed = [&] { return (look.written && *look.written > since) || !unchanged_since(folder, since); };
  if (look.record->kind != OwnerKind::window && changed() && remove_rebuild_folders(folder)) return;
  (void)remove_tree(folder);
}

// Judges the process folders, as both clean-ups do.
void sweep_process_folders(const std::vector<fs::path>& folders, std::chrono::system_clock::time_point now,
                           std::chrono::seconds kept) {
  const OwnerRecord self = this_process_record();
  for (const fs::path& dir : folders) sweep_process_folder(dir, self, now, kept);
}

// Whether SWEEP_INTERVAL has passed since the last clean-up of cache stamped it (or the stamp
// is missing, or later than now: the clock was set back).
bool sweep_due(const fs::path& cache, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::lstat((cache / SWEEP_STAMP).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  const std::int64_t at = seconds_at(now);
  return st.st_mtim.tv_sec > at || at - st.st_mtim.tv_sec >= std::chrono::seconds(SWEEP_INTERVAL).count();
}

void stamp_sweep(const fs::path& cache, std::chrono::system_clock::time_point now) {
  const int raw = ::open((cache / SWEEP_STAMP).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (raw < 0) return;
  const UniqueFd fd(raw);
  const timespec at{static_cast<std::time_t>(seconds_at(now)), 0};
  const timespec times[2] = {at, at};
  (void)::futimens(fd.get(), times);
}

}  // namespace

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::optional<fs::path> resources_dir() {
  const auto exe = executable_path();
  if (!exe) return std::nullopt;
  return resources_dir_beside(*exe);
}

std::optional<fs::path> resources_dir_beside(const fs::path& exe) {
  if (!exe.has_parent_path()) return std::nullopt;
  fs::path dir = exe.parent_path() / "resources";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

fs::path cache_dir() {
  fs::path base;
  // The XDG rule: a relative value is ignored.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
    base = xdg;
  else
    base = home_dir() / ".cache";
  return base / "Lumivex" / "cache";
}

std::optional<fs::path> runtime_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  struct stat st {};
  if (::lstat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::nullopt;
  return fs::path(runtime) / "Lumivex";
}

fs::path saved_in_cache(const fs::path& cache, const fs::path& file) { return cache / file.filename(); }

Result<fs::path> process_temp_dir() {
  const fs::path cache = cache_dir();
  if (!is_valid_utf8(cache.string()))
    return Failure{"キャッシュのフォルダー「" + escaped_utf8(cache.string()) +
                   "」は名前が UTF-8 ではないため使えません（環境変数 XDG_CACHE_HOME で、名前が UTF-8 の別のフォルダーを選んでください）"};
  return claimed_folder(cache);
}

void cleanup_stale_cache_dirs(const fs::path& cache, std::uint32_t own_pid,
                              const std::optional<RunningSet>& running, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  if (ec) return;
  std::vector<fs::path> owned, stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    const std::string name = it->path().filename().string();
    if (is_process_folder_name(name) && is_real_folder(*it)) {
      owned.push_back(it->path());
      continue;
    }
    const auto pid = is_valid_utf8(name) ? parse_pid(name) : std::nullopt;
    if (pid && (*pid == own_pid || !running || running->contains(*pid))) continue;
    stale.push_back(it->path());
  }
  stamp_sweep(cache, now);
  sweep_process_folders(owned, now, FINISHED_RUN_KEPT);
  for (const fs::path& dir : stale) (void)remove_tree(dir);
}

void cleanup_finished_runs(const fs::path& cache, std::uint32_t own_pid, const std::optional<RunningSet>& running,
                           std::chrono::system_clock::time_point now, std::chrono::seconds kept) {
  if (!sweep_due(cache, now)) return;
  stamp_sweep(cache, now);
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  std::vector<fs::path> owned;
  std::vector<std::pair<std::uint32_t, fs::path>> ended;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_real_folder(*it)) continue;
    const std::string name = it->path().filename().string();
    if (is_process_folder_name(name)) {
      owned.push_back(it->path());
      continue;
    }
    const auto pid = parse_pid(name);
    if (!running || !pid || std::to_string(*pid) != name || *pid == own_pid || running->contains(*pid)) continue;
    ended.emplace_back(*pid, it->path());
  }
  sweep_process_folders(owned, now, kept);
  // A process given an ended run's id since the running set was taken may be about to
  // use its folder.
  const std::int64_t since = seconds_at(now - kept);
  for (const auto& [pid, dir] : ended)
    if (unchanged_since(dir, since) && !process_runs(pid)) (void)remove_tree(dir);
}

}  // namespace lumivex::platform
