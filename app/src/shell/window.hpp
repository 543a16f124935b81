#pragma once
// The window "main": a GTK window holding the web view that shows the page, with the
// page's limits applied (no browser keys, no default context menu, no navigation away
// from the origin, no new windows, native alert and confirm boxes, close and drop events).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/shell_ops.hpp"

namespace lumivex::shell {

// Creates the window and its view into state (window, view) and loads the page.
void create_main_window(ShellState& state, WebKitWebContext* context,
                        WebKitUserContentManager* content);

}  // namespace lumivex::shell
