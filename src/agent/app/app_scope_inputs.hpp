// The service inputs that the workspace scope and the connector requests take, made over a built
// application: the sinks of the workspace scope refresh (sub-agents, the hub's workspace connector
// layer, skill roots, the expert and team registries' roots and hooks), the workspace level's services, the
// workspace connector operations and the connector requests. Each is made per use from the application's
// shared handles; nothing is kept.
#pragma once

#include <functional>
#include <optional>

#include "agent/app/core/trust_store.hpp"
#include "agent/app/workbench/connector_methods.hpp"
#include "agent/app/workspaces/workspace_connector_save.hpp"
#include "agent/app/workspaces/workspace_equipment.hpp"
#include "agent/app/workspaces/ws_scope.hpp"

namespace agent::app {

struct AgentApp;

// The workspace connector trust store: the workspace connector service; none before the builder
// set the trust file.
std::optional<TrustStore> app_mcp_trust(const AgentApp& app);

// Recomputes the runtime agents of the application's teams (team_registry_refresh over its
// registries).
std::function<void()> app_team_registry_refresh(const AgentApp& app);

// Every sink of the refresh that the application has the service for.
WsScopeSinks app_ws_scope_sinks(const AgentApp& app);
// ws_scope_collect_dirs over the registry and app_ws_scope_sinks.
void refresh_app_ws_scope(const AgentApp& app);

WsScopeServices app_ws_scope_services(const AgentApp& app);
WorkspaceConnectorServices app_workspace_connector_services(const AgentApp& app);
// With the hub's browser cookie log-ins and the workspace connector groups.
ConnectorServices app_connector_services(const AgentApp& app);

}  // namespace agent::app
