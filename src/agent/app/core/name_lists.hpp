// Flat name lists out of layered registries. Each copies names out of data its caller keeps locked
// for the call, and keeps nothing afterwards.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/core/agent_profiles.hpp"
#include "agent/mcp/mcp_config.hpp"

namespace agent::app {

// Plug-in name to the agents it brings, in the order they were registered.
using PluginAgentMap = std::map<std::string, std::vector<AgentSpec>>;

// The switched-on connectors of the user layer, then of the plug-in entries, then of the workspace
// entries, each layer in name order; a name on in two layers is listed twice.
std::vector<std::string> enabled_connector_names(const mcp::McpConfig& user, const mcp::McpConfig& plugin,
                                                 const mcp::McpConfig& workspace);

// The agents' names plug-in by plug-in in name order; a name two plug-ins bring is listed twice.
std::vector<std::string> runtime_plugin_agent_names(const PluginAgentMap& plugins);

}  // namespace agent::app
