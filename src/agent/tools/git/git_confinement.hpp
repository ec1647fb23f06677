// The kernel's confinement of every git process of the git tool (base/landlock.hpp): git may write
// only beneath the workspace and the call's private temporary folder, read only beneath those, the
// system's folders, the copies of the user's own files of settings (git_user_settings.hpp), the
// files those settings name for git to read and what a network remote needs (CA certificates), and
// run only the system's programs, git itself and the programs the user's own settings outside the
// workspace name, never a file of the workspace. The keys and credentials outside the workspace
// (ssh's folder of settings and keys, git's stored credentials, the programs of the user's
// credential helpers and ssh command) are readable only in the own run of a remote call, which the
// user approved: a read call asks nobody, its arguments are the model's to write, and a file to
// compare or a message file naming them would hand them to the model; in a partial clone a read
// call's fetch of a missing object goes without them. Whatever a repository makes git reach for
// besides (a local path outside, a `.git` file, links in a git directory, alternates, a trace
// target) the kernel refuses, however git came to it; the tool's checks before git runs say why
// in words, the confinement holds where they have no word for it. Where the kernel has no
// Landlock the checks alone hold, which the log says once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/tools/git/git_user_settings.hpp"
#include "base/landlock.hpp"

namespace agent {

class GitConfinement {
 public:
  // The confinement of a call in `workspace` whose user's settings are `user`, for the tool's own
  // listings and probes, with its private temporary folder made; the refusal when the folder
  // cannot be made outside the workspace or the kernel refuses the rule set.
  static std::expected<GitConfinement, std::string> make(const std::filesystem::path& workspace,
                                                         const GitUserSettings& user);

  GitConfinement(GitConfinement&& other) noexcept;
  GitConfinement& operator=(GitConfinement&& other) noexcept;
  GitConfinement(const GitConfinement&) = delete;
  GitConfinement& operator=(const GitConfinement&) = delete;
  ~GitConfinement();

  // Readies the call's own run of `subcommand`, once the listings and probes have run, in a
  // repository whose missing objects git fetches from `promisor_remotes` (a partial clone): what
  // that run alone needs besides is granted (for remote, the keys and credentials; for commit,
  // the key the user's settings sign with; for init, their template folder). Every other run
  // is told no ssh agent. The refusal when the kernel refuses a rule.
  std::expected<void, std::string> open_for_call(std::string_view subcommand,
                                                 std::vector<std::string> promisor_remotes);

  // For ProcRunRequest::landlock_ruleset; -1 where the kernel has no Landlock.
  int ruleset() const { return ruleset_.fd(); }
  // What every git process of the call is told besides: its temporary folder, and no ssh agent
  // but in the own run of a remote call.
  std::vector<std::pair<std::string, std::string>> environment() const;

  // The text for what the kernel or the call's lack of credentials kept from git, from git's
  // `stderr` and the call's arguments `args`, or nothing:
  // - in a partial clone, where the call is not a remote call, a fetch of missing objects that
  //   could not log in to or reach its remote (git's own line kept, its cause said);
  // - else the place, where this process may read it and git may not: one of the paths git's
  //   `stderr` names, of `args` read as paths from the workspace, or of the workspace's own
  //   repository, or a place the repository there leads to (git_repository_reach). It says what
  //   git may not read, not that git tried (git turns some paths outside down itself).
  // - in a remote call, besides, that the user's credential store could not take the lock beside
  //   its file, and so left the stored entry as it was.
  std::optional<std::string> refusal(const std::string& stderr_text,
                                     const std::vector<std::string>& args) const;

 private:
  GitConfinement() = default;

  // The place part of refusal().
  std::optional<std::string> place_refusal(const std::string& stderr_text,
                                           const std::vector<std::string>& args) const;

  // A rule granted only to the own run of one subcommand.
  struct LaterRule {
    std::string subcommand;
    std::filesystem::path path;
    std::uint64_t rights;
    base::LandlockRuleset::Target target;
  };

  std::filesystem::path workspace_;
  std::filesystem::path temp_;
  base::UniqueFd temp_hold_;
  base::LandlockRuleset ruleset_;
  std::vector<LaterRule> later_;
  bool remote_ = false;
  std::vector<std::string> promisor_remotes_;
};

// Tests of what the checks alone hold switch the kernel's confinement of the tool's git processes
// off (every call then runs as where the kernel has no Landlock), and back on; on by default.
void testing_git_kernel_confinement(bool on);

}  // namespace agent
