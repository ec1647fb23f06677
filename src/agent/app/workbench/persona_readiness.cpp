#include "agent/app/workbench/persona_readiness.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/plugin_settings.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/skills/skills_hub.hpp"

namespace agent::app {

namespace persona_readiness_detail {

struct ConnectorWord {
  std::string_view status;
  std::string_view status_zh;
};

inline constexpr ConnectorWord kConnectorWords[] = {
    {"disabled", "未启用"}, {"connecting", "连接中"},       {"connected", "已连接"},
    {"failed", "连接失败"}, {"needs_auth", "需要登录授权"},
};
inline constexpr ConnectorWord kUnconfigured{"unconfigured", "未配置"};

// The member when it is a text, else "".
std::string text_member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

base::Json item(std::string_view name, std::string_view status, std::string description) {
  base::Json out = base::Json::object();
  out["name"] = name;
  out["status"] = status;
  out["description"] = std::move(description);
  return out;
}

base::Json skill_items(const PersonaReadinessServices& services, const ExpertProfile& expert,
                       std::uint64_t& missing) {
  base::Json items = base::Json::array();
  if (!services.skills) return items;
  for (const std::string& name : expert.skills) {
    const auto visible = services.skills->find_skill(name, std::nullopt, expert.id);
    std::string_view status = "missing";
    if (visible)
      status = services.skills->effective_skill(name, std::nullopt, expert.id) ? "ready" : "disabled";
    if (status != "ready") ++missing;
    items.push_back(item(name, status, visible ? visible->skill.description : std::string()));
  }
  return items;
}

base::Json connector_items(const PersonaReadinessServices& services, const ExpertProfile& expert,
                           std::uint64_t& missing) {
  std::vector<base::Json> views;
  if (services.hub) views = services.hub->list_connector_views();
  base::Json items = base::Json::array();
  for (const std::string& name : expert.connectors) {
    const auto view = std::ranges::find_if(views, [&](const base::Json& v) {
      const auto member = v.find("name");
      return member != v.end() && member->is_string() && member->get<std::string>() == name;
    });
    ConnectorWord word = kUnconfigured;
    std::string description;
    if (view != views.end()) {
      const std::string status = text_member(*view, "status");
      for (const ConnectorWord& known : kConnectorWords)
        if (known.status == status) word = known;
      description = text_member(*view, "description");
    }
    if (word.status != "connected" && word.status != "connecting") ++missing;
    base::Json entry = base::Json::object();
    entry["name"] = name;
    entry["status"] = word.status;
    entry["status_zh"] = word.status_zh;
    entry["description"] = std::move(description);
    items.push_back(std::move(entry));
  }
  return items;
}

base::Json plugin_items(const PersonaReadinessServices& services, const ExpertProfile& expert,
                        std::uint64_t& missing) {
  std::map<TypeAndName, InstalledRecord> installed;
  if (services.market) installed = latest_install_records(load_installed_records(*services.market));
  base::Json items = base::Json::array();
  for (const std::string& name : expert.plugins) {
    const auto found = installed.find({"plugin", name});
    const std::string_view status = found == installed.end() ? "missing"
                                    : found->second.enabled  ? "ready"
                                                             : "disabled";
    if (status != "ready") ++missing;
    std::string description;
    if (services.market)
      if (auto manifest = load_plugin_manifest(*services.market, name))
        description = text_member(*manifest, "description");
    items.push_back(item(name, status, std::move(description)));
  }
  return items;
}

base::Json unknown_tools(const PersonaReadinessServices& services, const ExpertProfile& expert) {
  base::Json names = base::Json::array();
  if (!expert.tools) return names;
  const auto* allow = std::get_if<ToolSelection::Allow>(&*expert.tools);
  if (!allow) return names;
  const std::vector<ToolSpec> registered = services.tools.list_tool_specs();
  for (const std::string& name : allow->names)
    if (std::ranges::find(registered, name, &ToolSpec::name) == registered.end()) names.push_back(name);
  return names;
}

}  // namespace persona_readiness_detail

AppResult<base::Json> connector_status_for_personas(const PersonaReadinessServices& services,
                                                    std::string_view id) {
  namespace prd = persona_readiness_detail;
  std::optional<ExpertProfile> expert;
  if (services.experts) {
    auto found = get_user_expert(*services.experts, id);
    if (!found) return std::unexpected(std::move(found.error()));
    expert = std::move(*found);
  }
  if (!expert) return std::unexpected(AppError{AppErrorKind::NotFound, "专家 '" + std::string(id) + "'"});

  std::uint64_t missing = 0;
  base::Json out = base::Json::object();
  out["id"] = id;
  out["skills"] = prd::skill_items(services, *expert, missing);
  out["connectors"] = prd::connector_items(services, *expert, missing);
  out["plugins"] = prd::plugin_items(services, *expert, missing);
  out["unknown_tools"] = prd::unknown_tools(services, *expert);
  out["missing"] = missing;
  return out;
}

}  // namespace agent::app
