#include "json/json.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace lumivex::json {
namespace {

using platform::Failure;

// The DOM builder that keeps the parser's message instead of throwing it, and refuses
// a value deeper than MAX_DEPTH before it is built.
class BoundedParser : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit BoundedParser(Json& root) : json_sax_dom_parser(root, false) {}

  bool start_object(std::size_t n) { return enter() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return enter() && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  // Where the text stops being JSON, without the parser's own wording.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    message = "JSON として読めません（" + std::to_string(position) + " バイト目）";
    return false;
  }

  std::string message;

 private:
  bool enter() {
    if (++depth_ <= MAX_DEPTH) return true;
    message = too_deep_text();
    return false;
  }
  std::size_t depth_ = 0;
};

// A writer for nlohmann's serializer that stops at a size limit.
class CappedString : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  CappedString(std::string& out, std::size_t cap) : out_(out), cap_(cap) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t n) override {
    if (n > cap_ - out_.size()) throw Full{};
    out_.append(s, n);
  }
  struct Full {};

 private:
  std::string& out_;
  std::size_t cap_;
};

}  // namespace

std::string too_deep_text() {
  return "JSON の入れ子が深すぎます（上限 " + std::to_string(MAX_DEPTH) + " 段）";
}

platform::Result<Json> parse_json(std::string_view text) {
  Json value;
  BoundedParser sax(value);
  if (!Json::sax_parse(text, &sax) || !sax.message.empty())
    return Failure{sax.message.empty() ? "JSON として読めません" : sax.message};
  return value;
}

bool too_deep(const Json& value) {
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    if (depth > MAX_DEPTH) return true;
    for (const Json& child : *v) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

std::string compact_json(const Json& value) {
  if (too_deep(value)) return "null";
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

platform::Result<std::string> pretty_json(const Json& value, std::size_t max_bytes,
                                          const std::string& too_large) {
  if (too_deep(value)) return Failure{too_deep_text()};
  std::string text;
  auto adapter = std::make_shared<CappedString>(text, max_bytes);
  nlohmann::detail::serializer<Json> writer(adapter, ' ', Json::error_handler_t::strict);
  try {
    writer.dump(value, true, false, 2);
  } catch (const CappedString::Full&) {
    return Failure{too_large};
  } catch (const Json::exception&) {
    // The one fault a parsed value can have: text that is not UTF-8.
    return Failure{"UTF-8 として正しくない文字があります"};
  }
  return text;
}

}  // namespace lumivex::json
