/*
 * Answers the web view's requests for the app scheme from the embedded asset table. Registration
 * hands WebKit the callback and the table's address; each request then comes back with that
 * address as its data. The callback checks the origin, looks the path up and finishes the request
 * once, with either a response or a not-found error.
 */
#include "shell/app_scheme.hpp"

#include <libsoup/soup.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "shell/bridge_policy.hpp"

namespace shell {
namespace app_scheme_detail {

// Each file the page asks for, in the order asked, at trace level (off unless asked for): what the
// page loads before its first call into the back end, and what after, reads off the log.
constexpr base::Logger kLog{"quorvel_app_lib::shell::scheme"};

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const EmbeddedAssets*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view uri_view = uri != nullptr ? uri : "";
  std::optional<ServedAsset> asset;
  // The slash is part of the prefix, so a longer host name that merely begins with the origin does
  // not match. A null URI was turned into empty text above and is answered as not found.
  if (uri_view.starts_with(std::string(kAppOrigin) + "/") || uri_view == kAppOrigin) {
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    if (kLog.enabled(base::LogLevel::Trace))
      kLog.trace("page file asked", {{"path", path != nullptr ? path : "/"}});
    asset = serve_asset(*assets, path != nullptr ? path : "/");
  }
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // g_bytes_new copies the body, so the stream can be read after `asset` is gone.
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Only assets that carry a policy get the header.
  if (asset->csp) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes the headers over, so they are not freed below, unlike the three objects
  // whose references are dropped.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace app_scheme_detail

void register_app_scheme(WebKitWebContext* context, const EmbeddedAssets* assets) {
  // User data is a plain pointer, hence the cast; the callback reads the table as const again. The
  // null destroy function leaves the table to its owner.
  webkit_web_context_register_uri_scheme(context, kAppScheme, app_scheme_detail::on_app_request,
                                         const_cast<EmbeddedAssets*>(assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

}  // namespace shell
