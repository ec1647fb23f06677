/*
 * Finds skills on disk and decides which of them are in effect. A query gathers root directories
 * in precedence order through catalogue_groups, scans each with scan_skill_root, and combines the
 * result with a copy of the switches into catalogue entries. The order of groups, roots and sorted
 * directories is what settles repeated names, so it must survive any change. Setters replace whole
 * root lists, the expert lookup or the bus under that field's lock, while readers copy them out
 * and then work on the disk without it.
 */
#include "agent/app/skills/skills_hub.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/core/front_matter.hpp"
#include "agent/app/skills/skill_rows.hpp"
#include "agent/app/skills/skill_seed.hpp"
#include "agent/app/skills/skill_state.hpp"
#include "agent/tools/fs_tools.hpp"
#include "base/lossy_utf8.hpp"

namespace agent::app {

namespace skills_hub_detail {

std::vector<std::filesystem::path> skill_dirs_of(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> dirs;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return dirs;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !type_ec) dirs.push_back(it->path());
  }
  // Directory iteration has no defined order, and the first of two equal names wins, so sorting
  // keeps the winner the same from run to run. The comparison is by native path value, not by
  // language: "B" comes before "a".
  std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });
  return dirs;
}

std::string invalid_name_text(std::string_view name) {
  return "名称「" + std::string(name) +
         "」不合规（仅小写字母/数字/_/-），修正 SKILL.md 的 name 或目录名后生效";
}

std::string repeated_name_text(std::string_view name) {
  return "与更早的技能「" + std::string(name) + "」重名，本条不生效——请改名区分";
}

// For example "user:lint". These texts are stored in the state file, so changing the format or the
// words of skill_source_text would orphan the switches already saved.
std::string state_key(SkillSource source, std::string_view name) {
  return std::string(skill_source_text(source)) + ":" + std::string(name);
}

}  // namespace skills_hub_detail

std::string_view skill_source_text(SkillSource source) {
  switch (source) {
    case SkillSource::User:
      return "user";
    case SkillSource::Workspace:
      return "workspace";
    case SkillSource::Plugin:
      return "plugin";
    case SkillSource::Expert:
      return "expert";
  }
  // Reached only by a value outside the enumeration.
  return "user";
}

