// The connection runs of the connector hub: connecting one connector (under its own asynchronous
// lock, so that a connection and a disconnect of one connector never overlap), registering its
// tools with the agent, disconnecting it (only a mark for the running connection when it is busy),
// and the request-path operations that add, replace, remove, enable and disable connectors.
//
// A connection run that is cancelled part-way (the application closing, the task dropped) releases
// the lock with its frame, has registered either all of its tools or none, and leaves the
// connector "disabled" (gone from the configuration or switched off) or "failed".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/mcp/mcp_config.hpp"
#include "agent/mcp/mcp_session.hpp"

namespace agent::app {

class McpHub;

inline constexpr std::chrono::seconds kHttpConnectTimeoutCap{30};
inline constexpr const char* kConnectCancelledText = "连接已中断：连接过程被取消";

// The tools of one listing as registered: model-facing names in the server's order, and the
// warnings of tools that were refused or of a failed listing.
struct ConnectorTools {
  std::vector<std::string> names;
  std::vector<std::string> warnings;
};

// The entry's URL without surrounding white space and without any trailing "/".
std::string connector_endpoint(std::string_view url);

// The configured headers in name order; with a token, every "Authorization" (any case) is replaced
// by "Authorization: Bearer <token>" at the end.
std::vector<std::pair<std::string, std::string>> connector_header_pairs(
    const std::map<std::string, std::string>& headers, const std::optional<std::string>& token);

// Takes the connector's registered tool names out of its live record (made when missing) and
// removes each from the agent's registry.
void unregister_connector_tools(McpHub& hub, std::string_view name);

// Withdraws the connector's earlier tools and registers the listed ones the filter admits, all in
// one step (nothing here waits). "tools/list 失败：{}" for a failed listing; "工具 {} 跳过：{}" for a
// tool whose name is taken. The caller records the names. The tools of a workspace's connector
// (source "ws") are filed as WorkspaceConnectorTool, which checks the workspace scope at each call.
ConnectorTools install_connector_tools(const std::shared_ptr<McpHub>& hub, std::string_view name,
                                       const mcp::McpServerEntry& entry,
                                       const mcp::McpResult<std::vector<mcp::McpToolInfo>>& listed,
                                       const std::shared_ptr<mcp::McpSession>& client);

// Opens the transport of the entry (stdio, or HTTP with the bearer token) with its one retry.
boost::asio::awaitable<mcp::McpResult<std::shared_ptr<mcp::McpSession>>> open_connector_session(
    std::shared_ptr<McpHub> hub, std::string name, mcp::McpServerEntry entry);

// The connection routine, run as a recorded connection run (a shutdown cancels it at once, and
// once the shutdown has begun it does not start). Never fails: every outcome is the connector's
// record and status.
boost::asio::awaitable<void> connect_connector(std::shared_ptr<McpHub> hub, std::string name);

// Stops the notification task, withdraws the tools and empties the record (made when missing);
// answers the record's client, still open. Only with the connector's lock held.
std::shared_ptr<mcp::McpSession> detach_connector(McpHub& hub, std::string_view name);

// detach_connector, then closes the client and sets "disabled". Only with the connector's lock
// held.
boost::asio::awaitable<void> close_connector(std::shared_ptr<McpHub> hub, std::string name);

// Closes the connector now when its lock is free; otherwise leaves a mark that the running
// connection honours. Never waits for a connection.
boost::asio::awaitable<void> disconnect_connector(std::shared_ptr<McpHub> hub, std::string name);

// Starts connect_connector as a task of its own on the current executor; nothing waits for it.
boost::asio::awaitable<void> start_connect_task(std::shared_ptr<McpHub> hub, std::string name);

// --- request-path operations ---------------------------------------------------------------------

// Adds the user-layer entry; when enabled, connects in the background. The entry's `enabled`.
boost::asio::awaitable<std::expected<bool, std::string>> add_connector(std::shared_ptr<McpHub> hub,
                                                                       std::string name,
                                                                       mcp::McpServerEntry entry);
// Replaces the user-layer entry; when the old or new entry is enabled, disconnects, then connects
// in the background when the new one is enabled. Whether either was enabled.
boost::asio::awaitable<std::expected<bool, std::string>> update_connector(std::shared_ptr<McpHub> hub,
                                                                          std::string name,
                                                                          mcp::McpServerEntry entry);
// Removes the user-layer entry, disconnects, deletes its stored token and its live record (kept when
// the workspace layer still has the name: the record is then that connector's).
boost::asio::awaitable<std::expected<void, std::string>> remove_connector(std::shared_ptr<McpHub> hub,
                                                                          std::string name);
// Sets the flag; enabling awaits the connection attempt, disabling the disconnect.
boost::asio::awaitable<std::expected<void, std::string>> switch_connector(std::shared_ptr<McpHub> hub,
                                                                          std::string name, bool enabled);

}  // namespace agent::app
