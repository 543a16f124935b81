/*
 * Works out total memory, available memory and the load in percent from text in the format of
 * Linux's /proc/meminfo. The file is read whole, then each needed field is looked up by name; a
 * missing or unreadable one yields no status at all.
 */
#include "system/memory_status.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace lumivex::system {
namespace {

// The value in bytes of a "Name:   123 kB" line.
std::optional<std::uint64_t> field_bytes(std::string_view text, std::string_view name) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The size check makes the colon lookup valid, and the colon keeps a longer name with the same
    // beginning from matching.
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':')
      continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    // No digits, or a number too large for 64 bits, ends the search without a value.
    if (ec != std::errc()) return std::nullopt;
    const std::string_view unit = std::string_view(ptr, line.data() + line.size() - ptr);
    return unit.find("kB") != std::string_view::npos ? value * 1024 : value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MemoryStatus> parse_meminfo(std::string_view text) {
  const auto total = field_bytes(text, "MemTotal");
  const auto avail = field_bytes(text, "MemAvailable");
  if (!total || !avail || *total == 0) return std::nullopt;
  MemoryStatus status;
  status.total_mb = *total >> 20;
  status.avail_mb = *avail >> 20;
  // Avoids unsigned wraparound when more is available than the total.
  const std::uint64_t used = *total > *avail ? *total - *avail : 0;
  // Adding half the total rounds to the nearest percent: 5 used of 8 gives (500 + 4) / 8 = 63.
  status.load_pct = static_cast<std::uint32_t>((used * 100 + *total / 2) / *total);
  return status;
}

std::optional<MemoryStatus> memory_status(const std::filesystem::path& meminfo) {
  std::ifstream file(meminfo);
  if (!file) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return parse_meminfo(text);
}

}  // namespace lumivex::system
