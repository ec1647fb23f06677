#include "agent/app/connectors/connector_source_prefix.hpp"

#include <nlohmann/json.hpp>

#include "agent/app/connectors/mcp_hub.hpp"

namespace agent::app {

std::string plugin_source_prefix(std::string_view plugin) { return "plugin:" + std::string(plugin) + ":"; }

std::string expert_source_prefix(std::string_view bundle) { return "expert:" + std::string(bundle) + ":"; }

std::vector<base::Json> connector_views_with_source_prefix(const McpHub& hub, std::string_view prefix) {
  std::vector<base::Json> kept;
  for (auto& view : hub.list_connector_views()) {
    const auto name = view.is_object() ? view.find("name") : view.end();
    if (name == view.end() || !name->is_string()) continue;
    const auto owner = hub.find_connector_entry(name->get_ref<const std::string&>());
    if (owner && owner->source && owner->source->starts_with(prefix)) kept.push_back(std::move(view));
  }
  return kept;
}

std::vector<std::string> connectors_with_source_prefix(const McpHub& hub, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& view : connector_views_with_source_prefix(hub, prefix))
    names.push_back(view.at("name").get<std::string>());
  return names;
}

}  // namespace agent::app
