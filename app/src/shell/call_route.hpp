#pragma once
// One call of the page, whichever way it came: route "cmd" runs a command through the
// dispatcher, route "shell" an operation of the allow-list. The answer is delivered
// once, on the main thread, whichever thread produced it.
#include <functional>
#include <string>
#include <string_view>

#include "commands/payload.hpp"
#include "shell/scheme.hpp"

namespace lumivex::shell {

using MainThreadAnswer = std::function<void(commands::Answer)>;

void route_call(const SchemeRoutes& routes, std::string_view route, const std::string& name,
                commands::Payload payload, MainThreadAnswer answer);

// True when the view shows the program's own page.
bool view_shows_own_page(WebKitWebView* view);

}  // namespace lumivex::shell
