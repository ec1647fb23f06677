// Where the agent application keeps its files below its data directory, and the move of the expert
// and team profile directories out of the configuration directory.
#pragma once

#include <filesystem>
#include <optional>

namespace agent::app {

// The paths derived from the data directory, each by plain joining; nothing is created here.
struct DataLayout {
  std::filesystem::path root;
  std::filesystem::path config;           // <root>/config
  std::filesystem::path data;             // <root>/data
  std::filesystem::path sessions;         // <data>/sessions
  std::filesystem::path skills;           // <data>/skills
  std::filesystem::path memories;         // <data>/memories
  std::filesystem::path skills_file;      // <config>/skills.json
  std::filesystem::path lsp_file;         // <config>/lsp.json
  std::filesystem::path mcp_file;         // <config>/mcp.json
  std::filesystem::path hooks_file;       // <config>/hooks.json
  std::filesystem::path workspaces_file;  // <config>/workspaces.json
  std::filesystem::path experts;          // <root>/experts
  std::filesystem::path teams;            // <root>/teams
  std::filesystem::path agents_file;      // <root>/agents.json
  std::filesystem::path auth_file;        // <root>/auth.json
  std::filesystem::path plugins;          // <root>/plugins
  std::filesystem::path tmp;              // <root>/tmp
  std::filesystem::path hook_trust_file;  // <root>/security/workspace-hook-trust-v1.json
  std::filesystem::path mcp_trust_file;   // <root>/security/workspace-mcp-trust-v1.json
};

DataLayout data_layout(const std::filesystem::path& root);

// The read-only skill root of the user's profile folder (`<home>/.agents/skills`); nothing when
// the profile folder is unknown or empty.
std::optional<std::filesystem::path> home_skill_root(const std::optional<std::filesystem::path>& home);

// Moves `<root>/config/experts` then `<root>/config/teams` up to `<root>`: the whole directory when
// the target is absent, else entry by entry with what the target holds already winning; entries
// that could not move stay, and the old directory with them. Never fails.
void migrate_profile_dirs(const std::filesystem::path& root);

}  // namespace agent::app
