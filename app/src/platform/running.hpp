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

// An unsigned 32-bit decimal: an optional "+", then one or more digits (leading zeros
// allowed), nothing else.
std::optional<std::uint32_t> parse_pid(std::string_view text);

}  // namespace lumivex::platform
