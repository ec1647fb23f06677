// The kernel's confinement of every git process of the git tool (base/landlock.hpp): git may write
// only beneath the workspace and the call's private temporary folder, read only beneath those, the
// system's folders, the user's own files of settings as the call admits them (git_user_settings.hpp)
// and what a network remote needs (CA certificates, ssh's settings and keys), and run only the
// system's programs, git itself and the programs the user's own settings outside the workspace
// name, never a file of the workspace. Whatever a repository makes git reach for
// besides (a local path outside, a `.git` file, links in a git directory, alternates, a trace
// target) the kernel refuses, however git came to it; the tool's checks before git runs say why
// in words, the confinement holds where they have no word for it. Where the kernel has no
// Landlock the checks alone hold, which the log says once.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/tools/git/git_user_settings.hpp"
#include "base/landlock.hpp"

namespace agent {

class GitConfinement {
 public:
  // The confinement of a call in `workspace` whose user's settings are `user`, with its private
  // temporary folder made; the refusal when the folder cannot be made outside the workspace or
  // the kernel refuses the rule set. ssh's folder of settings and keys and git's stored
  // credentials are readable only where the call may reach a remote (`remote`): elsewhere a path
  // the call names (a file to compare, a message file) would hand them to the model.
  static std::expected<GitConfinement, std::string> make(const std::filesystem::path& workspace,
                                                         const GitUserSettings& user, bool remote);

  GitConfinement(GitConfinement&& other) noexcept;
  GitConfinement& operator=(GitConfinement&& other) noexcept;
  GitConfinement(const GitConfinement&) = delete;
  GitConfinement& operator=(const GitConfinement&) = delete;
  ~GitConfinement();

  // For ProcRunRequest::landlock_ruleset; -1 where the kernel has no Landlock.
  int ruleset() const { return ruleset_.fd(); }
  // What every git process of the call is told besides: its temporary folder.
  std::vector<std::pair<std::string, std::string>> environment() const;

  // The text naming a place the run may have reached for that the kernel keeps from git: one of
  // the paths git's `stderr` names, of the call's arguments `args` read as paths from the
  // workspace, or of the workspace's own repository, or a place the repository there leads to
  // (git_repository_reach), that this process may read and git may not. It says what git may not
  // read, not that git tried (git turns some paths outside down itself). Nothing otherwise.
  std::optional<std::string> refusal(const std::string& stderr_text,
                                     const std::vector<std::string>& args) const;

 private:
  GitConfinement() = default;

  std::filesystem::path workspace_;
  std::filesystem::path temp_;
  base::LandlockRuleset ruleset_;
};

}  // namespace agent
