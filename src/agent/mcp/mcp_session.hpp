// A live connection to one MCP server: its requests under the connection's time-out, the paged
// listings, tool calls, prompts and resources, its notification channel, and its close. Connected
// over stdio by connect_stdio_with_retry.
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
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/mcp/mcp_error.hpp"
#include "agent/mcp/notification_channel.hpp"
#include "agent/mcp/rpc_peer.hpp"
#include "agent/mcp/task_end.hpp"
#include "base/json_fwd.hpp"

namespace agent::mcp {

class StdioChild;

struct McpToolInfo {
  std::string name;
  std::string description;
  base::Json input_schema;
};

struct McpPromptInfo {
  std::string name;
  std::string description;
};

struct McpResourceInfo {
  std::string uri;
  std::string name;
  std::string description;
  std::string mime_type;
};

template <class T>
using McpResult = std::expected<T, McpError>;

inline constexpr std::uint32_t kListPageLimit = 32;
inline constexpr std::chrono::seconds kCloseWait{3};
inline constexpr std::chrono::seconds kDefaultRequestTimeout{60};

// The request time-out of an entry's `timeout_secs`: that many seconds, 0 raised to 1, 60 when absent.
Duration request_timeout_for(std::optional<std::uint64_t> timeout_secs);

class McpSession {
 public:
  virtual ~McpSession() = default;
  virtual boost::asio::awaitable<McpResult<std::vector<McpToolInfo>>> list_tools_paged() = 0;
  // `arguments` null or an object; any other kind fails before anything is sent.
  virtual boost::asio::awaitable<McpResult<base::Json>> call_tool(std::string name, base::Json arguments) = 0;
  virtual boost::asio::awaitable<McpResult<std::vector<McpPromptInfo>>> list_prompts_paged() = 0;
  virtual boost::asio::awaitable<McpResult<base::Json>> get_prompt(std::string name,
                                                                   base::Json arguments) = 0;
  virtual boost::asio::awaitable<McpResult<std::vector<McpResourceInfo>>> list_resources_paged() = 0;
  virtual boost::asio::awaitable<McpResult<base::Json>> read_resource(std::string uri) = 0;
  virtual NotificationReceiver subscribe_notifications() = 0;
  virtual std::string_view transport_kind() const = 0;
  // Shuts the session down and waits at most 3 s for its service task; never fails.
  virtual boost::asio::awaitable<void> close() = 0;
};

// The one implementation, for every transport.
class McpConnection : public McpSession {
 public:
  enum class Kind : std::uint8_t { Stdio = 0, Http = 1 };

  McpConnection(Kind kind, std::shared_ptr<RpcPeer> peer, NotificationSender notifications,
                Duration request_timeout, std::shared_ptr<std::atomic<bool>> closed, TaskEnd service_task,
                std::shared_ptr<StdioChild> stdio_child);
  ~McpConnection() override;  // the shutdown step, without waiting

  boost::asio::awaitable<McpResult<std::vector<McpToolInfo>>> list_tools_paged() override;
  boost::asio::awaitable<McpResult<base::Json>> call_tool(std::string name, base::Json arguments) override;
  boost::asio::awaitable<McpResult<std::vector<McpPromptInfo>>> list_prompts_paged() override;
  boost::asio::awaitable<McpResult<base::Json>> get_prompt(std::string name, base::Json arguments) override;
  boost::asio::awaitable<McpResult<std::vector<McpResourceInfo>>> list_resources_paged() override;
  boost::asio::awaitable<McpResult<base::Json>> read_resource(std::string uri) override;
  NotificationReceiver subscribe_notifications() override;
  std::string_view transport_kind() const override;
  boost::asio::awaitable<void> close() override;

  // One request under the session's time-out, its failure converted.
  boost::asio::awaitable<McpResult<base::Json>> mcp_request(std::string method, base::Json params);
  // The server's process id for a stdio session, else 0.
  int server_pid() const;

 private:
  void session_shutdown();
  template <class Info>
  boost::asio::awaitable<McpResult<std::vector<Info>>> list_paged(const char* method, const char* member);

  Kind kind_;
  Duration request_timeout_;
  std::shared_ptr<RpcPeer> peer_;
  NotificationSender notifications_;
  std::shared_ptr<std::atomic<bool>> closed_;
  std::mutex cancel_lock_;
  bool cancel_fired_ = false;
  std::mutex task_lock_;
  std::optional<TaskEnd> service_task_;
  std::shared_ptr<StdioChild> stdio_child_;
};

// The text items of a tool-call result joined by "\n".
std::string call_result_text(const base::Json& result);

// The prompts, or an empty list on any failure.
boost::asio::awaitable<std::vector<McpPromptInfo>> list_prompts_or_empty(McpSession& session);

// Hands a started connection to its service task, which reports an end nobody asked for.
std::shared_ptr<McpSession> spawn_connection_task(const boost::asio::any_io_executor& executor,
                                                  McpConnection::Kind kind, std::shared_ptr<RpcPeer> peer,
                                                  TaskEnd loop, NotificationSender notifications,
                                                  Duration request_timeout,
                                                  std::shared_ptr<StdioChild> child);

// One stdio connect attempt: start the server, hand-shake within `timeout`, start the session with
// `timeout` as its request time-out (`request_timeout` in its place when given: tests shorten it).
boost::asio::awaitable<McpResult<std::shared_ptr<McpSession>>> connect_stdio_server(
    Duration timeout, std::string command, std::vector<std::string> args,
    std::map<std::string, std::string> env, bool legacy_only,
    std::optional<Duration> request_timeout = std::nullopt);

// The attempt with the discovery offered, and once more with the classic initialize alone after a
// failure other than Spawn, Timeout, AuthRequired, RedirectRefused or Config (logged as a warning).
boost::asio::awaitable<McpResult<std::shared_ptr<McpSession>>> connect_stdio_with_retry(
    Duration timeout, std::string command, std::vector<std::string> args,
    std::map<std::string, std::string> env, std::optional<Duration> request_timeout = std::nullopt);

}  // namespace agent::mcp
