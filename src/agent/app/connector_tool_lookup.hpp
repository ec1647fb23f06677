// How the hub's resource and prompt tools find the connectors they ask: the targets of a listing,
// the check that a named connector is connected, and its live session; and the traits the four
// tools share. Each lookup reads the live records under "servers lock" and lets it go before
// anything is sent to a server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/tool_definition.hpp"
#include "agent/mcp/mcp_session.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class McpHub;

// The traits the four resource and prompt tools share: read-only and reaching outside services;
// no capability, group or path, so no guard holds a call for approval on their account.
ToolTraits hub_reader_traits();

// "连接器 '{server}' 未连接"
std::string connector_not_connected_text(std::string_view server);

// A listing's targets: the string member "server" alone (connected or not), else every connected
// connector by name; nothing when no "server" is given and none is connected.
std::optional<std::vector<std::string>> listing_targets(const McpHub& hub, const base::Json& args);

// Nothing when `server` is connected; else "{tool}: 连接器 '{server}' 未连接或不存在。" and the
// connected names joined by "、" after "已连接：", or "当前没有已连接的连接器".
std::optional<std::string> unconnected_server_message(const McpHub& hub, std::string_view tool,
                                                      std::string_view server);

// The connector's live session as it is now; null when it has none (or no live record).
std::shared_ptr<mcp::McpSession> connector_session(const McpHub& hub, std::string_view server);

}  // namespace agent::app
