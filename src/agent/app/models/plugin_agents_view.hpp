// The sub-agents that plug-ins bring, as the agent list shows them: one JSON member per plug-in.
#pragma once

#include <functional>

#include "agent/app/core/name_lists.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

// How the agent list shows one agent definition.
using AgentView = std::function<base::Json(const AgentSpec&)>;

// An object with one member per plug-in in ascending name order (bytes), each the array of its
// agents' views in list order; a plug-in without agents gets an empty array.
base::Json plugin_agents_json(PluginAgentMap agents_by_plugin, const AgentView& view);

}  // namespace agent::app
