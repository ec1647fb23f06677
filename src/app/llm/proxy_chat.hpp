// The chat-completions route of a local proxy: one request becomes one model.infer call to the
// provider ("stream" forced to false, the configured model filled in), and the provider's whole
// answer goes back as it came, or, to a client that asked for a stream, as an event stream of
// one chunk with the whole answer. Every request is counted and logged in the proxy's statistics.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/llm/proxy_server.hpp"
#include "net/http_types.hpp"

namespace app::llm {

// No mesh frame carries more than 4 MiB, so no larger request could be forwarded.
inline constexpr std::size_t kMaxChatBody = std::size_t{4} << 20;

// {"error": {"message": <message>, "type": <type>}} as application/json.
net::HttpResponse error_response(unsigned status, std::string_view message, std::string_view type);

boost::asio::awaitable<net::HttpResponse> proxy_chat_completions(
    std::shared_ptr<const ProxyRouteState> routes, net::HttpRequest request);

// Counts a request that passed the token check once its outcome is known, and logs it.
boost::asio::awaitable<void> record_proxy_outcome(const ProxyRouteState& routes,
                                                  std::chrono::steady_clock::time_point start,
                                                  std::uint64_t bytes_in, std::uint64_t bytes_out,
                                                  std::uint16_t status, bool ok, std::string error);

// The provider's whole chat completion as an event stream: a chunk with the role and the whole
// content, a chunk with finish_reason "stop" (and the usage when the answer has one), and
// "data: [DONE]".
std::string completion_as_event_stream(std::string_view completion, std::string_view fallback_model);

}  // namespace app::llm
