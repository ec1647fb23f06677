// The remotes a git call may fetch from or talk to, judged before the call's git runs by the
// addresses git itself resolves for them: a local one outside the workspace, or one in it whose
// repository leads git outside (git_places.hpp), refuses the call.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/tool.hpp"
#include "agent/tools/git/git_confinement.hpp"
#include "agent/tools/git/git_places.hpp"
#include "agent/tools/git/git_user_settings.hpp"
#include "agent/tools/proc_runner.hpp"

namespace agent {

// The refusal of a call that may fetch from, or talk to, a path on this machine outside the
// workspace (git_remote_address_refusal), the addresses taken as git resolves them: a configured
// remote's fetch and push addresses after url.<base>.insteadOf, and an address among `targets`
// rewritten the same way; with `every_remote`, every configured remote and every value of a
// remotes.<group> setting too. The repository's own settings may name such a remote (a cloned or
// unpacked repository), so what they say is judged before every call. The probes run hardened
// (git_runs.hpp). Nothing when every address may be reached.
boost::asio::awaitable<std::optional<ToolOutput>> git_remote_reach_refusal(
    const std::filesystem::path& workspace, const GitPlace& place, std::vector<std::string> targets,
    bool every_remote, const GitUserSettings& user, const GitConfinement& confinement, RunBudget& budget,
    const std::optional<CancelToken>& cancel);

}  // namespace agent
