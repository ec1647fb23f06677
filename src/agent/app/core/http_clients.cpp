/*
 * Builds up to three HTTP clients on demand, each from its own settings, and hands out shared
 * ownership of them. The three accessors pass through client_from, which refuses, reuses or builds
 * under one lock. end takes the same lock, so once its flag is set no further client can enter a
 * slot.
 */
#include "agent/app/core/http_clients.hpp"

#include <exception>
#include <string>
#include <utility>

namespace agent::app {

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

// User agent, connect timeout and redirect limit keep the defaults of net::HttpClientOptions.
net::HttpClientOptions upload_http_client_options() {
  net::HttpClientOptions options;
  options.timeout = kUploadRequestTimeout;
  return options;
}

AgentHttpClients::AgentHttpClients(boost::asio::any_io_executor runtime)
    : runtime_(std::move(runtime)),
      app_{nullptr, app_http_client_options(), "build http client"},
      market_{nullptr, market_http_client_options(), "build market http client"},
      upload_{nullptr, upload_http_client_options(), "build upload http client"} {}

base::Result<std::shared_ptr<net::HttpClient>> AgentHttpClients::client_from(Slot& slot) {
  std::lock_guard lock(clients_lock_);
  // Checked before the slot, because end empties the slots and an empty one would otherwise be
  // built anew.
  if (ended_) return base::fail(std::string(kClientsEndedText), base::ErrorKind::Cancelled);
  if (slot.client) return slot.client;
  try {
    // A throwing constructor leaves before the assignment, so slot.client stays null.
    slot.client = std::make_shared<net::HttpClient>(runtime_, slot.options);
  } catch (const std::exception& e) {
    return base::fail(std::string(slot.build_step) + ": " + e.what());
  }
  return slot.client;
}

base::Result<std::shared_ptr<net::HttpClient>> AgentHttpClients::shared_http_client() {
  return client_from(app_);
}

base::Result<std::shared_ptr<net::HttpClient>> AgentHttpClients::market_http_client() {
  return client_from(market_);
}

base::Result<std::shared_ptr<net::HttpClient>> AgentHttpClients::upload_http_client() {
  return client_from(upload_);
}

void AgentHttpClients::end() {
  // Declared outside the inner block so that these references outlive the lock. A second call
  // moves only null pointers.
  std::shared_ptr<net::HttpClient> dropped[3];
  {
    std::lock_guard lock(clients_lock_);
    ended_ = true;
    dropped[0] = std::move(app_.client);
    dropped[1] = std::move(market_.client);
    dropped[2] = std::move(upload_.client);
  }
  // The clients close (on their strands) as the last holders let them go, outside the lock.
}

}  // namespace agent::app
