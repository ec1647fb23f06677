#include "agent/app/protocol/interaction_commands.hpp"

#include "agent/app/agent_app.hpp"
#include "agent/app/approvals/pending_methods.hpp"
#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/connectors/mcp_hub_connect.hpp"
#include "agent/app/turn/input_prep.hpp"

namespace agent::app::protocol {

namespace interaction_commands_detail {

PendingServices pending_services(const AgentApp& app) {
  return PendingServices{app.questions, app.forms, app.approvals, app.tasks};
}

// Sets the connector's approval mode to "never" and restarts it; the failure's text, if any.
boost::asio::awaitable<std::optional<std::string>> persist_server_always(std::shared_ptr<McpHub> hub,
                                                                         std::string group) {
  if (!hub) co_return std::string("连接器功能未就绪，无法保存设置");
  std::string name = group.starts_with("mcp:") ? group.substr(4) : std::move(group);
  std::optional<mcp::McpServerEntry> entry = hub->user_connector_config(name);
  if (!entry) co_return "未知连接器：「" + name + "」";
  entry->approval = "never";
  boost::asio::awaitable<std::expected<bool, std::string>> updating =
      update_connector(hub, std::move(name), std::move(*entry));
  std::expected<bool, std::string> updated = co_await std::move(updating);
  if (!updated) co_return std::move(updated.error());
  co_return std::nullopt;
}

}  // namespace interaction_commands_detail

namespace interactions = interaction_commands_detail;

CommandResult handle_command(AgentApp& app, Approve command) {
  bool resolved = false;
  std::optional<std::string> persist_error;
  if (!command.session_id.empty() && app.approvals) {
    // The group goes with the pending approval when it is resolved, so it is read first.
    std::optional<std::string> group;
    if (!command.scope.empty())
      group = app.approvals->pending_approval_group(command.session_id, command.call_id);
    resolved = app.approvals->resolve_pending_approval(command.session_id, command.call_id, command.approved,
                                                       std::move(command.note));
    if (command.approved && resolved) {
      if (command.all) app.approvals->allow_all_set(command.session_id);
      if (group) {
        app.approvals->allow_group_add(command.session_id, *group);
        if (command.scope == kServerAlwaysScope) {
          boost::asio::awaitable<std::optional<std::string>> persisting =
              interactions::persist_server_always(app.hub, std::move(*group));
          persist_error = co_await std::move(persisting);
        }
      }
    }
  }
  Json out = Json::object();
  out["resolved"] = resolved;
  out["call_id"] = std::move(command.call_id);
  out["approved"] = command.approved;
  out["all"] = command.all;
  out["persist_error"] = persist_error ? Json(std::move(*persist_error)) : Json(nullptr);
  co_return out;
}

CommandResult handle_command(AgentApp& app, AnswerQuestion command) {
  co_return answer_question(interactions::pending_services(app), command.request_id,
                            std::move(command.answers), command.session_id);
}

CommandResult handle_command(AgentApp& app, DismissQuestion command) {
  co_return dismiss_question(interactions::pending_services(app), command.request_id, command.session_id);
}

CommandResult handle_command(AgentApp& app, ListPendingQuestions command) {
  co_return list_pending_questions(interactions::pending_services(app), command.session_id);
}

CommandResult handle_command(AgentApp& app, SubmitForm&& command) {
  co_return submit_form(interactions::pending_services(app), command.request_id, command.payload,
                        command.session_id);
}

CommandResult handle_command(AgentApp& app, DismissForm command) {
  co_return dismiss_form(interactions::pending_services(app), command.request_id, command.session_id);
}

CommandResult handle_command(AgentApp& app, ListPendingForms command) {
  co_return list_pending_forms(interactions::pending_services(app), command.session_id);
}

CommandResult handle_command(AgentApp& app, ListPendingApprovals command) {
  co_return list_pending_approvals(interactions::pending_services(app), command.session_id);
}

CommandResult handle_command(AgentApp& app, ListActiveSubtasks command) {
  co_return list_active_subtasks(interactions::pending_services(app), command.session_id);
}

CommandResult handle_command(AgentApp& app, SetPlanMode command) {
  if (is_im_session(command.session_id))
    co_return std::unexpected(bad_request_error("IM 助理会话不支持计划模式"));
  AppResult<std::vector<SessionMeta>> listed = app.store->list_sessions();
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (std::ranges::find(*listed, command.session_id, &SessionMeta::id) == listed->end())
    co_return std::unexpected(not_found_error("session '" + command.session_id + "'"));

  const std::shared_ptr<base::AsyncMutex> mutex = app.session_locks->session_lock(command.session_id);
  base::AsyncLock held = co_await mutex->lock();
  // The lock keeps turns out, so no live log of the session exists meanwhile.
  AppResult<Json> toggled = toggle_plan_mode(app.driver->input, command.session_id, nullptr, command.enabled);
  held.unlock();
  co_return toggled;
}

}  // namespace agent::app::protocol
