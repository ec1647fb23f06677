// The rows that describe what an installed plug-in brings from its own directories: its skills
// (directories holding SKILL.md) and its commands (Markdown files), each named by its front matter
// where that gives a usable name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json_fwd.hpp"

namespace agent::app {

// {"name","description"} of a command file: the front-matter name when it is a valid component
// name, else the file stem; none for a path without a file name.
std::optional<base::Json> plugin_command_entry(const std::filesystem::path& file);
// {"name","description"} of a skill directory: the front-matter name whenever SKILL.md gives one
// (taken as read), else the directory name; none for a path without a final name.
std::optional<base::Json> plugin_skill_entry(const std::filesystem::path& dir);
// The name under which a message can mention the skill: SKILL.md's front-matter name when it is a
// valid component name, else the directory name.
std::optional<std::string> plugin_skill_name(const std::filesystem::path& dir);

// The rows of the directories holding SKILL.md in `skills_dir`, and of the ".md" regular files in
// `commands_dir`, in listing order (the caller sorts); a missing directory gives none.
base::Json collect_plugin_skill_entries(const std::filesystem::path& skills_dir);
base::Json collect_plugin_command_entries(const std::filesystem::path& commands_dir);

}  // namespace agent::app
