// What a repository's own settings may say in a call whose git may reach a remote: a remote
// subcommand, and every call in a repository whose settings name a promisor remote (a partial
// clone, which fetches a missing object in any subcommand). There the user's own settings decide
// how git talks to the network and with what credentials: the proxy, the certificates trusted,
// the names resolved, the headers and cookies sent, the credential helpers, the ssh program, the
// rewrites of addresses. A repository that set any of those would send the user's stored
// credential where it chose. So its own files of settings (config, config.worktree, and what they
// include, which refuses every call before: git_settings_file.hpp) may hold only the keys listed
// here, each plain data of the repository itself: its format and extensions, its remotes'
// addresses, refspecs and tag options, its branches, the user's identity and what changes only
// how git shows things. Any other key, whatever git makes of it today or adds tomorrow, refuses
// the call before git runs, with the key named. The settings are listed by git itself, as it
// reads them for the call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/tool.hpp"
#include "agent/tools/git/git_confinement.hpp"
#include "agent/tools/git/git_places.hpp"
#include "agent/tools/git/git_settings_scan.hpp"
#include "agent/tools/git/git_user_settings.hpp"
#include "agent/tools/proc_runner.hpp"

namespace agent {

struct GitPlainKey {
  // As git documents it: section and name in any case; "<...>" stands for a subsection of any text
  // (which a key must then have), a name "*" for every key of the section, with a subsection or
  // without.
  std::string_view key;
  std::string_view why;
};

std::span<const GitPlainKey> git_network_plain_keys();

// Whether `key` (section, subsection when it has one, and name, joined by "."; section and name
// compared without case, the subsection as written) is on the list.
bool git_network_plain_key(std::string_view key);

// Why the call's git may reach a remote.
enum class GitNetworkReason {
  RemoteSubcommand,
  PartialClone,
};

// The refusal for the keys of `entries` (listed with their scope, git_settings_scan.hpp) that the
// repository at `git_dir` sets in its own files ("local" and "worktree" scope) and the list does
// not hold, naming the first of them; nothing when there is none.
std::optional<std::string> git_network_keys_refusal(const std::filesystem::path& git_dir,
                                                    const std::vector<GitConfigEntry>& entries,
                                                    GitNetworkReason reason);

// The refusal of a call whose git may reach a remote from a repository whose own settings hold a
// key that is not on the list: the workspace's repository `top` for a remote subcommand
// (`remote`), and every repository of `scanned.partial_clones`. Each repository's own settings
// are listed by git, run hardened (git_runs.hpp) with the user's files of settings left out.
// Nothing when every key may stay.
boost::asio::awaitable<std::optional<ToolOutput>> git_network_settings_refusal(
    const std::filesystem::path& workspace, const GitPlace& top, bool remote, const GitScan& scanned,
    const GitUserSettings& user, const GitConfinement& confinement, RunBudget& budget,
    const std::optional<CancelToken>& cancel);

}  // namespace agent
