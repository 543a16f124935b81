/*
 * Sends one page call to the command dispatcher or the shell operations and brings its answer back
 * to the main loop. route_call wraps the answer in on_any_thread, which both routes and the
 * refusals use, so deliver is the one place where a result changes threads.
 */
#include "shell/call_route.hpp"

#include <memory>
#include <utility>

namespace lumivex::shell {
namespace {

using commands::Answer;

struct Delivery {
  MainThreadAnswer answer;
  Answer value;
};

// Hands the answer to the main loop without copying its bytes.
void deliver(const MainThreadAnswer& answer, Answer value) {
  // The C callback cannot capture, so answer and value travel in a heap record that it frees after
  // the call.
  auto* delivery = new Delivery{answer, std::move(value)};
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
        d->answer(std::move(d->value));
        return G_SOURCE_REMOVE;
      },
      delivery, nullptr);
}

Answer refusal(std::string text) { return Answer{Answer::Kind::error, std::move(text), {}}; }

}  // namespace

bool view_shows_own_page(WebKitWebView* view) {
  // The trailing slash keeps an origin that merely starts with ORIGIN from matching.
  const std::string prefix = std::string(ORIGIN) + "/";
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  return page && g_str_has_prefix(page, prefix.c_str());
}

void route_call(const SchemeRoutes& routes, std::string_view route, const std::string& name,
                commands::Payload payload, MainThreadAnswer answer) {
  auto on_any_thread = [answer](Answer value) { deliver(answer, std::move(value)); };
  if (route == "cmd") {
    if (!routes.dispatcher->dispatch(name, std::move(payload), on_any_thread))
      on_any_thread(refusal(commands::command_not_found(name)));
  } else if (route == "shell") {
    // A payload that is not JSON gives the operation an empty object.
    const commands::Json* args = std::get_if<commands::Json>(&payload);
    run_shell_op(*routes.shell, name, args ? *args : commands::Json::object(), on_any_thread);
  } else {
    on_any_thread(refusal("no such route: " + std::string(route)));
  }
}

}  // namespace lumivex::shell
