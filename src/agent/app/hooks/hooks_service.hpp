// The hooks of one agent application, shared by all its sessions, given to the agent core as its
// AgentHooks. An event gathers the matching hooks of four groups, in this order: installed
// plug-ins (10 s each), the user's hooks file, the trusted rows of the session's workspace, and the
// plug-ins that registered workspaces carry (only those bound to the session's workspace). The
// hooks run one after another, each awaited before the next starts.
//
// Nothing read from disk is cached: every event reads the hook files, the trust file and the
// plug-in lists afresh. The only state is the list of workspace directories, replaced by the
// workspace scope and copied under "ws dirs lock" (never held while a hook runs).
//
// Stop hooks run on a task of their own after the turn has recorded its end, on a copy of that
// list; the turn never waits for them and their answers are dropped.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/app/core/trust_store.hpp"
#include "agent/app/hooks/hook_output.hpp"
#include "agent/app/hooks/hooks_plugin.hpp"
#include "agent/app/hooks/runnable_hook.hpp"
#include "agent/core/agent.hpp"

namespace agent::app {

// Where plug-in hooks come from; the plug-in market fills it. Both lists are asked for on every
// event.
class PluginHookSources {
 public:
  virtual ~PluginHookSources() = default;
  // The installed, enabled plug-ins, in the order of the installed list.
  virtual std::vector<PluginHookSource> installed_plugins() = 0;
  // The trusted plug-ins that the workspace at `root` carries, in scan order, each bound to the
  // workspace's canonical root.
  virtual std::vector<PluginHookSource> workspace_plugins(const std::filesystem::path& root) = 0;
};

// What one dispatch reads: fixed paths, the plug-in lists and a copy of the workspace directories.
struct HookSources {
  std::shared_ptr<PluginHookSources> plugins;  // may be absent: no plug-in hooks
  std::filesystem::path user_hooks;            // config/hooks.json
  TrustStore trust;                            // security/workspace-hook-trust-v1.json
  std::vector<std::filesystem::path> workspace_dirs;
};

// The hooks an event runs, in run order, each with its time limit set (plug-in hooks 10 s).
std::vector<HookSpec> collect_event_hooks(const HookSources& sources,
                                          const std::optional<std::string>& workspace_root,
                                          std::string_view event, std::string_view subject);

// Runs the hooks one after another; one output per hook, in run order.
boost::asio::awaitable<std::vector<HookOutput>> run_hooks_in_order(std::vector<HookSpec> hooks,
                                                                   base::Json payload);

// "startup" when the events hold no turn_started, "compact" when the latest compacted comes after
// the latest turn_started, else nothing. Asked before the new turn records its turn_started.
std::optional<std::string> session_start_source(const std::vector<SessionEvent>& events);

// What the turn preparation hands over for its two events.
struct TurnHookInput {
  std::string session_id;
  std::string prompt;                                   // the user's input of the turn
  std::optional<std::string> start_source;              // session_start_source
  std::optional<std::filesystem::path> workspace_root;  // the session's registered workspace
};

class HooksService final : public AgentHooks {
 public:
  HooksService(std::shared_ptr<PluginHookSources> plugins, std::filesystem::path user_hooks_path,
               std::filesystem::path trust_file_path);

  // Replaces the directories of registered workspaces whose plug-ins may bring hooks.
  void set_hook_workspace_dirs(std::vector<std::filesystem::path> dirs);
  std::vector<std::filesystem::path> hook_workspace_dirs() const;

  // The four groups of the event, matched against `subject`, run in order.
  boost::asio::awaitable<std::vector<HookOutput>> dispatch_hook_event(
      std::optional<std::string> workspace_root, std::string event, std::string subject, base::Json payload);

  // The SessionStart hooks (when a start source applies, matched against it) and then every
  // UserPromptSubmit hook, of the installed plug-ins, the user's file and the workspace's trusted
  // rows. Each additional context as "\n\n" and its text, in run order: what this turn's system
  // prompt gets appended.
  boost::asio::awaitable<std::string> turn_hook_context(TurnHookInput input);

  // The first PreToolUse hook that denies refuses the call, named as hook_name names it.
  boost::asio::awaitable<HookPermission> on_pre_tool_use(std::optional<std::string> cwd, std::string tool,
                                                         Json input) override;
  boost::asio::awaitable<void> on_post_tool_use(std::optional<std::string> cwd, std::string tool, bool ok,
                                                std::string output_head) override;
  boost::asio::awaitable<HookPermission> on_permission_request(std::optional<std::string> cwd,
                                                               std::string tool, Json input) override;
  // Starts the Stop hooks on a task of the calling coroutine's executor and answers at once.
  boost::asio::awaitable<void> on_turn_end(std::optional<std::string> cwd, std::string reason) override;

 private:
  HookSources sources() const;

  std::shared_ptr<PluginHookSources> plugins_;
  std::filesystem::path user_hooks_path_;
  TrustStore trust_;
  mutable std::shared_mutex ws_dirs_lock_;  // "ws dirs lock": guards ws_dirs_
  std::vector<std::filesystem::path> ws_dirs_;
};

}  // namespace agent::app