bool is_valid_skill_name(std::string_view name) {
  // The empty name needs its own test because all_of is true for an empty range. The length is in
  // bytes, which equals characters here since only ASCII passes.
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Reads one root without regard to the others; repeats across roots are marked later by
// skills_catalogue. Directories without a readable SKILL.md are passed over, while skills with bad
// names stay in the result so that they can be shown with their reason.
std::vector<ScannedSkill> scan_skill_root(const std::filesystem::path& root) {
  namespace shd = skills_hub_detail;
  std::vector<ScannedSkill> skills;
  std::set<std::string, std::less<>> used;
  for (const auto& dir : shd::skill_dirs_of(root)) {
    const auto text = agent::read_text_file(dir / "SKILL.md");
    if (!text) continue;
    FrontMatter front = parse_md_frontmatter(*text);
    ScannedSkill skill;
    skill.name = front.name ? std::move(*front.name) : base::lossy_path_text(dir.filename());
    skill.description = front.description.value_or(std::string());
    skill.dir = dir;
    skill.body = std::move(front.body);
    skill.display = std::move(front.display);
    if (!is_valid_skill_name(skill.name)) {
      skill.invalid = shd::invalid_name_text(skill.name);
    } else if (!used.insert(skill.name).second) {
      skill.invalid = shd::repeated_name_text(skill.name);
    }
    skills.push_back(std::move(skill));
  }
  return skills;
}

std::shared_ptr<SkillsHub> SkillsHub::open(std::filesystem::path user_root, std::filesystem::path state_file,
                                           std::optional<std::filesystem::path> home_root) {
  return std::make_shared<SkillsHub>(std::move(user_root), std::move(state_file), std::move(home_root));
}

// The switches are loaded from the member `state_file_`, as the parameter is already moved from.
// This relies on `state_file_` being declared before `skills_state_` in the class, because members
// are initialised in declaration order.
SkillsHub::SkillsHub(std::filesystem::path user_root, std::filesystem::path state_file,
                     std::optional<std::filesystem::path> home_root)
    : user_root_(std::move(user_root)),
      state_file_(std::move(state_file)),
      home_root_(std::move(home_root)),
      skills_state_(load_enabled_state(state_file_)) {}

std::vector<SkillRootGroup> SkillsHub::skill_roots(
    const std::optional<std::filesystem::path>& ws_root) const {
  std::vector<SkillRootGroup> groups;
  if (ws_root) {
    SkillRootGroup workspace{SkillSource::Workspace, {*ws_root / ".agents" / "skills"}};
    // The extra roots are found by the canonical text of the workspace path, so the map given to
    // set_extra_workspace_skill_roots must use canonical_path_string's form as its keys. This lock
    // ends with the block, before the plug-in lock is taken.
    const std::string key = canonical_path_string(*ws_root);
    std::shared_lock lock(extra_ws_roots_lock_);
    if (const auto it = extra_ws_roots_.find(key); it != extra_ws_roots_.end())
      workspace.roots.insert(workspace.roots.end(), it->second.begin(), it->second.end());
    groups.push_back(std::move(workspace));
  }
  SkillRootGroup user{SkillSource::User, {user_root_}};
  if (home_root_) user.roots.push_back(*home_root_);
  groups.push_back(std::move(user));
  std::shared_lock lock(plugin_roots_lock_);
  if (!plugin_roots_.empty()) groups.push_back(SkillRootGroup{SkillSource::Plugin, plugin_roots_});
  return groups;
}

// Puts the chosen expert's skills in front of the general roots. An expert id also switches off
// the final group: with an id given, other experts' skills are left out even when `all_experts` is
// true.
std::vector<SkillRootGroup> SkillsHub::catalogue_groups(const std::optional<std::filesystem::path>& ws_root,
                                                        const std::optional<std::string>& expert_id,
                                                        bool all_experts) const {
  auto experts = expert_skill_roots();
  std::vector<SkillRootGroup> groups;
  if (expert_id) {
    auto own = expert_skill_dirs(experts, *expert_id);
    if (!own.empty()) groups.push_back(SkillRootGroup{SkillSource::Expert, std::move(own)});
  }
  for (auto& group : skill_roots(ws_root)) groups.push_back(std::move(group));
  if (!expert_id && all_experts && !experts.empty())
    groups.push_back(SkillRootGroup{SkillSource::Expert, all_expert_skill_dirs(std::move(experts))});
  return groups;
}

std::vector<CatalogueEntry> SkillsHub::skills_catalogue(const std::optional<std::filesystem::path>& ws_root,
                                                        const std::optional<std::string>& expert_id,
                                                        bool all_experts) const {
  namespace shd = skills_hub_detail;
  seed_user_skill_root(user_root_);
  // One copy of the switches serves the whole scan, so a change made meanwhile cannot give entries
  // of one catalogue different states.
  const auto state = enabled_state();
  std::vector<CatalogueEntry> entries;
  std::set<std::string, std::less<>> seen;
  for (const auto& group : catalogue_groups(ws_root, expert_id, all_experts)) {
    for (const auto& root : group.roots) {
      for (auto& skill : scan_skill_root(root)) {
        CatalogueEntry entry;
        // `seen` spans all groups and takes each name whether or not its skill is enabled or
        // valid. A workspace "lint" that is off therefore still shadows a user "lint" that is on,
        // and neither is effective. The name is used here and for the switch before `skill` is
        // moved into the entry.
        entry.shadowed = !seen.insert(skill.name).second;
        const SkillSwitch read = read_skill_switch(state, group.source, ws_root, skill.name);
        entry.enabled = read.enabled;
        entry.is_new = group.source == SkillSource::Workspace && !read.decided;
        entry.source = group.source;
        entry.skill = std::move(skill);
        entries.push_back(std::move(entry));
      }
    }
  }
  return entries;
}

// At most one entry can match, since every later one of the same name is shadowed. The whole
// catalogue is built first, including the seeding of the user root.
std::optional<CatalogueEntry> SkillsHub::effective_skill(std::string_view name,
                                                         const std::optional<std::filesystem::path>& ws_root,
                                                         const std::optional<std::string>& expert_id) const {
  for (auto& entry : skills_catalogue(ws_root, expert_id, true))
    if (entry.skill.name == name && entry.effective()) return std::move(entry);
  return std::nullopt;
}

std::optional<CatalogueEntry> SkillsHub::skill_body_for_call(
    std::string_view name, const std::optional<std::filesystem::path>& ws_root,
    const std::string& session_id) const {
  // A session without an expert passes none, and every expert's skills are then searched last.
  return effective_skill(name, ws_root, session_expert(session_id));
}

// Stops at the first match instead of building the catalogue. Only the switch, source and skill
// are filled in; `shadowed` and `is_new` keep their default of false.
std::optional<CatalogueEntry> SkillsHub::find_skill(std::string_view name,
                                                    const std::optional<std::filesystem::path>& ws_root,
                                                    const std::optional<std::string>& expert_id) const {
  namespace shd = skills_hub_detail;
  const auto state = enabled_state();
  for (const auto& group : catalogue_groups(ws_root, expert_id, true)) {
    for (const auto& root : group.roots) {
      for (auto& skill : scan_skill_root(root)) {
        if (skill.name != name) continue;
        CatalogueEntry entry;
        entry.enabled = read_skill_switch(state, group.source, ws_root, skill.name).enabled;
        entry.source = group.source;
        entry.skill = std::move(skill);
        return entry;
      }
    }
  }
  return std::nullopt;
}

base::Json SkillsHub::skill_list_json(const std::optional<std::filesystem::path>& ws_root) const {
  return skill_list_rows(skills_catalogue(ws_root, std::nullopt, false));
}

// The answer and the published number differ: this one counts entries that are off or invalid too.
// With five entries, one shadowed and another one switched off, the event says 3 and the return
// value is 4. The catalogue is scanned anew after the event, so disk changes in between show up in
// the answer.
std::size_t SkillsHub::reload_skills() const {
  notify_skills_changed();
  const auto entries = skills_catalogue(std::nullopt, std::nullopt, false);
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const auto& entry) { return !entry.shadowed; }));
}

