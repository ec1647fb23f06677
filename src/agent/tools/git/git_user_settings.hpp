// The user's own files of git settings (global and system) as every git process of a call finds
// them: as copies in a private folder of the call's, outside the workspace. Those are all of the
// user's settings that git may read; the kernel keeps it from the files themselves
// (git_confinement.hpp), where a read call naming one as a file to compare would show what it
// holds, a token in an address included.
// - A file outside the workspace is copied whole: its settings as git reads them, each include
//   naming the copy of the file it includes (copied the same way, to the depth git follows), a
//   condition on the git directory given from the file's own folder ("gitdir:./") given from that
//   folder still. An include, in any such file and whatever its condition, of a file in the
//   workspace refuses the call.
// - Where a file lies in the workspace, or git reaches it through a link into the workspace (the
//   home folder holding a repository that tracks `.gitconfig`, a `~/.gitconfig` linked into a
//   dotfiles repository), the call itself can write it, and a git process that the call starts
//   later (the `git status` that `stash pop` runs) would read settings nobody judged. Its copy is
//   frozen and keeps plain data keys alone (the user's name and address, line ends, the default
//   branch, status and colours): to git the copy is the user's own file, and git honours keys from
//   it that it never takes from a repository's (trace2's targets, a pack-objects hook), so every
//   other key is left out and named in the call's result. An include in such a file refuses the
//   call.
// A line of either kind of file that git cannot parse refuses the call.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace agent {

// The copies of one call: their folder is removed with the object.
class GitUserSettings {
 public:
  GitUserSettings() = default;
  GitUserSettings(GitUserSettings&& other) noexcept;
  GitUserSettings& operator=(GitUserSettings&& other) noexcept;
  GitUserSettings(const GitUserSettings&) = delete;
  GitUserSettings& operator=(const GitUserSettings&) = delete;
  ~GitUserSettings();

  // What every git process of the call is told: GIT_CONFIG_GLOBAL and GIT_CONFIG_SYSTEM naming the
  // copies (the system's file left to git where this process's environment names none and
  // /etc/gitconfig does not exist: git's own may lie elsewhere).
  const std::vector<std::pair<std::string, std::string>>& environment() const {
    return helpers_left_out_ ? without_helpers_ : environment_;
  }

  // From here on, what every git process is told ends the user's settings by emptying the list of
  // credential helpers: for the runs that may hand no credential to a remote, whichever helper
  // (a keyring, a program printing a token) would give it.
  void leave_out_helpers() { helpers_left_out_ = true; }

  // The line, one for each file of the user's in the workspace whose frozen copy left keys out,
  // that names the keys git did not read; empty when every key was kept.
  const std::string& note() const { return note_; }

  // The copies that hold the user's settings (not the files that only include them), and their
  // folder (empty when there is none).
  const std::vector<std::filesystem::path>& copies() const { return copies_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Whether a setting listed by `git config --show-origin` with `origin` ("file:<path>") comes
  // from the frozen copy of a file in the workspace.
  bool frozen(std::string_view origin) const;

 private:
  friend std::expected<GitUserSettings, std::string> git_user_settings(
      const std::filesystem::path& workspace);

  std::filesystem::path folder_;
  base::UniqueFd folder_hold_;
  std::vector<std::pair<std::string, std::string>> environment_;
  std::vector<std::pair<std::string, std::string>> without_helpers_;
  bool helpers_left_out_ = false;
  std::vector<std::string> frozen_origins_;
  std::vector<std::filesystem::path> copies_;
  std::string note_;
};

// The copies for a call in `workspace`, or the refusal: a file of the user's (or one it includes)
// that cannot be read, copied or parsed, an include in a file in the workspace, or an include of a
// file in it.
std::expected<GitUserSettings, std::string> git_user_settings(const std::filesystem::path& workspace);

// Whether git, reading the settings file `file`, reads a file of `workspace`: where it is, or where
// its links lead by the second rule of git_places.hpp.
bool git_settings_lie_in_workspace(const std::filesystem::path& workspace, const std::filesystem::path& file);

// A folder of one call, and the shared lock on the folder itself that the call holds while the
// folder lives: a sweep at a later start (git_sweep_private_folders) tells a folder that a live
// call holds from one that a process that ended left.
struct GitPrivateFolder {
  std::filesystem::path path;
  base::UniqueFd hold;
};

// A folder of the call's own (mode 0700) outside `workspace`, its name `prefix` ("tilvaron-git-"
// or "tilvaron-git-tmp-") and six random characters, held: in the system's temporary folder, else,
// where that lies in the workspace or cannot hold it, in /tmp, then /var/tmp. The refusal, naming
// `what` it is for, where none can be made.
std::expected<GitPrivateFolder, std::string> git_private_folder(const std::filesystem::path& workspace,
                                                                std::string_view prefix,
                                                                std::string_view what);

// Removes what calls of a process that ended before them left (a kill -9: the copies of the user's
// settings, a token in an address among them, and git's temporary files): in the places
// git_private_folder makes its folders, each folder of this user (not a link) named by one of its
// prefixes and six characters that no live call holds and that holds anything (a folder just made
// is empty until its call holds it and marks it so), with what it holds; links in it are removed, never
// followed. Nothing else, and nothing another user owns.
void git_sweep_private_folders();

}  // namespace agent
