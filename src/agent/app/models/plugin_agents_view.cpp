#include "agent/app/models/plugin_agents_view.hpp"

#include <nlohmann/json.hpp>

namespace agent::app {

base::Json plugin_agents_json(PluginAgentMap agents_by_plugin, const AgentView& view) {
  base::Json out = base::Json::object();
  for (auto& [plugin, specs] : agents_by_plugin) {
    base::Json agents = base::Json::array();
    for (const AgentSpec& spec : specs) agents.push_back(view(spec));
    specs.clear();
    out[plugin] = std::move(agents);
  }
  return out;
}

}  // namespace agent::app
