#pragma once
// Physical memory figures, from /proc/meminfo.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace lumivex::system {

struct MemoryStatus {
  std::uint64_t avail_mb = 0;  // MemAvailable in whole MiB
  std::uint64_t total_mb = 0;  // MemTotal in whole MiB
  std::uint32_t load_pct = 0;  // share of memory in use, 0 to 100
};

// From the text of /proc/meminfo; none when MemTotal or MemAvailable is missing.
std::optional<MemoryStatus> parse_meminfo(std::string_view text);

std::optional<MemoryStatus> memory_status(const std::filesystem::path& meminfo = "/proc/meminfo");

}  // namespace lumivex::system
