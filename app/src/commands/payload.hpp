#pragma once
// What a command call carries and what its answer is.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "commands/json.hpp"

namespace lumivex::commands {

using Bytes = std::vector<std::uint8_t>;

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
