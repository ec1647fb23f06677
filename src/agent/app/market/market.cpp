/*
 * Builds the market's paths once at construction and hands out the services attached later. The
 * attach functions and the getters share one mutex: an attach moves its value in while the slot is
 * still empty, and a getter copies the handle out. Callers therefore work on their own copy with
 * no market lock held, and must expect an empty handle until the matching attach has run.
 */
#include "agent/app/market/market.hpp"

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/core/trust_store.hpp"
#include "base/async_mutex.hpp"

namespace agent::app {

// The derived paths read the member `config_dir_`, not the parameter, which has been moved from by
// then. This relies on `config_dir_` being declared before them in the class.
Market::Market(std::filesystem::path config_dir, std::filesystem::path skills_dir,
               std::filesystem::path plugins_dir, const std::filesystem::path& tmp_dir)
    : config_dir_(std::move(config_dir)),
      skills_dir_(std::move(skills_dir)),
      plugins_dir_(std::move(plugins_dir)),
      installed_path_(config_dir_ / "installed.json"),
      sources_path_(config_dir_ / "market.json"),
      cache_dir_(tmp_dir / "market-cache"),
      source_lock_(std::make_shared<base::AsyncMutex>()) {}

void Market::attach_skills_hub(std::shared_ptr<SkillsHub> hub) {
  std::lock_guard lock(handles_lock_);
  if (!skills_hub_) skills_hub_ = std::move(hub);
}

void Market::attach_connector_lookup(ConnectorLookup lookup) {
  std::lock_guard lock(handles_lock_);
  if (!connector_lookup_) connector_lookup_ = std::move(lookup);
}

// Each registry is tested on its own, so a null one leaves its slot open for a later call.
void Market::attach_registries(std::shared_ptr<ExpertRegistry> experts, std::shared_ptr<TeamRegistry> teams) {
  std::lock_guard lock(handles_lock_);
  if (!experts_) experts_ = std::move(experts);
  if (!teams_) teams_ = std::move(teams);
}

std::shared_ptr<SkillsHub> Market::skills_hub() const {
  std::lock_guard lock(handles_lock_);
  return skills_hub_;
}

// A lookup attached on its own wins over the hub. With neither, the result is an empty function,
// which throws if called, so test it first.
ConnectorLookup Market::connector_lookup() const {
  std::lock_guard lock(handles_lock_);
  if (connector_lookup_ || !connector_hub_) return connector_lookup_;
  // The lambda holds its own share of the hub, keeping it alive as long as the lookup, and it runs
  // after `handles_lock_` is released.
  return
      [hub = connector_hub_](std::string_view name) { return hub->find_connector_entry(name).has_value(); };
}

void Market::attach_connector_hub(std::shared_ptr<McpHub> hub) {
  std::lock_guard lock(handles_lock_);
  if (!connector_hub_) connector_hub_ = std::move(hub);
}

// The optional records that hooks were offered, so even a set with all members empty takes the
// slot.
void Market::attach_install_hooks(MarketInstallHooks hooks) {
  std::lock_guard lock(handles_lock_);
  if (!install_hooks_) install_hooks_ = std::move(hooks);
}

std::shared_ptr<McpHub> Market::connector_hub() const {
  std::lock_guard lock(handles_lock_);
  return connector_hub_;
}

MarketInstallHooks Market::install_hooks() const {
  std::lock_guard lock(handles_lock_);
  return install_hooks_.value_or(MarketInstallHooks{});
}

std::shared_ptr<ExpertRegistry> Market::experts() const {
  std::lock_guard lock(handles_lock_);
  return experts_;
}

std::shared_ptr<TeamRegistry> Market::teams() const {
  std::lock_guard lock(handles_lock_);
  return teams_;
}

void Market::attach_agents(std::shared_ptr<AgentRegistry> agents) {
  std::lock_guard lock(handles_lock_);
  if (!agents_) agents_ = std::move(agents);
}

std::shared_ptr<AgentRegistry> Market::agents() const {
  std::lock_guard lock(handles_lock_);
  return agents_;
}

// With `a/config` the base is `a`. A bare `config` has an empty parent and a root directory is its
// own parent; both fall back to the configuration directory itself.
std::filesystem::path Market::plugin_trust_path() const {
  const std::filesystem::path parent = config_dir_.parent_path();
  const std::filesystem::path& base = parent.empty() || parent == config_dir_ ? config_dir_ : parent;
  return base / kSecurityDir / kWorkspacePluginTrustFile;
}

}  // namespace agent::app
