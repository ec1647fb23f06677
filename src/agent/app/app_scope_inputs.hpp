// The service inputs that the workspace scope and the connector requests take, made over a built
// application: the sinks of the workspace scope refresh (sub-agents, the hub's workspace connector
// layer, skill roots, the expert and team registries' roots and hooks), the workspace level's services, the
// workspace connector operations and the connector requests. Each is made per use from the application's
// shared handles; nothing is kept.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// The connectors the hub's workspace layer decides now.
std::vector<std::string> app_ws_connector_names(const AgentApp& app);
// Refreshes the scope, then disconnects each of `before` that left the workspace layer (a
// connection still running when the layer dropped it ends disconnected too).
void refresh_app_ws_scope_closing(const AgentApp& app, std::vector<std::string> before);
// When the workspace plug-ins trusted now are not those the last refresh worked from (a trusted
// plug-in's manifest or hooks file was edited, or an edited one was put back), refreshes as
// withdrawing trust does: its sub-agents and skill roots leave, its connectors are disconnected.
// Answers whether it refreshed. Blocks on the file system.
bool refresh_app_ws_scope_if_stale(const AgentApp& app);
// Whether refresh_app_ws_scope_if_stale would refresh now; changes nothing. Blocks on the file system.
bool app_ws_scope_stale(const AgentApp& app);

// Why the workspace connector `name` of the connector layer may not start now: its workspace no
// longer declares it as the layer holds it, trusted (its entry or a file it runs changed since the
// trust); nothing when it may. Blocks on the file system.
std::optional<std::string> ws_connector_refusal(const AgentApp& app, const std::string& name);

WsScopeServices app_ws_scope_services(const AgentApp& app);
WorkspaceConnectorServices app_workspace_connector_services(const AgentApp& app);
// With the hub's browser cookie log-ins and the workspace connector groups.
ConnectorServices app_connector_services(const AgentApp& app);

}  // namespace agent::app
