/*
 * Selects from a scanned catalogue and renders it as JSON rows. The selection hands out pointers
 * into the caller's catalogue, and the check for missing mounts returns views into the mount list,
 * so both inputs must outlive the results. Settings rows cover every entry together with the flags
 * that describe its state, while menu rows keep the effective ones only. Marking mounted skills is
 * a later pass over finished rows.
 */
#include "agent/app/skills/skill_rows.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/lossy_utf8.hpp"

namespace agent::app {

namespace skill_rows_detail {

// Gives an explicit null for an absent text, so the key stays in the row.
base::Json optional_text(const std::optional<std::string>& text) {
  return text ? base::Json(*text) : base::Json(nullptr);
}

// The skill's own display text wins. The fixed titles go by name alone, whatever the source, and
// other skills get null.
base::Json builtin_display(const ScannedSkill& skill) {
  if (skill.display) return *skill.display;
  if (skill.name == "create-skill") return "新建技能";
  if (skill.name == "create-expert") return "新建专家";
  if (skill.name == "create-team") return "新建专家团";
  return nullptr;
}

}  // namespace skill_rows_detail

std::vector<std::filesystem::path> expert_skill_dirs(std::span<const ExpertSkillRoot> roots,
                                                     std::string_view expert_id) {
  std::vector<std::filesystem::path> dirs;
  for (const auto& root : roots)
    if (root.expert_id == expert_id) dirs.push_back(root.dir);
  return dirs;
}

std::vector<std::filesystem::path> all_expert_skill_dirs(std::vector<ExpertSkillRoot> roots) {
  std::vector<std::filesystem::path> dirs;
  dirs.reserve(roots.size());
  for (auto& root : roots) dirs.push_back(std::move(root.dir));
  return dirs;
}

std::vector<const CatalogueEntry*> listed_skills(std::span<const CatalogueEntry> catalogue) {
  std::vector<const CatalogueEntry*> listed;
  for (const auto& entry : catalogue)
    if (entry.effective()) listed.push_back(&entry);
  return listed;
}

std::vector<std::string_view> missing_mounted_skills(std::span<const std::string> mounts,
                                                     std::span<const CatalogueEntry* const> selected) {
  std::vector<std::string_view> missing;
  for (const auto& mount : mounts) {
    const bool found = std::any_of(selected.begin(), selected.end(),
                                   [&](const CatalogueEntry* entry) { return entry->skill.name == mount; });
    if (!found) missing.push_back(mount);
  }
  return missing;
}

std::vector<std::string> plugin_config_pairs(const base::Json& values,
                                             std::span<const std::string> sensitive) {
  std::vector<std::string> pairs;
  // Needed because items() also walks arrays, with indexes as keys: ["x"] would give "0=x".
  if (!values.is_object()) return pairs;
  for (const auto& [key, value] : values.items()) {
    if (std::find(sensitive.begin(), sensitive.end(), key) != sensitive.end()) continue;
    // Only strings are printed, so {"port": 8080} gives "port=", which shows that the key exists
    // without its value.
    pairs.push_back(key + "=" + (value.is_string() ? value.get<std::string>() : std::string()));
  }
  return pairs;
}

std::filesystem::path plugin_dir_of_skill(const std::filesystem::path& skill_dir) {
  return skill_dir.parent_path().parent_path();
}

base::Json skill_list_rows(std::span<const CatalogueEntry> catalogue) {
  namespace srd = skill_rows_detail;
  base::Json rows = base::Json::array();
  for (const auto& entry : catalogue) {
    base::Json row = base::Json::object();
    row["name"] = entry.skill.name;
    row["description"] = entry.skill.description;
    row["source"] = skill_source_text(entry.source);
    base::Json plugin = nullptr;
    if (entry.source == SkillSource::Plugin) {
      const auto name = plugin_dir_of_skill(entry.skill.dir).filename();
      // A skill path with too few levels has no plug-in directory name; the field then stays null
      // instead of becoming an empty string.
      if (!name.empty()) plugin = base::lossy_path_text(name);
    }
    row["plugin"] = std::move(plugin);
    row["path"] = base::lossy_path_text(entry.skill.dir);
    row["enabled"] = entry.effective();
    // Does not look at effective(), so a row with enabled false can still offer its switch.
    // Invalid, shadowed and plug-in skills never do.
    row["toggleable"] = !entry.skill.invalid && !entry.shadowed && entry.source != SkillSource::Plugin;
    row["is_new"] = entry.is_new;
    row["invalid"] = srd::optional_text(entry.skill.invalid);
    row["shadowed"] = entry.shadowed;
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Json skill_menu_rows(std::span<const CatalogueEntry> catalogue) {
  namespace srd = skill_rows_detail;
  base::Json rows = base::Json::array();
  for (const auto& entry : catalogue) {
    if (!entry.effective()) continue;
    base::Json row = base::Json::object();
    row["name"] = entry.skill.name;
    row["description"] = entry.skill.description;
    row["display"] = srd::builtin_display(entry.skill);
    // Fixed at null here; the reason a skill is invalid appears in the settings rows.
    row["invalid"] = nullptr;
    row["source"] = skill_source_text(entry.source);
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Json mark_mounted_rows(base::Json rows, std::span<const std::string> mounted) {
  for (auto& row : rows) {
    const auto name = row.find("name");
    // Rows that are not objects or lack a text name pass through unchanged, since find gives end()
    // for a non-object.
    if (name == row.end() || !name->is_string()) continue;
    // Rows that are not mounted get no "mounted" key at all, rather than false, so readers must
    // treat its absence as not mounted.
    if (std::find(mounted.begin(), mounted.end(), name->get_ref<const std::string&>()) != mounted.end())
      row["mounted"] = true;
  }
  return rows;
}

}  // namespace agent::app
