#include "app/updater/updater_http.hpp"

#include "app/updater/update_manifest.hpp"

namespace app::updater {
namespace updater_http_detail {

// Long enough for any event: the transfer's own time-out ends a stalled one first.
constexpr std::chrono::milliseconds kEventWait{60000};

}  // namespace updater_http_detail

boost::asio::awaitable<base::Result<net::HttpEvent>> next_exchange_event(net::HttpExchange& exchange) {
  for (;;) {
    auto event = co_await exchange.next(updater_http_detail::kEventWait);
    if (!event) co_return base::fail(std::move(event.error()));
    if (*event) co_return std::move(**event);
  }
}

boost::asio::awaitable<base::Result<net::HttpClientResponse>> fetch_manifest(net::HttpClient& client,
                                                                             net::HttpClientRequest request) {
  request.response_limit = kManifestBodyLimit;
  auto response = co_await client.send(std::move(request));
  // The client refuses a body past the request's limit with this kind, and nothing else.
  if (!response && response.error().kind == base::ErrorKind::InvalidInput)
    co_return base::fail(manifest_too_large_text(), base::ErrorKind::InvalidInput);
  co_return response;
}

}  // namespace app::updater
