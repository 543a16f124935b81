/*
 * Turns the address of a request into an embedded file and its bytes. request_path cuts the
 * address down to its path, find_asset decodes that path and tries it against the table's keys,
 * and the entry found supplies the key for content_type and the stream for decompress. Nothing
 * here keeps state between calls, and decompress builds a new string each time.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace lumivex::shell {

std::string_view request_path(std::string_view uri) {
  if (const auto scheme = uri.find("://"); scheme != std::string_view::npos) {
    uri.remove_prefix(scheme + 3);
    const auto slash = uri.find_first_of("/?#");
    uri.remove_prefix(slash == std::string_view::npos ? uri.size() : slash);
  }
  return uri.substr(0, uri.find_first_of("?#"));
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at the start of s, or 0.
std::size_t utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // Bounds of the second byte. The narrowed ones refuse overlong forms (after E0 and F0),
  // surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) len = 2;
  else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else
    return 0;
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf)) return 0;
  }
  return len;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // UTF-8 is checked only after all escapes are decoded, because one character may span several of
  // them, such as "%E3%81%82". Each byte that starts no whole sequence is replaced on its own, so
  // a cut-off "%E3%81" becomes two U+FFFD.
  std::string out;
  out.reserve(bytes.size());
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const std::size_t len = utf8_sequence(rest);
    if (len == 0) {
      out += "\xef\xbf\xbd";
      rest.remove_prefix(1);
    } else {
      out.append(rest.substr(0, len));
      rest.remove_prefix(len);
    }
  }
  return out;
}

const Asset* find_asset(std::span<const Asset> table, std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string name = percent_decode(path);
  if (name.empty()) name = "index.html";
  else if (name.front() == '/') name.erase(0, 1);

  // "/docs/" has become "docs" here and is tried as "/docs", "/docs.html", "/docs/index.html" and
  // "/index.html". The candidates form the outer loop, so their order decides and not the table's.
  const std::array<std::string, 4> candidates = {"/" + name, "/" + name + ".html",
                                                 "/" + name + "/index.html", "/index.html"};
  for (const std::string& key : candidates)
    for (const Asset& asset : table)
      if (asset.key == key) return &asset;
  return nullptr;
}

std::string_view content_type(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
      {".html", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".wasm", "application/wasm"},
      {".css", "text/css"},          {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".ico", "image/x-icon"},      {".txt", "text/plain"},
  };
  for (const auto& [ext, type] : TYPES)
    if (key.ends_with(ext)) return type;
  return "application/octet-stream";
}

std::optional<std::string> decompress(const Asset& asset) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t avail_in = asset.compressed.size();
  const std::uint8_t* next_in = asset.compressed.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The whole stream is offered at once, so only a full buffer is a reason to go on. A request for
  // more input means the stream is cut short; it ends the loop and fails below, as do bytes left
  // over after the stream's end.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::array<std::uint8_t, 1 << 16> buffer;
    std::size_t avail_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out,
                                           nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace lumivex::shell
