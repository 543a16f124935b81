#include "platform/running.hpp"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace lumivex::platform {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<RunningSet> running_pids(const std::filesystem::path& proc) {
  std::error_code ec;
  std::filesystem::directory_iterator it(proc, ec);
  if (ec) return std::nullopt;
  RunningSet pids;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    // Processes are the plain-digit entries; "self" and the rest are not.
    if (auto pid = parse_pid(it->path().filename().string())) pids.insert(*pid);
  }
  if (pids.empty()) return std::nullopt;  // not a process table (no /proc mounted)
  return pids;
}

bool process_runs(std::uint32_t pid, const std::filesystem::path& proc) {
  struct stat st {};
  if (::stat((proc / std::to_string(pid)).c_str(), &st) == 0 || errno != ENOENT) return true;
  // Without a process table there nothing can be told.
  return ::stat((proc / "self").c_str(), &st) != 0;
}

}  // namespace lumivex::platform
