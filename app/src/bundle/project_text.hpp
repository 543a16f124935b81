#pragma once
// The text of the "project.json" member: pretty JSON, two-space indentation, keys in
// ascending byte order, no final newline, padded with spaces so that later documents
// up to that size can be written in place.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "json/json.hpp"
#include "platform/result.hpp"

namespace lumivex::bundle {

inline constexpr std::uint64_t MIN_PROJECT_MEMBER_SIZE = 4 * 1024 * 1024;
// The largest document text the program writes or reads (its padding aside): far above
// any real project, and small enough that reading one stays within memory.
inline constexpr std::uint64_t MAX_PROJECT_TEXT = 64 * 1024 * 1024;

// The refusal of a larger document of the bundle at path.
std::string project_too_large_text(const std::filesystem::path& bundle_path);

// The text of the document to be written into the bundle at bundle_path. Fails with the
// JSON writer's text (a string that is not valid UTF-8), or on a document nested too deep
// or whose text would exceed MAX_PROJECT_TEXT.
platform::Result<std::string> project_text(const json::Json& project, const std::filesystem::path& bundle_path);
// The member size for a text of text_size bytes: max(2 x size, 4 MiB).
constexpr std::uint64_t padded_size(std::uint64_t text_size) {
  return std::max(2 * text_size, MIN_PROJECT_MEMBER_SIZE);
}
// The largest "project.json" member, padding and all, that the program writes, and so reads.
inline constexpr std::uint64_t MAX_PROJECT_MEMBER = padded_size(MAX_PROJECT_TEXT);

}  // namespace lumivex::bundle
