// The updater's HTTP reads: the events of an exchange one by one (the package download), and the
// manifest answer held under the manifest's byte cap.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace app::updater {

// The next event (head, piece or end); the client's error when the transfer fails. No wait limit
// of its own: the request's whole-transfer time-out ends a stalled transfer.
boost::asio::awaitable<base::Result<net::HttpEvent>> next_exchange_event(net::HttpExchange& exchange);

// The answer with its whole body, as long as the body stays within kManifestBodyLimit. A longer
// body is not read further and answers manifest_too_large_text() (kind InvalidInput). Transport
// failures answer the client's error.
boost::asio::awaitable<base::Result<net::HttpClientResponse>> fetch_manifest(net::HttpClient& client,
                                                                             net::HttpClientRequest request);

}  // namespace app::updater
