#include "agent/app/approvals/pending_methods.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/app/approvals/pending_approval.hpp"
#include "base/json_record.hpp"
#include "base/json_release.hpp"

namespace agent::app {

namespace pending_methods_detail {

// Replies that memory running out leaves part made go without allocating.
base::Json resolution(bool resolved, const std::string& request_id) {
  base::Json out = base::Json::object();
  base::ReleaseJsonOnFailure release(out);
  out["resolved"] = resolved;
  out["request_id"] = request_id;
  return out;
}

base::Json member(std::string_view key, base::Json value) {
  base::ReleaseJsonOnFailure release_value(value);
  base::Json out = base::Json::object();
  base::ReleaseJsonOnFailure release(out);
  base::Json& slot = out[std::string(key)];
  slot = std::move(value);
  return out;
}

// A sub-agent's calls wait under its own session id, where the page of the session that started it
// never looks: they are listed with that session too, each marked "subagent" with its sub-task's
// row, and so are the calls of the sub-agents those start in turn.
void add_subtask_approvals(const ApprovalRegistry& approvals, const TaskHub& tasks, std::string session_id,
                           base::Json& pending) {
  std::vector<std::string> parents{std::move(session_id)};
  for (std::size_t next = 0; next < parents.size(); ++next) {
    for (const SubtaskInfo& row : tasks.list(parents[next])) {
      if (std::ranges::find(parents, row.task_id) != parents.end()) continue;
      base::Json mark = subtask_listing_json({row});
      base::ReleaseJsonOnExit release_mark(mark);
      for (const PendingApprovalInfo& info : approvals.pending_approvals_for_session(row.task_id)) {
        base::Json item = pending_approval_value(info);
        base::ReleaseJsonOnFailure release(item);
        if (item.is_object()) item["subagent"] = mark.at(0);
        pending.push_back(std::move(item));
      }
      parents.push_back(row.task_id);
    }
  }
}

}  // namespace pending_methods_detail

base::Json answer_question(const PendingServices& services, const std::string& request_id,
                           std::vector<std::vector<std::string>> answers, std::string_view session_id) {
  const bool resolved = services.questions.answer(request_id, std::move(answers), session_id);
  return pending_methods_detail::resolution(resolved, request_id);
}

base::Json dismiss_question(const PendingServices& services, const std::string& request_id,
                            std::string_view session_id) {
  return pending_methods_detail::resolution(services.questions.dismiss(request_id, session_id), request_id);
}

base::Json submit_form(const PendingServices& services, const std::string& request_id,
                       const base::Json& payload, std::string_view session_id) {
  const bool resolved = submit_form_payload(services.forms, request_id, payload, session_id);
  return pending_methods_detail::resolution(resolved, request_id);
}

base::Json dismiss_form(const PendingServices& services, const std::string& request_id,
                        std::string_view session_id) {
  return pending_methods_detail::resolution(services.forms.dismiss(request_id, session_id), request_id);
}

base::Json list_pending_questions(const PendingServices& services,
                                  const std::optional<std::string>& session_id) {
  return pending_methods_detail::member("pending", base::json::to_value(services.questions.list(session_id)));
}

base::Json list_pending_forms(const PendingServices& services, const std::optional<std::string>& session_id) {
  return pending_methods_detail::member("pending", base::json::to_value(services.forms.list(session_id)));
}

base::Json list_pending_approvals(const PendingServices& services, std::string_view session_id) {
  std::vector<PendingApprovalInfo> infos;
  if (services.approvals) infos = services.approvals->pending_approvals_for_session(session_id);
  base::Json pending = pending_approvals_value(infos);
  base::ReleaseJsonOnFailure release(pending);
  if (services.approvals && services.tasks && !session_id.empty())
    pending_methods_detail::add_subtask_approvals(*services.approvals, *services.tasks,
                                                  std::string(session_id), pending);
  return pending_methods_detail::member("pending", std::move(pending));
}

base::Json list_active_subtasks(const PendingServices& services, const std::string& session_id) {
  std::vector<SubtaskInfo> rows;
  if (services.tasks) rows = services.tasks->list(session_id);
  return pending_methods_detail::member("active", subtask_listing_json(rows));
}

}  // namespace agent::app
