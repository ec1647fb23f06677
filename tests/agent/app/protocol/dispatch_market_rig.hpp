// The dispatcher rig with the market side of the application assembled: the connector hub (its user
// layer read from config/mcp.json), the skills hub, the market, the expert and team registries and the expert
// and team methods over them; helpers that file install records, plug-in directories and connectors.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/core/canonical_path.hpp"
#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market.hpp"
#include "agent/app/market/market_install_records.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/personas/team_registry.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "agent/app/workspaces/workspace_lookups.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_market_rig {

using base::Json;
namespace fs = std::filesystem;

class MarketRig : public dispatch_rig::DispatchRig {
 public:
  MarketRig() {
    fs::create_directories(config());
    hub = McpHub::open(config() / "mcp.json", root(), ToolRegistry());
    market = std::make_shared<Market>(config(), root() / "skills", root() / "plugins", root() / "tmp");
    experts = std::make_shared<ExpertRegistry>(root() / "experts");
    teams = std::make_shared<TeamRegistry>(root() / "teams");
    skills = SkillsHub::open(root() / "skills", config() / "skills.json", std::nullopt);
    market->attach_connector_hub(hub);
    market->attach_registries(experts, teams);
    market->attach_skills_hub(skills);
    app->skills = skills;
    app->hub = hub;
    app->market = market;
    app->experts = experts;
    app->teams = teams;
    app->expert_methods.registry = experts;
    app->team_methods.teams = teams;
    app->team_methods.experts = experts;
    app->team_methods.resolve_workspace = [workspaces = app->workspaces](std::string_view ws_root) {
      return resolve_registered_workspace(workspaces.get(), ws_root);
    };
    app->team_methods.canonical_root = [](const fs::path& dir) { return canonical_path_string(dir); };
  }

  fs::path config() const { return root() / "config"; }
  fs::path plugins() const { return root() / "plugins"; }

  // Replaces the user layer with `servers` (mcp.json's object of name to entry).
  void connectors(const Json& servers) {
    test_support::write_file(config() / "mcp.json", servers.dump());
    ASSERT_TRUE(hub->load_user_connectors());
  }
  // A disabled stdio connector tagged with `source`.
  static Json tagged(const std::string& source, bool enabled = false) {
    return {{"type", "stdio"}, {"command", "absent-server"}, {"enabled", enabled}, {"source", source}};
  }
  std::optional<bool> connector_enabled(const std::string& name) const {
    const auto entry = hub->user_connector_config(name);
    if (!entry) return std::nullopt;
    return entry->enabled;
  }

  // Install records as (type, name[, market]); every one enabled.
  void records(const std::vector<std::vector<std::string>>& keys) {
    std::vector<InstalledRecord> list;
    for (const auto& key : keys)
      list.push_back(
          {key[0], key[1], "1.0.0", key.size() > 2 ? key[2] : "demo", "2026-01-01T00:00:00Z", true});
    ASSERT_TRUE(save_installed_records(*market, list));
  }
  std::vector<std::string> record_names() const {
    std::vector<std::string> names;
    for (const auto& record : load_installed_records(*market))
      names.push_back(record.type + "/" + record.name);
    return names;
  }

  // A plug-in directory `dir` with `manifest` as zel-plugin/plugin.json.
  void plugin(const std::string& dir, const Json& manifest) {
    test_support::write_file(plugins() / dir / "zel-plugin" / "plugin.json", manifest.dump());
  }

  std::shared_ptr<McpHub> hub;
  std::shared_ptr<Market> market;
  std::shared_ptr<ExpertRegistry> experts;
  std::shared_ptr<TeamRegistry> teams;
  std::shared_ptr<SkillsHub> skills;
};

}  // namespace agent::app::dispatch_market_rig
