/*
 * Decides from a request's method, path and headers whether it is answered before its body is
 * read. A table names the routes that need the local token; a failed check there is counted in the
 * shared statistics and answered with 401, and a GET that announces a body gets 413. A head that
 * passes yields no response, and the request goes on.
 */
#include "app/llm/proxy_gate.hpp"

#include <charconv>
#include <string_view>

#include "app/llm/proxy_chat.hpp"

namespace app::llm {

namespace proxy_gate_detail {

// The routes that check the token, with the path their log entries name.
struct TokenRoute {
  std::string_view method;
  std::string_view path;
  const char* logged_path;
  // Chooses the form of the refusal: a JSON error and the announced length for chat, plain text
  // and a length of 0 for the model list.
  bool chat;
};
constexpr TokenRoute kTokenRoutes[] = {
    {"POST", kLoggedChatPath, kLoggedChatPath, true},
    {"POST", "/chat/completions", kLoggedChatPath, true},
    {"GET", kLoggedModelsPath, kLoggedModelsPath, false},
    {"GET", "/models", kLoggedModelsPath, false},
};

// Matches method and path exactly; null means the route checks no token here. The pointer refers
// to the constant table, so it stays valid.
const TokenRoute* token_route_of(const net::HttpRequest& head) {
  for (const TokenRoute& route : kTokenRoutes) {
    if (route.method == head.method && route.path == head.path) return &route;
  }
  return nullptr;
}

// The body length the head announces: what a refused chat request's log entry counts, since its
// body is never read. 0 for a chunked body or a length that does not read as one.
std::uint64_t announced_length(const net::HttpHeaders& headers) {
  const auto text = headers.find("content-length");
  if (!text) return 0;
  std::uint64_t length = 0;
  // The whole text must be digits: "120" gives 120, while "12a" stops early and gives 0, as does a
  // number too large for 64 bits.
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
  return error == std::errc{} && end == text->data() + text->size() ? length : 0;
}

}  // namespace proxy_gate_detail

net::HttpResponse proxy_body_too_large() {
  return error_response(413, "request too large", "invalid_request");
}

// An empty configured token proves nothing, so it is ruled out before the headers are compared.
bool proves_proxy_token(const ProxyRouteState& routes, const net::HttpRequest& head) {
  return !routes.local_token->get().empty() && check_local_token(routes, head.headers);
}

// Raises neither the success nor the error counter, so refusals leave the average latency alone.
boost::asio::awaitable<void> count_token_refusal(const ProxyRouteState& routes, const char* logged_path,
                                                 std::uint64_t bytes_in) {
  auto stats = co_await routes.stats->lock();
  stats->requests = state::saturating_add(stats->requests, 1);
  stats->auth_fails = state::saturating_add(stats->auth_fails, 1);
  state::push_capped_80(*stats,
                        {state::now_ms(), logged_path, false, 401, 0, bytes_in, 0, kInvalidLocalToken});
}

boost::asio::awaitable<std::optional<net::HttpResponse>> refuse_proxy_head(
    std::shared_ptr<const ProxyRouteState> routes, const net::HttpRequest& head) {
  namespace d = proxy_gate_detail;
  // The token comes first: a GET for the models with a body and no token gets 401, not 413.
  if (const d::TokenRoute* route = d::token_route_of(head);
      route && !check_local_token(*routes, head.headers)) {
    co_await count_token_refusal(*routes, route->logged_path,
                                 route->chat ? d::announced_length(head.headers) : 0);
    co_return route->chat ? error_response(401, kInvalidLocalToken, "auth_error")
                          : net::HttpResponse::text(401, kInvalidLocalToken);
  }
  if (head.method == "GET" && net::announces_body(head.headers)) co_return proxy_body_too_large();
  co_return std::nullopt;
}

}  // namespace app::llm
