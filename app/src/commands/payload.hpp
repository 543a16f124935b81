#pragma once
// What a command call carries and what its answer is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "bundle/project_text.hpp"
#include "commands/json.hpp"

namespace lumivex::commands {

using Bytes = std::vector<std::uint8_t>;

// The largest argument text a call is taken with, from the page or the command line: the
// largest project document a save writes, and room for the call's other arguments. A larger
// one is refused before it is parsed.
inline constexpr std::size_t MAX_ARGUMENTS_TEXT = bundle::MAX_PROJECT_TEXT + (std::size_t{1} << 20);

inline std::string arguments_too_large_text() {
  return "引数の JSON が大きすぎます（上限 " + std::to_string(MAX_ARGUMENTS_TEXT >> 20) + " MiB）";
}

// The argument payload: normally a JSON object of named arguments; the shell may also
// deliver raw bytes, on which every argument fails to decode.
using Payload = std::variant<Json, Bytes>;

// Reply kinds of a successful body.
struct Null {};
struct JsonString {
  std::string text;
};
using Reply = std::variant<Null, Json, JsonString, Bytes>;

// The one answer every handled call gets: JSON text, raw bytes, or an error text.
struct Answer {
  enum class Kind { json, bytes, error };
  Kind kind = Kind::json;
  std::string text;  // compact JSON text, or the error message
  Bytes bytes;       // the raw bytes of a bytes reply
};

}  // namespace lumivex::commands
