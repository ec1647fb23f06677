// What keeps the git processes of a call within what the call judged. The call holds the workspace
// (agent/core/repo_write_gate.hpp) from before its checks until its own run has ended, so that no
// writer of the application changes the repository's git directories meanwhile; the own run keeps
// every git process it starts inside that span (no garbage collection left running detached). A
// read call (one that needs no approval) reaches no network and runs no credential helper, whatever
// the repository says by the time git reads it: every transport is taken away on its command line
// and in its environment (GIT_ALLOW_PROTOCOL set empty wins over every protocol.*.allow setting,
// and an empty credential.helper last empties the helper list), so a partial clone's fetch of a
// missing object fails with git's own cause.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/proc_runner.hpp"

namespace agent {

// Whether `subcommand` is a read call: one of the read list.
bool git_read_call(std::string_view subcommand);

// The settings of a call's own run, before the place on its command line (`args` as git_add_place
// left them): git's automatic garbage collection runs in the call's own process, never detached.
void git_keep_in_call(std::vector<std::string>& args);

// Takes every transport and every credential helper away from `request`, a run of git with the
// place on its command line.
void git_take_network_away(ProcRunRequest& request);

// The cause, in Chinese, of a read call's fetch that git refused for its transport, from git's
// `stderr`, or nothing.
std::optional<std::string> git_offline_fetch_refusal(std::string_view stderr_text);

}  // namespace agent
