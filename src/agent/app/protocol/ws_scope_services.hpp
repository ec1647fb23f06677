// The workspace level's inputs (WsScopeServices) made over a built application: its registries and
// market, and the workspace scope refresh delivering into the sub-agent registry and the hook
// runner, as the builder connects them at start-up.
#pragma once

#include "agent/app/workspace_equipment.hpp"

namespace agent::app {
struct AgentApp;
}

namespace agent::app::protocol {

WsScopeServices ws_scope_services(const AgentApp& app);

}  // namespace agent::app::protocol
