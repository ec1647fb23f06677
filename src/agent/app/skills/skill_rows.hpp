// Selections and rows made from a skill catalogue: which expert directories join it, which
// entries the prompt may name, which mounted names no listed skill answers, the non-sensitive
// configuration of a plug-in, the settings rows and the slash-menu rows. None of these locks,
// touches a file or fails; each works on what its caller already read.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/skills/skills_hub.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

// The directories of the records of exactly this expert id, in list order.
std::vector<std::filesystem::path> expert_skill_dirs(std::span<const ExpertSkillRoot> roots,
                                                     std::string_view expert_id);
// Every record's directory, in list order.
std::vector<std::filesystem::path> all_expert_skill_dirs(std::vector<ExpertSkillRoot> roots);

// The effective entries, in catalogue order.
std::vector<const CatalogueEntry*> listed_skills(std::span<const CatalogueEntry> catalogue);

// The mounted names (in mount order, repeats kept) that no selected entry carries.
std::vector<std::string_view> missing_mounted_skills(std::span<const std::string> mounts,
                                                     std::span<const CatalogueEntry* const> selected);

// "name=value" for each member of a plug-in's `values` in file order, sensitive keys left out; a
// value that is not a string gives "name=".
std::vector<std::string> plugin_config_pairs(const base::Json& values,
                                             std::span<const std::string> sensitive);

// The settings rows: {"name","description","source","plugin","path","enabled","toggleable",
// "is_new","invalid","shadowed"} per entry.
base::Json skill_list_rows(std::span<const CatalogueEntry> catalogue);

// The slash-menu rows of the effective entries: {"name","description","display","invalid","source"};
// the built-in skills without a display of their own get theirs.
base::Json skill_menu_rows(std::span<const CatalogueEntry> catalogue);

// Adds "mounted": true to each row whose string "name" is one of `mounted`.
base::Json mark_mounted_rows(base::Json rows, std::span<const std::string> mounted);

// The plug-in directory of a plug-in skill: two levels above the skill directory.
std::filesystem::path plugin_dir_of_skill(const std::filesystem::path& skill_dir);

}  // namespace agent::app
