#include "platform/folders.hpp"

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/identity.hpp"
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

fs::path process_temp_dir() { return cache_dir() / std::to_string(current_pid()); }

void cleanup_stale_cache_dirs(const fs::path& cache, std::uint32_t own_pid,
                              const std::optional<RunningSet>& running) {
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  if (ec) return;
  std::vector<fs::path> stale;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    const std::string name = it->path().filename().string();
    const auto pid = is_valid_utf8(name) ? parse_pid(name) : std::nullopt;
    if (pid && (*pid == own_pid || !running || running->contains(*pid))) continue;
    stale.push_back(it->path());
  }
  for (const fs::path& dir : stale) (void)remove_tree(dir);
}

void cleanup_finished_runs(const fs::path& cache, std::uint32_t own_pid, const std::optional<RunningSet>& running,
                           std::chrono::system_clock::time_point now, std::chrono::seconds kept) {
  if (!running) return;
  const std::int64_t since = std::chrono::floor<std::chrono::seconds>((now - kept).time_since_epoch()).count();
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  std::vector<std::pair<std::uint32_t, fs::path>> ended;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
    const std::string name = it->path().filename().string();
    const auto pid = parse_pid(name);
    if (!pid || std::to_string(*pid) != name || *pid == own_pid || running->contains(*pid)) continue;
    ended.emplace_back(*pid, it->path());
  }
  // A process given an ended run's id since the running set was taken may be about to
  // use its folder.
  for (const auto& [pid, dir] : ended)
    if (unchanged_since(dir, since) && !process_runs(pid)) (void)remove_tree(dir);
}

}  // namespace lumivex::platform
