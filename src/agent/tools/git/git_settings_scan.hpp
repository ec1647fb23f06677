// What the git tool learns of the repositories a call may reach before the call's own git runs:
// the settings of the workspace's repository (or of the folder init makes one in), of every module
// git directory below its git directory and of every submodule checked out below it, each listed
// by git itself run hardened (git_runs.hpp). Each must keep its git directory and work tree inside
// the workspace and include no file of settings the call could write, and the git directories git
// writes in must hold no link it would write through; the settings that name a program are undone
// for the call (git_program_keys.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/core/tool.hpp"
#include "agent/tools/git/git_confinement.hpp"
#include "agent/tools/git/git_places.hpp"
#include "agent/tools/git/git_user_settings.hpp"
#include "agent/tools/proc_runner.hpp"
#include "base/async.hpp"

namespace agent {

// One setting of `git config --show-scope --show-origin -z --get-regexp`.
struct GitConfigEntry {
  std::string scope;  // "system", "global", "local", "worktree", "command"
  std::string key;    // section and name in lower case, subsection as written
  std::string value;
  std::string origin = {};  // "file:<path>", "command line:", …
};

// The entries of a -z listing (scope, origin, then key and value of each); a malformed tail is
// dropped.
std::vector<GitConfigEntry> parse_git_config_listing(std::string_view listing);

// The settings that undo what the repository's own entries set: (key, value) pairs, in order, for
// the command scope of the run. Later pairs of one key win; an empty credential helper resets the
// helper list, and the user's own helpers are added back after it. git takes the first
// core.gitproxy it reads, so no setting can replace the repository's: its pair ("core.gitproxy",
// "") stands for an empty GIT_PROXY_COMMAND, which git reads before any setting. A repository's
// core.sharedRepository becomes "umask": what git writes keeps the modes of the user's umask.
std::vector<std::pair<std::string, std::string>> git_repository_overrides(
    const std::vector<GitConfigEntry>& entries);

// A repository and the remotes its settings name for a partial clone's missing objects.
struct GitPromisors {
  GitPlace place;
  std::vector<std::string> remotes;
};

// What a call learns of the repositories it may reach: their settings entries, and the values of
// safe.directory that the user's own settings hold.
struct GitScan {
  std::vector<GitConfigEntry> entries;
  std::vector<std::string> safe_directories;
  // The remotes of the workspace's repository that git fetches missing objects from, whatever the
  // subcommand (a partial clone): remote.<name>.promisor, remote.<name>.partialCloneFilter and
  // extensions.partialClone.
  std::vector<std::string> promisor_remotes;
  // The repositories git enters whose settings name a promisor remote, the workspace's first: git
  // fetches their missing objects in any subcommand.
  std::vector<GitPlace> partial_clones;
  // The checked-out submodules among them, each with the remotes it fetches missing objects from.
  std::vector<GitPromisors> submodule_promisors;
};

// The settings entries of the repository at `top`, or the output that ends the call (`remote`: the
// call is a remote subcommand, which a remote's own upload-pack or receive-pack refuses). The
// entries of the frozen copies of `user` count as the repository's own. The link walks run on
// `pool` when there is one.
boost::asio::awaitable<std::expected<GitScan, ToolOutput>> git_scan_settings(
    const std::filesystem::path& workspace, const GitPlace& top, bool remote, const GitUserSettings& user,
    const GitConfinement& confinement, RunBudget& budget, const std::optional<CancelToken>& cancel,
    const std::optional<base::Executor>& pool);

}  // namespace agent
