/*
 * Takes a decoded request through the log-in gate, visits its variant to reach the matching
 * handle_command overload, awaits the coroutine that overload returns and turns the answer into a
 * reply or an error. Exceptions from the handler stop here: the details go to the log and a fixed
 * text goes to the user. Separately, two lists of command indexes are folded at compile time into
 * one table, which command_wait reads to say where a request may run. Gate and table both go by
 * command index, and the gate also depends on the order in which the commands are numbered.
 */
#include "agent/app/protocol/request_router.hpp"

#include <array>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "agent/app/agent_app.hpp"
#include "agent/app/protocol/account_commands.hpp"
#include "agent/app/protocol/connector_commands.hpp"
#include "agent/app/protocol/connector_login_commands.hpp"
#include "agent/app/protocol/equipment_commands.hpp"
#include "agent/app/protocol/interaction_commands.hpp"
#include "agent/app/protocol/market_commands.hpp"
#include "agent/app/protocol/menu_commands.hpp"
#include "agent/app/protocol/model_commands.hpp"
#include "agent/app/protocol/package_commands.hpp"
#include "agent/app/protocol/persona_commands.hpp"
#include "agent/app/protocol/plugin_commands.hpp"
#include "agent/app/protocol/session_commands.hpp"
#include "agent/app/protocol/title_commands.hpp"
#include "agent/app/protocol/workspace_commands.hpp"
#include "base/exception_text.hpp"
#include "base/log.hpp"

