// The view of one agent definition in the agent list.
#pragma once

#include "agent/core/agent_profiles.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

// {"name","title","description","tools","model","system_prompt","enabled","builtin"} in this order;
// "tools" in its stored form, "model" null when there is none. The other fields are not shown.
base::Json agent_view_json(const AgentSpec& spec);

// The view of a custom sub-agent: the agent view followed by "mcp_groups" (array) and "task_grant".
// The page saves a custom sub-agent whole, so a switch or an edit must find every field it keeps.
base::Json custom_agent_view_json(const AgentSpec& spec);

}  // namespace agent::app
