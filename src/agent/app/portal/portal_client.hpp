// The client side of the portal: JSON over HTTP on the application's shared client. Three request
// shapes (a JSON POST, a GET with a bearer token, the data-authorisation POST), the bounded body
// reader and how the HTTP status and the reply envelope combine into one result.
//
// The request URL is the base URL immediately followed by the path: nothing is inserted or removed
// (a base URL ending in "/" gives a doubled slash; a path prefix stays). Each call is one exchange
// with no retry; every failure is a PortalError value. The client is passed in (the dispatcher hands
// `shared_http_client`); its own time-outs bound each exchange.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/app/portal/data_auth_endpoint.hpp"
#include "base/json_fwd.hpp"
#include "net/http_client.hpp"

namespace agent::app {

struct PortalError {
  enum class Kind : std::uint8_t {
    Transport,  // not sent, no reply, the body broke off or is too large: the library's or our text
    Status,     // the HTTP status decides the failure
    Service,    // the envelope reports a failure: its message and code
    Decode,     // the body is not one JSON value (the parser's text), or a reply lacks its token
  };
  Kind kind = Kind::Transport;
  std::string message;       // Transport, Service, Decode
  std::uint16_t status = 0;  // Status
  std::int64_t code = 0;     // Service

  static PortalError transport(std::string message) { return {Kind::Transport, std::move(message), 0, 0}; }
  static PortalError status_code(std::uint16_t status) { return {Kind::Status, {}, status, 0}; }
  static PortalError service(std::string message, std::int64_t code) {
    return {Kind::Service, std::move(message), 0, code};
  }
  static PortalError decode(std::string message) { return {Kind::Decode, std::move(message), 0, 0}; }

  bool operator==(const PortalError&) const = default;
};

template <class T>
using PortalResult = std::expected<T, PortalError>;

// The most body bytes any portal reply may have (32 MiB).
inline constexpr std::size_t kPortalBodyLimit = 33554432;
inline constexpr const char* kDecidePath = "/api/dataauth/v1/decide";
// A JSON POST follows at most this many redirects, each on the portal's own origin only.
inline constexpr long kPortalMaxRedirects = 10;
inline constexpr std::string_view kPortalForeignRedirectText =
    "门户把请求重定向到了其他地址（另一来源或从 https 转 http），已拒绝，未发送请求内容";
inline constexpr std::string_view kPortalTooManyRedirectsText = "门户重定向次数过多，已停止";

// Where a redirect of a request to `from` leads when it stays on the same origin (scheme, host and
// port: so never from https to http), `location` resolved against `from`; nothing otherwise.
std::optional<std::string> portal_redirect_target(const std::string& from, std::string_view location);

// POST of the compact JSON body (Content-Type then Accept "application/json"). The body is read and
// parsed whatever the status; an envelope failure under a non-2xx status stands when its message
// holds more than white space, else the failure is the status. The body may hold a password: a
// redirect is followed only on the portal's own origin (never to another one, nor from https to
// http); any other fails as a transport failure with kPortalForeignRedirectText. The portal's GET
// (portal_get_json) follows redirects under the same rule.
boost::asio::awaitable<PortalResult<base::Json>> portal_post_json(std::shared_ptr<net::HttpClient> client,
                                                                  base::Json body, std::string base_url,
                                                                  std::string path);

// The same POST with Authorization "Bearer <token>" first, for the calls of a signed-in user.
boost::asio::awaitable<PortalResult<base::Json>> portal_post_json_bearer(
    std::shared_ptr<net::HttpClient> client, base::Json body, std::string base_url, std::string path,
    std::string token);

// GET with Authorization "Bearer <token>" and Accept. An envelope failure under a non-2xx status
// is the status.
boost::asio::awaitable<PortalResult<base::Json>> portal_get_json(std::shared_ptr<net::HttpClient> client,
                                                                 std::string base_url, std::string path,
                                                                 std::string token);

// POST to the settings' base URL and kDecidePath with X-Tenant, X-User, Accept, Content-Type and,
// only when configured, X-API-Key. A non-2xx status fails at once, without reading the body.
boost::asio::awaitable<PortalResult<base::Json>> dataauth_post_json(std::shared_ptr<net::HttpClient> client,
                                                                    ServiceEndpoint settings,
                                                                    base::Json body);

// The rest of a response whose head carried `headers`, as one JSON value: refused before reading
// when the declared length passes kPortalBodyLimit ("响应体 {n}MB 超过 32MB 上限"), and while
// reading once it would ("响应体超过 32MB 上限"); only white space may follow the value.
boost::asio::awaitable<PortalResult<base::Json>> read_json_body(net::HttpExchange& exchange,
                                                                const net::HttpHeaders& headers);

}  // namespace agent::app
