// The git tool: sixteen subcommands of git, run in the call's working directory through the
// runner (proc_runner.hpp), never running a program that the repository itself configures.
//
// Every run is hardened: hooks and fsmonitor are off, diff/log/show get --no-ext-diff
// --no-textconv and blame --no-textconv, no editor, pager, askpass or terminal prompt runs, and
// every setting of the repository that names a program (the table of git_program_keys.hpp: filter
// and merge drivers, diff programs, ssh, proxy, credential and signing programs, the signing key
// command, the alternates' refs command, remote helpers, trailer commands, manual viewers and
// browsers) falls back to the user's own setting or to a value that runs nothing of the
// repository's. The repository's settings are first listed by git itself, run the same hardened
// way, and so are those of every module directory in its git directory and of every submodule
// checked out below it (git reaches into submodules from status, diff, add, stash and checkout,
// and runs their programs there too). These listings and the call itself share the call's one
// time-out.
//
// A repository is data, never a say in where git works: every run names the git directory and the
// work tree (the workspace's own, git_places.hpp), no run enters a submodule that is not checked
// out (--recurse-submodules is refused), and a `.git` file, a `commondir`, a core.worktree setting
// or a repository around the workspace that would take git outside the workspace (or put its git
// directory among the files of the work tree) refuses the call, as does a repository of another
// user (git's own safe.directory rule). So does a link in a git directory that git would write
// through (git_places.hpp), and an include in the repository's own files of settings, which the
// tool reads itself before any git runs (git_settings_file.hpp): each git process of a call would
// find and read the included file for itself, past any judgement made before. The user's own files
// of settings that lie in the workspace are read by every git process of the call from a frozen
// copy that keeps their plain data keys alone (git_user_settings.hpp), and no git process writes a
// trace2 trace. A remote is never given an address on this machine outside the workspace. init
// takes no option that places the git directory elsewhere, copies a template into it or lets other
// users write it, and makes no folder outside the workspace; the folder it is given becomes the
// repository's work tree, judged like the workspace's own. Every git process of a call runs
// confined by the kernel to the workspace (git_confinement.hpp): what the checks have no word for
// meets the kernel's refusal, and the result names the place refused.
//
// A call whose git may reach a remote (a remote subcommand; any call in a partial clone) takes
// how it talks to the network, the proxy, the certificates, the credentials, from the user's own
// settings alone: the repository's own may hold only plain data (git_network_keys.hpp).
//
// A read call (one of the read list, which asks no approval) reaches no remote and runs no
// credential helper, whatever the repository says by the time git reads it (git_held_run.hpp): a
// partial clone's missing objects come only with an approved call.
//
// From before its first check until git has exited, a call holds its workspace
// (agent/core/repo_write_gate.hpp): no writer of the application changes the repository's git
// directories meanwhile, so what git reads is what the checks judged.
//
// A call runs these steps in order: the subcommand and arguments (git_arguments.hpp), the place
// (git_places.hpp), the hook git would run whatever it is told (git_hooks.hpp), the user's
// settings (git_user_settings.hpp), the confinement, the settings scan (git_settings_scan.hpp),
// the repository's settings in a call that may reach a remote (git_network_keys.hpp), the remotes
// the call may reach (git_remote_reach.hpp), then the run itself (git_runs.hpp). A call that is
// put to the user for approval runs the same checks before it is shown, and again when it runs.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/core/tool.hpp"
#include "agent/tools/git/git_program_keys.hpp"
#include "agent/tools/git/git_settings_scan.hpp"
#include "base/async.hpp"

namespace agent {

inline constexpr std::uint64_t kGitDefaultTimeoutMs = 30000;

class GitTool : public Tool {
 public:
  // Without a pool, the walks of the git directories run on the calling thread.
  GitTool() = default;
  // `blocking_pool`: where the git directories are walked for links (Runtime::blocking_executor),
  // which takes a repository of many loose objects some tens of milliseconds.
  explicit GitTool(base::Executor blocking_pool) : blocking_pool_(std::move(blocking_pool)) {}

  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  // Every check of the call, run as the call runs them, without the call's own run.
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;
  std::optional<Json> approval_arguments(const Json& args, const ToolContext& ctx) const override;

 private:
  // The call's checks in order, then, with `run`, the call's own run and its answer; nothing when
  // every check passed and `run` is false.
  boost::asio::awaitable<std::optional<ToolOutput>> checked_call(Json args, const ToolContext& ctx, bool run);

  std::optional<base::Executor> blocking_pool_;
};

// Tests of the kernel's confinement alone switch the checks of remote addresses (those named in
// the call, those the repository configures, the repository a local address leads to) and of the
// repository's own settings in a call that may reach a remote (git_network_keys.hpp) off, and back
// on; on by default.
void testing_git_remote_checks(bool on);

// Tests of what git reads past every check (as another program of the user's could change it):
// `after` runs with the call's workspace once its checks have passed, just before its own run;
// empty: nothing runs.
void testing_git_after_checks(std::function<void(const std::filesystem::path&)> after);

}  // namespace agent
