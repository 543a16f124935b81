// Web-process extension of the program: takes the bytes of a large reply by file
// descriptor (a memory file sent with the user message "lumivex-bytes" and its id),
// keeps them mapped, and confirms with a reply; only then does the program answer the
// page's call with the id, and the page takes the bytes as an ArrayBuffer with
// __lumivexTakeBytes(id, resolve) (resolve gets null for an id it does not hold).
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include <JavaScriptCore/JSBase.h>
#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

namespace {

struct Region {
  void* data = nullptr;
  std::size_t size = 0;
};

std::map<std::uint64_t, Region> stored;

void call_resolve(JSCValue* resolve, JSCValue* argument) {
  JSCValue* result = jsc_value_function_call(resolve, JSC_TYPE_VALUE, argument, G_TYPE_NONE);
  if (result) g_object_unref(result);
}

// The buffer is the page's own (the engine refuses buffers over outside memory in the
// web process), so the mapped bytes are copied once into it and unmapped.
void take_bytes(double id_number, JSCValue* resolve, gpointer) {
  JSCContext* context = jsc_value_get_context(resolve);
  const auto found = stored.find(static_cast<std::uint64_t>(id_number));
  if (found == stored.end()) {
    JSCValue* null = jsc_value_new_null(context);
    call_resolve(resolve, null);
    g_object_unref(null);
    return;
  }
  const Region region = found->second;
  stored.erase(found);
  const std::string make = "new ArrayBuffer(" + std::to_string(region.size) + ")";
  JSCValue* buffer = jsc_context_evaluate(context, make.c_str(), -1);
  gsize size = 0;
  void* data = jsc_value_array_buffer_get_data(buffer, &size);
  if (data && size == region.size) std::memcpy(data, region.data, size);
  munmap(region.data, region.size);
  call_resolve(resolve, buffer);
  g_object_unref(buffer);
}

// Maps the memory file; the reply tells the program whether the bytes are held.
gboolean on_user_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), "lumivex-bytes") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  bool held = false;
  if (params && fds && g_variant_is_of_type(params, G_VARIANT_TYPE("(t)"))) {
    std::uint64_t id = 0;
    g_variant_get(params, "(t)", &id);
    const int fd = g_unix_fd_list_get(fds, 0, nullptr);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size > 0) {
      const auto size = static_cast<std::size_t>(st.st_size);
      void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (data != MAP_FAILED) {
        stored[id] = Region{data, size};
        held = true;
      }
    }
    if (fd >= 0) close(fd);
  }
  webkit_user_message_send_reply(message, webkit_user_message_new("lumivex-bytes", g_variant_new_boolean(held)));
  return TRUE;
}

JSGlobalContextRef page_context = nullptr;

// Freed blocks of the C heap go back to the system: the software renderer keeps each
// node's smaller GL buffers there, and the holes a closed project leaves would otherwise
// stay resident, the heap growing with each project opened.
gboolean return_free_heap(gpointer) {
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

// Asks for a collection of the page's heap, so that what a closed project held goes back
// to the system soon rather than at the engine's own pace, and gives the C heap's free
// blocks back now and once more a second later (the renderer frees the GL buffers of
// collected objects over its next frames).
void collect(gpointer) {
  if (page_context) JSGarbageCollect(page_context);
  malloc_trim(0);
  g_timeout_add(1000, return_free_heap, nullptr);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  page_context = webkit_frame_get_javascript_context_for_script_world(frame, world);
  G_GNUC_END_IGNORE_DEPRECATIONS
  for (auto& [id, region] : stored) munmap(region.data, region.size);
  stored.clear();
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* take = jsc_value_new_function(context, "__lumivexTakeBytes", G_CALLBACK(take_bytes), nullptr,
                                          nullptr, G_TYPE_NONE, 2, G_TYPE_DOUBLE, JSC_TYPE_VALUE);
  jsc_context_set_value(context, "__lumivexTakeBytes", take);
  g_object_unref(take);
  JSCValue* gc = jsc_value_new_function(context, "__lumivexCollect", G_CALLBACK(collect), nullptr, nullptr, G_TYPE_NONE, 0);
  jsc_context_set_value(context, "__lumivexCollect", gc);
  g_object_unref(gc);
  g_object_unref(context);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  // Blocks of decoded points and their GL buffers go back to the system when freed:
  // glibc's adaptive threshold would otherwise keep them in its heap once a project has
  // been closed, and the page would stay at the size of the largest project it showed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
