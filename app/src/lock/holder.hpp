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

  bool operator==(const Holder&) const = default;
};

// Pretty JSON with the keys in field order, two-space indentation, no final newline.
std::string render_holder(const Holder& holder);
// One JSON object holding each of the seven keys exactly once with the right types
// (other keys ignored), followed by nothing but JSON white space; else none.
std::optional<Holder> parse_holder(std::string_view content);
// The seven keys as a JSON value for a command reply.
nlohmann::json holder_to_json(const Holder& holder);

}  // namespace lumivex::lock
