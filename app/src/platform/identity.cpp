/*
 * Answers who runs this process from the environment first and the system second, and checks that
 * text is UTF-8. sequence_length decodes one sequence at a time; is_valid_utf8 and escaped_utf8
 * both walk a text with it, and the name lookups drop whatever fails that check and go on to their
 * next source.
 */
#include "platform/identity.hpp"

#include <climits>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace lumivex::platform {
namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The length of the UTF-8 sequence at text[at], 0 where none begins there (a stray or
// missing continuation byte, an overlong form, a surrogate, past U+10FFFF).
std::size_t sequence_length(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  std::size_t len;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop below, which would otherwise read past the end of a text cut inside a
  // sequence.
  if (at + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(text[at + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // C0 80 decodes to 0 in two bytes, hence overlong; ED A0 80 decodes to D800, a surrogate.
  const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string escaped_utf8(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string shown;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t len = sequence_length(text, i); len > 0) {
      shown.append(text.substr(i, len));
      i += len;
      continue;
    }
    // Steps over one byte only, so decoding resumes at the next: E3 81 41 becomes "\xE3\x81A".
    const auto byte = static_cast<unsigned char>(text[i++]);
    shown += {'\\', 'x', HEX[byte >> 4], HEX[byte & 0xF]};
  }
  return shown;
}

std::string host_name() {
  if (auto v = env_text("COMPUTERNAME")) return *v;
  if (auto v = env_text("HOSTNAME")) return *v;
  // Zeroed and filled one byte short, so the name ends in a null even if it was cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0' && is_valid_utf8(buf))
    return buf;
  return "unknown";
}

std::string user_name() {
  if (auto v = env_text("USERNAME")) return *v;
  if (auto v = env_text("USER")) return *v;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 where the system states no size. The strings of entry lie in this buffer, so
  // the name is copied out before it goes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) == 0 && found &&
      is_valid_utf8(found->pw_name))
    return found->pw_name;
  return "unknown";
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace lumivex::platform
