/*
 * Turns the application's handles into the callbacks and service structs that refresh the
 * workspace scope and manage connectors. app_ws_scope_sinks is the centre: it makes one callback
 * per service present, and ws_scope_collect_dirs is run over the result. The callbacks capture
 * copies of the shared handles, not the application, so they see the handles as they were when
 * made. A refresh that must also close connectors needs their names gathered before it runs.
 */
#include "agent/app/app_scope_inputs.hpp"

#include <nlohmann/json.hpp>

#include "agent/app/agent_app.hpp"
#include "agent/app/connectors/connector_browser_login.hpp"
#include "agent/app/hooks/hooks_service.hpp"
#include "agent/app/models/agent_registry.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/personas/team_registry.hpp"
#include "agent/app/personas/team_runtime.hpp"
#include "agent/app/skills/skill_methods.hpp"
#include "agent/app/workspaces/workspace_connectors.hpp"
#include "agent/app/workspaces/ws_plugins.hpp"
#include "agent/app/workspaces/ws_scope_stamp.hpp"

namespace agent::app {

std::optional<TrustStore> app_mcp_trust(const AgentApp& app) {
  if (app.mcp_trust_file.empty()) return std::nullopt;
  return TrustStore(app.mcp_trust_file);
}

// The registries are captured at the time of the call, so this must run after the builder has set
// them; one set later is not picked up. A missing registry is passed on as null.
std::function<void()> app_team_registry_refresh(const AgentApp& app) {
  return [teams = app.teams, experts = app.experts, agents = app.agents] {
    team_registry_refresh(teams.get(), experts.get(), agents.get());
  };
}

// A sink whose service is missing is left at its default, so a partly built application still
// yields a usable struct. The stamp needs both the market, which computes it, and the holder that
// records it.
WsScopeSinks app_ws_scope_sinks(const AgentApp& app) {
  WsScopeSinks sinks;
  if (auto market = app.market; market && app.ws_scope_stamp) {
    sinks.plugin_stamp = [market,
                          stamp = app.ws_scope_stamp](const std::vector<std::filesystem::path>& dirs) {
      stamp->record(ws_plugin_stamp(*market, dirs));
    };
  }
  if (auto agents = app.agents) {
    sinks.workspace_agents = [agents](std::vector<AgentSpec> specs) {
      agents->set_runtime_ws_agents(std::move(specs));
    };
  }
  if (auto market = app.market) {
    sinks.plugin_agents = [market](const std::filesystem::path& dir) {
      return ws_plugin_agents(*market, dir);
    };
    sinks.connectors.plugin_connectors = [market](const std::filesystem::path& dir) {
      return plugin_manifest_connectors(*market, dir);
    };
    sinks.plugin_skill_dirs = [market](const std::filesystem::path& dir) {
      return ws_plugin_skill_dirs(*market, dir);
    };
  }
  if (auto skills = app.skills) {
    sinks.skill_roots = [skills](std::vector<WorkspaceSkillRoots> dirs) {
      ws_scope_skill_step(*skills, dirs);
    };
  }
  if (auto experts = app.experts) {
    sinks.expert_roots = [experts](std::vector<RegisteredWorkspaceRoot> roots) {
      set_expert_ws_roots(*experts, std::move(roots));
    };
  }
  if (auto teams = app.teams) {
    sinks.team_roots = [teams](std::vector<RegisteredWorkspaceRoot> roots) {
      set_team_ws_roots(*teams, std::move(roots));
    };
  }
  sinks.team_refresh = app_team_registry_refresh(app);
  if (auto hooks = app.hooks) {
    sinks.hook_dirs = [hooks](std::vector<std::filesystem::path> dirs) {
      hooks->set_hook_workspace_dirs(std::move(dirs));
    };
  }
  sinks.connectors.hub = app.hub;
  sinks.connectors.trust = app_mcp_trust(app);
  return sinks;
}

void refresh_app_ws_scope(const AgentApp& app) {
  ws_scope_collect_dirs(app.workspaces.get(), app_ws_scope_sinks(app));
}

// Keeps only views with a string name and the source "ws". From a view named a with source "ws"
// and a view named b with another source, the result is just a.
std::vector<std::string> app_ws_connector_names(const AgentApp& app) {
  std::vector<std::string> names;
  if (!app.hub) return names;
  for (auto& view : app.hub->list_connector_views()) {
    auto name = view.find("name");
    auto source = view.find("source");
    if (name == view.end() || !name->is_string() || source == view.end() || *source != "ws") continue;
    names.push_back(name->get<std::string>());
  }
  return names;
}

// The names in before must come from the state ahead of the refresh, because the hub is asked
// afterwards which of them still have a workspace root. With a and b before and a root left only
// for b, a alone is passed on as gone. Without a hub the scope is still refreshed.
void refresh_app_ws_scope_closing(const AgentApp& app, std::vector<std::string> before) {
  WorkspaceConnectorServices services = app_workspace_connector_services(app);
  if (services.refresh_scope) services.refresh_scope();
  if (!app.hub) return;
  std::vector<std::string> gone;
  for (auto& name : before)
    if (!app.hub->ws_connector_root(name)) gone.push_back(std::move(name));
  services.refresh_scope = nullptr;  // refreshed above
  apply_workspace_connector_changes(gone, services, false);
}

// Compares a stamp computed now from the current scope directories with the recorded one. Without
// a market or a stamp holder there is nothing to compare, and the scope counts as current.
bool app_ws_scope_stale(const AgentApp& app) {
  if (!app.market || !app.ws_scope_stamp) return false;
  return !app.ws_scope_stamp->matches(ws_plugin_stamp(*app.market, ws_scope_dirs(app.workspaces.get())));
}

// Gives the refusal text, or nothing when there is no objection. A name without a workspace root
// or a resolved configuration is not judged here. Otherwise the definition is collected again from
// its root and must equal the hub's entry; one that is no longer listed is refused as well.
std::optional<std::string> ws_connector_refusal(const AgentApp& app, const std::string& name) {
  if (!app.hub) return std::nullopt;
  const auto root = app.hub->ws_connector_root(name);
  const auto current = app.hub->resolve_connector_config(name);
  if (!root || !current) return std::nullopt;
  for (auto& [listed, connector] :
       collect_workspace_connectors(app_ws_scope_sinks(app).connectors, {std::filesystem::path(*root)})) {
    if (listed != name) continue;
    mcp::McpServerEntry entry = connector.entry;
    // Source and enabled are set to match before comparing, so switching a connector on or off is
    // no change. An entry that differs only in enabled passes; one with any other compared field
    // changed does not.
    entry.source = "ws";
    entry.enabled = current->enabled;
    if (entry == *current) return std::nullopt;
  }
  return std::string(
      "空间连接器自信任后已改动（配置或它运行的文件），未启动——请到连接器设置重新查看后再信任");
}

bool refresh_app_ws_scope_if_stale(const AgentApp& app) {
  if (!app_ws_scope_stale(app)) return false;
  // The names are gathered as an argument, hence before the refresh inside the call can drop any
  // of them.
  refresh_app_ws_scope_closing(app, app_ws_connector_names(app));
  return true;
}

WsScopeServices app_ws_scope_services(const AgentApp& app) {
  WsScopeServices services;
  services.workspaces = app.workspaces;
  services.agents = app.agents;
  services.experts = app.experts;
  services.market = app.market;
  // Set only with both a trust file and a hub; the closure holds its own copy of the trust store.
  if (auto trust = app_mcp_trust(app); trust && app.hub) {
    services.workspace_connectors = [trust = *trust](const std::filesystem::path& root) {
      return ws_mcp_load(trust, root);
    };
  }
  services.refresh = [sinks = app_ws_scope_sinks(app), registry = app.workspaces] {
    ws_scope_collect_dirs(registry.get(), sinks);
  };
  return services;
}

WorkspaceConnectorServices app_workspace_connector_services(const AgentApp& app) {
  WorkspaceConnectorServices services;
  // This is a plain pointer. The shared handle inside refresh_scope keeps the registry alive, but
  // once a caller clears that callback the application has to outlive the services.
  services.registry = app.workspaces.get();
  services.trust = app_mcp_trust(app);
  services.refresh_scope = app_ws_scope_services(app).refresh;
  services.hub = app.hub;
  return services;
}

ConnectorServices app_connector_services(const AgentApp& app) {
  ConnectorServices services;
  services.hub = app.hub;
  services.market = app.market;
  services.workspace_groups = [scope = app_ws_scope_services(app)] {
    return ws_scope_connector_groups(scope);
  };
  // Without a hub both log-in callbacks stay unset. Each holds the hub by shared handle, so it
  // stays valid after this function returns.
  if (auto hub = app.hub) {
    services.cookie_login.start = [hub](std::string_view name) {
      return start_cookie_login(hub, std::string(name));
    };
    services.cookie_login.cancel = [hub](std::string_view name) { cancel_login(*hub, name); };
  }
  return services;
}

}  // namespace agent::app
