#include "agent/app/market/plugin_view.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/app/market/market.hpp"
#include "agent/app/market/market_summary.hpp"
#include "agent/app/market/plugin_components.hpp"
#include "agent/app/market/plugin_manifest.hpp"
#include "agent/app/market/plugin_refresh.hpp"
#include "agent/app/market/plugin_settings.hpp"
#include "base/utf8.hpp"

namespace agent::app::plugin_view_detail {

using base::Json;

Json member_or_null(const Json& view, std::string_view key) {
  const auto it = view.find(key);
  return it == view.end() ? Json() : *it;
}

Json connector_item(const Json& view) {
  Json item = Json::object();
  item["name"] = member_or_null(view, "name");
  item["type"] = member_or_null(view, "transport");
  item["endpoint"] = member_or_null(view, "detail");
  item["approval"] = member_or_null(view, "approval");
  item["description"] = member_or_null(view, "description");
  return item;
}

}  // namespace agent::app::plugin_view_detail

namespace agent::app {

namespace plugin_view_d = plugin_view_detail;

void sort_by_name_member(base::Json& items) {
  auto key = [](const base::Json& item) -> std::optional<std::string> {
    if (!item.is_object()) return std::nullopt;
    const auto it = item.find("name");
    if (it == item.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  std::stable_sort(items.begin(), items.end(),
                   [&](const base::Json& a, const base::Json& b) { return key(a) < key(b); });
}

base::Json plugin_components_view(const Market& market, std::string_view name) {
  const std::filesystem::path dir = plugin_dir_path(market, name);
  base::Json skills = collect_plugin_skill_entries(dir / "skills");
  sort_by_name_member(skills);
  base::Json commands = collect_plugin_command_entries(dir / "commands");
  sort_by_name_member(commands);
  base::Json connectors = base::Json::array();
  for (const auto& view : plugin_connector_views(market, name))
    connectors.push_back(plugin_view_d::connector_item(view));
  sort_by_name_member(connectors);
  const auto manifest = load_plugin_manifest(market, name);
  base::Json agents = base::Json::array();
  if (manifest && manifest->is_object() && manifest->contains("agents"))
    agents = inline_agent_summaries(manifest->at("agents"));

  base::Json view = base::Json::object();
  view["skills"] = std::move(skills);
  view["mcp"] = std::move(connectors);
  view["commands"] = std::move(commands);
  view["agents"] = std::move(agents);
  return view;
}

base::Json plugin_views_json(const Market& market, const std::vector<InstalledRecord>& records,
                             const std::vector<MarketEntry>& catalogue) {
  base::Json views = base::Json::array();
  for (const InstalledRecord& record : records) {
    if (record.type != "plugin") continue;
    const auto entry = std::ranges::find_if(
        catalogue, [&](const MarketEntry& e) { return e.type == "plugin" && e.name == record.name; });
    const bool listed = entry != catalogue.end();
    base::Json view = base::Json::object();
    view["name"] = record.name;
    view["version"] = record.version;
    view["market"] = record.market;
    view["enabled"] = record.enabled;
    view["installed_at"] = record.installed_at;
    view["display_name"] = listed && !entry->display_name.empty() ? entry->display_name : record.name;
    view["description"] = listed ? entry->description : "";
    view["icon"] = listed ? entry->icon : "";
    view["author"] = listed ? entry->author : "";
    view["retired"] = !listed;
    view["plugin_auth"] = plugin_auth_url(market, record.name);
    view["summary"] = plugin_components_summary(market, record.name);
    view["components"] = plugin_components_view(market, record.name);
    views.push_back(std::move(view));
  }
  sort_by_name_member(views);
  return views;
}

}  // namespace agent::app
