// Project rules files: the plain instruction files a user keeps at the user level (the agent's
// configuration directory) and in a workspace. In each directory "AGENTS.md" is tried, then
// "CLAUDE.md"; the first usable one wins. A file whose whole text is one "@relative/path" line
// stands for that file (inside the same directory tree only). At most 102 400 bytes of a file are
// read; a larger one is cut and marked. Only regular files are read (links followed), so a FIFO or
// a device under one of those names is skipped without waiting. Nothing here fails: what cannot be
// used is skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/task_tool.hpp"

namespace agent::app {

inline constexpr std::uint64_t kRuleFileMaxBytes = 102400;
inline constexpr std::size_t kRuleRedirectMaxBytes = 256;

enum class RuleLevel : std::uint8_t { User, Workspace };

struct RuleFile {
  std::filesystem::path path;  // the file the text came from (the target of a redirect)
  std::string text;            // its first 102 400 bytes, invalid UTF-8 replaced by U+FFFD
  RuleLevel level = RuleLevel::User;
  bool truncated = false;  // the file is larger than 102 400 bytes
  bool operator==(const RuleFile&) const = default;
};

// The first usable rules file of the directory, or nothing.
std::optional<RuleFile> read_rule_file(const std::filesystem::path& dir, RuleLevel level);

// The user file first, then the workspace file; each only when its directory is given.
std::vector<RuleFile> collect_project_rules(const std::optional<std::filesystem::path>& user_dir,
                                            const std::optional<std::filesystem::path>& workspace_dir);

// "Contents of <path> (<level text>):\n\n<trimmed body>", the body carrying the truncation note when
// cut; nothing for a blank body.
std::optional<std::string> render_rule_file(const RuleFile& file);

// The "# agentsMd" section (beginning with two line feeds) over the rendered files, or nothing when
// none renders.
std::optional<std::string> agents_md_section(const std::vector<RuleFile>& files);

// The section for the system prompt: the user rules under `config_dir` and the workspace rules under
// `workspace_root`; empty when there are none.
std::string project_rules_section(const std::optional<std::filesystem::path>& config_dir,
                                  const std::optional<std::filesystem::path>& workspace_root);

// The rules the sub-agent task tool appends to a sub-agent's system text: the user rules of the
// configuration directory given here and the rules of the sub-agent's working directory.
class ProjectRulesFiles final : public ProjectRulesProvider {
 public:
  explicit ProjectRulesFiles(std::optional<std::filesystem::path> config_dir)
      : config_dir_(std::move(config_dir)) {}
  std::optional<std::string> rules_for(const std::optional<std::filesystem::path>& dir) const override;

 private:
  const std::optional<std::filesystem::path> config_dir_;
};

}  // namespace agent::app
