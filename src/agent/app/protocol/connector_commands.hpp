// The connector configuration and connection commands: listing and detail, adding, editing,
// removing and switching connectors in the user layer or in a registered workspace's connector
// file, trusting a workspace's connectors or plug-ins, connecting and disconnecting, and trying a
// configuration with a private client.
//
// User-layer edits save mcp.json before any connection is touched; the hub's "cfg lock" and
// "servers lock" are each taken inside the hub's own calls, never one under the other. Workspace
// edits rewrite the workspace's file, then refresh the workspace scope; the switch and the trust
// commands connect or disconnect in tasks the reply does not wait for.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "agent/app/protocol/command_handler.hpp"
#include "agent/mcp/mcp_config.hpp"

namespace agent::app::protocol {

CommandResult handle_command(AgentApp& app, ListMcpServers command);
CommandResult handle_command(AgentApp& app, GetMcpServer command);
CommandResult handle_command(AgentApp& app, AddMcpServer&& command);
CommandResult handle_command(AgentApp& app, UpdateMcpServer&& command);
CommandResult handle_command(AgentApp& app, RemoveMcpServer command);
CommandResult handle_command(AgentApp& app, SetMcpEnabled command);
CommandResult handle_command(AgentApp& app, WsMcpTrust command);
CommandResult handle_command(AgentApp& app, ListWsPlugins command);
CommandResult handle_command(AgentApp& app, WsPluginTrust command);
CommandResult handle_command(AgentApp& app, McpConnect command);
CommandResult handle_command(AgentApp& app, McpDisconnect command);
CommandResult handle_command(AgentApp& app, TestMcpServer&& command);

// The first value of `values` that is an object whose "name" is a text equal to `name`, byte for
// byte; values without such a member are skipped.
std::optional<Json> find_json_object_by_name(std::vector<Json> values, std::string_view name);

// A request's `config` (as sent, a member given twice kept) as a connector entry: "配置非法：" +
// the reader's text, "配置非法：duplicate field `type`" for a repeated member.
AppResult<mcp::McpServerEntry> parse_connector_config(const Json& config);

}  // namespace agent::app::protocol
