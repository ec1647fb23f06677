// The workspace, file-browsing, connector configuration and connection, connector OAuth and browser
// log-in commands, whose handlers are not in place yet: each answers agent_error
// "命令「<name>」尚未接入" without touching the application.
#pragma once

#include "agent/app/protocol/command_handler.hpp"

namespace agent::app::protocol {

// Types are listed one by one because these commands do not stand together in the command table:
// ListWorkspaces comes near its start and ListWorkspaceDir after ImportTeam, so an index range
// would also take in unrelated commands.
template <class Command>
concept PendingConnectionCommand =
    std::same_as<Command, ListWorkspaces> || std::same_as<Command, CreateWorkspace> ||
    std::same_as<Command, AddLocalWorkspace> || std::same_as<Command, PickLocalDirectory> ||
    std::same_as<Command, RemoveWorkspace> || std::same_as<Command, OpenWorkspaceFolder> ||
    std::same_as<Command, SelectWorkspace> || std::same_as<Command, SearchWorkspaceFiles> ||
    std::same_as<Command, ListWorkspaceDir> || std::same_as<Command, RevealWorkspacePath> ||
    std::same_as<Command, ReadWorkspaceFile> || std::same_as<Command, ListMcpServers> ||
    std::same_as<Command, GetMcpServer> || std::same_as<Command, AddMcpServer> ||
    std::same_as<Command, UpdateMcpServer> || std::same_as<Command, RemoveMcpServer> ||
    std::same_as<Command, SetMcpEnabled> || std::same_as<Command, WsMcpTrust> ||
    std::same_as<Command, ListWsPlugins> || std::same_as<Command, WsPluginTrust> ||
    std::same_as<Command, McpConnect> || std::same_as<Command, McpDisconnect> ||
    std::same_as<Command, TestMcpServer> || std::same_as<Command, McpAuthStart> ||
    std::same_as<Command, McpAuthCallback> || std::same_as<Command, McpCookieLoginStart> ||
    std::same_as<Command, McpCookieLoginCancel> || std::same_as<Command, PluginAuthStart>;

// Works on the concept, so a command outside the list finds no match here instead of being
// answered as unavailable. A non-template handler for a listed command wins over this template
// wherever both declarations are visible.
template <PendingConnectionCommand Command>
CommandResult handle_command(AgentApp&, Command) {
  // The index is fixed at compile time by the command's type and is all the answer needs.
  return unavailable_command(kCommandIndex<Command>);
}

}  // namespace agent::app::protocol
