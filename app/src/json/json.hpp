#pragma once
// The program's one JSON value type, and the only ways it reads and writes JSON text.
// nlohmann's default map is sorted, so every object it writes has its keys in ascending
// byte order. Copying, comparing and writing a value recurse once per level, so no text
// nested deeper than MAX_DEPTH is ever taken in, and the writers refuse such values too.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace lumivex::json {

using Json = nlohmann::json;

// Far deeper than any document, job record or reply of the program.
inline constexpr std::size_t MAX_DEPTH = 512;

// The refusal of a value nested deeper than MAX_DEPTH.
std::string too_deep_text();

// One JSON value (white space around it allowed), or where the text stops being JSON;
// deeper than MAX_DEPTH is a fault.
platform::Result<Json> parse_json(std::string_view text);

// Whether the value has more than MAX_DEPTH levels (found without recursion).
bool too_deep(const Json& value);

// Compact text with no spaces; invalid UTF-8 in strings is written as U+FFFD rather than
// failing. A value too deep is written as null: it cannot come from any parsed text.
std::string compact_json(const Json& value);

// Pretty text, two spaces per level, no final newline; fails on invalid UTF-8, on a
// value too deep, or with too_large once the text would exceed max_bytes, before that
// much is held.
platform::Result<std::string> pretty_json(const Json& value, std::size_t max_bytes,
                                          const std::string& too_large);

}  // namespace lumivex::json
