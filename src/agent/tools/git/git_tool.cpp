#include "agent/tools/git/git_tool.hpp"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/core/repo_write_gate.hpp"
#include "agent/tools/git/git_arguments.hpp"
#include "agent/tools/git/git_confinement.hpp"
#include "agent/tools/git/git_held_run.hpp"
#include "agent/tools/git/git_hooks.hpp"
#include "agent/tools/git/git_network_keys.hpp"
#include "agent/tools/git/git_places.hpp"
#include "agent/tools/git/git_remote_reach.hpp"
#include "agent/tools/git/git_runs.hpp"
#include "agent/tools/git/git_user_settings.hpp"
#include "agent/tools/proc_runner.hpp"
#include "agent/tools/shell.hpp"
#include "agent/tools/tool_args.hpp"
#include "agent/tools/work_dir.hpp"

namespace agent::git_tool_detail {

// Whether the checks of remote addresses and of the repository's network settings run before git
// (off only in tests of the confinement).
std::atomic<bool> remote_checks{true};

std::mutex after_checks_lock;  // guards after_checks
std::function<void(const std::filesystem::path&)> after_checks;

// The call's arguments after the subcommand, or the refusal of an item that is not a string.
std::expected<std::vector<std::string>, std::string> given_arguments(const Json& args) {
  std::vector<std::string> given;
  if (const Json* list = member_arg(args, "args"); list != nullptr && list->is_array()) {
    for (const Json& item : *list) {
      if (!item.is_string()) return std::unexpected("git: 'args' 含非字符串项，已拒绝执行（请全部传字符串）");
      given.push_back(item.get<std::string>());
    }
  }
  return given;
}

// The call's own run: the overrides of the repository's settings, the place, the subcommand with
// the options that keep diff programs and text conversions from running, then the arguments.
ProcRunRequest call_request(const std::string& subcommand, const std::vector<std::string>& given,
                            const GitPlace& place, const std::filesystem::path& cwd,
                            const GitUserSettings& user, const GitConfinement& confinement,
                            const std::vector<GitConfigEntry>& entries, RunBudget& budget,
                            const std::optional<CancelToken>& cancel) {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> env = git_quiet_environment();
  env.insert(env.end(), user.environment().begin(), user.environment().end());
  git_add_settings(git_repository_overrides(entries), argv, env);
  git_add_place(place, argv);
  git_keep_in_call(argv);
  argv.push_back(subcommand);
  if (subcommand == "diff" || subcommand == "log" || subcommand == "show") {
    argv.emplace_back("--no-ext-diff");
    argv.emplace_back("--no-textconv");
  } else if (subcommand == "blame") {
    argv.emplace_back("--no-textconv");
  }
  argv.insert(argv.end(), given.begin(), given.end());
  ProcRunRequest request = git_request(std::move(argv), cwd, confinement, budget, cancel);
  request.env.insert(request.env.end(), env.begin(), env.end());
  if (git_read_call(subcommand)) git_take_network_away(request);
  return request;
}

}  // namespace agent::git_tool_detail

