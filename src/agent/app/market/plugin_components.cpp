#include "agent/app/market/plugin_components.hpp"

#include <nlohmann/json.hpp>

#include "agent/app/core/front_matter.hpp"
#include "agent/app/skills/command_plugins.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "agent/tools/fs_tools.hpp"
#include "base/lossy_utf8.hpp"

namespace agent::app::plugin_components_detail {

// The front matter of a file; an unreadable file has none.
FrontMatter front_matter_of(const std::filesystem::path& file) {
  const auto text = agent::read_text_file(file);
  return text ? parse_md_frontmatter(*text) : FrontMatter{};
}

base::Json row(std::string name, const std::optional<std::string>& description) {
  base::Json out = base::Json::object();
  out["name"] = std::move(name);
  out["description"] = description.value_or(std::string());
  return out;
}

}  // namespace agent::app::plugin_components_detail

namespace agent::app {

std::optional<base::Json> plugin_command_entry(const std::filesystem::path& file) {
  namespace d = plugin_components_detail;
  if (!file.has_filename()) return std::nullopt;
  const FrontMatter front = d::front_matter_of(file);
  std::string name =
      front.name && is_valid_skill_name(*front.name) ? *front.name : base::lossy_path_text(file.stem());
  return d::row(std::move(name), front.description);
}

std::optional<base::Json> plugin_skill_entry(const std::filesystem::path& dir) {
  namespace d = plugin_components_detail;
  if (!dir.has_filename()) return std::nullopt;
  const FrontMatter front = d::front_matter_of(dir / "SKILL.md");
  return d::row(front.name ? *front.name : base::lossy_path_text(dir.filename()), front.description);
}

std::optional<std::string> plugin_skill_name(const std::filesystem::path& dir) {
  namespace d = plugin_components_detail;
  if (!dir.has_filename()) return std::nullopt;
  const FrontMatter front = d::front_matter_of(dir / "SKILL.md");
  if (front.name && is_valid_skill_name(*front.name)) return *front.name;
  return base::lossy_path_text(dir.filename());
}

base::Json collect_plugin_skill_entries(const std::filesystem::path& skills_dir) {
  base::Json rows = base::Json::array();
  std::error_code ec;
  std::filesystem::directory_iterator it(skills_dir, ec);
  if (ec) return rows;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code kind_error;
    if (!it->is_directory(kind_error) || !std::filesystem::exists(it->path() / "SKILL.md", kind_error))
      continue;
    if (auto entry = plugin_skill_entry(it->path())) rows.push_back(std::move(*entry));
  }
  return rows;
}

base::Json collect_plugin_command_entries(const std::filesystem::path& commands_dir) {
  base::Json rows = base::Json::array();
  for (const auto& file : markdown_files_in_dir(commands_dir)) {
    if (auto entry = plugin_command_entry(file)) rows.push_back(std::move(*entry));
  }
  return rows;
}

}  // namespace agent::app
