#pragma once
// The processes running on this computer, from /proc.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace lumivex::platform {

using RunningSet = std::unordered_set<std::uint32_t>;

// The ids of the running processes, or none when the process table cannot be listed.
std::optional<RunningSet> running_pids(const std::filesystem::path& proc = "/proc");

// Whether the process runs now (a zombie counts): its entry in /proc is there. Only a
// missing entry in a process table says it does not; what cannot be told counts as running.
bool process_runs(std::uint32_t pid, const std::filesystem::path& proc = "/proc");

// The start time of a running process: field 22 of "/proc/<pid>/stat", in clock ticks
// since the computer started. A process id is given to another process once its process
// has ended; the id and the start time together name one process. None when the process
// does not run or its entry cannot be read.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid,
                                                const std::filesystem::path& proc = "/proc");

// When this boot of the computer began, in seconds since 1970 ("btime" in `proc`/stat); none
// when it cannot be read.
std::optional<std::int64_t> boot_time(const std::filesystem::path& proc = "/proc");

// An unsigned 32-bit decimal: an optional "+", then one or more digits (leading zeros
// allowed), nothing else.
std::optional<std::uint32_t> parse_pid(std::string_view text);

}  // namespace lumivex::platform
