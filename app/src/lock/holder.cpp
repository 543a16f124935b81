/*
 * Turns a lock record into text and reads it back, refusing whatever is not a whole record.
 * Rendering lays the fields out by hand; parsing checks the keys while the text is read, then
 * types and ranges on the finished value. When parsing gives none, cut_short can tell a text that
 * merely ends too early from a broken one. No file is touched here and no changing state is kept
 * between calls.
 */
#include "lock/holder.hpp"

#include <limits>
#include <set>

#include "json/json.hpp"

namespace lumivex::lock {
namespace {

using json = nlohmann::json;

// Invalid UTF-8 becomes U+FFFD, because the strict handler would throw in the middle of rendering
// a record.
std::string quoted(const std::string& text) {
  // Only the quotation mark, the backslash and control characters are escaped.
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Takes a JSON integer from 0 to max. Negative numbers, fractions and 1.0 give none, and so does a
// number beyond 64 bits, which the parser stores as floating point. With a 32-bit max, 4294967295
// passes and 4294967296 does not.
std::optional<std::uint64_t> whole_number(const json& value, std::uint64_t max) {
  std::uint64_t n;
  if (value.is_number_unsigned()) {
    n = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
    n = 0;  // "-0"
  } else {
    return std::nullopt;
  }
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace

// Built as text because a json object would sort its keys and lose the field order.
std::string render_holder(const Holder& h) {
  return "{\n  \"v\": " + std::to_string(h.v) + ",\n  \"host\": " + quoted(h.host) +
         ",\n  \"user\": " + quoted(h.user) + ",\n  \"pid\": " + std::to_string(h.pid) +
         ",\n  \"opened_at\": " + std::to_string(h.opened_at) +
         ",\n  \"heartbeat_at\": " + std::to_string(h.heartbeat_at) +
         ",\n  \"app_version\": " + quoted(h.app_version) +
         (h.process_start ? ",\n  \"process_start\": " + std::to_string(*h.process_start) : "") +
         "\n}";
}

std::optional<Holder> parse_holder(std::string_view content) {
  // The required keys; process_start is not among them, so a record without it still parses.
  static const std::set<std::string> KEYS = {"v",         "host",         "user",       "pid",
                                             "opened_at", "heartbeat_at", "app_version"};
  bool repeated = false, too_deep = false;
  std::set<std::string> seen;
  // The parser keeps the last of two equal keys; a record naming one twice is refused.
  // Nothing nested deeper than the program's bound is built.
  const json::parser_callback_t note_keys = [&](int depth, json::parse_event_t event,
                                                json& parsed) {
    if (static_cast<std::size_t>(depth) > lumivex::json::MAX_DEPTH) {
      // Returning false only drops the nested value while parsing goes on, so this flag is what
      // refuses the record.
      too_deep = true;
      return false;
    }
    // Depth 1 is the outermost object: a "pid" inside a nested, ignored value neither counts as
    // present nor as repeated.
    if (event == json::parse_event_t::key && depth == 1) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (KEYS.contains(key) && !seen.insert(key).second) repeated = true;
    }
    return true;
  };
  json doc;
  try {
    doc = json::parse(content.begin(), content.end(), note_keys);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  // seen holds required keys only, so equal sizes mean that none is missing and the lookups below
  // find real values.
  if (repeated || too_deep || !doc.is_object() || seen.size() != KEYS.size()) return std::nullopt;
  constexpr std::uint64_t U32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t U64 = std::numeric_limits<std::uint64_t>::max();
  const auto v = whole_number(doc["v"], U32);
  const auto pid = whole_number(doc["pid"], U32);
  const auto opened = whole_number(doc["opened_at"], U64);
  const auto heartbeat = whole_number(doc["heartbeat_at"], U64);
  if (!v || !pid || !opened || !heartbeat) return std::nullopt;
  if (!doc["host"].is_string() || !doc["user"].is_string() || !doc["app_version"].is_string())
    return std::nullopt;
  // A start time that is no whole number tells nothing: the holder is told by its id alone.
  const auto start = doc.contains("process_start") ? whole_number(doc["process_start"], U64)
                                                   : std::nullopt;
  // The narrowing casts lose nothing, as both numbers were held to 32 bits above. Any v in that
  // range is accepted.
  return Holder{static_cast<std::uint32_t>(*v),    doc["host"].get<std::string>(),
                doc["user"].get<std::string>(),    static_cast<std::uint32_t>(*pid),
                *opened,                           *heartbeat,
                doc["app_version"].get<std::string>(), start};
}

bool cut_short(std::string_view content) {
  // Reads the text without keeping anything of it; only where it fails counts.
  struct EndOfText : json::json_sax_t {
    std::size_t failed_at = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&, const json::exception&) override {
      failed_at = position;
      return false;
    }
  } sax;
  // Text that parses whole is not cut short, even when it is no record. For example, "{" has 1
  // byte and fails at 2, so it is cut short; "{x" has 2 bytes and fails at 2, so it is broken.
  if (json::sax_parse(content.begin(), content.end(), &sax)) return false;
  // The reader fails one past the last byte when the text ends before its value does.
  return sax.failed_at > content.size();
}

// Leaves process_start out even when the record has one.
json holder_to_json(const Holder& h) {
  return {{"v", h.v},
          {"host", h.host},
          {"user", h.user},
          {"pid", h.pid},
          {"opened_at", h.opened_at},
          {"heartbeat_at", h.heartbeat_at},
          {"app_version", h.app_version}};
}

}  // namespace lumivex::lock
