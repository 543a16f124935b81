/*
 * Passes a large reply to the page's process through a memory file and gives the bytes back to the
 * caller when that fails. The constructor decides once whether this road is open. hand_off fills
 * the file, sends its descriptor in a user message and parks the bytes in a PendingHandoff;
 * on_confirmed frees that record and calls done with the id or with the bytes.
 */
#include "shell/bytes_handoff.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <utility>

#include <gio/gunixfdlist.h>

#include "platform/folders.hpp"

namespace lumivex::shell {
namespace {

constexpr const char* EXTENSION_FILE = "liblumivex_webext.so";

// write may take fewer bytes than asked, so the loop advances by what was written until nothing is
// left.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct PendingHandoff {
  std::uint64_t id;
  commands::Bytes bytes;
  HandoffDone done;
};

void on_confirmed(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingHandoff> pending(static_cast<PendingHandoff*>(data));
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  GVariant* held = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  // The boolean lives in the reply, so it is read before the reply is unreferenced. No reply,
  // another type or false all mean the bytes go back.
  const bool ok = held && g_variant_is_of_type(held, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(held);
  if (reply) g_object_unref(reply);
  if (ok) pending->done(pending->id, {});
  else pending->done(std::nullopt, std::move(pending->bytes));
}

}  // namespace

BytesHandoff::BytesHandoff(WebKitWebContext* context) {
  if (g_getenv("LUMIVEX_NO_BYTES_HANDOFF")) return;
  const auto exe = platform::executable_path();
  if (!exe) return;
  const std::filesystem::path dir = exe->parent_path() / "webext";
  // With the error code overload a failed lookup reads as not a regular file instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir / EXTENSION_FILE, ec)) return;
  webkit_web_context_set_web_extensions_directory(context, dir.c_str());
  enabled_ = true;
}

void BytesHandoff::hand_off(WebKitWebView* view, commands::Bytes bytes, HandoffDone done) {
  const int fd = view ? memfd_create("lumivex-range", MFD_CLOEXEC) : -1;
  if (fd < 0 || !write_all(fd, bytes.data(), bytes.size())) {
    if (fd >= 0) close(fd);
    return done(std::nullopt, std::move(bytes));
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  const std::uint64_t id = next_id_++;
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list("lumivex-bytes", g_variant_new("(t)", id), fds);
  g_object_unref(fds);
  // The bytes stay here until the page's process confirms, for the inline fallback.
  auto* pending = new PendingHandoff{id, std::move(bytes), std::move(done)};
  webkit_web_view_send_message_to_page(view, message, nullptr, on_confirmed, pending);
}

}  // namespace lumivex::shell
