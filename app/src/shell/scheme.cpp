/*
 * Serves the page's own URI scheme. on_scheme_request sends a POST to the bridge and anything
 * else, a null method included, to serve_asset, which looks up and unpacks an embedded asset.
 * finish_request builds the response around a finished body. register_scheme ties the handler to a
 * web context, with routes as its data.
 */
#include "shell/scheme.hpp"

#include <string>

#include <libsoup/soup.h>

#include "shell/bridge.hpp"

namespace lumivex::shell {

void finish_request(WebKitURISchemeRequest* request, guint status, const char* type,
                    GBytes* body) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type);
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", std::string(ORIGIN).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit holds its own references to the response and the stream by now, so the local ones are
  // dropped.
  g_object_unref(response);
  g_object_unref(stream);
}

namespace {

void serve_asset(const AppConfig& config, WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const Asset* asset = find_asset(config.assets, request_path(uri));
  // An unknown path and an asset that fails to unpack both end as not found.
  std::optional<std::string> bytes = asset ? decompress(*asset) : std::nullopt;
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not available");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The unpacked string moves to the heap and the GBytes wraps its buffer without a copy; the free
  // function deletes it with the last reference. The stream holds one while WebKit reads, so the
  // unref below does not end it.
  auto* owned = new std::string(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); },
                                            owned);
  finish_request(request, 200, std::string(content_type(asset->key)).c_str(), body);
  g_bytes_unref(body);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* routes = static_cast<SchemeRoutes*>(data);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method && g_str_equal(method, "POST")) handle_bridge_call(*routes, request);
  else serve_asset(*routes->config, request);
}

}  // namespace

void register_scheme(WebKitWebContext* context, SchemeRoutes* routes) {
  const std::string scheme(SCHEME);
  // The null destroy notify leaves routes with the caller; WebKit does not free it.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, routes, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Without this mark WebKit would refuse cross-origin fetches to a custom scheme.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace lumivex::shell
