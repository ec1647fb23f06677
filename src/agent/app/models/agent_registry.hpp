// The registry of sub-agent definitions and the agents file (agents.json in the data root) that
// holds the user's own.
//
// Six sources make one effective list, in this order: the two built-ins with the user's overrides
// applied, the custom definitions in file order, the agents of running teams, the plug-in agents
// plug-in by plug-in in ascending plug-in name order, the workspace agents. A reader looking a name
// up takes the first enabled entry with that name, so the order is the precedence.
//
// Files. A change takes the file lock, reads the file afresh and strictly (a damaged file is never
// overwritten), saves it atomically and only then changes memory; a failed read or save leaves
// file and memory as they were. At start-up a damaged file is set aside as agents.json.bad.
//
// Locks. Every list has its own read-write lock; none is held across file I/O. Order: the file
// lock, then the write lock of a list being replaced (one at a time), then the rebuild's read locks
// one at a time, then "agents specs lock" for writing; no lock is taken while that one is held.
// An exception inside a locked section releases the lock and becomes the operation's error.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/core/name_lists.hpp"
#include "agent/app/models/agents_file.hpp"
#include "agent/app/sessions/session_store.hpp"
#include "agent/tools/task_tool.hpp"
#include "base/settings_name.hpp"

namespace agent::app {

inline constexpr std::string_view kAgentsFileName = "agents.json";

// Whether a built-in sub-agent ("general-purpose", "explore") has this name, byte for byte.
bool is_builtin_agent_name(std::string_view name);

// The effective list, shared with the sub-agent task tool; replaced whole by every rebuild.
class AgentSpecList final : public SubagentRegistry {
 public:
  std::optional<std::vector<AgentSpec>> read() const override { return snapshot(); }
  std::vector<AgentSpec> snapshot() const;
  void replace(std::vector<AgentSpec> specs);

 private:
  mutable std::shared_mutex specs_lock_;  // "agents specs lock": guards specs_
  std::vector<AgentSpec> specs_;
};

// The file at `path`: a missing file is an empty one; another read failure or a parse failure is
// an agent_error that says the file was left alone.
AppResult<AgentsFile> read_agents_file_strict(const std::filesystem::path& path);

class AgentRegistry {
 public:
  // The registry over `agents_file_path`, with the file's custom definitions and built-in overrides
  // and empty runtime sets (load_agents_file is the way in).
  AgentRegistry(std::filesystem::path agents_file_path, const AgentsFile& file);
  AgentRegistry(const AgentRegistry&) = delete;
  AgentRegistry& operator=(const AgentRegistry&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // What the load set aside (the damaged file), set once before the registry is shared.
  std::optional<base::SetAsideFile> set_aside() const {
    std::lock_guard hold(set_aside_lock_);
    return set_aside_;
  }
  void set_set_aside(base::SetAsideFile aside) {
    std::lock_guard hold(set_aside_lock_);
    set_aside_ = std::move(aside);
  }
  // A file that repeated names whose copy could not be kept at load (the disk full): tries the copy
  // again, so that it is made once there is room, and names it in the note; a save that made it
  // meanwhile left the copy beside the file, which the note then names.
  void keep_copy_when_missing() const;

  // --- Changes of the file.
  AppResult<void> save_custom_agent(AgentSpec spec);
  AppResult<void> set_builtin_override(std::string_view name, std::optional<std::string> model, bool enabled);
  AppResult<void> set_plugin_agent_model(std::string_view name, std::optional<std::string> model);
  AppResult<void> delete_custom_agent(std::string_view name);
  // After a model provider was deleted: every reference to it becomes none. Whether any did.
  AppResult<bool> clear_agent_model_references(std::string_view provider_id);
  // The workbench's save request: a built-in name sets its override, a plug-in agent's name its
  // model, any other name saves a custom definition (not built-in).
  AppResult<void> save_agent(AgentSpec spec);

  // --- The runtime sets; each replaces its set whole.
  // `agents_by_plugin`: the agents of each enabled plug-in; `declared_names`: the agent names of
  // every installed plug-in, enabled or not (the overrides of other names are forgotten).
  void refresh_runtime_agents(PluginAgentMap agents_by_plugin, const std::set<std::string>& declared_names);
  void set_runtime_team_agents(std::vector<AgentSpec> agents);
  void set_runtime_ws_agents(std::vector<AgentSpec> agents);

  // --- The steps the changes are made of.
  AppResult<void> save_agents_file(const AgentsFile& file) const;
  void apply_agents_file(const AgentsFile& file);
  void rebuild_agent_specs();

  // --- Readers; each a copy.
  std::vector<AgentSpec> agent_specs_snapshot() const { return specs_->snapshot(); }
  std::shared_ptr<AgentSpecList> agent_specs_handle() const { return specs_; }
  std::vector<AgentSpec> custom_agents_snapshot() const;
  std::optional<AgentSpec> find_custom_agent(std::string_view name) const;
  std::vector<AgentSpec> runtime_team_agents() const;
  PluginAgentMap runtime_plugin_agents() const;
  std::vector<std::string> runtime_plugin_agent_names() const;
  std::vector<AgentSpec> runtime_ws_agents() const;
  bool runtime_plugin_agent_lookup(std::string_view name) const;

 private:
  const std::filesystem::path path_;
  mutable std::mutex set_aside_lock_;  // guards set_aside_
  mutable std::optional<base::SetAsideFile> set_aside_;
  std::shared_ptr<AgentSpecList> specs_;

  mutable std::shared_mutex custom_lock_;  // "agents custom lock": guards custom_
  std::vector<AgentSpec> custom_;
  mutable std::shared_mutex overrides_lock_;  // "agents overrides lock": guards overrides_
  std::map<std::string, BuiltinOverride> overrides_;
  mutable std::shared_mutex team_lock_;  // "runtime team lock": guards team_agents_
  std::vector<AgentSpec> team_agents_;
  mutable std::shared_mutex plugin_lock_;  // "runtime plugin lock": guards plugin_agents_
  PluginAgentMap plugin_agents_;
  mutable std::shared_mutex ws_lock_;  // "runtime ws agents lock": guards ws_agents_
  std::vector<AgentSpec> ws_agents_;
  // Held around every read-modify-write of the file.
  mutable std::mutex file_lock_;
};

// The registry of `<root>/agents.json`. Never fails: an unreadable file counts as empty, and one
// that does not parse is renamed to agents.json.bad with a "[agents] " line on standard error.
std::shared_ptr<AgentRegistry> load_agents_file(const std::filesystem::path& root);

}  // namespace agent::app
