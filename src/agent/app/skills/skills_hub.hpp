// The skills registry: where skills live (the user's data root and home root, the workspace, its
// extra roots, installed plug-ins and experts), which of a repeated name is in effect, and the
// on/off switches kept in skills.json.
//
// Nothing about skills is cached: every question lists the roots and reads every SKILL.md again,
// so an added, edited or removed skill is seen at the next call. Kept in memory are the root lists
// that other services push in and the switches. Each field has its own reader-writer lock; readers
// copy what they need and release the lock before touching the disk, and no operation holds two
// of these locks at once. A change of the switches holds "skills state lock" through the save of
// the state file, and the change event is published after it is released (publishing reads the
// catalogue, which takes that lock again).
//
// Precedence: the session's own expert's skills, then the workspace (its `.agents/skills` before
// its extra roots), the user skills root, the home skills root, plug-ins, and last (when asked)
// every expert's skills. Within a root the directory whose name sorts first (bytes) wins.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/sessions/event_bus.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

enum class SkillSource : std::uint8_t { User, Workspace, Plugin, Expert };

// "user", "workspace", "plugin", "expert".
std::string_view skill_source_text(SkillSource source);

// One skill directory as read from disk.
struct ScannedSkill {
  std::string name;  // the front matter's name when the key is there (even empty), else the directory's
  std::string description;
  std::filesystem::path dir;
  std::string body;  // untouched
  std::optional<std::string> display;
  std::optional<std::string> invalid;  // why the name keeps it out of effect

  bool operator==(const ScannedSkill&) const = default;
};

struct CatalogueEntry {
  ScannedSkill skill;
  bool enabled = true;    // the switch; on when none is stored
  bool is_new = false;    // a workspace skill nobody decided about yet
  bool shadowed = false;  // an earlier entry has the same name
  SkillSource source = SkillSource::User;

  // Switched on, not shadowed and valid: the only entries offered to the model and the menu.
  bool effective() const { return enabled && !shadowed && !skill.invalid; }
};

struct SkillRootGroup {
  SkillSource source = SkillSource::User;
  std::vector<std::filesystem::path> roots;
};

// 1 to 64 bytes of a-z, 0-9, "_" and "-".
bool is_valid_skill_name(std::string_view name);

// Why write_user_skill refuses this action and name before it looks at the skill root, or nothing.
std::optional<std::string> user_skill_write_refusal(std::string_view action, std::string_view name);

// The skills of one root: its directories (links followed) sorted by name bytes, each with a
// readable UTF-8 SKILL.md; bad names and repeats of an earlier valid name carry `invalid`. A root
// that cannot be listed gives nothing.
std::vector<ScannedSkill> scan_skill_root(const std::filesystem::path& root);

// Answers the expert a session is bound to.
using ExpertLookup = std::function<std::optional<std::string>(const std::string& session_id)>;

class SkillsHub {
 public:
  // The switches are loaded from `state_file` (a bad or missing file gives none); the root lists
  // start empty, with no expert lookup and no bus. Never fails.
  static std::shared_ptr<SkillsHub> open(std::filesystem::path user_root, std::filesystem::path state_file,
                                         std::optional<std::filesystem::path> home_root);

  SkillsHub(std::filesystem::path user_root, std::filesystem::path state_file,
            std::optional<std::filesystem::path> home_root);

  const std::filesystem::path& user_root() const { return user_root_; }
  const std::optional<std::filesystem::path>& home_root() const { return home_root_; }

  // Groups in the order workspace (when a root is given), user, plugin (when any is set).
  std::vector<SkillRootGroup> skill_roots(const std::optional<std::filesystem::path>& ws_root) const;

  // Every skill in precedence order with its flags. Seeds the user root first (failures ignored).
  std::vector<CatalogueEntry> skills_catalogue(const std::optional<std::filesystem::path>& ws_root,
                                               const std::optional<std::string>& expert_id,
                                               bool all_experts) const;

  // The first effective entry of that name, all experts asked for.
  std::optional<CatalogueEntry> effective_skill(std::string_view name,
                                                const std::optional<std::filesystem::path>& ws_root,
                                                const std::optional<std::string>& expert_id) const;
  // effective_skill with the expert bound to the session.
  std::optional<CatalogueEntry> skill_body_for_call(std::string_view name,
                                                    const std::optional<std::filesystem::path>& ws_root,
                                                    const std::string& session_id) const;
  // The first skill of that name in root order, valid or not, with its switch and source; every
  // expert's roots come last when no expert is given. Does not seed the user root.
  std::optional<CatalogueEntry> find_skill(std::string_view name,
                                           const std::optional<std::filesystem::path>& ws_root,
                                           const std::optional<std::string>& expert_id) const;

