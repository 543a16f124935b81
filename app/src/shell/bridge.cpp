/*
 * Answers the page's calls to the program over its custom scheme. handle_bridge_call checks where
 * a request comes from, takes the route and name from its path, reads the body into a payload and
 * passes all of it to route_call with a callback. Refusals and the callback's answer both go
 * through finish_with_answer, which picks status and type and sends large byte replies through the
 * handoff. An answer may come after handle_bridge_call has returned, so the request is kept
 * referenced until it is finished.
 */
#include "shell/bridge.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <libsoup/soup.h>

#include "commands/payload.hpp"
#include "shell/call_route.hpp"

namespace lumivex::shell {
namespace {

using commands::Answer;

constexpr std::string_view COMMAND_ROUTE = "/ipc/cmd/";
constexpr std::string_view SHELL_ROUTE = "/ipc/shell/";
// An id and the bytes themselves are both sent with status 200; this type is what sets the id
// reply apart.
constexpr const char* HANDOFF_TYPE = "application/vnd.lumivex.bytes-handoff+json";

// The body, or none once it grows past the largest argument text a call is taken with.
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buffer[65536];
  bool within = true;
  for (;;) {
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    // Tested before the append, so body never grows past the limit; a body of exactly the limit is
    // still taken. Leaving by break lets the stream be released on this path too.
    within = body.size() + static_cast<std::size_t>(n) <= commands::MAX_ARGUMENTS_TEXT;
    if (!within) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(stream);
  if (!within) return std::nullopt;
  return body;
}

// An empty body is an empty argument object; a body that is not JSON is a bytes payload.
commands::Payload payload_of(const std::string& body) {
  // The content decides the kind of payload, not a header: a body of blanks gives {}, while "[1]"
  // gives a JSON array.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return commands::Json::object();
  auto parsed = commands::parse_json(body);
  if (parsed) return std::move(*parsed);
  return commands::Bytes(body.begin(), body.end());
}

GBytes* bytes_of(std::string text) {
  // The GBytes points into this heap object without copying and deletes it when its last reference
  // goes. data() must be taken after the move, since a short string keeps its text inside the
  // object itself.
  auto* owned = new std::string(std::move(text));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

GBytes* bytes_of(commands::Bytes data) {
  auto* owned = new commands::Bytes(std::move(data));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer p) { delete static_cast<commands::Bytes*>(p); }, owned);
}

// Uses up the caller's reference to body, so the result of bytes_of can be passed straight in.
void finish_with_body(WebKitURISchemeRequest* request, guint status, const char* type, GBytes* body) {
  finish_request(request, status, type, body);
  g_bytes_unref(body);
}

// Large replies are handed over by descriptor and answered with their id; if the
// page's process does not take them, they go inline after all.
void finish_with_bytes(BytesHandoff& handoff, WebKitURISchemeRequest* request, commands::Bytes bytes) {
  if (!handoff.wanted(bytes.size()))
    return finish_with_body(request, 200, "application/octet-stream", bytes_of(std::move(bytes)));
  // Taken before the bytes are moved away, as the id reply still has to state their length.
  const std::size_t length = bytes.size();
  // Released at the end of the callback, so the callback has to run exactly once for each handoff.
  // Without an id it gets the bytes back and sends them inline.
  g_object_ref(request);
  handoff.hand_off(webkit_uri_scheme_request_get_web_view(request), std::move(bytes),
                   [request, length](std::optional<std::uint64_t> id, commands::Bytes back) {
                     if (id)
                       finish_with_body(request, 200, HANDOFF_TYPE,
                                        bytes_of(commands::compact_json({{"id", *id}, {"length", length}})));
                     else
                       finish_with_body(request, 200, "application/octet-stream", bytes_of(std::move(back)));
                     g_object_unref(request);
                   });
}

void finish_with_answer(BytesHandoff& handoff, WebKitURISchemeRequest* request, Answer answer) {
  switch (answer.kind) {
    case Answer::Kind::json:
      return finish_with_body(request, 200, "application/json", bytes_of(std::move(answer.text)));
    case Answer::Kind::bytes:
      return finish_with_bytes(handoff, request, std::move(answer.bytes));
    case Answer::Kind::error:
      // The error text is plain, so it is encoded as a JSON string here; a json answer is already
      // JSON text and goes out unchanged.
      return finish_with_body(request, 400, "application/json", bytes_of(commands::compact_json(answer.text)));
  }
}

Answer refusal(std::string text) { return Answer{Answer::Kind::error, std::move(text), {}}; }

}  // namespace

bool request_from_own_page(WebKitURISchemeRequest* request) {
  const std::string prefix = std::string(ORIGIN) + "/";
  if (!view_shows_own_page(webkit_uri_scheme_request_get_web_view(request))) return false;
  if (!g_str_has_prefix(webkit_uri_scheme_request_get_uri(request), prefix.c_str())) return false;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // A request without an Origin header is accepted on the two checks above; one that has the
  // header must match exactly.
  return !origin || std::string_view(origin) == ORIGIN;
}

void handle_bridge_call(const SchemeRoutes& routes, WebKitURISchemeRequest* request) {
  if (!request_from_own_page(request))
    return finish_with_answer(*routes.handoff, request, refusal("calls are accepted from the program's own page only"));

  // Decoded before the route is matched, so escapes in the prefix or the name count as the
  // characters they stand for. "/ipc/cmd/open" gives route "cmd" and name "open".
  const std::string path = percent_decode(request_path(webkit_uri_scheme_request_get_uri(request)));
  const std::string_view route = path.starts_with(COMMAND_ROUTE) ? "cmd"
                                 : path.starts_with(SHELL_ROUTE) ? "shell"
                                                                 : "";
  if (route.empty()) return finish_with_answer(*routes.handoff, request, refusal("no such route: " + path));
  const std::string name = path.substr(route == "cmd" ? COMMAND_ROUTE.size() : SHELL_ROUTE.size());
  const auto body = read_body(request);
  if (!body) return finish_with_answer(*routes.handoff, request, refusal(commands::arguments_too_large_text()));
  g_object_ref(request);
  // The shared pointer lets copies of the callback share one reference to the request, dropped
  // with the last copy. handoff is held as a plain pointer and must outlive the callback.
  auto keeper = std::shared_ptr<WebKitURISchemeRequest>(request, g_object_unref);
  BytesHandoff* handoff = routes.handoff;
  route_call(routes, route, name, payload_of(*body),
             [keeper, handoff](Answer answer) { finish_with_answer(*handoff, keeper.get(), std::move(answer)); });
}

}  // namespace lumivex::shell
