/*
 * Looks up one counter by name in kernel text of one counter a line. read_counter gathers the
 * whole file in memory and leaves the search to counter_in, which stops at the first line of that
 * name.
 */
#include "platform/kernel_counters.hpp"

#include <charconv>
#include <fcntl.h>
#include <string>

#include "platform/file.hpp"

namespace lumivex::platform {

std::optional<std::uint64_t> counter_in(std::string_view text, std::string_view name) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The blank must follow at once: "cpu" does not match a line that begins "cpu0 ".
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ' ') continue;
    const char* first = line.data() + name.size() + 1;
    std::uint64_t value = 0;
    const auto [last, err] = std::from_chars(first, line.data() + line.size(), value);
    // A matching line with more after the number, or a number past 64 bits, ends the search with
    // none; later lines are not tried.
    if (err != std::errc{} || last != line.data() + line.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_counter(const std::filesystem::path& file, std::string_view name) {
  const auto fd = open_file(file, O_RDONLY);
  if (!fd) return std::nullopt;
  // /proc files tell no size: read to the end.
  std::string text;
  char buf[16384];
  for (std::uint64_t at = 0;;) {
    const auto got = pread_some(fd->get(), buf, sizeof buf, at);
    if (!got) return std::nullopt;
    if (*got == 0) break;
    text.append(buf, *got);
    at += *got;
  }
  return counter_in(text, name);
}

}  // namespace lumivex::platform
