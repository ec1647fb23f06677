#include "agent/app/approvals/pending_methods.hpp"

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
  return pending_methods_detail::member("pending", pending_approvals_value(infos));
}

base::Json list_active_subtasks(const PendingServices& services, const std::string& session_id) {
  std::vector<SubtaskInfo> rows;
  if (services.tasks) rows = services.tasks->list(session_id);
  return pending_methods_detail::member("active", subtask_listing_json(rows));
}

}  // namespace agent::app
