// Hooks declared by plug-ins in `hooks/hooks.json` of the plug-in's directory: hooks grouped by
// event, each group with a matcher and a list of commands. Every command becomes one runnable hook
// named after the plug-in, with a stable id, and with "${CLAUDE_PLUGIN_ROOT}" and
// "${user_config.<key>}" expanded in its command, arguments and environment values. The program is
// started directly, never through a shell; plug-in hooks have no limit of their own.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/hooks/runnable_hook.hpp"

namespace agent::app {

// A plug-in's configured values, ordered by key (byte order).
using PluginConfigValues = std::map<std::string, std::string>;

// One plug-in whose hooks take part: installed from the market, or carried (and trusted) by a
// workspace, whose canonical root is then `workspace`.
struct PluginHookSource {
  std::string name;
  std::filesystem::path root;
  PluginConfigValues user_config;
  std::optional<std::string> workspace;
};

inline constexpr std::string_view kPluginRootPlaceholder = "${CLAUDE_PLUGIN_ROOT}";

// The path as text (invalid UTF-8 replaced) with every backslash turned into a slash.
std::string path_to_slash(const std::filesystem::path& path);

// Every "${CLAUDE_PLUGIN_ROOT}" replaced by `root`, scanning left to right; the inserted text is not
// scanned again.
std::string substitute_plugin_root(std::string_view text, std::string_view root);

// For each configured key in ascending order, every "${user_config.<key>}" in the text produced so
// far replaced by its value; unknown keys stay as written.
std::string substitute_user_config(std::string_view text, const PluginConfigValues& values);

// The root placeholder first, then for each configured key in ascending order every
// "${user_config.<key>}" in the text produced so far; unknown keys stay as written.
std::string expand_plugin_placeholders(std::string_view root, const PluginConfigValues& values,
                                       std::string_view text);

// The hooks of the plug-in's file, in event order (the canonical order), group order, command
// order. An absent, unreadable or malformed file gives none; nothing is logged. `workspace` of each
// hook is the source's.
std::vector<HookSpec> load_plugin_hooks(const PluginHookSource& source);

// Where in a plug-in's directory (and in a package's files) its hooks are declared.
inline constexpr std::string_view kPluginHooksFile = "hooks/hooks.json";

// The hooks that the file's text declares, as load_plugin_hooks reads them: a package's preview
// lists with it exactly the hooks its plug-in will run once installed.
std::vector<HookSpec> plugin_hooks_of_text(const PluginHookSource& source, std::string_view text);

}  // namespace agent::app