namespace agent {

namespace asio = boost::asio;
namespace gtd = git_tool_detail;

void testing_git_remote_checks(bool on) { gtd::remote_checks.store(on); }

void testing_git_after_checks(std::function<void(const std::filesystem::path&)> after) {
  std::lock_guard lock(gtd::after_checks_lock);
  gtd::after_checks = std::move(after);
}

ToolSpec GitTool::spec() const {
  Json props = Json::object();
  props["subcommand"] = Json{{"type", "string"}, {"description", "如 status/diff/log/add/commit"}};
  props["args"] = Json{{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "子命令参数"}};
  props["timeout_ms"] = Json{{"type", "integer"}, {"default", kGitDefaultTimeoutMs}};
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(props);
  params["required"] = Json::array({"subcommand"});
  ToolTraits traits;
  traits.capability = "exec";
  traits.write_mode_param = "subcommand";
  traits.write_modes.assign(kGitWriteSubcommands.begin(), kGitWriteSubcommands.end());
  return tool_spec_with_traits(
      tool_spec_with_params(
          tool_spec_new("git", "工作区内的 git（受控子命令）：status/diff/log/show/branch/add/commit 等"),
          std::move(params)),
      std::move(traits));
}

asio::awaitable<ToolCallResult> GitTool::call(Json args, const ToolContext& ctx) {
  std::optional<ToolOutput> out = co_await checked_call(std::move(args), ctx, true);
  co_return std::move(*out);
}

std::optional<Json> GitTool::approval_arguments(const Json& args, const ToolContext& ctx) const {
  (void)ctx;
  // An "args" that is no list adds nothing to the run; a timeout git cannot take gives the default.
  return without_passed_over(args, {{"args", ArgType::List}, {"timeout_ms", ArgType::Count}});
}

asio::awaitable<std::optional<ToolOutput>> GitTool::refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) {
  co_return co_await checked_call(args, ctx, false);
}

