#include "platform/running.hpp"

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

}  // namespace lumivex::platform
