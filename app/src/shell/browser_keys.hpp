#pragma once
// The browser's own shortcut keys (reload, find, print, zoom, developer tools, source
// view) that must not act in the program's page.
#include <gdk/gdk.h>

namespace lumivex::shell {

bool is_browser_key(guint keyval, GdkModifierType state);

}  // namespace lumivex::shell
