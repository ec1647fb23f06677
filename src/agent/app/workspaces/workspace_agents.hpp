// The sub-agents a workspace defines for itself: Markdown files with a front matter block in the
// workspace's `.agents/agents` directory, one per agent, named after the agent. Reading, rendering,
// listing, writing and deleting; no state and no locks, each a few blocking file-system calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/agent_profiles.hpp"
#include "base/result.hpp"

namespace agent::app {

// Not empty, a lower-case ASCII letter first, then only lower-case ASCII letters, digits and "_".
bool is_snake_case_name(std::string_view name);

// `<root>/.agents/agents/<name>.md`, the name unchanged.
std::filesystem::path workspace_agent_file_path(const std::filesystem::path& root, std::string_view name);

// The first non-empty value of a "key:" line of front-matter text (lines trimmed; the value trimmed,
// then stripped of surrounding `"`, then of surrounding `'`).
std::optional<std::string> frontmatter_line_value(std::string_view frontmatter, std::string_view key);

// The sub-agent a file's text defines; nothing when its body is blank. `stem` names it when the
// front matter gives no valid name.
std::optional<AgentSpec> parse_workspace_agent_file(std::string_view text, std::string_view stem);

// The file text: the front matter lines that hold something, then the trimmed prompt.
std::string render_workspace_agent_file(const AgentSpec& spec);

// The valid sub-agents of a workspace, in path order, each with `ws` set to the workspace's
// canonical path; unreadable, non-UTF-8, body-less and badly named files are skipped. Never fails.
std::vector<AgentSpec> list_workspace_agents(const std::filesystem::path& root);

// Writes the definition under its (already checked) name, atomically; then removes the file of a valid
// `previous` name that differs. "创建目录失败：…" or "写入子智能体文件失败：…" on failure.
base::Status write_workspace_agent_file(const std::filesystem::path& root, const AgentSpec& spec,
                                        std::optional<std::string_view> previous);

// Removes the file of a valid name; a missing file counts as removed.
base::Status delete_workspace_agent_file(const std::filesystem::path& root, std::string_view name);

}  // namespace agent::app
