#pragma once
// GTK's native open, save and message dialogs for the page. Each answers once, when it
// closes: the chosen path(s) or null when cancelled.
#include <functional>

#include <gtk/gtk.h>

#include "commands/json.hpp"

namespace lumivex::shell {

using DialogAnswer = std::function<void(commands::Json)>;

// args: title, multiple, directory, defaultPath, filters [{name, extensions}].
void show_open_dialog(GtkWindow* parent, const commands::Json& args, DialogAnswer answer);
// args: title, defaultPath, filters.
void show_save_dialog(GtkWindow* parent, const commands::Json& args, DialogAnswer answer);
// args: title, message, kind ("info", "warning", "error"); answers true when closed.
void show_message_dialog(GtkWindow* parent, const commands::Json& args, DialogAnswer answer);

}  // namespace lumivex::shell
