/*
 * Sends a request, reads the reply as a sequence of events and reduces it to one JSON payload or
 * one error value. The portal calls only build their request; a shared loop then opens the
 * exchange, reads the head, follows permitted redirects, reads the body and judges the envelope.
 * The data-authorisation call takes a shorter path that looks at the status before it reads the
 * body. An exchange delivers its events once and in order, so the head must be taken before the
 * body reader runs.
 */
#include "agent/app/portal/portal_client.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/app/portal/portal_envelope.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/utf8.hpp"
#include "net/url.hpp"

namespace agent::app {

namespace portal_client_detail {

namespace asio = boost::asio;

// Long enough for any event: the client's own 30-second time-out ends a stalled exchange first.
constexpr std::chrono::milliseconds kPortalEventWait{60000};
// Only a starting reservation; the buffer grows as needed up to kPortalBodyLimit.
constexpr std::size_t kBodyInitialCapacity = 8192;
constexpr std::size_t kMebibyte = 1048576;

// Chooses between message and status when both report a failure. With status 400 and the message
// "wrong password", MessageTest gives a Service error and Plain gives Status 400; with a blank
// message both give Status 400. Under a 2xx status the rule has no effect.
enum class StatusRule : std::uint8_t {
  MessageTest,  // a non-2xx envelope failure stands when its message is not blank
  Plain,        // a non-2xx envelope failure is the status
};

// A successful wait that brings no event is not an error: the loop waits again, and only an event
// or a failure of the exchange ends it.
asio::awaitable<PortalResult<net::HttpEvent>> next_event(net::HttpExchange& exchange) {
  for (;;) {
    auto event = co_await exchange.next(kPortalEventWait);
    if (!event) co_return std::unexpected(PortalError::transport(event.error().message));
    if (*event) co_return std::move(**event);
  }
}

// Must be the first read on an exchange. It consumes just the head, leaving the data events for
// read_json_body.
asio::awaitable<PortalResult<net::HttpEvent>> read_head(net::HttpExchange& exchange) {
  auto event = co_await next_event(exchange);
  if (!event) co_return event;
  if (event->kind != net::HttpEvent::Kind::Head)
    co_return std::unexpected(PortalError::transport("response without a head"));
  co_return event;
}

// No result means that the length is unknown, not that the body is empty; the running count in
// read_json_body then sets the bound alone.
std::optional<std::uint64_t> declared_length(const net::HttpHeaders& headers) {
  const auto value = headers.find("content-length");
  if (!value) return std::nullopt;
  const std::string_view text = base::trim_unicode_space(*value);
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  // The whole text must be one number that fits 64 bits. "12, 12" stops at the comma, "-5" does
  // not parse as unsigned and an overlong number sets `ec`, so each counts as undeclared.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// The envelope is judged before the status, so a successful one yields its payload even under a
// non-2xx status. The status matters only once the envelope has failed.
PortalResult<base::Json> unwrap(base::Json body, unsigned status, StatusRule rule) {
  auto payload = parse_service_error(std::move(body));
  if (payload) return std::move(*payload);
  ServiceError failure = std::move(payload.error());
  if (!is_success(status)) {
    if (rule == StatusRule::Plain || base::trim_unicode_space(failure.message).empty())
      return std::unexpected(PortalError::status_code(static_cast<std::uint16_t>(status)));
  }
  return std::unexpected(PortalError::service(std::move(failure.message), failure.code));
}

std::string compact(const base::Json& value) { return base::write_json_value(value); }

// Other 3xx codes, such as 300 and 304, are handled as final replies.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Opens the exchange, reads its head and its JSON body, and unwraps it under `rule`. A POST's body
// may hold a password and a request's header the user's token: a redirect is followed only on the
// same origin (the method and body kept for 307 and 308, a GET without the body for the others,
// as browsers do); one to another origin, or from https to http, fails and nothing goes there.
asio::awaitable<PortalResult<base::Json>> exchange_json(std::shared_ptr<net::HttpClient> client,
                                                        net::HttpClientRequest request, StatusRule rule) {
  // Keeps the client from following redirects itself, so that each one comes back to this loop and
  // passes the origin check before anything is sent on.
  request.max_redirects = 0;
  for (long hop = 0;; ++hop) {
    // The request is not moved, because a further hop reuses its headers and perhaps its body.
    net::HttpExchange exchange = client->open(request);
    auto head = co_await read_head(exchange);
    if (!head) co_return std::unexpected(std::move(head.error()));
    const auto location = head->headers.find("location");
    // A redirect status without a Location header leads nowhere, so its body is read and unwrapped
    // like any other reply.
    if (!is_redirect(head->status) || !location) {
      auto body = co_await read_json_body(exchange, head->headers);
      if (!body) co_return std::unexpected(std::move(body.error()));
      co_return unwrap(std::move(*body), head->status, rule);
    }
    // The origin is compared with the URL of the current hop. Since each earlier hop kept its
    // origin, this is still the origin of the first request.
    auto next = portal_redirect_target(request.url, *location);
    if (!next) co_return std::unexpected(PortalError::transport(std::string(kPortalForeignRedirectText)));
    // `hop` counts the redirects already followed: values 0 to 9 let the next one through, so at
    // most 10 are followed and 11 requests sent. A redirect in the eleventh reply fails here.
    if (hop >= kPortalMaxRedirects)
      co_return std::unexpected(PortalError::transport(std::string(kPortalTooManyRedirectsText)));
    request.url = std::move(*next);
    // The change to GET lasts: a later 307 or 308 repeats the GET without a body, not the first
    // POST. The headers stay, including the token.
    if (head->status != 307 && head->status != 308) {
      request.method = "GET";
      request.body.clear();
    }
  }
}

// The JSON POST, with "Authorization: Bearer <token>" first when a token is given.
asio::awaitable<PortalResult<base::Json>> post_json(std::shared_ptr<net::HttpClient> client, base::Json body,
                                                    std::string base_url, std::string path,
                                                    std::optional<std::string> token) {
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = std::move(base_url) + path;
  // An absent token, not an empty one, leaves the header out.
  if (token) request.headers.add("Authorization", "Bearer " + *token);
  request.headers.add("Content-Type", "application/json");
  request.headers.add("Accept", "application/json");
  request.body = compact(body);
  auto result = co_await exchange_json(std::move(client), std::move(request), StatusRule::MessageTest);
  co_return result;
}

}  // namespace portal_client_detail

namespace portal_http = portal_client_detail;

// A relative location such as "/v2/login" takes its scheme and host from `from` and therefore
// passes. Schemes must be equal, so a move from http to https on the same host is refused too. An
// unparsable URL also gives nothing, which exchange_json reports as a foreign redirect.
std::optional<std::string> portal_redirect_target(const std::string& from, std::string_view location) {
  auto base = net::parse_url(from);
  if (!base) return std::nullopt;
  auto target = net::parse_url(location, &*base);
  if (!target || target->scheme != base->scheme || target->host() != base->host()) return std::nullopt;
  return target->href();
}

// Both references are used across suspensions, so the caller must keep the exchange and the head
// alive until the result arrives.
boost::asio::awaitable<PortalResult<base::Json>> read_json_body(net::HttpExchange& exchange,
                                                                const net::HttpHeaders& headers) {
  // A declared length equal to the limit is accepted. The sizes in the message are rounded down:
  // 50000000 bytes are shown as 47MB.
  if (const auto length = portal_http::declared_length(headers); length && *length > kPortalBodyLimit) {
    co_return std::unexpected(
        PortalError::transport("响应体 " + std::to_string(*length / portal_http::kMebibyte) + "MB 超过 " +
                               std::to_string(kPortalBodyLimit / portal_http::kMebibyte) + "MB 上限"));
  }
  std::string buffer;
  buffer.reserve(portal_http::kBodyInitialCapacity);
  for (;;) {
    auto event = co_await portal_http::next_event(exchange);
    if (!event) co_return std::unexpected(std::move(event.error()));
    // The only way to the parser: a connection that breaks off returns an error above, so a
    // partial body is never parsed.
    if (event->kind == net::HttpEvent::Kind::End) break;
    if (event->kind != net::HttpEvent::Kind::Data) continue;
    // The test runs before appending, so the buffer never passes the limit and the subtraction
    // cannot wrap. With 33554000 bytes held there is room for 432: a chunk of 432 is taken, one of
    // 433 refused.
    if (event->data.size() > kPortalBodyLimit - buffer.size()) {
      co_return std::unexpected(PortalError::transport(
          "响应体超过 " + std::to_string(kPortalBodyLimit / portal_http::kMebibyte) + "MB 上限"));
    }
    buffer += event->data;
  }
  auto value = base::parse_json_text(buffer, base::decode_json_value);
  // An empty body ends here as well, since it holds no JSON value.
  if (!value) co_return std::unexpected(PortalError::decode(value.error().display()));
  co_return std::move(*value);
}

boost::asio::awaitable<PortalResult<base::Json>> portal_post_json(std::shared_ptr<net::HttpClient> client,
                                                                  base::Json body, std::string base_url,
                                                                  std::string path) {
  auto result = co_await portal_http::post_json(std::move(client), std::move(body), std::move(base_url),
                                                std::move(path), std::nullopt);
  co_return result;
}

boost::asio::awaitable<PortalResult<base::Json>> portal_post_json_bearer(
    std::shared_ptr<net::HttpClient> client, base::Json body, std::string base_url, std::string path,
    std::string token) {
  // The parameters are taken by value, so the coroutine owns them while it is suspended and a
  // caller may pass temporaries.
  auto result = co_await portal_http::post_json(std::move(client), std::move(body), std::move(base_url),
                                                std::move(path), std::move(token));
  co_return result;
}

boost::asio::awaitable<PortalResult<base::Json>> portal_get_json(std::shared_ptr<net::HttpClient> client,
                                                                 std::string base_url, std::string path,
                                                                 std::string token) {
  net::HttpClientRequest request;
  request.method = "GET";
  request.url = std::move(base_url) + path;
  request.headers.add("Authorization", "Bearer " + token);
  request.headers.add("Accept", "application/json");
  // Plain drops the envelope's text: a 401 whose envelope reports a failure arrives as Status 401,
  // whatever its message says.
  auto result = co_await portal_http::exchange_json(std::move(client), std::move(request),
                                                    portal_http::StatusRule::Plain);
  co_return result;
}

boost::asio::awaitable<PortalResult<base::Json>> dataauth_post_json(std::shared_ptr<net::HttpClient> client,
                                                                    ServiceEndpoint settings,
                                                                    base::Json body) {
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = settings.base_url + kDecidePath;
  request.headers.add("X-Tenant", settings.tenant);
  request.headers.add("X-User", settings.user);
  request.headers.add("Accept", "application/json");
  request.headers.add("Content-Type", "application/json");
  if (settings.api_key) request.headers.add("X-API-Key", *settings.api_key);
  request.body = portal_http::compact(body);
  net::HttpExchange exchange = client->open(std::move(request));
  auto head = co_await portal_http::read_head(exchange);
  if (!head) co_return std::unexpected(std::move(head.error()));
  // Checked before the body is read, so a failure here carries the status but no message from the
  // service.
  if (!portal_http::is_success(head->status))
    co_return std::unexpected(PortalError::status_code(static_cast<std::uint16_t>(head->status)));
  auto payload = co_await read_json_body(exchange, head->headers);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  // The status is known to be 2xx here, so an envelope failure always comes out as a Service error
  // with its message and code, and the rule passed makes no difference.
  co_return portal_http::unwrap(std::move(*payload), head->status, portal_http::StatusRule::Plain);
}

}  // namespace agent::app
