// The workbench's requests about what running turns wait for: answering or dismissing a question,
// submitting or dismissing a form card, and listing the pending questions, forms and tool approvals
// and the running sub-agent tasks of a session. Each forwards to its registry, which takes its own
// lock for one lookup or listing, and answers the reply's data. None fails: a missing item, a
// foreign session, a bad payload or a registry the application lacks gives false or an empty list.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/approvals/approval_registry.hpp"
#include "agent/core/pending_forms.hpp"
#include "agent/core/pending_questions.hpp"
#include "agent/tools/task_hub.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

// The registries, as the application holds them: the agent core's questions and forms always, the
// approval and sub-task registries when they were assembled.
struct PendingServices {
  PendingQuestions questions;
  PendingForms forms;
  std::shared_ptr<ApprovalRegistry> approvals;
  std::shared_ptr<TaskHub> tasks;
};

// {"resolved": whether the waiting call received it, "request_id": the given id}. An item is
// resolved only by its own session; a foreign one is refused with a line on standard error.
base::Json answer_question(const PendingServices& services, const std::string& request_id,
                           std::vector<std::vector<std::string>> answers, std::string_view session_id);
base::Json dismiss_question(const PendingServices& services, const std::string& request_id,
                            std::string_view session_id);
// A payload that does not read as a form payload is refused with a line on standard error and
// leaves the form pending.
base::Json submit_form(const PendingServices& services, const std::string& request_id,
                       const base::Json& payload, std::string_view session_id);
base::Json dismiss_form(const PendingServices& services, const std::string& request_id,
                        std::string_view session_id);

// {"pending": [...]}: the session's items, or every session's without one; in no fixed order.
base::Json list_pending_questions(const PendingServices& services,
                                  const std::optional<std::string>& session_id);
base::Json list_pending_forms(const PendingServices& services, const std::optional<std::string>& session_id);
// {"pending": [...]}: the calls filed with exactly this session id (an empty id matches only calls
// without a session), then those of the sub-agents the session has running, at any depth, each with
// "subagent": its sub-task's row as list_active_subtasks gives it; answered with the call's own
// "session_id" (the sub-task's).
base::Json list_pending_approvals(const PendingServices& services, std::string_view session_id);

// {"active": [{"task_id","description","subagent_type","background","started_at_ms"}…]} in the
// registry's order.
base::Json list_active_subtasks(const PendingServices& services, const std::string& session_id);

}  // namespace agent::app
