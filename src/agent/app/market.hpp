// The market service: the paths of its files and directories and late-bound handles to the
// services that installed content touches. It keeps no catalogue or record in memory; every
// operation reads the files afresh. One per agent application, shared by its holders.
//
// Handles are set once: the first value offered stays, later offers are dropped. The connector hub
// is reached through a lookup function ("is a connector of this name configured in any layer")
// until the hub's own type is attached by the application builder.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace agent::app {

class SkillsHub;
class ExpertRegistry;
class TeamRegistry;
class AgentRegistry;
class McpHub;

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

  std::shared_ptr<SkillsHub> skills_hub() const;
  // Empty when no hub is attached.
  ConnectorLookup connector_lookup() const;
  std::shared_ptr<ExpertRegistry> experts() const;
  std::shared_ptr<TeamRegistry> teams() const;

  // Held around every read-modify-write of installed.json and market-hidden.json; guards no data.
  std::mutex& records_lock() const { return records_lock_; }

 private:
  std::filesystem::path config_dir_;
  std::filesystem::path skills_dir_;
  std::filesystem::path plugins_dir_;
  std::filesystem::path installed_path_;
  std::filesystem::path sources_path_;
  std::filesystem::path cache_dir_;

  mutable std::mutex handles_lock_;  // "market handles lock": guards the four handles below
  std::shared_ptr<SkillsHub> skills_hub_;
  ConnectorLookup connector_lookup_;
  std::shared_ptr<ExpertRegistry> experts_;
  std::shared_ptr<TeamRegistry> teams_;

  mutable std::mutex records_lock_;

  // --- Plug-in components: the sub-agent registry and the connector hub, set once like the handles
  // above, and the workspace plug-in trust file.
 public:
  void attach_agents(std::shared_ptr<AgentRegistry> agents);
  void attach_connector_hub(std::shared_ptr<McpHub> hub);
  std::shared_ptr<AgentRegistry> agents() const;
  std::shared_ptr<McpHub> connector_hub() const;
  // `security/workspace-plugin-trust-v1.json` beside the configuration directory (inside it when it
  // has no parent).
  std::filesystem::path plugin_trust_path() const;

 private:
  std::shared_ptr<AgentRegistry> agents_;  // guarded by handles_lock_
  std::shared_ptr<McpHub> connector_hub_;  // guarded by handles_lock_
};

}  // namespace agent::app
