// The gate of a local proxy's server on each request's head. A proxy can listen beyond loopback,
// and before its body is read a request proves nothing but its token: one that carries the token
// always finds room among the connections and has its body read; one without it on a route that
// checks the token is answered and counted as the route would answer it (401) from its head alone,
// its body never read; no route that takes GET reads a body. Whatever is left unproven (every
// request of a proxy whose token is empty) is read under a deadline and a minimum rate and makes
// room first.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/llm/proxy_server.hpp"
#include "net/http_types.hpp"

namespace app::llm {

// An unproven body must arrive whole within this time, and after its first second at this many
// bytes per second at least.
inline constexpr std::chrono::seconds kProxyUntrustedBodyTimeout{15};
inline constexpr std::size_t kProxyUntrustedBodyRate = 65536;

// Whether the head carries the configured token (never when the token is empty).
bool proves_proxy_token(const ProxyRouteState& routes, const net::HttpRequest& head);

// The answer to a head refused before its body: the token routes' 401 (counted and logged as the
// routes count it) or, for a body on a GET route, 413; nothing for a head that goes on.
boost::asio::awaitable<std::optional<net::HttpResponse>> refuse_proxy_head(
    std::shared_ptr<const ProxyRouteState> routes, const net::HttpRequest& head);

// Counts a request that the local-token check refused and logs it under `logged_path`.
boost::asio::awaitable<void> count_token_refusal(const ProxyRouteState& routes, const char* logged_path,
                                                 std::uint64_t bytes_in);

// The answer to a body larger than the proxy takes.
net::HttpResponse proxy_body_too_large();

}  // namespace app::llm
