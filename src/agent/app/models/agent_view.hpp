// The view of one agent definition in the agent list.
#pragma once

#include "agent/core/agent_profiles.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

// {"name","title","description","tools","model","system_prompt","enabled","builtin"} in this order;
// "tools" in its stored form, "model" null when there is none. The other fields are not shown.
base::Json agent_view_json(const AgentSpec& spec);

}  // namespace agent::app
