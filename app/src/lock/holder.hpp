#pragma once
// The lock record that an instance writes beside a bundle it edits, and its text form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumivex::lock {

inline constexpr std::string_view APP_VERSION = "1.2.1";

struct Holder {
  std::uint32_t v = 1;
  std::string host;
  std::string user;
  std::uint32_t pid = 0;
  std::uint64_t opened_at = 0;
  std::uint64_t heartbeat_at = 0;
  std::string app_version;
  // The holder process's start time as the process table gives it (platform/running.hpp),
  // "process_start" in the file: with the process id it tells the holder from a process
  // given the same id later. Records of older versions have none; older versions ignore it.
  std::optional<std::uint64_t> process_start;

  bool operator==(const Holder&) const = default;
};

// Whether two start times can be one process's: not when both are known and differ.
inline bool same_start(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  return !a || !b || *a == *b;
}

// Pretty JSON with the keys in field order, two-space indentation, no final newline.
std::string render_holder(const Holder& holder);
// One JSON object holding each of the seven keys exactly once with the right types
// (other keys ignored, "process_start" read when it is a whole number), followed by
// nothing but JSON white space; else none.
std::optional<Holder> parse_holder(std::string_view content);
// Nothing, or the beginning of a JSON text that ends too early: what is left of a record
// whose writing was stopped (or is under way) after its file was created. Anything else
// that is no record is not cut short but broken.
bool cut_short(std::string_view content);
// The seven keys as a JSON value for a command reply.
nlohmann::json holder_to_json(const Holder& holder);

}  // namespace lumivex::lock
