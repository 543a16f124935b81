#pragma once
// The page's calls over POST: "/ipc/cmd/{name}" runs a command through the dispatcher,
// "/ipc/shell/{op}" a shell operation of the allow-list. The body is the JSON argument
// object; the answer comes later, through the main loop:
//   200 application/json         the JSON value, JSON string or null reply
//   200 application/octet-stream raw bytes
//   200 application/vnd.lumivex.bytes-handoff+json
//                                {id, length}: large raw bytes handed over by descriptor
//                                (bytes_handoff.hpp); the page takes them by id
//   400 application/json         the error text as a JSON string
// Calls from any page other than the program's own are refused.
#include <webkit2/webkit2.h>

#include "shell/scheme.hpp"

namespace lumivex::shell {

void handle_bridge_call(const SchemeRoutes& routes, WebKitURISchemeRequest* request);

// True when the request comes from the program's own page: the view shows the origin
// and the request's Origin header, when present, names it.
bool request_from_own_page(WebKitURISchemeRequest* request);

}  // namespace lumivex::shell
