#include "agent/app/http_clients.hpp"

#include <exception>
#include <mutex>
#include <string>

namespace agent::app {

namespace http_clients_detail {

// One process-wide client; filled by its first successful build and never emptied.
struct ClientSlot {
  std::mutex build_lock;  // guards client; held while the first caller builds it
  std::shared_ptr<net::HttpClient> client;
};

base::Result<std::shared_ptr<net::HttpClient>> client_from(ClientSlot& slot,
                                                           const boost::asio::any_io_executor& executor,
                                                           const net::HttpClientOptions& options,
                                                           std::string_view build_step) {
  std::lock_guard lock(slot.build_lock);
  if (slot.client) return slot.client;
  try {
    slot.client = std::make_shared<net::HttpClient>(executor, options);
  } catch (const std::exception& e) {
    return base::fail(std::string(build_step) + ": " + e.what());
  }
  return slot.client;
}

}  // namespace http_clients_detail

net::HttpClientOptions app_http_client_options() {
  net::HttpClientOptions options;
  options.user_agent = std::string(kAppUserAgent);
  options.timeout = kAppRequestTimeout;
  options.connect_timeout = kClientConnectTimeout;
  options.max_redirects = kAppMaxRedirects;
  return options;
}

net::HttpClientOptions market_http_client_options() {
  net::HttpClientOptions options;
  options.user_agent = std::string(kMarketUserAgent);
  options.timeout = kMarketRequestTimeout;
  options.connect_timeout = kClientConnectTimeout;
  return options;
}

net::HttpClientOptions upload_http_client_options() {
  net::HttpClientOptions options;
  options.timeout = kUploadRequestTimeout;
  return options;
}

base::Result<std::shared_ptr<net::HttpClient>> shared_http_client(
    const boost::asio::any_io_executor& executor) {
  // Never destroyed: a client outlives every caller, up to the process's end.
  static auto* const slot = new http_clients_detail::ClientSlot;
  return http_clients_detail::client_from(*slot, executor, app_http_client_options(), "build http client");
}

base::Result<std::shared_ptr<net::HttpClient>> market_http_client(
    const boost::asio::any_io_executor& executor) {
  // Never destroyed: a client outlives every caller, up to the process's end.
  static auto* const slot = new http_clients_detail::ClientSlot;
  return http_clients_detail::client_from(*slot, executor, market_http_client_options(),
                                          "build market http client");
}

base::Result<std::shared_ptr<net::HttpClient>> upload_http_client(
    const boost::asio::any_io_executor& executor) {
  // Never destroyed: a client outlives every caller, up to the process's end.
  static auto* const slot = new http_clients_detail::ClientSlot;
  return http_clients_detail::client_from(*slot, executor, upload_http_client_options(),
                                          "build upload http client");
}

}  // namespace agent::app
