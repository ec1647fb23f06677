/*
 * Gathers an application's shared services into the inputs of the workspace level, with a refresh
 * that passes what it collects to the services present.
 */
#include "agent/app/protocol/ws_scope_services.hpp"

#include "agent/app/agent_app.hpp"
#include "agent/app/agent_registry.hpp"
#include "agent/app/hooks_service.hpp"
#include "agent/app/ws_plugins.hpp"
#include "agent/app/ws_scope.hpp"

namespace agent::app::protocol {

WsScopeServices ws_scope_services(const AgentApp& app) {
  WsScopeServices services;
  services.workspaces = app.workspaces;
  services.agents = app.agents;
  services.experts = app.experts;
  services.market = app.market;
  WsScopeSinks sinks;
  // A sink is set only when its service exists, otherwise its std::function stays empty. Each
  // lambda captures its own copy of the handle and no reference to `app`, so the refresh can be
  // called after this function returns.
  if (app.agents)
    sinks.workspace_agents = [agents = app.agents](std::vector<AgentSpec> specs) {
      agents->set_runtime_ws_agents(std::move(specs));
    };
  if (app.market)
    sinks.plugin_agents = [market = app.market](const std::filesystem::path& dir) {
      return ws_plugin_agents(*market, dir);
    };
  if (app.hooks)
    sinks.hook_dirs = [hooks = app.hooks](std::vector<std::filesystem::path> dirs) {
      hooks->set_hook_workspace_dirs(std::move(dirs));
    };
  services.refresh = [workspaces = app.workspaces, sinks = std::move(sinks)] {
    ws_scope_collect_dirs(workspaces.get(), sinks);
  };
  return services;
}

}  // namespace agent::app::protocol
