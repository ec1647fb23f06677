/*
 * Turns the Markdown files of switched-on plug-ins into slash commands. One helper lists a
 * directory's files and treats errors as an early end; the main function sorts the plug-ins, then
 * each one's files, reads them, splits off the front matter and settles a name. Both sorts must
 * come before the reading, because the first file to claim a name keeps it and directory listing
 * order is not fixed.
 */
#include "agent/app/skills/command_plugins.hpp"

#include <algorithm>
#include <system_error>

#include "agent/app/core/front_matter.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "agent/tools/fs_tools.hpp"
#include "base/log.hpp"
#include "base/lossy_utf8.hpp"

namespace agent::app {

namespace command_plugins_detail {

inline constexpr base::Logger kLog{"agent::app::commands"};

}  // namespace command_plugins_detail

std::vector<std::filesystem::path> markdown_files_in_dir(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // A directory that cannot be opened gives an empty list, so a plug-in without commands is no
  // error.
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return files;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && !type_ec && it->path().extension() == ".md")
      files.push_back(it->path());
  }
  return files;
}

std::vector<PluginCommand> plugin_commands(std::span<const InstalledPlugin> plugins) {
  namespace cpd = command_plugins_detail;
  std::vector<const InstalledPlugin*> enabled;
  for (const auto& plugin : plugins)
    if (plugin.enabled) enabled.push_back(&plugin);
  std::stable_sort(enabled.begin(), enabled.end(),
                   [](const auto* a, const auto* b) { return a->name < b->name; });
  std::vector<PluginCommand> commands;
  for (const auto* plugin : enabled) {
    // The label is the directory's last component, not the market name used for sorting.
    const std::string label = base::lossy_path_text(plugin->root.filename());
    auto files = markdown_files_in_dir(plugin->root / "commands");
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      const auto text = agent::read_text_file(file);
      if (!text) continue;
      FrontMatter front = parse_md_frontmatter(*text);
      const std::string stem = base::lossy_path_text(file.stem());
      std::string name = stem;
      if (front.name && is_valid_skill_name(*front.name)) {
        name = *front.name;
      } else if (front.name) {
        const char* kind = plugin->origin == PluginOrigin::Workspace ? "空间插件 " : "插件 ";
        cpd::kLog.warn(kind + label + " 命令「" + stem + "」frontmatter name「" + *front.name +
                       "」不合规，回落文件名");
      }
      // If a.md names itself "deploy" and deploy.md has no name, both give "deploy"; a.md sorts
      // first, so deploy.md is dropped.
      const bool taken = std::any_of(commands.begin(), commands.end(), [&](const PluginCommand& c) {
        return c.plugin == label && c.name == name;
      });
      if (taken) continue;
      commands.push_back(PluginCommand{
          label, std::move(name), front.description.value_or(std::string()), std::move(front.body), {}});
    }
  }
  return commands;
}

}  // namespace agent::app