namespace agent::app::protocol {

namespace request_router_detail {

inline constexpr base::Logger kLog{"agent::app::protocol"};

// Hands the command to its handler; the handler's body runs when the router awaits it.
struct HandlerCall {
  AgentApp& app;
  template <class Command>
  CommandResult operator()(Command& command) const {
    // The visit supplies an lvalue, so the move is what lets an overload take its command by value
    // without copying; the request's own alternative is left moved-from and must not be read
    // afterwards.
    return handle_command(app, std::move(command));
  }
};

// The log-in state is asked only when a portal is configured.
bool gate_refuses(const AgentApp& app, std::size_t command) {
  // Without a portal the gate is open to every command, and auth is not consulted at all.
  if (!app.portal || runs_before_login(command)) return false;
  // A portal without an auth service counts as nobody logged in, so the command is refused rather
  // than let through.
  return !(app.auth && app.auth->app_logged_in());
}

// The commands that answer at once from memory.
constexpr std::size_t kImmediateCommands[] = {
    kCommandIndex<UiConfig>,
    kCommandIndex<CurrentUser>,
    kCommandIndex<ListToolsSpecs>,
    kCommandIndex<TurnActive>,
    kCommandIndex<ListPendingQuestions>,
    kCommandIndex<ListPendingForms>,
    kCommandIndex<ListPendingApprovals>,
    kCommandIndex<ListActiveSubtasks>,
    kCommandIndex<GetPolicy>,
};

// The commands whose one wait is their call on the blocking pool. Those whose reply can be large (a
// session's events, an attachment's or a memory entry's content, the app icons, an export) are not
// among them: their reply is written where the request runs, on the agent runtime.
constexpr std::size_t kBlockingCommands[] = {
    kCommandIndex<ListMcpServers>,
    kCommandIndex<GetMcpServer>,
    kCommandIndex<WsMcpTrust>,
    kCommandIndex<ListWsPlugins>,
    kCommandIndex<WsPluginTrust>,
    kCommandIndex<McpCookieLoginStart>,
    kCommandIndex<McpCookieLoginCancel>,
    kCommandIndex<ListAgents>,
    kCommandIndex<SaveAgent>,
    kCommandIndex<DeleteAgent>,
    kCommandIndex<ListSkillDetails>,
    kCommandIndex<SetSkillEnabled>,
    kCommandIndex<EnableAllWorkspaceSkills>,
    kCommandIndex<DeleteSkill>,
    kCommandIndex<ReloadSkills>,
    kCommandIndex<ListMemoryProjects>,
    kCommandIndex<ListMemoryEntries>,
    kCommandIndex<ListMemoryOpenApps>,
    kCommandIndex<OpenMemoryWith>,
    kCommandIndex<GetMemoryConfig>,
    kCommandIndex<SetMemoryConfig>,
    kCommandIndex<SetMarketEntryHidden>,
    kCommandIndex<ListSlash>,
    kCommandIndex<CommandsList>,
    kCommandIndex<CommandsSave>,
    kCommandIndex<CommandsDelete>,
    kCommandIndex<CommandsToggle>,
    kCommandIndex<HooksGet>,
    kCommandIndex<HooksSave>,
    kCommandIndex<HooksWsTrust>,
    kCommandIndex<ListModels>,
    kCommandIndex<SetModel>,
    kCommandIndex<ListProviders>,
    kCommandIndex<DeleteProvider>,
    kCommandIndex<SetActiveProvider>,
    kCommandIndex<GetModelConfig>,
    kCommandIndex<SetModelConfig>,
    kCommandIndex<ImportPluginPreview>,
    kCommandIndex<ImportExpertPreview>,
    kCommandIndex<ImportPluginApply>,
    kCommandIndex<ListExperts>,
    kCommandIndex<GetExpert>,
    kCommandIndex<SaveExpert>,
    kCommandIndex<RemoveExpert>,
    kCommandIndex<DuplicateExpert>,
    kCommandIndex<ExpertReadiness>,
    kCommandIndex<ImportExpert>,
    kCommandIndex<ListTeams>,
    kCommandIndex<GetTeam>,
    kCommandIndex<RemoveTeam>,
    kCommandIndex<DuplicateTeam>,
    kCommandIndex<TeamReadiness>,
    kCommandIndex<ImportTeam>,
    kCommandIndex<GetPluginConfig>,
    kCommandIndex<SetPluginConfig>,
    kCommandIndex<ListPluginHooks>,
    kCommandIndex<CreateSession>,
    kCommandIndex<ListSessions>,
    kCommandIndex<OpenAssistantSession>,
    kCommandIndex<GetContextUsage>,
    kCommandIndex<DeleteSession>,
    kCommandIndex<GetSessionPath>,
    kCommandIndex<GetSessionPersona>,
    kCommandIndex<ListWorkspaces>,
    kCommandIndex<CreateWorkspace>,
    kCommandIndex<AddLocalWorkspace>,
    kCommandIndex<RemoveWorkspace>,
    kCommandIndex<OpenWorkspaceFolder>,
    kCommandIndex<SelectWorkspace>,
};

// Runtime is filled in first, so a command missing from both lists gets the most restrictive
// answer; a new command needs an entry only if it may run elsewhere. The blocking list is applied
// last and would win for a command named in both.
constexpr std::array<CommandWait, kAppCommandCount> command_waits() {
  std::array<CommandWait, kAppCommandCount> waits{};
  waits.fill(CommandWait::Runtime);
  for (std::size_t command : kImmediateCommands) waits[command] = CommandWait::Immediate;
  for (std::size_t command : kBlockingCommands) waits[command] = CommandWait::Blocking;
  return waits;
}

// Being constexpr, the table is built during compilation, and an index past its end would fail the
// build instead of writing out of bounds.
constexpr std::array<CommandWait, kAppCommandCount> kCommandWaits = command_waits();

}  // namespace request_router_detail

CommandWait command_wait(std::size_t command) {
  // An index outside the table is answered Runtime, the same default an unlisted command gets.
  return command < kAppCommandCount ? request_router_detail::kCommandWaits[command] : CommandWait::Runtime;
}

std::string_view escaped_failure_text(const std::exception_ptr& failure) {
  try {
    // Rethrowing is how the stored exception's type is found out. A null pointer throws nothing
    // and falls through to the internal failure text, as does any type other than bad_alloc.
    if (failure) std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return base::kOutOfMemoryText;
  } catch (...) {
  }
  return kInternalFailureText;
}

bool runs_before_login(std::size_t command) {
  // This is a range test, so it relies on the commands open before log-in being numbered
  // consecutively from Login to CurrentUser. A command inserted between those two would also run
  // without a log-in.
  return command >= kCommandIndex<Login> && command <= kCommandIndex<CurrentUser>;
}

boost::asio::awaitable<AppResult<AppReply>> dispatch_agent_request(AgentApp& app, AppRequest request) {
  using namespace request_router_detail;
  // The index is taken before the payload is moved into the handler, and both the gate and the log
  // lines below use it.
  const std::size_t command = request.command();
  if (gate_refuses(app, command)) co_return std::unexpected(auth_error(std::string(kNotLoggedInText)));

  // Stays empty if an exception escapes, which keeps that case apart from a handler that answered
  // with an error of its own.
  std::optional<AppResult<Json>> outcome;
  // This default serves the catch-all branch below, which has no exception text to look at.
  std::string_view failure = kInternalFailureText;
  try {
    // Building the handler sits inside the try as well, because a handle_command that is a plain
    // function does its work here, before anything is awaited.
    CommandResult handler = std::visit(HandlerCall{app}, static_cast<AppRequestVariant&>(request));
    AppResult<Json> answered = co_await std::move(handler);
    outcome.emplace(std::move(answered));
  } catch (const std::exception& e) {
    kLog.error("command failed with an exception", {{"cmd", app_command_name(command)}, {"what", e.what()}});
    // e.what() goes to the log alone; the reply's cause is picked from the exception's type, so
    // bad_alloc gives the out-of-memory text and, say, a runtime_error gives the internal one.
    failure = escaped_failure_text(std::current_exception());
  } catch (...) {
    kLog.error("command failed with an exception", {{"cmd", app_command_name(command)}});
  }
  // Three endings are told apart: an empty outcome means an exception and becomes an Agent error,
  // a held error is passed on unchanged, and a held value is wrapped as success. In the last line
  // the first star opens the optional and the second the result inside it.
  if (!outcome) co_return std::unexpected(AppError{AppErrorKind::Agent, std::string(failure)});
  if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
  co_return AppReply::success(std::move(**outcome));
}

}  // namespace agent::app::protocol
