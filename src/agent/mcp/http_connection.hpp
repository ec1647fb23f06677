// MCP over streamable HTTP: the transport that posts each client message through the HTTP adapter,
// keeps the session id and the negotiated protocol version, reads the standing event stream
// (resumed with the last event id), re-initialises an expired session once and deletes the session
// when it shuts down; and the connection set-up with its handshake under the entry's time-out.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/mcp/http_adapter.hpp"
#include "agent/mcp/mcp_session.hpp"
#include "agent/mcp/rpc_peer.hpp"

namespace agent::mcp {

struct StreamableHttpConfig {
  std::string url;
  HeaderMap headers;
  std::uint64_t max_event_bytes = kMaxEventBytes;
  // The standing stream's reconnection wait for a count n of failed openings: base × 2^n.
  std::chrono::milliseconds retry_base{1000};
  Duration delete_limit = std::chrono::seconds(5);
};

class StreamableHttpTransport : public McpTransport {
 public:
  StreamableHttpTransport(boost::asio::any_io_executor executor, HttpAdapter adapter,
                          StreamableHttpConfig config);
  ~StreamableHttpTransport() override;

  boost::asio::awaitable<std::expected<std::optional<Incoming>, TransportError>> receive() override;
  boost::asio::awaitable<std::expected<void, TransportError>> send(const base::Json& message) override;
  boost::asio::awaitable<void> shutdown() override;

  struct State;

 private:
  StreamableHttpTransport(std::pair<base::QueueSender<Incoming>, base::QueueReceiver<Incoming>> queue,
                          boost::asio::any_io_executor executor, HttpAdapter adapter,
                          StreamableHttpConfig config);

  std::shared_ptr<State> state_;
  base::QueueReceiver<Incoming> inbound_;
};

struct HttpConnectOptions {
  std::chrono::milliseconds retry_base{1000};
  // The session's request time-out in place of the handshake's (tests shorten it).
  std::optional<Duration> request_timeout;
};

// One attempt: the handshake within `timeout` over a transport on `client` (which follows no
// redirects), then the connection's service task.
boost::asio::awaitable<McpResult<std::shared_ptr<McpSession>>> open_http_connection(
    Duration timeout, std::shared_ptr<net::HttpClient> client, std::string url, HeaderMap headers,
    bool legacy_only, HttpConnectOptions options = {});

// The attempt with the discovery offered, and once more with the classic initialize alone after a
// failure other than Spawn, Timeout, AuthRequired, RedirectRefused or Config (logged as a warning).
boost::asio::awaitable<McpResult<std::shared_ptr<McpSession>>> connect_http_with_retry(
    Duration timeout, std::shared_ptr<net::HttpClient> client, std::string url, HeaderMap headers,
    HttpConnectOptions options = {});

}  // namespace agent::mcp
