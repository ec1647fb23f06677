#include "agent/app/market/plugin_manifest.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/app/core/front_matter.hpp"
#include "agent/app/core/tool_selection_json.hpp"
#include "agent/app/hooks/hooks_plugin.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "agent/tools/fs_tools.hpp"
#include "base/json_reader.hpp"
#include "base/lossy_utf8.hpp"
#include "base/stored_file.hpp"
#include "base/utf8.hpp"

namespace agent::app::plugin_manifest_detail {

using base::Json;

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The task grant: a line "task:true" or "task: true" (trimmed) in the front-matter block that
// follows a leading "---" (after any U+FEFF).
bool front_matter_task_grant(std::string_view text) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  if (!text.starts_with("---")) return false;
  text.remove_prefix(3);
  const std::size_t end = text.find("---");
  const std::string_view block = end == std::string_view::npos ? text : text.substr(0, end);
  std::size_t start = 0;
  while (start <= block.size()) {
    const std::size_t line_end = std::min(block.find('\n', start), block.size());
    std::string_view line = block.substr(start, line_end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_unicode_space(line);
    if (line == "task:true" || line == "task: true") return true;
    start = line_end + 1;
  }
  return false;
}

std::vector<std::filesystem::path> sorted_markdown_files(const std::filesystem::path& dir) {
  auto files = markdown_files_in_dir(dir);
  std::ranges::sort(files);
  return files;
}

}  // namespace agent::app::plugin_manifest_detail

