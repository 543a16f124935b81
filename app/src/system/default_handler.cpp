#include "system/default_handler.hpp"

#include <gio/gio.h>

namespace lumivex::system {

using platform::Failure;

bool openable_link(std::string_view url) {
  return url.substr(0, 8) == "https://" || url.substr(0, 7) == "http://";
}

// GLib's messages follow the locale and are often English: the failure is told in our
// words, naming what was to be opened.
platform::Result<void> open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  g_clear_error(&error);
  return Failure{"「" + uri + "」を開くアプリが見つからないか、起動できません"};
}

platform::Result<void> open_file(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return Failure{"「" + path + "」はファイルの場所として使えません"};
  }
  auto opened = open_uri(uri);
  g_free(uri);
  return opened;
}

}  // namespace lumivex::system
