#pragma once
// The page's files compiled into the program (Brotli-compressed at build time) and the
// lookup that maps a request path of the page's origin to one of them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lumivex::shell {

struct Asset {
  std::string_view key;                     // "/index.html"
  std::span<const std::uint8_t> compressed;  // Brotli stream
};

// The tables generated at build time: the page's files, and the window icon
// ("/32x32.png").
std::span<const Asset> embedded_assets();
std::span<const Asset> window_icons();

// The path of an address: without scheme, authority, query string and fragment.
std::string_view request_path(std::string_view uri);

// Percent-decodes text; an invalid escape stays as written and bytes that do not form
// UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

// The entry served for a request path: the exact name, then name + ".html", then
// name + "/index.html", then "/index.html". Null only when the table has no page.
const Asset* find_asset(std::span<const Asset> table, std::string_view path);

// "text/html", "text/javascript", "application/wasm", ... from the key's extension.
std::string_view content_type(std::string_view key);

// The asset's bytes, or none when its stream is damaged.
std::optional<std::string> decompress(const Asset& asset);

}  // namespace lumivex::shell
