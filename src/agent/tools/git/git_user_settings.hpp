// The user's own files of git settings (global and system) as every git process of a call finds
// them. Where such a file lies in the workspace, or git reaches it through a link into the
// workspace (the home folder holding a repository that tracks `.gitconfig`, a `~/.gitconfig`
// linked into a dotfiles repository), the call itself can write it, and a git process that the
// call starts later (the `git status` that `stash pop` runs) would read settings nobody judged.
// There every git process of the call reads a frozen copy instead, outside the workspace, that
// keeps plain data keys alone (the user's name and address, line ends, the default branch, status
// and colours): to git the copy is the user's own file, and git honours keys from it that it never
// takes from a repository's (trace2's targets, a pack-objects hook), so every other key is left
// out and named in the call's result. An include in such a file, or a line git cannot parse,
// refuses the call. The user's files outside the workspace are read
// by git where they are, and may include files, except one in the workspace.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent {

// The frozen copies of one call: their folder is removed with the object.
class GitUserSettings {
 public:
  GitUserSettings() = default;
  GitUserSettings(GitUserSettings&& other) noexcept;
  GitUserSettings& operator=(GitUserSettings&& other) noexcept;
  GitUserSettings(const GitUserSettings&) = delete;
  GitUserSettings& operator=(const GitUserSettings&) = delete;
  ~GitUserSettings();

  // What every git process of the call is told (GIT_CONFIG_GLOBAL, GIT_CONFIG_SYSTEM naming a
  // copy); empty when no file of the user's lies in the workspace.
  const std::vector<std::pair<std::string, std::string>>& environment() const { return environment_; }

  // The line, one for each file of the user's in the workspace whose frozen copy left keys out,
  // that names the keys git did not read; empty when every key was kept.
  const std::string& note() const { return note_; }

  // The user's files of settings that git reads where they lie, outside the workspace, and the
  // files they include; and the folder of the frozen copies (empty when there is none).
  const std::vector<std::filesystem::path>& read_in_place() const { return read_in_place_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Whether a setting listed by `git config --show-origin` with `origin` ("file:<path>") comes
  // from the frozen copy of a file in the workspace.
  bool frozen(std::string_view origin) const;

 private:
  friend std::expected<GitUserSettings, std::string> git_user_settings(
      const std::filesystem::path& workspace);

  std::filesystem::path folder_;
  std::vector<std::pair<std::string, std::string>> environment_;
  std::vector<std::string> frozen_origins_;
  std::vector<std::filesystem::path> read_in_place_;
  std::string note_;
};

// The frozen copies for a call in `workspace`, or the refusal: a file in the workspace that holds
// an include, cannot be read or parsed, or a file of the user's (or one it includes, to any depth
// git follows) outside the workspace that includes one in it.
std::expected<GitUserSettings, std::string> git_user_settings(const std::filesystem::path& workspace);

// Whether git, reading the settings file `file`, reads a file of `workspace`: where it is, or where
// its links lead by the second rule of git_places.hpp.
bool git_settings_lie_in_workspace(const std::filesystem::path& workspace, const std::filesystem::path& file);

}  // namespace agent
