// The agent application's three process-wide HTTP clients: the application client (portal log-in,
// identity, data-authorisation), the market client and the upload client. Each is built once, by
// the first caller (others asking at the same time wait for it), and then every caller gets the
// same client for the rest of the process, its connection pool with it. A client that cannot be
// built ends the asking operation with an error and its slot stays empty, so the next use tries
// again.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace agent::app {

inline constexpr std::string_view kAppUserAgent = "zel-agent-app/0.1";
inline constexpr std::string_view kMarketUserAgent = "zel-agent-market/0.1";
inline constexpr std::chrono::seconds kAppRequestTimeout{30};
inline constexpr std::chrono::seconds kMarketRequestTimeout{20};
inline constexpr std::chrono::seconds kUploadRequestTimeout{120};
inline constexpr std::chrono::seconds kClientConnectTimeout{5};
inline constexpr long kAppMaxRedirects = 10;

// The settings of each client.
net::HttpClientOptions app_http_client_options();
net::HttpClientOptions market_http_client_options();
net::HttpClientOptions upload_http_client_options();

// Each builds its client on the first call, on `executor` (which must last as long as the process:
// the agent host's runtime), and afterwards answers that client whatever executor is given.
base::Result<std::shared_ptr<net::HttpClient>> shared_http_client(
    const boost::asio::any_io_executor& executor);
base::Result<std::shared_ptr<net::HttpClient>> market_http_client(
    const boost::asio::any_io_executor& executor);
base::Result<std::shared_ptr<net::HttpClient>> upload_http_client(
    const boost::asio::any_io_executor& executor);

}  // namespace agent::app
