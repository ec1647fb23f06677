// The market service: the paths of its files and directories and late-bound handles to the
// services that installed content touches. It keeps no catalogue or record in memory; every
// operation reads the files afresh. One per agent application, shared by its holders.
//
// Handles are set once: the first value offered stays, later offers are dropped. The connector hub
// is reached through a lookup function ("is a connector of this name configured in any layer")
// until the hub's own type is attached by the application builder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"

namespace base {
class AsyncMutex;
}

namespace agent::mcp {
struct McpServerEntry;
}

namespace agent::app {

class SkillsHub;
class ExpertRegistry;
class TeamRegistry;
class AgentRegistry;
class McpHub;

// Starts a browser log-in for connector `name` with `entry` as its configuration and hands the hub
// the install `context` to finish once the log-in completes. The address to open, or a message.
using ConnectorLoginStart = std::function<std::expected<std::string, std::string>(
    std::string_view name, const mcp::McpServerEntry& entry, const base::Json& context)>;

// What installs need of neighbouring services that are attached later. Each member may be empty:
// no log-in can then be started ("连接器功能未就绪，请重启应用"), components and skill roots are not
// refreshed, the summary is null, and a replaced connector is connected again without first being
// disconnected.
struct MarketInstallHooks {
  ConnectorLoginStart start_entry_oauth;      // a connector entry's own log-in
  ConnectorLoginStart start_connector_oauth;  // the package-level log-in of a plug-in or bundle
  std::function<std::expected<void, std::string>()> refresh_plugin_components;
  std::function<base::Json(std::string_view plugin)> plugin_components_summary;
  std::function<std::expected<void, std::string>()> refresh_expert_skill_roots;
  std::function<void(std::string_view connector)> disconnect_connector;
};

// Whether the connector hub knows a connector `name` in any of its layers.
using ConnectorLookup = std::function<bool(std::string_view name)>;

class Market {
 public:
  // `config_dir`: the agent configuration directory; `skills_dir`: the user skills directory;
  // `plugins_dir`: the installed plug-ins; `tmp_dir`: the agent's temporary directory (only the
  // cache directory is derived from it). Touches no file.
  Market(std::filesystem::path config_dir, std::filesystem::path skills_dir,
         std::filesystem::path plugins_dir, const std::filesystem::path& tmp_dir);

  const std::filesystem::path& config_dir() const { return config_dir_; }
  const std::filesystem::path& skills_dir() const { return skills_dir_; }
  const std::filesystem::path& plugins_dir() const { return plugins_dir_; }
  // config/installed.json, config/market.json, config/market-hidden.json, tmp/market-cache.
  const std::filesystem::path& installed_path() const { return installed_path_; }
  const std::filesystem::path& sources_path() const { return sources_path_; }
  std::filesystem::path hidden_path() const { return config_dir_ / "market-hidden.json"; }
  const std::filesystem::path& cache_dir() const { return cache_dir_; }

  void attach_skills_hub(std::shared_ptr<SkillsHub> hub);
  void attach_connector_lookup(ConnectorLookup lookup);
  void attach_registries(std::shared_ptr<ExpertRegistry> experts, std::shared_ptr<TeamRegistry> teams);
  // The hub also answers the connector lookup when none was attached on its own.
  void attach_connector_hub(std::shared_ptr<McpHub> hub);
  void attach_install_hooks(MarketInstallHooks hooks);

  std::shared_ptr<SkillsHub> skills_hub() const;
  // Empty when no hub is attached.
  ConnectorLookup connector_lookup() const;
  std::shared_ptr<ExpertRegistry> experts() const;
  std::shared_ptr<TeamRegistry> teams() const;
  std::shared_ptr<McpHub> connector_hub() const;
  MarketInstallHooks install_hooks() const;

  // Held around every read-modify-write of installed.json and market-hidden.json; guards no data.
  std::mutex& records_lock() const { return records_lock_; }
  // "source lock": held by a request that adds or removes a source for its whole run, fetch
  // included, so two changes of market.json never overlap. Guards no data.
  base::AsyncMutex& source_lock() const { return *source_lock_; }

 private:
  std::filesystem::path config_dir_;
  std::filesystem::path skills_dir_;
  std::filesystem::path plugins_dir_;
  std::filesystem::path installed_path_;
  std::filesystem::path sources_path_;
  std::filesystem::path cache_dir_;

  mutable std::mutex handles_lock_;  // "market handles lock": guards the handles below
  std::shared_ptr<SkillsHub> skills_hub_;
  ConnectorLookup connector_lookup_;
  std::shared_ptr<ExpertRegistry> experts_;
  std::shared_ptr<TeamRegistry> teams_;
  std::shared_ptr<McpHub> connector_hub_;
  std::optional<MarketInstallHooks> install_hooks_;

  mutable std::mutex records_lock_;
  std::shared_ptr<base::AsyncMutex> source_lock_;

  // --- Plug-in components: the sub-agent registry, set once like the handles above, and the
  // workspace plug-in trust file.
 public:
  void attach_agents(std::shared_ptr<AgentRegistry> agents);
  std::shared_ptr<AgentRegistry> agents() const;
  // `security/workspace-plugin-trust-v1.json` beside the configuration directory (inside it when it
  // has no parent).
  std::filesystem::path plugin_trust_path() const;

 private:
  std::shared_ptr<AgentRegistry> agents_;  // guarded by handles_lock_
};

}  // namespace agent::app