  // The settings rows of the catalogue without experts (skill_list_rows).
  base::Json skill_list_json(const std::optional<std::filesystem::path>& ws_root) const;

  // Publishes the change event, then counts the unshadowed entries without workspace or experts.
  std::size_t reload_skills() const;

  // Removes a skill directory of the user skills root and drops its switch.
  std::expected<void, std::string> delete_user_skill(std::string_view name);

  // Switches on every valid, unshadowed workspace skill of the root; answers how many.
  std::expected<std::size_t, std::string> enable_all_workspace_skills(
      const std::optional<std::filesystem::path>& ws_root);

  // One user or workspace skill on or off; plug-in and expert skills are refused.
  std::expected<void, std::string> set_skill_enabled(SkillSource source, std::string_view name,
                                                     const std::optional<std::filesystem::path>& ws_root,
                                                     bool enabled);

  // Creates ("create") or rewrites ("update") SKILL.md of a skill in the user skills root; answers
  // the skill directory. The switches are not touched.
  std::expected<std::filesystem::path, std::string> write_user_skill(std::string_view action,
                                                                     std::string_view name,
                                                                     std::string_view description,
                                                                     std::string_view body);

  // Publishes "skills" with the number of effective skills without workspace or experts; nothing
  // before the bus is set.
  void notify_skills_changed() const;

  static std::string user_skill_key(std::string_view name);
  // The state key of a skill of `source`: "<source>:<name>"; a workspace skill's is its workspace's
  // own, "workspace@<canonical root>:<name>", so that one repository's switch and mark leave another
  // repository's skill of that name alone.
  static std::string skill_state_key(SkillSource source, const std::optional<std::filesystem::path>& ws_root,
                                     std::string_view name);
  // The switch of a skill and whether it was ever decided. A workspace skill without its own entry
  // reads the name-only entry an earlier version wrote for every workspace conservatively: "off"
  // keeps it off here too (never turning on what the user turned off) and counts as decided; "on"
  // counts as no decision here (the skill is on, as without an entry, and keeps its new mark).
  struct SkillSwitch {
    bool enabled = true;
    bool decided = false;
  };
  static SkillSwitch read_skill_switch(const std::map<std::string, bool>& state, SkillSource source,
                                       const std::optional<std::filesystem::path>& ws_root,
                                       std::string_view name);

  void set_plugin_skill_roots(std::vector<std::filesystem::path> roots);
  void set_expert_skill_roots(std::vector<ExpertSkillRoot> roots);
  void set_extra_workspace_skill_roots(std::map<std::string, std::vector<std::filesystem::path>> roots);
  void set_expert_lookup(ExpertLookup lookup);
  void set_event_bus(EventBus bus);
  std::vector<ExpertSkillRoot> expert_skill_roots() const;

  // The installed lookup, called outside its lock; none without one.
  std::optional<std::string> session_expert(const std::string& session_id) const;

  // A copy of the switches.
  std::map<std::string, bool> enabled_state() const;

 private:
  std::vector<SkillRootGroup> catalogue_groups(const std::optional<std::filesystem::path>& ws_root,
                                               const std::optional<std::string>& expert_id,
                                               bool all_experts) const;
  std::expected<void, std::string> change_state(
      const std::function<void(std::map<std::string, bool>&)>& change);

  const std::filesystem::path user_root_;
  const std::filesystem::path state_file_;
  const std::optional<std::filesystem::path> home_root_;

  mutable std::shared_mutex plugin_roots_lock_;  // "plugin roots lock"
  std::vector<std::filesystem::path> plugin_roots_;
  mutable std::shared_mutex expert_roots_lock_;  // "expert roots lock"
  std::vector<ExpertSkillRoot> expert_roots_;
  mutable std::shared_mutex extra_ws_roots_lock_;  // "extra ws roots lock"
  std::map<std::string, std::vector<std::filesystem::path>> extra_ws_roots_;
  mutable std::shared_mutex expert_lookup_lock_;  // "expert lookup lock"
  std::shared_ptr<const ExpertLookup> expert_lookup_;
  mutable std::shared_mutex skills_state_lock_;  // "skills state lock"
  std::map<std::string, bool> skills_state_;
  mutable std::mutex bus_lock_;  // the bus, set once
  std::optional<EventBus> bus_;
};

}  // namespace agent::app
