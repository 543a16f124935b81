#pragma once
// The counters the kernel lists one a line as "name value" (/proc/vmstat, /proc/stat).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace lumivex::platform {

// The value of the line "`name` <decimal>" in `text`; none where there is no such line or its
// value is not a whole decimal.
std::optional<std::uint64_t> counter_in(std::string_view text, std::string_view name);

// The same, of the whole file `file`; none where it cannot be read.
std::optional<std::uint64_t> read_counter(const std::filesystem::path& file, std::string_view name);

}  // namespace lumivex::platform
