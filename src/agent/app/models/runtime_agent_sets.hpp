// The steps that merge the registry's agent sets: a name taken by a set of higher rank (built-in,
// custom, team, plug-in, workspace, highest first) keeps its agent and a newcomer of a lower set
// is left out; the user's overrides change the built-ins and the plug-in agents' models. Names are
// compared byte for byte. No step takes a lock: the registry holds what it reads.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/app/models/agents_file.hpp"

namespace agent::app {

using AgentNameSet = std::set<std::string, std::less<>>;

// Adds every definition's name to `names`.
void collect_agent_names(AgentNameSet& names, const std::vector<AgentSpec>& specs);

// The built-ins in their order with each override's model (none stays none) and enabled applied.
std::vector<AgentSpec> apply_builtin_overrides(std::vector<AgentSpec> builtins,
                                               const std::map<std::string, BuiltinOverride>& overrides);

// One plug-in's agents whose names are not `taken`, in order, each with the model its override
// names (a null override leaves it without one).
std::vector<AgentSpec> filter_plugin_agents(
    const std::vector<AgentSpec>& agents, const AgentNameSet& taken,
    const std::map<std::string, std::optional<std::string>>& overrides);

// The workspace agents whose names are not `taken`; of a repeated name the first one stays.
std::vector<AgentSpec> admit_workspace_agents(const std::vector<AgentSpec>& agents,
                                              const AgentNameSet& taken);

}  // namespace agent::app
