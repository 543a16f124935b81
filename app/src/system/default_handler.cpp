#include "system/default_handler.hpp"

#include <gio/gio.h>

namespace lumivex::system {

using platform::Failure;

bool openable_link(std::string_view url) {
  return url.substr(0, 8) == "https://" || url.substr(0, 7) == "http://";
}

platform::Result<void> open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return Failure{text};
}

platform::Result<void> open_file(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return Failure{text};
  }
  auto opened = open_uri(uri);
  g_free(uri);
  return opened;
}

}  // namespace lumivex::system