void SkillsHub::notify_skills_changed() const {
  // The bus is copied so that its lock is not held during the disk scan and the publishing.
  // Without a bus the scan is skipped altogether.
  std::optional<EventBus> bus;
  {
    std::lock_guard lock(bus_lock_);
    bus = bus_;
  }
  if (!bus) return;
  const auto entries = skills_catalogue(std::nullopt, std::nullopt, false);
  const auto count =
      std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.effective(); });
  bus->bus_publish("skills", EventKind::SkillsChanged{static_cast<std::uint64_t>(count)});
}

std::string SkillsHub::user_skill_key(std::string_view name) {
  return skills_hub_detail::state_key(SkillSource::User, name);
}

std::string SkillsHub::skill_state_key(SkillSource source,
                                       const std::optional<std::filesystem::path>& ws_root,
                                       std::string_view name) {
  // Without a workspace root even a workspace skill gets the name-only form, "workspace:lint".
  // With a root whose canonical text is /repo the key is "workspace@/repo:lint".
  if (source != SkillSource::Workspace || !ws_root) return skills_hub_detail::state_key(source, name);
  return std::string(skill_source_text(source)) + "@" + canonical_path_string(*ws_root) + ":" +
         std::string(name);
}

// Take "lint" in /repo. An entry "workspace@/repo:lint" decides alone, whatever its value. Failing
// that, "workspace:lint" set to false gives off and decided, while the same entry set to true
// gives on and undecided, so skills_catalogue still marks the skill as new.
SkillsHub::SkillSwitch SkillsHub::read_skill_switch(const std::map<std::string, bool>& state,
                                                    SkillSource source,
                                                    const std::optional<std::filesystem::path>& ws_root,
                                                    std::string_view name) {
  if (const auto own = state.find(skill_state_key(source, ws_root, name)); own != state.end())
    return SkillSwitch{own->second, true};
  // For other sources, or without a root, the key just tried was already the name-only one, so a
  // second lookup could find nothing more.
  if (source != SkillSource::Workspace || !ws_root) return SkillSwitch{};
  const auto old = state.find(skills_hub_detail::state_key(source, name));
  if (old != state.end() && !old->second) return SkillSwitch{false, true};
  return SkillSwitch{};
}

// Replaces the whole list rather than adding to it; an empty list removes the plug-in group from
// later queries.
void SkillsHub::set_plugin_skill_roots(std::vector<std::filesystem::path> roots) {
  std::unique_lock lock(plugin_roots_lock_);
  plugin_roots_ = std::move(roots);
}

void SkillsHub::set_expert_skill_roots(std::vector<ExpertSkillRoot> roots) {
  std::unique_lock lock(expert_roots_lock_);
  expert_roots_ = std::move(roots);
}

void SkillsHub::set_extra_workspace_skill_roots(
    std::map<std::string, std::vector<std::filesystem::path>> roots) {
  std::unique_lock lock(extra_ws_roots_lock_);
  extra_ws_roots_ = std::move(roots);
}

void SkillsHub::set_expert_lookup(ExpertLookup lookup) {
  // The shared object is made before locking, which keeps the exclusive section down to a pointer
  // assignment.
  auto shared = std::make_shared<const ExpertLookup>(std::move(lookup));
  std::unique_lock lock(expert_lookup_lock_);
  expert_lookup_ = std::move(shared);
}

void SkillsHub::set_event_bus(EventBus bus) {
  std::lock_guard lock(bus_lock_);
  bus_ = std::move(bus);
}

// The copy is complete before the lock is released, so the caller can use it while another thread
// installs a new list.
std::vector<ExpertSkillRoot> SkillsHub::expert_skill_roots() const {
  std::shared_lock lock(expert_roots_lock_);
  return expert_roots_;
}

std::optional<std::string> SkillsHub::session_expert(const std::string& session_id) const {
  // Holding a share keeps the lookup alive if set_expert_lookup replaces it during the call.
  // Because no lock is held then, the lookup may call back into the hub, but it can also run in
  // several threads at once.
  std::shared_ptr<const ExpertLookup> lookup;
  {
    std::shared_lock lock(expert_lookup_lock_);
    lookup = expert_lookup_;
  }
  // Covers both no lookup installed and an empty function installed; calling the latter would
  // throw std::bad_function_call.
  if (!lookup || !*lookup) return std::nullopt;
  return (*lookup)(session_id);
}

std::map<std::string, bool> SkillsHub::enabled_state() const {
  std::shared_lock lock(skills_state_lock_);
  return skills_state_;
}

}  // namespace agent::app
