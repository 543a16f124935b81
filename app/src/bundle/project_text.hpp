#pragma once
// The text of the "project.json" member: pretty JSON, two-space indentation, keys in
// ascending byte order, no final newline, padded with spaces so that later documents
// up to that size can be written in place.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace lumivex::bundle {

inline constexpr std::uint64_t MIN_PROJECT_MEMBER_SIZE = 4 * 1024 * 1024;

// Fails with the JSON writer's text (a string that is not valid UTF-8).
platform::Result<std::string> project_text(const nlohmann::json& project);
// The member size for a text of text_size bytes: max(2 x size, 4 MiB).
std::uint64_t padded_size(std::uint64_t text_size);

}  // namespace lumivex::bundle
