// The connector hub's workspace layer, its live records, statuses and views.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/connector_view.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/core/canonical_path.hpp"

namespace agent::app {

// --- workspace layer --------------------------------------------------------------------------

std::vector<std::string> McpHub::set_workspace_connectors(
    std::vector<std::pair<std::string, WorkspaceConnectorEntry>> connectors) {
  std::unique_lock servers(servers_lock_);
  std::unique_lock cfg(cfg_lock_);
  std::shared_lock plugins(plugin_entries_lock_);
  std::unique_lock ws(ws_entries_lock_);
  std::map<std::string, WorkspaceConnectorEntry> layer;
  std::vector<std::string> fresh;
  for (auto& [name, connector] : connectors) {
    connector.entry.source = "ws";
    if (!ws_entries_.contains(name) && connector.entry.enabled) fresh.push_back(name);
    layer.insert_or_assign(std::move(name), std::move(connector));
  }
  for (const auto& [name, connector] : ws_entries_) {
    // The live record of a name the user or plug-in layer also has is that connector's own.
    if (cfg_.contains(name) || plugin_entries_.contains(name)) continue;
    const auto kept = layer.find(name);
    if (kept == layer.end() || login_target_changed(connector.entry, kept->second.entry))
      auth_.withdraw(name);
    if (kept != layer.end()) continue;
    if (auto it = servers_.find(name); it != servers_.end()) servers_.erase(it);
  }
  for (const auto& [name, connector] : layer) live_record_locked(name);
  ws_entries_ = std::move(layer);
  return fresh;
}

std::optional<std::string> McpHub::ws_connector_root(std::string_view name) const {
  std::shared_lock ws(ws_entries_lock_);
  if (auto it = ws_entries_.find(std::string(name)); it != ws_entries_.end()) return it->second.ws_root;
  return std::nullopt;
}

std::vector<std::string> McpHub::workspace_connector_names() const {
  std::shared_lock ws(ws_entries_lock_);
  std::vector<std::string> names;
  for (const auto& [name, connector] : ws_entries_) names.push_back(name);
  return names;
}

bool McpHub::has_workspace_connectors() const {
  std::shared_lock ws(ws_entries_lock_);
  return !ws_entries_.empty();
}

// --- live records -----------------------------------------------------------------------------

std::vector<std::string> McpHub::connected_connector_names() const {
  std::shared_lock servers(servers_lock_);
  std::vector<std::string> names;
  for (const auto& [name, state] : servers_) {
    if (state.client) names.push_back(name);
  }
  return names;
}

base::Json McpHub::mcp_prompts_for_slash() const {
  std::shared_lock servers(servers_lock_);
  base::Json items = base::Json::array();
  for (const auto& [name, state] : servers_) {
    if (state.status != ConnectorStatus::Connected) continue;
    for (const auto& prompt : state.prompts) {
      base::Json item = base::Json::object();
      item["name"] = name + ":" + prompt.name;
      item["server"] = name;
      item["prompt"] = prompt.name;
      item["description"] = prompt.description;
      items.push_back(std::move(item));
    }
  }
  return items;
}

std::optional<ConnectorState> McpHub::connector_state(std::string_view name) const {
  std::shared_lock servers(servers_lock_);
  if (auto it = servers_.find(name); it != servers_.end()) return it->second;
  return std::nullopt;
}

void McpHub::update_connector_state(std::string_view name,
                                    const std::function<void(ConnectorState&)>& change) {
  std::unique_lock servers(servers_lock_);
  change(live_record_locked(name));
}

bool McpHub::update_existing_connector_state(std::string_view name,
                                             const std::function<void(ConnectorState&)>& change) {
  std::unique_lock servers(servers_lock_);
  auto it = servers_.find(name);
  if (it == servers_.end()) return false;
  change(it->second);
  return true;
}

void McpHub::drop_live_record(std::string_view name) {
  std::unique_lock servers(servers_lock_);
  if (auto it = servers_.find(name); it != servers_.end()) servers_.erase(it);
}

// --- statuses ---------------------------------------------------------------------------------

void McpHub::set_connector_status(std::string_view name, ConnectorStatus status,
                                  std::optional<std::string> error, std::vector<std::string> warnings,
                                  std::uint64_t tools_count) {
  {
    std::unique_lock servers(servers_lock_);
    ConnectorState& state = live_record_locked(name);
    state.status = status;
    state.error = error;
    if (status != ConnectorStatus::Connected || !warnings.empty()) state.warnings = warnings;
    state.tools_count = tools_count;
  }
  emit_connector_status(name, status, std::move(error), tools_count, std::move(warnings));
}

void McpHub::emit_connector_status(std::string_view name, ConnectorStatus status,
                                   std::optional<std::string> error, std::uint64_t tools_count,
                                   std::vector<std::string> warnings) const {
  emit_status_word(name, std::string(connector_status_name(status)), std::move(error), tools_count,
                   std::move(warnings));
}

void McpHub::emit_status_word(std::string_view name, std::string status, std::optional<std::string> error,
                              std::uint64_t tools_count, std::vector<std::string> warnings) const {
  std::optional<EventBus> bus;
  {
    std::lock_guard lock(bus_lock_);
    bus = event_bus_;
  }
  if (!bus) return;
  bus->bus_publish("mcp", EventKind::McpStatusChanged{std::string(name), std::move(status), std::move(error),
                                                      tools_count, std::move(warnings)});
}

// --- views ------------------------------------------------------------------------------------

std::vector<base::Json> McpHub::list_connector_views() const {
  std::shared_lock servers(servers_lock_);
  std::lock_guard cfg(cfg_lock_);
  const auto live = [this](const std::string& name) -> const ConnectorState* {
    auto it = servers_.find(name);
    return it == servers_.end() ? nullptr : &it->second;
  };
  std::vector<base::Json> views;
  for (const auto& [name, entry] : cfg_) views.push_back(connector_view(name, entry, live(name)));
  {
    std::shared_lock plugin(plugin_entries_lock_);
    for (const auto& [name, entry] : plugin_entries_)
      views.push_back(connector_view(name, entry, live(name)));
  }
  std::shared_lock ws(ws_entries_lock_);
  for (const auto& [name, connector] : ws_entries_) {
    base::Json view = connector_view(name, connector.entry, live(name));
    view["ws"] = connector.ws_root;
    views.push_back(std::move(view));
  }
  return views;
}

bool McpHub::tool_visible_in_workspace(std::string_view tool_name,
                                       const std::optional<std::string>& workspace) const {
  std::optional<std::string> owner_root;
  {
    std::shared_lock servers(servers_lock_);
    std::shared_lock ws(ws_entries_lock_);
    for (const auto& [name, connector] : ws_entries_) {
      auto it = servers_.find(name);
      if (it == servers_.end()) continue;
      const auto& tools = it->second.tool_names;
      if (std::find(tools.begin(), tools.end(), tool_name) != tools.end()) {
        owner_root = connector.ws_root;
        break;
      }
    }
  }
  if (!owner_root) return true;
  if (!workspace) return false;
  return canonical_path_string(*workspace) == *owner_root;
}

}  // namespace agent::app
