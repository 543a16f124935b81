/*
 * Turns JSON values into the C++ types that the commands' argument structs use, and words the
 * reasons when a value does not fit. decode_field() picks a read_value() overload by the field's
 * type; nullopt means success, a text is the reason, which invalid_args_message() then wraps with
 * key and command. out may already be changed when a reason comes back, so a caller must drop it
 * then.
 */
#include "commands/args.hpp"

#include <string>

namespace lumivex::commands {
namespace {

// The JSON reader's description of the value it found, for mismatch reasons.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + compact_json(value);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// The number 5 for a text field gives: invalid type: integer `5`, expected a string.
std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

// A NUL would cut a path (or an argument of a tool) short without a word.
std::optional<std::string> nul_reason(const std::string& text) {
  if (text.find('\0') == std::string::npos) return std::nullopt;
  return "invalid value: string " + compact_json(Json(text)) + " holds a NUL character";
}

}  // namespace

std::optional<std::string> read_value(const Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = value.get<std::string>();
  return nul_reason(out);
}

// The unsigned test comes first since a value above the signed maximum, such as 2^63, would not
// survive the get as int64. A whole float such as 3.0 is refused as a wrong type, while -3 is the
// right type with a wrong value.
std::optional<std::string> read_value(const Json& value, std::uint64_t& out) {
  // A value built in C++ from a signed type is a signed JSON integer even when positive.
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    out = value.get<std::uint64_t>();
    return std::nullopt;
  }
  if (value.is_number_integer())
    return "invalid value: " + describe(value) + ", expected u64";
  return invalid_type(value, "u64");
}

std::optional<std::string> read_value(const Json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return std::nullopt;
}

std::optional<std::string> read_value(const Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  out.clear();
  out.reserve(value.size());
  for (const Json& element : value) {
    if (!element.is_string()) return invalid_type(element, "a string");
    out.push_back(element.get<std::string>());
    if (auto reason = nul_reason(out.back())) return reason;
  }
  return std::nullopt;
}

std::optional<std::string> read_value(const Json& value, std::vector<double>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  out.clear();
  out.reserve(value.size());
  for (const Json& element : value) {
    // Integers pass here too, so [1, 2.5] is read as 1.0 and 2.5.
    if (!element.is_number()) return invalid_type(element, "f64");
    out.push_back(element.get<double>());
  }
  return std::nullopt;
}

// Accepts null as well: decode_field() treats null as absent only for optional fields, so a
// required Json field receives it.
std::optional<std::string> read_value(const Json& value, Json& out) {
  out = value;
  return std::nullopt;
}

std::string invalid_args_message(std::string_view command, std::string_view key,
                                 std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

// Given for the first declared field, optional or not, before its value is looked up.
std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

}  // namespace lumivex::commands
