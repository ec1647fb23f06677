// The connector log-in commands: the OAuth authorisation-code log-in of a remote connector with a
// loopback redirect (its start, with dynamic client registration when no client id is configured,
// and the by-hand completion with the pasted "state#code"), the browser cookie log-in of a market
// or plug-in connector and its cancelling, and the renewal of a package's log-in.
//
// The loopback log-in table is touched only inside the hub's "auth lock", the browser log-in table
// only inside its "logins lock"; neither is held across a request.
#pragma once

#include <chrono>

#include "agent/app/protocol/command_handler.hpp"

namespace agent::app::protocol {

inline constexpr std::chrono::seconds kOAuthRequestTimeout{15};
inline constexpr const char* kRegistrationClientName = "zel-agent";

CommandResult handle_command(AgentApp& app, McpAuthStart command);
CommandResult handle_command(AgentApp& app, McpAuthCallback command);
CommandResult handle_command(AgentApp& app, McpCookieLoginStart command);
CommandResult handle_command(AgentApp& app, McpCookieLoginCancel command);
CommandResult handle_command(AgentApp& app, PluginAuthStart command);

}  // namespace agent::app::protocol
