#include "platform/running.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <system_error>

#include "platform/file.hpp"
#include "platform/kernel_counters.hpp"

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

std::optional<std::uint64_t> process_start_time(std::uint32_t pid, const std::filesystem::path& proc) {
  const auto fd = open_file(proc / std::to_string(pid) / "stat", O_RDONLY);
  if (!fd) return std::nullopt;
  // The line holds the command name (up to 64 bytes) and 52 numbers.
  char line[4096];
  const auto got = pread_some(fd->get(), line, sizeof line, 0);
  if (!got) return std::nullopt;
  const std::string_view text(line, *got);
  // The command name in parentheses may hold spaces and parentheses itself: the fields
  // that count start after the last ")", with field 3 (the state).
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(name_end + 1);
  constexpr int START_FIELD = 22, FIRST_FIELD_AFTER_NAME = 3;
  for (int field = FIRST_FIELD_AFTER_NAME; field < START_FIELD; ++field) {
    const std::size_t next = rest.find(' ', 1);
    if (rest.empty() || rest.front() != ' ' || next == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(next);
  }
  if (rest.empty() || rest.front() != ' ') return std::nullopt;
  rest.remove_prefix(1);
  std::uint64_t start = 0;
  const auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), start);
  if (err != std::errc{} || end == rest.data() || (end != rest.data() + rest.size() && *end != ' '))
    return std::nullopt;
  return start;
}

std::optional<std::int64_t> boot_time(const std::filesystem::path& proc) {
  const auto seconds = read_counter(proc / "stat", "btime");
  if (!seconds || *seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(*seconds);
}

}  // namespace lumivex::platform
