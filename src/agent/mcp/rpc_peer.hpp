// The JSON-RPC 2.0 side of one MCP connection: integer ids, answers matched in any order, one
// service loop that reads the server's messages, answers its requests ("ping" with an empty
// result, anything else with -32601) and publishes its list changes; and the handshake.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agent/mcp/mcp_error.hpp"
#include "agent/mcp/notification_channel.hpp"
#include "agent/mcp/server_message.hpp"
#include "agent/mcp/task_end.hpp"
#include "base/async_mutex.hpp"
#include "base/async_queue.hpp"
#include "base/json_fwd.hpp"
#include "base/wake_signal.hpp"

namespace base {
class ChildProcess;
}

namespace agent::mcp {

using Duration = std::chrono::steady_clock::duration;

inline constexpr std::size_t kMaxMessageLine = 16u << 20;  // bytes of one message line from a server

// One message from the server, or an answer of it that did not read (read_server_message).
using Incoming = std::expected<base::Json, UnreadMessage>;

// A channel of whole JSON-RPC messages.
class McpTransport {
 public:
  virtual ~McpTransport() = default;
  // The next message from the server; nothing once its stream has ended. A message that does not
  // read is skipped, unless it answers a request: that request then fails with the reason.
  virtual boost::asio::awaitable<std::expected<std::optional<Incoming>, TransportError>> receive() = 0;
  // One message to the server; sends from several tasks do not interleave.
  virtual boost::asio::awaitable<std::expected<void, TransportError>> send(const base::Json& message) = 0;
  // Runs once when the connection's service loop has ended: a transport ends its own tasks here.
  virtual boost::asio::awaitable<void> shutdown() { co_return; }
};

// MCP over stdio: one compact JSON message per line on the server's standard input and output.
class StdioLineTransport : public McpTransport {
 public:
  explicit StdioLineTransport(std::shared_ptr<base::ChildProcess> child);
  boost::asio::awaitable<std::expected<std::optional<Incoming>, TransportError>> receive() override;
  // A line once begun is written whole, even when the caller stops waiting for it.
  boost::asio::awaitable<std::expected<void, TransportError>> send(const base::Json& message) override;

  struct Writer {
    std::shared_ptr<base::ChildProcess> child;
    base::AsyncMutex write_lock;  // one line at a time
  };

 private:
  std::shared_ptr<base::ChildProcess> child_;
  std::shared_ptr<Writer> writer_;
  std::string buffer_;
  std::size_t pos_ = 0;   // start of the unread bytes
  std::size_t scan_ = 0;  // bytes after pos_ known to hold no line feed
};

// The initialize parameters: protocol "2025-11-25", no capabilities, client "zel-agent" "0.1.0".
inline constexpr const char* kClientName = "zel-agent";
inline constexpr const char* kClientVersion = "0.1.0";
inline constexpr const char* kLegacyProtocolVersion = "2025-11-25";
inline constexpr const char* kPreferredProtocolVersion = "2026-07-28";

// The client handler: what the initialize request says, and where list changes are published.
struct McpClientHandler {
  base::Json info;
  NotificationSender notifications;
};

McpClientHandler mcp_client_info(const NotificationSender& notifications);

// The start-up offer: "server/discover" with the preferred versions first, the classic initialize
// for the legacy version as fallback.
struct ProtocolOffer {
  std::vector<std::string> preferred;
  std::string legacy;
};
std::optional<ProtocolOffer> offered_protocol_versions(bool legacy_only);

class RpcPeer : public std::enable_shared_from_this<RpcPeer> {
 public:
  RpcPeer(std::unique_ptr<McpTransport> transport, McpClientHandler handler);

  // Starts the service loop on `executor`; its end is the returned handle's.
  TaskEnd start(const boost::asio::any_io_executor& executor);
  // Fires the cancellation token: the service loop ends.
  void cancel();

  struct Sent {
    std::int64_t id = 0;
  };
  // One request; with a time-out, its expiry sends "notifications/cancelled" (the id, reason
  // "request timeout") and fails with Timeout. A dropped call sends nothing.
  boost::asio::awaitable<std::expected<base::Json, RpcFailure>> request(std::string method, base::Json params,
                                                                        std::optional<Duration> timeout);
  boost::asio::awaitable<std::expected<void, TransportError>> notify(std::string method, base::Json params);

  // The handshake: the offer's discovery, the classic initialize, "notifications/initialized".
  boost::asio::awaitable<std::expected<void, InitFailure>> handshake(
      const std::optional<ProtocolOffer>& offer);

  const base::Json& server_info() const { return server_info_; }

 private:
  struct Answer {
    enum class Kind : std::uint8_t { Result, Error, Unread };
    Kind kind = Kind::Result;
    base::Json result;
    std::int64_t code = 0;
    std::string message;  // Error: the server's message; Unread: the reader's text
  };

  boost::asio::awaitable<void> service_loop(TaskEndMark mark);
  boost::asio::awaitable<bool> wait_stop();
  void route(base::Json message, const boost::asio::any_io_executor& executor);
  void deliver(std::int64_t id, Answer answer);
  void deliver_unmatched(const base::Json& id, Answer answer);
  void end_loop(std::optional<TransportError> error);
  RpcFailure closed_failure();
  boost::asio::awaitable<std::expected<base::Json, RpcFailure>> exchange(base::Json message,
                                                                         base::QueueReceiver<Answer>& answer);

  std::unique_ptr<McpTransport> transport_;
  McpClientHandler handler_;
  std::atomic<std::int64_t> next_id_{0};
  std::atomic<bool> stopped_{false};
  std::unique_ptr<base::WakeSignal> stop_signal_;
  std::mutex pending_lock_;  // guards the members below
  std::map<std::int64_t, base::QueueSender<Answer>> pending_;
  bool ended_ = false;
  std::optional<TransportError> end_error_;
  base::Json server_info_;
};

}  // namespace agent::mcp
