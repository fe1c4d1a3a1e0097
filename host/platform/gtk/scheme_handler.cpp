/*
 * Serves the app's scheme from memory. register_app_scheme marks the scheme secure and
 * CORS-enabled and gives the web context a copy of the page files and the content security policy.
 * serve answers each request whose address passes is_app_uri. It returns the file from the
 * page-files lookup with status 200, its content type and the policy header, or fails the request
 * as not found.
 */
#include "host/platform/gtk/scheme_handler.hpp"

#include "host/platform/bridge.hpp"
#include "host/platform/gtk/glib_ptr.hpp"

#include <iostream>
#include <libsoup/soup.h>
#include <memory>
#include <vector>

namespace vorn::host::platform::gtk {

namespace {

// Owned by the web context (freed through the registration's destroy
// notify), so it needs nothing from the caller once registered.
struct SchemeState {
  PageFiles files;
  std::string content_security_policy;
};

struct BytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};

void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Moves the body to the heap so the GBytes can point at it without copying. Its free function
// deletes the vector when the last reference to the bytes goes, so the data outlives this call.
GBytes* take_bytes(std::vector<std::uint8_t> body) {
  auto owner = std::make_unique<std::vector<std::uint8_t>>(std::move(body));
  const auto* data = owner->data();
  const auto size = owner->size();
  return g_bytes_new_with_free_func(
      data, size,
      [](gpointer vector) {
        std::unique_ptr<std::vector<std::uint8_t>>(static_cast<std::vector<std::uint8_t>*>(vector));
      },
      owner.release());
}

void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto& state = *static_cast<const SchemeState*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A missing address, or one outside the app's origin, is answered as not found before any file
  // is looked up.
  if (uri == nullptr || !is_app_uri(uri)) {
    fail(request, G_IO_ERROR_NOT_FOUND, "Only vorn://localhost/ is served");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path is looked up as /.
  auto served = state.files(path != nullptr ? path : "/");
  if (!served) {
    fail(request, G_IO_ERROR_NOT_FOUND, served.error());
    return;
  }
  // The lookup substituted index.html for an unknown path. The result is still served with status
  // 200 and is only logged.
  if (served->fell_back) {
    std::cerr << "vorn: asset " << (path != nullptr ? path : "/")
              << " not found, serving index.html instead\n";
  }
  // This handle drops only this function's reference; the memory stream keeps its own reference to
  // the bytes.
  const std::unique_ptr<GBytes, BytesUnref> bytes(take_bytes(std::move(served->body)));
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
  // Every response, not only HTML: an SVG or any other document opened as a
  // page runs under the same policy.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              state.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_app_scheme(WebKitWebContext* web_context, const ShellConfig& config) {
  // The scheme is copied into a std::string so that the WebKit calls get a NUL-terminated name.
  const std::string scheme(app_scheme);
  auto* security = webkit_web_context_get_security_manager(web_context);
  // Secure: crypto.subtle, crypto.randomUUID and the clipboard need a secure
  // context. CORS-enabled: module scripts load through CORS.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // The state holds copies of the files and the policy, so the config need not outlive the
  // registration.
  auto state =
      std::make_unique<SchemeState>(SchemeState{config.files, config.content_security_policy});
  webkit_web_context_register_uri_scheme(
      web_context, scheme.c_str(), serve, state.release(),
      [](gpointer data) { std::unique_ptr<SchemeState>(static_cast<SchemeState*>(data)); });
}

}  // namespace vorn::host::platform::gtk
