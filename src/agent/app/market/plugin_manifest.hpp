// The pieces of a plug-in's manifest that the rest of the agent uses: where the manifest lies in a
// plug-in directory, the sub-agents it defines inline or in agent files, the folders of those agent
// files, and the slash names of plug-in commands.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/skills/command_plugins.hpp"
#include "agent/core/agent_profiles.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

// `<dir>/zel-plugin/plugin.json`, else (only when that file cannot be read)
// `<dir>/.claude-plugin/plugin.json`, parsed as JSON of any kind; none when neither can be read or
// the text read is not JSON.
std::optional<base::Json> read_plugin_manifest_dir(const std::filesystem::path& dir);

// An inline agent definition: an object with a text "id". "title" defaults to the id, "tools" that
// do not read as a selection give all tools, and every "${CLAUDE_PLUGIN_ROOT}" of the prompt becomes
// `root_text`. Enabled, not built-in, no connector groups, no workspace.
std::optional<AgentSpec> agent_spec_from_json(const base::Json& value, std::string_view root_text);

// The folders of the plug-in's agent files: "agents", then the manifest's "agents" text or the text
// items of its "agents" array, leading "./" removed, kept only inside `root` and only once.
std::vector<std::filesystem::path> plugin_agent_dirs(const std::filesystem::path& root,
                                                     const base::Json& manifest);

// The sub-agents of the Markdown files ("*.md", exact case) in `dirs`: name from the front matter
// when it is a valid component name (else the file stem), title from "display", the trimmed body as
// prompt, the task grant from a front-matter line "task: true". Later files win a name; the result
// is in name order. What cannot be read is skipped.
std::vector<AgentSpec> load_plugin_agent_files(const std::vector<std::filesystem::path>& dirs,
                                               const std::filesystem::path& root);

// The plug-in's sub-agents in id order: the manifest's inline definitions (a later id replaces an
// earlier), then its agent files, each replacing an inline one of the same id.
std::vector<AgentSpec> plugin_agent_specs(const std::filesystem::path& root, const base::Json& manifest);

// The names the plug-in declares for its agents: the text ids of the manifest's "agents" array and
// the names of its agent files that have a body.
std::set<std::string> plugin_declared_agent_names(const std::filesystem::path& root,
                                                  const base::Json& manifest);

// Each command's slash name, in order: its own name while no one has taken it (it is then taken),
// else "<plug-in>:<name>".
void qualify_plugin_command_names(std::vector<PluginCommand>& commands,
                                  std::set<std::string, std::less<>> taken);

}  // namespace agent::app
