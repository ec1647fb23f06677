/*
 * Gathers the hooks that apply to an event, runs them and turns their outputs into an answer for
 * the agent core. The event methods take a snapshot through sources(), build a hook list from it,
 * filter the list by event and pass it to run_hooks_in_order. What becomes of the outputs depends
 * on the caller: turn_hook_context joins their contexts, the two permission methods look for a
 * denial, and the post-tool and stop paths drop them. Hook files are read while the list is built,
 * so the list is fixed before its first hook starts.
 */
#include "agent/app/hooks/hooks_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <iterator>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/app/core/canonical_path.hpp"
#include "agent/app/hooks/hook_runner.hpp"
#include "agent/app/hooks/hooks_file.hpp"
#include "agent/app/hooks/hooks_workspace.hpp"
#include "base/background.hpp"
#include "base/log.hpp"
#include "base/text_filters.hpp"
#include "base/utf8.hpp"

namespace agent::app::hooks_service_detail {

namespace asio = boost::asio;

inline constexpr base::Logger kPluginHooksLog{"agent::app::plugin_hooks"};

// Plug-in hooks carry no limit; they run with the plug-in default.
std::vector<HookSpec> with_plugin_limit(std::vector<HookSpec> hooks) {
  // Overwrites whatever limit the loader set. This has to happen before the lists are merged,
  // because afterwards the user's and the workspace's rows would lose their own limits too.
  for (HookSpec& hook : hooks) hook.timeout = kPluginHookTimeout;
  return hooks;
}

void append(std::vector<HookSpec>& out, std::vector<HookSpec> more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Installed plug-ins, the user's file and the workspace's trusted rows, every event.
std::vector<HookSpec> turn_hook_list(const HookSources& sources,
                                     const std::optional<std::filesystem::path>& root) {
  // The order of the groups here becomes the run order, and so decides which denial is named when
  // several hooks deny. A null plug-in source skips the first group and an empty root skips the
  // last; the user's file is read either way.
  std::vector<HookSpec> hooks;
  if (sources.plugins) {
    for (const PluginHookSource& plugin : sources.plugins->installed_plugins())
      append(hooks, with_plugin_limit(load_plugin_hooks(plugin)));
  }
  append(hooks, load_user_hook_specs(sources.user_hooks));
  if (root) append(hooks, workspace_hooks_for_turn(sources.trust, *root));
  return hooks;
}

// The hooks of the plug-ins that registered workspaces carry, bound to the workspace at `root`.
std::vector<HookSpec> workspace_plugin_hooks(const HookSources& sources, const std::filesystem::path& root) {
  std::vector<HookSpec> hooks;
  if (!sources.plugins) return hooks;
  // The bindings hold canonical root text, so `root` is brought into the same form first; another
  // spelling of the same directory would otherwise match no hook.
  const std::string key = canonical_path_string(root);
  // Visits every registered directory, not only `root`, and lets the binding decide. With
  // directories A and B registered and a session in A, the plug-ins of B are loaded as well, and
  // their hooks bound to B are erased again.
  for (const std::filesystem::path& dir : sources.workspace_dirs) {
    for (const PluginHookSource& plugin : sources.plugins->workspace_plugins(dir)) {
      std::vector<HookSpec> loaded = load_plugin_hooks(plugin);
      std::erase_if(loaded, [&](const HookSpec& hook) { return hook.workspace != key; });
      append(hooks, with_plugin_limit(std::move(loaded)));
    }
  }
  return hooks;
}

// The fields shared by the tool events; each caller adds its own on top, such as tool_input or ok.
base::Json tool_payload(const std::string& event, const std::string& tool) {
  base::Json payload = base::Json::object();
  payload["hook_event_name"] = event;
  payload["tool_name"] = tool;
  return payload;
}

// A hook that denies without a reason is named alone in the refusal.
std::string deny_reason(const HookOutput& output) { return output.decision_reason.value_or(""); }

// A hook as the user knows it from the hooks view: the program its command starts (the file's
// name, past the variables a command line sets before it), then where it is set. Never the
// whole command line, which may carry a token.
std::string hook_name(const HookSpec& hook) {
  // A hook whose command line is handed to a shell has the shell as its program, which would give
  // all such hooks the same name. In that form (the shell, "-c", one line) the name is taken from
  // the line itself.
  std::string_view line = hook.program;
  if (hook.args.size() == 2 && hook.args[0] == "-c" && line == command_row_argv("").first)
    line = hook.args[1];
  std::string_view word;
  // Skips leading words that contain '=' and stops at the first that has none. "FOO=1
  // /usr/bin/python3 x.py" drops FOO=1, takes /usr/bin/python3 and ends as python3 once the
  // directory is cut. The trim at the top removes the separator that remove_prefix leaves in
  // front; without it the next word would be empty and end the loop early.
  for (std::string_view rest = line;;) {
    rest = base::trim_unicode_space(rest);
    const std::size_t end = rest.find_first_of(" \t\n");
    const std::string_view next = rest.substr(0, end);
    if (next.find('=') == std::string_view::npos) {
      word = next;
      break;
    }
    // The last word was an assignment too, so `word` stays empty.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '\'' || word.back() == '"')) word.remove_suffix(1);
  if (const std::size_t slash = word.rfind('/'); slash != std::string_view::npos)
    word.remove_prefix(slash + 1);
  // The plugin field also marks the group: "user" and "workspace" stand for the two hooks files,
  // and other values are shown as a plug-in's name.
  std::string where = hook.plugin == "user" ? "用户级"
                      : hook.plugin == "workspace"
                          ? "空间级"
                          : "插件 " + base::take_plain_name(hook.plugin, base::kPlainNameChars);
  const std::string program = base::take_plain_name(word, base::kPlainNameChars);
  // No program is left when the command holds nothing but assignments; the label is then the place
  // alone.
  return program.empty() ? where : program + "（" + where + "）";
}

// The first denial of `outputs` (run by `hooks`, in order), named; no decision without one.
HookPermission first_denial(const std::vector<HookSpec>& hooks, const std::vector<HookOutput>& outputs) {
  // Output i belongs to hook i, so `hooks` must be the list that was run, in the same order. The
  // second bound keeps the index valid if the two lengths ever differ.
  for (std::size_t i = 0; i < outputs.size() && i < hooks.size(); ++i)
    if (outputs[i].decision == HookDecision::Deny)
      return HookPermission::deny(deny_reason(outputs[i]), hook_name(hooks[i]));
  return HookPermission::no_decision();
}

// Runs detached from the turn, so it takes its arguments by value: the coroutine frame owns them
// after on_turn_end has returned. A std::exception from gathering or running the hooks is logged
// here, as no caller awaits the result.
asio::awaitable<void> run_stop_hooks(HookSources sources, std::optional<std::string> root,
                                     base::Json payload) {
  try {
    (void)co_await run_hooks_in_order(collect_event_hooks(sources, root, kHookStop, ""), std::move(payload));
  } catch (const std::exception& failure) {
    kPluginHooksLog.warn(std::string("Stop 钩子任务失败：") + failure.what());
  }
}

}  // namespace agent::app::hooks_service_detail

namespace agent::app {

namespace asio = boost::asio;

// Without a workspace root, just the installed plug-ins and the user's file contribute. The filter
// comes last, so all groups are read from disk even when none of their hooks matches the event.
std::vector<HookSpec> collect_event_hooks(const HookSources& sources,
                                          const std::optional<std::string>& workspace_root,
                                          std::string_view event, std::string_view subject) {
  using namespace hooks_service_detail;
  std::optional<std::filesystem::path> root;
  if (workspace_root) root = std::filesystem::path(*workspace_root);
  std::vector<HookSpec> hooks = turn_hook_list(sources, root);
  if (root) append(hooks, workspace_plugin_hooks(sources, *root));
  return hooks_matching_event(std::move(hooks), event, subject);
}

// Consumes its list: each spec is moved into its run, so a caller that needs the specs afterwards
// must keep a copy. A denial does not stop the loop, and later hooks still run. The payload is
// copied for each hook, so they all receive the same one.
asio::awaitable<std::vector<HookOutput>> run_hooks_in_order(std::vector<HookSpec> hooks, base::Json payload) {
  std::vector<HookOutput> outputs;
  outputs.reserve(hooks.size());
  for (HookSpec& hook : hooks) {
    // Read before the call because the same call moves `hook` away, and the order in which
    // arguments are evaluated is unspecified.
    const auto limit = hook_time_limit(hook);
    HookOutput output = co_await run_hook_process(limit, std::move(hook), payload);
    outputs.push_back(std::move(output));
  }
  co_return outputs;
}

std::optional<std::string> session_start_source(const std::vector<SessionEvent>& events) {
  // Both hold the index of the latest event of their kind. A turn at 0 and a compaction at 1 give
  // "compact"; a compaction at 0 and a turn at 1 give nothing, since that turn already followed
  // the compaction. Without any turn the answer is "startup", even if a compaction is present.
  std::optional<std::size_t> turn;
  std::optional<std::size_t> compacted;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (std::holds_alternative<EventKind::TurnStarted>(events[i].kind)) turn = i;
    if (std::holds_alternative<EventKind::Compacted>(events[i].kind)) compacted = i;
  }
  if (!turn) return "startup";
  if (compacted && *compacted > *turn) return "compact";
  return std::nullopt;
}

HooksService::HooksService(std::shared_ptr<PluginHookSources> plugins, std::filesystem::path user_hooks_path,
                           std::filesystem::path trust_file_path)
    : plugins_(std::move(plugins)),
      user_hooks_path_(std::move(user_hooks_path)),
      trust_(std::move(trust_file_path)) {}

void HooksService::set_hook_workspace_dirs(std::vector<std::filesystem::path> dirs) {
  std::unique_lock hold(ws_dirs_lock_);
  ws_dirs_ = std::move(dirs);
}

// Returns a copy made while the shared lock is held; a reference would let callers read the list
// while the setter replaces it.
std::vector<std::filesystem::path> HooksService::hook_workspace_dirs() const {
  std::shared_lock hold(ws_dirs_lock_);
  return ws_dirs_;
}

// The lock is released again before this returns, so a later set_hook_workspace_dirs does not
// affect a dispatch that already has its snapshot.
HookSources HooksService::sources() const {
  return HookSources{plugins_, user_hooks_path_, trust_, hook_workspace_dirs()};
}

asio::awaitable<std::vector<HookOutput>> HooksService::dispatch_hook_event(
    std::optional<std::string> workspace_root, std::string event, std::string subject, base::Json payload) {
  co_return co_await run_hooks_in_order(collect_event_hooks(sources(), workspace_root, event, subject),
                                        std::move(payload));
}

asio::awaitable<std::string> HooksService::turn_hook_context(TurnHookInput input) {
  const HookSources from = sources();
  // One list serves both events, so the hook files are read once per turn and an edit made while
  // SessionStart hooks run does not reach the prompt hooks. It leaves out the plug-ins carried by
  // workspaces, which collect_event_hooks would add.
  const std::vector<HookSpec> hooks = hooks_service_detail::turn_hook_list(from, input.workspace_root);
  // Results are awaited into locals and arguments are named values: GCC 12 miscompiles a co_await
  // inside a range-for header and destroys some temporaries of a co_await expression twice.
  std::vector<HookOutput> outputs;
  if (input.start_source) {
    base::Json payload = base::Json::object();
    payload["session_id"] = input.session_id;
    payload["hook_event_name"] = kHookSessionStart;
    payload["source"] = *input.start_source;
    outputs = co_await run_hooks_in_order(hooks_matching_event(hooks, kHookSessionStart, *input.start_source),
                                          std::move(payload));
  }
  std::vector<HookSpec> prompt_hooks = hooks;
  // Filters by event alone; a matcher on a prompt hook is not consulted here.
  std::erase_if(prompt_hooks, [](const HookSpec& hook) { return hook.event != kHookUserPromptSubmit; });
  base::Json payload = base::Json::object();
  payload["session_id"] = input.session_id;
  payload["hook_event_name"] = kHookUserPromptSubmit;
  payload["prompt"] = input.prompt;
  std::vector<HookOutput> prompt_outputs =
      co_await run_hooks_in_order(std::move(prompt_hooks), std::move(payload));
  // Prompt outputs go behind the SessionStart ones, which fixes the order of the joined text
  // below.
  std::move(prompt_outputs.begin(), prompt_outputs.end(), std::back_inserter(outputs));
  std::string context;
  for (const HookOutput& output : outputs) {
    // Contexts "A" and "B" give a blank line before each, the first included, so the result can be
    // appended directly. It is empty when no hook supplied a context. Decisions in these outputs
    // are not looked at.
    if (output.additional_context) context += "\n\n" + *output.additional_context;
  }
  co_return context;
}

asio::awaitable<HookPermission> HooksService::on_pre_tool_use(std::optional<std::string> cwd,
                                                              std::string tool, Json input) {
  base::Json payload = hooks_service_detail::tool_payload(kHookPreToolUse, tool);
  payload["tool_input"] = std::move(input);
  // Arguments are named values, not conversions: see turn_hook_context.
  std::string event = kHookPreToolUse;
  std::vector<HookSpec> hooks = collect_event_hooks(sources(), cwd, event, tool);
  // The run gets its own copy because run_hooks_in_order moves the specs away, while first_denial
  // still needs them to name the hook.
  std::vector<HookSpec> run = hooks;
  const std::vector<HookOutput> outputs = co_await run_hooks_in_order(std::move(run), std::move(payload));
  co_return hooks_service_detail::first_denial(hooks, outputs);
}

asio::awaitable<void> HooksService::on_post_tool_use(std::optional<std::string> cwd, std::string tool,
                                                     bool ok, std::string output_head) {
  // Exactly one of the two events fires per call, so a hook set for failures alone does not see
  // successful calls.
  std::string event = ok ? kHookPostToolUse : kHookPostToolUseFailure;
  base::Json payload = hooks_service_detail::tool_payload(event, tool);
  payload["ok"] = ok;
  payload["output_head"] = std::move(output_head);
  (void)co_await dispatch_hook_event(std::move(cwd), std::move(event), tool, std::move(payload));
}

asio::awaitable<HookPermission> HooksService::on_permission_request(std::optional<std::string> cwd,
                                                                    std::string tool, Json input) {
  base::Json payload = hooks_service_detail::tool_payload(kHookPermissionRequest, tool);
  payload["tool_input"] = std::move(input);
  bool allowed = false;
  std::string event = kHookPermissionRequest;
  std::vector<HookSpec> hooks = collect_event_hooks(sources(), cwd, event, tool);
  std::vector<HookSpec> run = hooks;
  const std::vector<HookOutput> outputs = co_await run_hooks_in_order(std::move(run), std::move(payload));
  // Denials are looked for first, so the order of the answers does not matter: Allow followed by
  // Deny is refused. One Allow suffices when nobody denies, and without either the decision is
  // left open.
  HookPermission denial = hooks_service_detail::first_denial(hooks, outputs);
  if (denial.kind == HookPermission::Kind::Deny) co_return denial;
  for (const HookOutput& output : outputs) allowed = allowed || output.decision == HookDecision::Allow;
  co_return allowed ? HookPermission::allow() : HookPermission::no_decision();
}

asio::awaitable<void> HooksService::on_turn_end(std::optional<std::string> cwd, std::string reason) {
  base::Json payload = base::Json::object();
  payload["hook_event_name"] = kHookStop;
  payload["stop_reason"] = std::move(reason);
  // The snapshot is taken now, at the end of the turn, but the hook files are read when the
  // detached task runs.
  base::spawn_detached(co_await asio::this_coro::executor, "stop hooks",
                       hooks_service_detail::run_stop_hooks(sources(), std::move(cwd), std::move(payload)));
}

}  // namespace agent::app