asio::awaitable<std::optional<ToolOutput>> GitTool::checked_call(Json args, const ToolContext& ctx,
                                                                 bool run) {
  // The subcommand, the working directory and the arguments, judged by their rules.
  const std::string* subcommand = text_arg(args, "subcommand");
  if (subcommand == nullptr) co_return json_error("git: 'subcommand' is required");
  if (auto refusal = git_subcommand_refusal(*subcommand)) co_return json_error(*refusal);
  auto cwd = tool_work_dir(ctx);
  if (!cwd) co_return json_error("git: " + cwd.error());
  auto given = gtd::given_arguments(args);
  if (!given) co_return json_error(given.error());
  const bool checks = gtd::remote_checks.load();
  if (auto refusal = git_arguments_refusal(*subcommand, *given, *cwd, checks)) co_return json_error(*refusal);
  // init makes its repository in the folder it is given, else in the workspace.
  std::filesystem::path work_tree = *cwd;
  if (*subcommand == "init") {
    auto made = git_init_work_tree(*given, *cwd);
    if (!made) co_return json_error(made.error());
    work_tree = std::move(*made);
  }
  std::uint64_t timeout_ms = kGitDefaultTimeoutMs;
  if (const Json* t = member_arg(args, "timeout_ms"))
    timeout_ms = plain_unsigned(*t).value_or(kGitDefaultTimeoutMs);

  // One time-out for the whole call: the wait for the workspace, the listings and probes take their
  // share of it.
  RunBudget budget{timeout_ms};
  // From here until git's exit no writer of the application changes the repository's git
  // directories: what git reads is what the checks judged.
  const auto asked = std::chrono::steady_clock::now();
  auto hold = co_await repo_git_hold(
      *cwd, std::chrono::milliseconds(std::clamp<std::uint64_t>(timeout_ms, 1, kMaxRunTimeoutMs)),
      ctx.cancel);
  if (!hold) co_return json_error(hold.error());
  budget.used += std::chrono::steady_clock::now() - asked;

  // The repository is the workspace's own: its git directory and work tree lie inside it, never
  // where a repository around it, a `.git` file or the environment would put them.
  auto place = git_place(*cwd, work_tree);
  if (!place) co_return json_error(place.error());
  // A form that git lets run the repository's hook whatever it is told, while there is one.
  if (auto refusal = git_hook_refusal(*subcommand, *given, *place)) co_return json_error(*refusal);
  std::error_code ec;
  if (*subcommand != "init" && !std::filesystem::exists(std::filesystem::symlink_status(*cwd / ".git", ec))) {
    if (auto outer = git_enclosing_repository(*cwd)) {
      co_return json_error("git: 工作区不是仓库的顶层，它在外层目录 " + outer->string() +
                           " 的仓库之内；git 只在工作区自己的仓库中运行，已拒绝执行");
    }
  }

  // The user's own files of settings in the workspace: every git process reads a frozen copy.
  auto user = git_user_settings(*cwd);
  if (!user) co_return json_error(user.error());
  // Every git process of the call is confined by the kernel to the workspace.
  auto confinement = GitConfinement::make(*cwd, *user);
  if (!confinement) co_return json_error(confinement.error());

  // The settings of the repository and its submodules, listed by runs hardened like the real one.
  auto scanned = co_await git_scan_settings(*cwd, *place, *subcommand == "remote", *user, *confinement,
                                            budget, ctx.cancel, blocking_pool_);
  if (!scanned) co_return std::move(scanned.error());
  // Named explicitly, git no longer applies its own rule against a repository of another user.
  if (!git_owned_by_user(*place, scanned->safe_directories))
    co_return json_error("git: 仓库不属于当前用户（与 git 的 safe.directory 规则相同），已拒绝执行");
  // A call that may reach a remote takes how it talks to the network from the user's settings only.
  if (checks) {
    auto refusal = co_await git_network_settings_refusal(*cwd, *place, *subcommand == "remote", *scanned,
                                                         *user, *confinement, budget, ctx.cancel);
    if (refusal) co_return std::move(*refusal);
  }

  // What the call may fetch from or talk to: the remotes a remote subcommand names or updates, and
  // in a partial clone, for every subcommand, the remotes git fetches missing objects from.
  bool every_remote = false;
  std::vector<std::string> contacted;
  if (*subcommand == "remote") contacted = git_contacted_remotes(*given, every_remote);
  contacted.insert(contacted.end(), scanned->promisor_remotes.begin(), scanned->promisor_remotes.end());
  if (checks && (!contacted.empty() || every_remote)) {
    auto refusal = co_await git_remote_reach_refusal(*cwd, *place, std::move(contacted), every_remote, *user,
                                                     *confinement, budget, ctx.cancel);
    if (refusal) co_return std::move(*refusal);
  }
  // A checked-out submodule that is a partial clone fetches from its own promisor remotes in any
  // call that enters it (a diff of its changes, a status).
  if (checks) {
    for (const GitPromisors& sub : scanned->submodule_promisors) {
      auto refusal = co_await git_remote_reach_refusal(*cwd, sub.place, sub.remotes, false, *user,
                                                       *confinement, budget, ctx.cancel);
      if (refusal) co_return std::move(*refusal);
    }
  }
  // The keys and credentials outside the workspace reach only the own run of a remote call, which
  // the user approved; every other call's run goes without them and without the user's credential
  // helpers, a partial clone's fetch of missing objects included.
  if (*subcommand != "remote") user->leave_out_helpers();
  if (auto opened = confinement->open_for_call(*subcommand, scanned->promisor_remotes); !opened)
    co_return json_error(opened.error());

  if (!run) co_return std::nullopt;  // every check passed: the approval comes next
  {
    std::function<void(const std::filesystem::path&)> after;
    {
      std::lock_guard lock(gtd::after_checks_lock);
      after = gtd::after_checks;
    }
    if (after) after(*cwd);
  }

  // The call's own run, and its answer: the runner's result, the note on the user's settings, and
  // a place the kernel kept git from, or a fetch that went without credentials, named beside what
  // git made of it.
  Json result = co_await proc_run_with_timeout(gtd::call_request(
      *subcommand, *given, *place, *cwd, *user, *confinement, scanned->entries, budget, ctx.cancel));
  if (!user->note().empty()) result["settings_note"] = user->note();
  if (git_exited(result)) {
    auto refused =
        git_read_call(*subcommand) ? git_offline_fetch_refusal(result.value("stderr", "")) : std::nullopt;
    if (!refused) refused = confinement->refusal(result.value("stderr", ""), *given);
    if (refused) result["refused"] = *refused;
  }
  co_return ToolOutput{std::move(result), true};
}

}  // namespace agent
