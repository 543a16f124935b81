#pragma once
// The window shell's own operations that the page may call (application queries, the
// title, destroying the window, read-only window queries, event listening and the
// native dialogs). The table is the allow-list: any other name is refused.
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "commands/json.hpp"
#include "commands/payload.hpp"
#include "shell/app_config.hpp"

namespace lumivex::shell {

struct ShellState {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  const AppConfig* config = nullptr;
  std::set<std::string, std::less<>> listened;  // events the page asked to receive
};

using ShellAnswer = std::function<void(commands::Answer)>;

bool shell_op_granted(std::string_view op);

// "shell operation {} not allowed": the refusal of a name outside the allow-list.
std::string shell_op_refused(std::string_view op);

// Runs a granted operation on the main thread; answers once, now or when a dialog closes.
void run_shell_op(ShellState& state, std::string_view op, const commands::Json& args,
                  ShellAnswer answer);

// Sends an event to the page when it listens to it: a CustomEvent "lumivex:{name}" on
// window, with detail.
bool emit_to_page(ShellState& state, std::string_view name, const commands::Json& detail);

}  // namespace lumivex::shell
