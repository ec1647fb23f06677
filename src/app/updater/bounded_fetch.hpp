// Reading an HTTP answer as it arrives, so that the updater never holds more of a body than it
// means to: the events of an exchange one by one, and a whole answer under a byte cap.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <string>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace app::updater {

// The next event (head, piece or end); the client's error when the transfer fails. No wait limit
// of its own: the request's whole-transfer time-out ends a stalled transfer.
boost::asio::awaitable<base::Result<net::HttpEvent>> next_exchange_event(net::HttpExchange& exchange);

// The answer with its whole body, as long as the body stays within `limit` bytes. A longer body
// is not read further: the transfer is abandoned and the answer is `too_large` (kind
// InvalidInput). Transport failures answer the client's error.
boost::asio::awaitable<base::Result<net::HttpClientResponse>> fetch_bounded(net::HttpClient& client,
                                                                            net::HttpClientRequest request,
                                                                            std::size_t limit,
                                                                            std::string too_large);

}  // namespace app::updater
