// Custom slash commands: Markdown files in the user's commands directory, the home directory's
// `.agents/commands` and the workspace's `.rivid/commands` and `.agents/commands` up to its
// repository root; names from their paths, a small front matter, and the list of disabled command
// files in config/commands.json.
//
// Nothing is cached: every load reads the directories again. The first file that takes a name
// wins (user, then home, then the nearer workspace directories, `.rivid` before `.agents`).
// Every change of config/commands.json in this process holds one lock from its read to its atomic
// write, so concurrent toggles all land.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::app {

inline constexpr std::size_t kCommandFileBytes = 102400;
inline constexpr std::size_t kCommandDescriptionChars = 1024;
inline constexpr int kCommandDirDepth = 8;
inline constexpr int kCommandAncestorWalk = 24;

struct UserCommandLocations {
  std::filesystem::path commands_dir;                      // <root>/data/commands
  std::filesystem::path commands_json;                     // <root>/config/commands.json
  std::optional<std::filesystem::path> home_commands_dir;  // <home>/.agents/commands
};

enum class CommandSource : std::uint8_t { User, Workspace };

struct UserCommand {
  std::string name;
  std::string description;  // at most 1024 characters
  std::optional<std::string> argument_hint;
  std::vector<std::string> skills;
  bool disable_noninteractive = false;
  std::string body;
  std::filesystem::path path;
  CommandSource source = CommandSource::User;  // Workspace for every directory but the user's own
  bool disabled = false;

  bool operator==(const UserCommand&) const = default;
};

// The home directory is left out when it is absent or empty.
UserCommandLocations user_commands_locations(const std::filesystem::path& root,
                                             const std::optional<std::filesystem::path>& home);

// 1 to 64 characters: a-z or 0-9 first, then a-z, 0-9, "_", "-" or ":" (a directory level).
bool is_valid_command_name(std::string_view name);

// The front matter and body of a command file (leading U+FEFF skipped).
struct CommandFrontMatter {
  std::optional<std::string> description;
  std::optional<std::string> argument_hint;
  std::vector<std::string> skills;
  bool disable_noninteractive = false;
  std::string body;
};
CommandFrontMatter parse_command_file(std::string_view text);

// Never fails; unusable files are skipped, some with a warning in the log.
std::vector<UserCommand> load_user_commands(const UserCommandLocations& locations,
                                            const std::optional<std::filesystem::path>& ws_root);

// The string elements of "disabled"; empty for a missing or broken file.
std::vector<std::string> read_disabled_commands(const std::filesystem::path& commands_json);

// Removes (enabled) or adds (disabled) the path in the disabled list and rewrites the file.
std::expected<void, std::string> set_command_enabled(const UserCommandLocations& locations,
                                                     std::string_view path, bool enabled);

struct CommandDraft {
  std::string name;
  std::string description;
  std::optional<std::string> argument_hint;
  std::vector<std::string> skills;
  bool disable_noninteractive = false;
  std::string body;
};

// Writes the command into the workspace's `.agents/commands`, or the user's directory without a
// workspace; answers the file's path.
std::expected<std::filesystem::path, std::string> save_user_command(
    const UserCommandLocations& locations, const CommandDraft& draft,
    const std::optional<std::filesystem::path>& ws_root);

// Removes a command file of the user's directory (and its emptied sub-directory).
std::expected<void, std::string> delete_user_command(const std::filesystem::path& commands_dir,
                                                     std::string_view name);

}  // namespace agent::app
