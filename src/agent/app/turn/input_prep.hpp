// What happens first to the text a user sends into a session: a slash line names a built-in command
// ("/compact", "/plan"), a custom command, a connector's MCP prompt, skills, a plug-in command or a
// sub-agent, tried in that order; the built-in commands act at once, the others become an
// instruction text for the turn. A name written with its kind ("agent:reviewer", "skill:pdf",
// "mcp:github:search") is taken as that kind only, before the others, and refused when that kind has
// no such entry. Everything else goes to the turn unchanged. Also the plan-mode
// switch that "/plan" and the workbench's plan-mode request share.
//
// Runs inside the turn driver, which holds the session's lock. It waits only for a compaction or an
// MCP prompt; the lookups never fail the call (a missing service makes its kind not apply).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/app/sessions/event_bus.hpp"
#include "agent/app/skills/command_files.hpp"
#include "agent/app/skills/command_plugins.hpp"
#include "agent/app/turn/compaction_run.hpp"
#include "agent/app/turn/send_outcome.hpp"
#include "agent/app/turn/turn_guard.hpp"
#include "agent/core/agent_profiles.hpp"

namespace agent::app {

inline constexpr std::string_view kPlanEnteredReply = "已进入计划模式（只调研规划，不改文件）";
inline constexpr std::string_view kNothingToCompact = "上下文已是最新，无需压缩";
inline constexpr std::string_view kCompactFailedReply = "压缩失败，对话内容已保留，请稍后重试";
inline constexpr std::string_view kPlanOnNote = "计划模式已开启（只读调研档）";
inline constexpr std::string_view kPlanOffNote = "计划模式已关闭";

using WorkspaceRoot = std::optional<std::filesystem::path>;

// The application's services as input preparation reads them; an empty member is a service the
// application does not have.
struct InputSources {
  std::shared_ptr<SessionStore> store;  // required
  std::optional<EventBus> bus;
  std::shared_ptr<PlanFlags> plan_flags;            // required
  std::shared_ptr<PendingDeleted> pending_deleted;  // required
  CompactionServices compaction;
  std::function<base::SystemTime()> clock;  // empty: the system clock
  // The session's workspace root (its own, else the current one); none at user level.
  std::function<WorkspaceRoot(std::string_view session_id)> workspace_root;
  std::function<std::vector<UserCommand>(const WorkspaceRoot&)> commands;
  // The prompt of a connected connector: none when the connector is unknown, not live, or the
  // request failed. Empty without a connector hub.
  std::function<boost::asio::awaitable<std::optional<Json>>(std::string connector, std::string prompt,
                                                            Json arguments)>
      mcp_prompt;
  // Whether a skill of that name is visible to the session (its expert's own skills included).
  // Empty without a skills hub.
  std::function<bool(std::string_view name, const WorkspaceRoot&, std::string_view session_id)> skill_exists;
  // The session's plug-in commands with their invocation names set.
  std::function<std::vector<PluginCommand>(const WorkspaceRoot&)> plugin_commands;
  // The stored configuration of a plug-in, applied to a command body; empty: the body as it is.
  std::function<std::string(const PluginCommand&)> plugin_body;
  std::function<std::vector<AgentSpec>()> agent_specs;  // empty without an agent registry
  // The sub-agents the session may hand work to.
  std::function<std::vector<std::string>(std::string_view session_id)> delegable;
};

// Either the text the turn runs with, or the finished outcome of a command that needs no turn.
using PreparedInput = std::variant<std::string, SendOutcome>;

boost::asio::awaitable<AppResult<PreparedInput>> prepare_turn_input(const InputSources& sources,
                                                                    std::string session_id,
                                                                    Conversation& session, std::string text);

// Stores the session's plan mode, notes the change in the live log (or, without one, in the stored
// log and on the bus) and flips a running turn's switch. {"session_id","plan_mode","changed"}.
AppResult<Json> toggle_plan_mode(const InputSources& sources, std::string_view session_id, EventLog* log,
                                 bool enabled);

// The prompt source over the connector hub: the live client of the connector, taken under the
// hub's lock and asked after it is released; none for an unknown or unconnected connector or a
// failed request.
class McpHub;
std::function<boost::asio::awaitable<std::optional<Json>>(std::string, std::string, Json)> mcp_prompt_source(
    std::shared_ptr<const McpHub> hub);

// "im-assistant" or an id beginning with "im-".
bool is_im_session(std::string_view session_id);

}  // namespace agent::app
