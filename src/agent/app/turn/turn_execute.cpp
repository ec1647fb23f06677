/*
 * Runs a single turn of an open session. execute_turn resolves the workspace root, persona, system
 * prompt and plan mode, then notes where the log stands, closes a cut turn, enters the model loop
 * and passes the result to finish_turn. The prompt is rebuilt for each turn and kept in
 * session.system. The lookup errors return before the stream is attached or the cut turn closed,
 * so a turn refused by them adds no events of its own here.
 */
#include "agent/app/turn/turn_execute.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>

#include "agent/app/hooks/hooks_service.hpp"
#include "agent/app/turn/system_prompt.hpp"
#include "agent/app/turn/turn_plan_flags.hpp"
#include "agent/app/turn/turn_wrap_up.hpp"
#include "agent/app/workspaces/workspace_lookups.hpp"

namespace agent::app {

namespace turn_execute_detail {

// Registers the listener unless this log already holds it: a retry within the same send reuses
// the send's listener, so its events reach the channel once.
void attach_once(EventLog& log, const std::shared_ptr<EventListener>& listener) {
  if (std::ranges::find(log.listeners, listener) == log.listeners.end()) add_event_listener(log, listener);
}

std::optional<std::string> session_prompt(const TurnServices& services, const std::string& session_id) {
  if (!services.prompt) return std::nullopt;
  return build_desktop_system_prompt(*services.prompt, session_id);
}

}  // namespace turn_execute_detail

boost::asio::awaitable<AppResult<SendOutcome>> execute_turn(const TurnServices& services,
                                                            Conversation& session, TurnRequest request) {
  namespace d = turn_execute_detail;
  const std::string session_id = session.id;
  AppResult<std::optional<std::filesystem::path>> root =
      session_workspace_root(services.workspaces.get(), *services.store, session_id);
  if (!root) co_return std::unexpected(std::move(root.error()));

  // The refresh comes first so that the persona is resolved after it. A model chosen by the
  // persona wins; the application's model slot is read only when there is none.
  if (services.team_registry_refresh) services.team_registry_refresh();
  PersonaTurn persona =
      services.personas ? services.personas->persona_resolve_for_turn(session_id) : PersonaTurn{};
  if (!persona.model && services.model_slot) persona.model = model_slot_get(*services.model_slot);

  session.system = d::session_prompt(services, session_id);
  std::string hook_context;
  if (services.hooks) {
    TurnHookInput hook_input{session_id, request.input, session_start_source(session.log.events), *root};
    hook_context = co_await services.hooks->turn_hook_context(std::move(hook_input));
  }
  std::string reminder;
  if (services.plugin_reminder) reminder = services.plugin_reminder(request.input).value_or("");
  if (!hook_context.empty() || !reminder.empty())
    session.system = session.system.value_or("") + hook_context + reminder;

  AppResult<std::optional<SessionMeta>> meta = services.store->load_meta(session_id);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  const bool plan_at_start = *meta && (*meta)->plan_mode;
  // The map and the turn's scope share this one flag, so a change made through the map during the
  // turn is seen inside it. plan_at_start keeps the starting value for the prompt and for TurnEnd.
  const PlanModeFlag plan_flag = std::make_shared<std::atomic<bool>>(plan_at_start);
  put_plan_flag(*services.plan_flags, session_id, plan_flag);
  if (plan_at_start)
    session.system = d::session_prompt(services, session_id).value_or("") + std::string(kPlanModeSection);
  if (request.input.starts_with(kTaskResultTag))
    session.system = session.system.value_or("") + std::string(kTaskResultNote);

  // Taken before close_cut_turn, so the events that end a cut turn lie behind this mark with the
  // new turn's. The stream is attached before that call too, and so hears them.
  const std::size_t start = session.log.events.size();
  if (request.stream) d::attach_once(session.log, request.stream);
  // A turn the application quit in the middle of is ended first: its calls said cut, its number
  // kept, so that the page shows no call running for ever and the new turn takes the next number.
  (void)close_cut_turn(session);

  TurnScope scope = TurnScope{}.with_plan_mode(plan_flag);
  if (request.attachments) scope = scope.with_turn_attachments(std::move(*request.attachments));
  if (request.run.policy) scope = scope.with_policy_override(*request.run.policy);
  if (request.run.origin) scope = scope.with_turn_origin(*request.run.origin);
  TurnLoopArgs args;
  args.input = request.input;
  args.sink = request.stream;
  if (*root) args.roots = RootList{**root};
  args.next_input = std::move(request.run.next_input);
  args.cancel = request.cancel;
  std::optional<TurnOverrides> overrides = persona.overrides();
  // Points into request, which lives in the coroutine frame; request_context must not be moved or
  // reset until enter_turn_scope has returned.
  const CallerIdentity* user = request.request_context ? &*request.request_context : nullptr;
  TurnResult run = co_await enter_turn_scope(std::move(overrides), user, services.agent, session,
                                             std::move(args), std::move(scope));

  const base::Executor background = co_await boost::asio::this_coro::executor;
  // The input can be moved only here: the loop was given a copy, and the steps before it still
  // read the text.
  TurnEnd end{std::move(request.input), plan_at_start, start, std::move(run)};
  co_return finish_turn(services, session, std::move(end), background);
}

}  // namespace agent::app
