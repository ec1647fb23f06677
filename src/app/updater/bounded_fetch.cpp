#include "app/updater/bounded_fetch.hpp"

namespace app::updater {
namespace bounded_fetch_detail {

// Long enough for any event: the transfer's own time-out ends a stalled one first.
constexpr std::chrono::milliseconds kEventWait{60000};

}  // namespace bounded_fetch_detail

boost::asio::awaitable<base::Result<net::HttpEvent>> next_exchange_event(net::HttpExchange& exchange) {
  for (;;) {
    auto event = co_await exchange.next(bounded_fetch_detail::kEventWait);
    if (!event) co_return base::fail(std::move(event.error()));
    if (*event) co_return std::move(**event);
  }
}

boost::asio::awaitable<base::Result<net::HttpClientResponse>> fetch_bounded(net::HttpClient& client,
                                                                            net::HttpClientRequest request,
                                                                            std::size_t limit,
                                                                            std::string too_large) {
  net::HttpExchange exchange = client.open(std::move(request));
  auto head = co_await next_exchange_event(exchange);
  if (!head) co_return base::fail(std::move(head.error()));
  if (head->kind != net::HttpEvent::Kind::Head) co_return base::fail("the answer ended before its head");
  net::HttpClientResponse response;
  response.status = head->status;
  response.headers = std::move(head->headers);
  for (;;) {
    auto event = co_await next_exchange_event(exchange);
    if (!event) co_return base::fail(std::move(event.error()));
    if (event->kind == net::HttpEvent::Kind::End) co_return response;
    if (event->data.size() > limit - response.body.size())
      co_return base::fail(std::move(too_large), base::ErrorKind::InvalidInput);
    response.body += event->data;
  }
}

}  // namespace app::updater
