#pragma once
// The program's one JSON value type: nlohmann's default map is sorted, so every object it
// writes has its keys in ascending byte order.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace lumivex::commands {

using Json = nlohmann::json;

// Compact text with no spaces; invalid UTF-8 in strings is written as U+FFFD rather than
// failing, so serialising a value the program holds cannot fail.
inline std::string compact_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace detail {
// The DOM builder that keeps the parser's message instead of throwing it.
class MessageKeepingParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit MessageKeepingParser(Json& root) : json_sax_dom_parser(root, false) {}
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    message = ex.what();
    return false;
  }
  std::string message;
};
}  // namespace detail

// One JSON value (white space around it allowed), or the parser's description of the fault.
inline platform::Result<Json> parse_json(std::string_view text) {
  Json value;
  detail::MessageKeepingParser sax(value);
  if (!Json::sax_parse(text, &sax) || !sax.message.empty())
    return platform::Failure{sax.message.empty() ? "invalid JSON" : sax.message};
  return value;
}

}  // namespace lumivex::commands
