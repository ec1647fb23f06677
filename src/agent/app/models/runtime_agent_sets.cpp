#include "agent/app/models/runtime_agent_sets.hpp"

namespace agent::app {

void collect_agent_names(AgentNameSet& names, const std::vector<AgentSpec>& specs) {
  for (const auto& spec : specs) names.insert(spec.name);
}

std::vector<AgentSpec> apply_builtin_overrides(std::vector<AgentSpec> builtins,
                                               const std::map<std::string, BuiltinOverride>& overrides) {
  for (auto& spec : builtins) {
    const auto found = overrides.find(spec.name);
    if (found == overrides.end()) continue;
    spec.model = found->second.model;
    spec.enabled = found->second.enabled;
  }
  return builtins;
}

std::vector<AgentSpec> filter_plugin_agents(
    const std::vector<AgentSpec>& agents, const AgentNameSet& taken,
    const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<AgentSpec> kept;
  for (const auto& agent : agents) {
    if (taken.contains(agent.name)) continue;
    kept.push_back(agent);
    if (const auto found = overrides.find(agent.name); found != overrides.end())
      kept.back().model = found->second;
  }
  return kept;
}

std::vector<AgentSpec> admit_workspace_agents(const std::vector<AgentSpec>& agents,
                                              const AgentNameSet& taken) {
  AgentNameSet seen;
  std::vector<AgentSpec> kept;
  for (const auto& agent : agents) {
    if (taken.contains(agent.name)) continue;
    if (!seen.insert(agent.name).second) continue;
    kept.push_back(agent);
  }
  return kept;
}

}  // namespace agent::app
