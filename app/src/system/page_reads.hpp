#pragma once
// Page reads from disk per second: the rate of major page faults in /proc/vmstat between
// two calls. One process-wide sample behind its own mutex.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace lumivex::system {

std::optional<std::uint64_t> parse_major_faults(std::string_view vmstat);

// The rate since the previous call; none on the first call, which takes the first
// sample, and whenever /proc/vmstat cannot be read.
std::optional<double> page_reads_per_sec(const std::filesystem::path& vmstat = "/proc/vmstat");

}  // namespace lumivex::system
