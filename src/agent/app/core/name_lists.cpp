/*
 * Flattens layered registries into plain name lists, appending layer by layer without sorting or
 * removing duplicates.
 */
#include "agent/app/core/name_lists.hpp"

namespace agent::app {

std::vector<std::string> enabled_connector_names(const mcp::McpConfig& user, const mcp::McpConfig& plugin,
                                                 const mcp::McpConfig& workspace) {
  std::vector<std::string> names;
  // Pointers avoid copying the configurations; the order in the braces is the order of the result.
  for (const auto* layer : {&user, &plugin, &workspace}) {
    for (const auto& [name, entry] : *layer) {
      if (entry.enabled) names.push_back(name);
    }
  }
  return names;
}

std::vector<std::string> runtime_plugin_agent_names(const PluginAgentMap& plugins) {
  std::vector<std::string> names;
  for (const auto& [plugin, agents] : plugins) {
    for (const auto& agent : agents) names.push_back(agent.name);
  }
  return names;
}

}  // namespace agent::app
