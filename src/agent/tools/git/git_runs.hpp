// The runs of git that the git tool makes, hardened alike: no hook or fsmonitor program, no
// "ext::" remote, no submodule entered that is not checked out, no editor, pager, askpass,
// terminal prompt or trace2 output, the place named on the command line and never taken from this
// process's environment, every run confined by the kernel (git_confinement.hpp) and bounded by
// the call's one time-out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/tools/git/git_confinement.hpp"
#include "agent/tools/git/git_places.hpp"
#include "agent/tools/git/git_user_settings.hpp"
#include "agent/tools/proc_runner.hpp"
#include "base/json_fwd.hpp"

namespace agent {

// The options that name the place, before the subcommand.
void git_add_place(const GitPlace& place, std::vector<std::string>& args);

// The environment of every run.
std::vector<std::pair<std::string, std::string>> git_quiet_environment();

// The settings before the subcommand: the fixed ones of every run, then `settings` (the
// overrides of the call) as -c options, or through GIT_CONFIG_KEY_<n> where a key holds "=".
void git_add_settings(const std::vector<std::pair<std::string, std::string>>& settings,
                      std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>>& env);

// A run of git with `args` in `cwd`, confined by `confinement`, bounded by `budget`.
ProcRunRequest git_request(std::vector<std::string> args, const std::filesystem::path& cwd,
                           const GitConfinement& confinement, RunBudget& budget,
                           const std::optional<CancelToken>& cancel);

// Whether a run reached git's exit (the other forms carry no exit code).
bool git_exited(const base::Json& result);

// A hardened run of git on the repository at `place`, run in `cwd`, that only reads: its settings,
// its index or its remotes.
ProcRunRequest git_probe_request(std::vector<std::string> tail, const GitPlace& place,
                                 const std::filesystem::path& cwd, const GitUserSettings& user,
                                 const GitConfinement& confinement, RunBudget& budget,
                                 const std::optional<CancelToken>& cancel);

}  // namespace agent
