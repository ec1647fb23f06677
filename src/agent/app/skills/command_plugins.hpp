// The slash commands that plug-ins bring: the Markdown files directly in a plug-in's `commands`
// directory, read fresh on every call.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace agent::app {

// Where a plug-in comes from: installed from a market, or carried by a workspace.
enum class PluginOrigin { Installed, Workspace };

// An installed plug-in as the market knows it: its name, its directory and its switch. Workspace
// plug-ins are passed the same way, switched on.
struct InstalledPlugin {
  std::string name;
  std::filesystem::path root;
  bool enabled = true;
  PluginOrigin origin = PluginOrigin::Installed;
};

struct PluginCommand {
  std::string plugin;  // the plug-in directory's name
  std::string name;
  std::string description;
  std::string body;
  std::string slash_name;  // set by the slash menu's naming; empty until then

  bool operator==(const PluginCommand&) const = default;
};

// The regular files of one directory (not recursive) whose extension is exactly "md", in listing
// order; unreadable entries are skipped.
std::vector<std::filesystem::path> markdown_files_in_dir(const std::filesystem::path& dir);

// The commands of the enabled plug-ins, plug-ins by name (bytes), files by path; the first file
// of a (plug-in, name) pair wins. A front-matter name outside the rule falls back to the file's
// stem with a warning.
std::vector<PluginCommand> plugin_commands(std::span<const InstalledPlugin> plugins);

}  // namespace agent::app
