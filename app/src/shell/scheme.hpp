#pragma once
// The page's origin, served by the program: GET answers from the embedded assets, POST
// carries one bridge call (a command or a shell operation) and is answered later.
#include <webkit2/webkit2.h>

#include "commands/dispatcher.hpp"
#include "shell/bytes_handoff.hpp"
#include "shell/shell_ops.hpp"

namespace lumivex::shell {

struct SchemeRoutes {
  const AppConfig* config;
  commands::Dispatcher* dispatcher;
  ShellState* shell;
  BytesHandoff* handoff;
};

// Registers the scheme on the context; routes must outlive it.
void register_scheme(WebKitWebContext* context, SchemeRoutes* routes);

// Answers a request: the body with its type, status and the origin header, in the
// response's own header set (the page reads the type from there).
void finish_request(WebKitURISchemeRequest* request, guint status, const char* type,
                    GBytes* body);

}  // namespace lumivex::shell
