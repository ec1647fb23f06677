#include "agent/app/workspaces/ws_scope_connectors.hpp"

#include <algorithm>
#include <exception>
#include <map>

#include <boost/asio/co_spawn.hpp>

#include "agent/app/connectors/mcp_hub_connect.hpp"
#include "agent/app/core/canonical_path.hpp"
#include "agent/app/workspaces/workspace_connectors.hpp"
#include "base/log.hpp"

namespace agent::app {

namespace ws_scope_connectors_detail {

inline constexpr base::Logger kLog{"agent::app::ws_scope"};

boost::asio::awaitable<void> close_session(std::shared_ptr<mcp::McpSession> client) {
  co_await client->close();
}

bool decided_by_workspace_layer(const McpHub& hub, const std::string& name) {
  const auto owner = hub.find_connector_entry(name);
  return owner && owner->source == "ws";
}

}  // namespace ws_scope_connectors_detail

WorkspaceConnectorList collect_workspace_connectors(const WsScopeConnectorSinks& sinks,
                                                    const std::vector<std::filesystem::path>& dirs) {
  WorkspaceConnectorList connectors;
  for (const auto& dir : dirs) {
    if (sinks.trust) {
      const std::string ws = canonical_path_string(dir);
      for (auto& connector : ws_mcp_load(*sinks.trust, dir)) {
        if (!connector.trusted) continue;
        connectors.emplace_back(std::move(connector.name),
                                WorkspaceConnectorEntry{std::move(connector.entry), ws});
      }
    }
    if (sinks.plugin_connectors) {
      for (auto& connector : sinks.plugin_connectors(dir)) connectors.push_back(std::move(connector));
    }
  }
  return connectors;
}

std::vector<std::string> replace_workspace_connectors(const std::shared_ptr<McpHub>& hub,
                                                      WorkspaceConnectorList connectors) {
  namespace d = ws_scope_connectors_detail;
  // Each name's entry as the new layer keeps it (a later pair of a name replaces an earlier).
  std::map<std::string, mcp::McpServerEntry> staying;
  for (const auto& [name, connector] : connectors) {
    mcp::McpServerEntry entry = connector.entry;
    entry.source = "ws";
    staying.insert_or_assign(name, std::move(entry));
  }
  // A connector that stays but whose entry changed is closed like a leaving one, and started again
  // from its new entry.
  std::vector<std::string> changed;
  for (const auto& [name, entry] : staying) {
    if (!d::decided_by_workspace_layer(*hub, name)) continue;
    if (const auto current = hub->resolve_connector_config(name); current && *current != entry)
      changed.push_back(name);
  }
  // The locks of the leaving connectors are held until the layer no longer has them, so a connection
  // that waits for one finds its connector gone.
  std::vector<base::AsyncLock> held;
  std::vector<std::shared_ptr<mcp::McpSession>> clients;
  for (const std::string& name : hub->workspace_connector_names()) {
    const bool leaving = !staying.contains(name);
    if (!leaving && std::ranges::find(changed, name) == changed.end()) continue;
    if (!d::decided_by_workspace_layer(*hub, name)) continue;
    base::AsyncLock lock = hub->connector_links().connector_lock(name)->try_lock();
    if (!lock.owns_lock()) {
      hub->connector_links().mark_pending_disconnect(name);
      continue;
    }
    if (auto client = detach_connector(*hub, name)) clients.push_back(std::move(client));
    hub->set_connector_status(name, ConnectorStatus::Disabled, std::nullopt, {}, 0);
    held.push_back(std::move(lock));
  }
  std::vector<std::string> fresh = hub->set_workspace_connectors(std::move(connectors));
  held.clear();
  for (const auto& name : changed)
    if (staying.at(name).enabled && std::ranges::find(fresh, name) == fresh.end()) fresh.push_back(name);
  if (auto executor = hub->runtime_executor()) {
    for (auto& client : clients) {
      boost::asio::co_spawn(*executor, ws_scope_connectors_detail::close_session(std::move(client)),
                            [](std::exception_ptr failure) {
                              if (failure)
                                ws_scope_connectors_detail::kLog.warn("closing a withdrawn connector failed");
                            });
    }
  }
  // Without a runtime the clients close as their last reference goes.
  return fresh;
}

void start_workspace_connectors(const std::shared_ptr<McpHub>& hub, const std::vector<std::string>& names) {
  if (!hub->runtime_executor()) return;
  for (const auto& name : names) McpHub::connect_in_background(hub, name);
}

}  // namespace agent::app
