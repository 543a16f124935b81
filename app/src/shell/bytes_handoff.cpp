#include "shell/bytes_handoff.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>

#include <gio/gunixfdlist.h>

#include "platform/folders.hpp"

namespace lumivex::shell {
namespace {

// Main thread only.
bool handoff_enabled = false;
std::uint64_t next_id = 1;

constexpr const char* EXTENSION_FILE = "liblumivex_webext.so";

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool enable_bytes_handoff(WebKitWebContext* context) {
  if (g_getenv("LUMIVEX_NO_BYTES_HANDOFF")) return false;
  const auto exe = platform::executable_path();
  if (!exe) return false;
  const std::filesystem::path dir = exe->parent_path() / "webext";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir / EXTENSION_FILE, ec)) return false;
  webkit_web_context_set_web_extensions_directory(context, dir.c_str());
  handoff_enabled = true;
  return true;
}

std::optional<std::uint64_t> hand_off_bytes(WebKitWebView* view, const commands::Bytes& bytes) {
  if (!handoff_enabled || !view || bytes.size() < HANDOFF_MIN_BYTES) return std::nullopt;
  const int fd = memfd_create("lumivex-range", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (!write_all(fd, bytes.data(), bytes.size())) {
    close(fd);
    return std::nullopt;
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  const std::uint64_t id = next_id++;
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list("lumivex-bytes", g_variant_new("(t)", id), fds);
  g_object_unref(fds);
  webkit_web_view_send_message_to_page(view, message, nullptr, nullptr, nullptr);
  return id;
}

}  // namespace lumivex::shell