namespace agent::app {

namespace plugin_manifest_d = plugin_manifest_detail;

std::optional<base::Json> read_plugin_manifest_dir(const std::filesystem::path& dir) {
  for (const char* manifest : {"zel-plugin/plugin.json", ".claude-plugin/plugin.json"}) {
    const auto file = base::read_stored_file(dir / manifest);
    if (!file || !*file) continue;
    auto value = base::parse_json_text(**file, base::decode_json_value);
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  return std::nullopt;
}

std::optional<AgentSpec> agent_spec_from_json(const base::Json& value, std::string_view root_text) {
  const auto id = plugin_manifest_d::text_member(value, "id");
  if (!id) return std::nullopt;
  AgentSpec spec;
  spec.name = *id;
  spec.title = plugin_manifest_d::text_member(value, "title").value_or(*id);
  spec.description = plugin_manifest_d::text_member(value, "description").value_or("");
  if (const auto tools = value.find("tools"); tools != value.end()) {
    if (auto selection = tool_selection_from_json(*tools)) spec.tools = std::move(*selection);
  }
  spec.model = plugin_manifest_d::text_member(value, "model");
  spec.system_prompt =
      substitute_plugin_root(plugin_manifest_d::text_member(value, "prompt").value_or(""), root_text);
  const auto task = value.find("task");
  spec.task_grant = task != value.end() && task->is_boolean() && task->get<bool>();
  spec.enabled = true;
  spec.builtin = false;
  return spec;
}

std::vector<std::filesystem::path> plugin_agent_dirs(const std::filesystem::path& root,
                                                     const base::Json& manifest) {
  std::vector<std::string> candidates = {"agents"};
  if (const auto text = plugin_manifest_d::text_member(manifest, "agents")) {
    candidates.push_back(*text);
  } else if (manifest.is_object() && manifest.contains("agents") && manifest.at("agents").is_array()) {
    for (const Json& item : manifest.at("agents"))
      if (item.is_string()) candidates.push_back(item.get<std::string>());
  }
  const std::filesystem::path base = root.lexically_normal();
  std::vector<std::filesystem::path> dirs;
  for (std::string_view candidate : candidates) {
    while (candidate.starts_with("./")) candidate.remove_prefix(2);
    const std::filesystem::path relative(candidate);
    if (relative.is_absolute() || relative.has_root_name()) continue;
    const std::filesystem::path joined = (base / relative).lexically_normal();
    const std::filesystem::path inside = joined.lexically_relative(base);
    if (inside.empty() || *inside.begin() == "..") continue;
    if (std::ranges::find(dirs, joined) == dirs.end()) dirs.push_back(joined);
  }
  return dirs;
}

std::vector<AgentSpec> load_plugin_agent_files(const std::vector<std::filesystem::path>& dirs,
                                               const std::filesystem::path& root) {
  const std::string root_text = path_to_slash(root);
  std::map<std::string, AgentSpec> by_name;
  for (const std::filesystem::path& dir : dirs) {
    for (const std::filesystem::path& file : plugin_manifest_d::sorted_markdown_files(dir)) {
      const auto text = agent::read_text_file(file);
      if (!text) continue;
      const FrontMatter front = parse_md_frontmatter(*text);
      AgentSpec spec;
      const std::string stem = base::lossy_path_text(file.stem());
      const std::string name(front.name ? base::trim_unicode_space(*front.name) : std::string_view());
      spec.name = is_valid_skill_name(name) ? name : stem;
      const std::string title(front.display ? base::trim_unicode_space(*front.display) : std::string_view());
      spec.title = title.empty() ? spec.name : title;
      spec.description = front.description ? substitute_plugin_root(*front.description, root_text) : "";
      spec.system_prompt = substitute_plugin_root(base::trim_unicode_space(front.body), root_text);
      spec.task_grant = plugin_manifest_d::front_matter_task_grant(*text);
      by_name.insert_or_assign(spec.name, std::move(spec));
    }
  }
  std::vector<AgentSpec> specs;
  for (auto& [name, spec] : by_name) specs.push_back(std::move(spec));
  return specs;
}

std::vector<AgentSpec> plugin_agent_specs(const std::filesystem::path& root, const base::Json& manifest) {
  const std::string root_text = path_to_slash(root);
  std::map<std::string, AgentSpec> by_id;
  if (manifest.is_object() && manifest.contains("agents") && manifest.at("agents").is_array()) {
    for (const Json& item : manifest.at("agents"))
      if (auto spec = agent_spec_from_json(item, root_text))
        by_id.insert_or_assign(spec->name, std::move(*spec));
  }
  for (auto& spec : load_plugin_agent_files(plugin_agent_dirs(root, manifest), root))
    by_id.insert_or_assign(spec.name, std::move(spec));
  std::vector<AgentSpec> specs;
  for (auto& [id, spec] : by_id) specs.push_back(std::move(spec));
  return specs;
}

std::set<std::string> plugin_declared_agent_names(const std::filesystem::path& root,
                                                  const base::Json& manifest) {
  std::set<std::string> names;
  if (manifest.is_object() && manifest.contains("agents") && manifest.at("agents").is_array()) {
    for (const Json& item : manifest.at("agents"))
      if (auto id = plugin_manifest_d::text_member(item, "id")) names.insert(std::move(*id));
  }
  for (const std::filesystem::path& dir : plugin_agent_dirs(root, manifest)) {
    for (const std::filesystem::path& file : markdown_files_in_dir(dir)) {
      const auto text = agent::read_text_file(file);
      if (!text) continue;
      const FrontMatter front = parse_md_frontmatter(*text);
      if (base::trim_unicode_space(front.body).empty()) continue;
      const std::string name(front.name ? base::trim_unicode_space(*front.name) : std::string_view());
      names.insert(is_valid_skill_name(name) ? name : base::lossy_path_text(file.stem()));
    }
  }
  return names;
}

void qualify_plugin_command_names(std::vector<PluginCommand>& commands,
                                  std::set<std::string, std::less<>> taken) {
  for (PluginCommand& command : commands) {
    if (taken.contains(command.name)) {
      command.slash_name = command.plugin + ":" + command.name;
    } else {
      command.slash_name = command.name;
      taken.insert(command.name);
    }
  }
}

}  // namespace agent::app
