// The registry of questions that wait for the user's reply: the session's own questions, plan
// approvals and questions that sub-agents escalate. The waiting side files its questions and waits on
// the reply channel; the workbench answers, dismisses, lists and cancels.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/core/pending_table.hpp"
#include "agent/core/records.hpp"

namespace agent {

// A request that waits, as listed; only written.
struct PendingQuestionInfo {
  std::string request_id;
  std::string session_id;
  std::vector<AskQuestion> questions;
};

const base::json::RecordSpec& json_spec(std::type_identity<PendingQuestionInfo>);

using QuestionReply = InteractionReply;
using PendingQuestionGuard = PendingGuard;

// What the waiting side holds. Members are dropped guard first, so a dropped wait leaves no entry.
struct PendingQuestionWait {
  std::string request_id;
  ReplyReceiver reply;
  PendingQuestionGuard guard;
};

// A shared handle: copies reach the same entries. Attended exactly when it has a time-out.
class PendingQuestions {
 public:
  static constexpr std::chrono::seconds kAttendedTimeout{1800};

  PendingQuestions();  // unattended, no time-out
  static PendingQuestions with_timeout(std::chrono::nanoseconds timeout);

  std::optional<std::chrono::nanoseconds> timeout() const { return timeout_; }
  bool attended() const { return timeout_.has_value(); }

  // Files the questions under a new random id. Checks nothing: see register_questions_if_idle.
  PendingQuestionWait register_questions(std::string session_id, std::vector<AskQuestion> questions) const;
  bool has_pending(std::string_view session_id) const;
  // Delivers one answer list per question, in question order (missing ones are empty, surplus ones
  // ignored). False for an empty or foreign session (the latter also writes a line to standard
  // error), an unknown request, or a waiting side that has gone (the entry goes all the same).
  bool answer(const std::string& request_id, std::vector<std::vector<std::string>> answers,
              std::string_view session_id) const;
  bool dismiss(const std::string& request_id, std::string_view session_id) const;
  // Dismisses every request of the session with "canceled".
  void cancel_session(std::string_view session_id) const;
  void cancel_all() const;
  // Takes the request out without a reply; its waiting side reads a closed channel.
  void remove(const std::string& request_id) const;
  std::vector<PendingQuestionInfo> list(const std::optional<std::string>& session_id = std::nullopt) const;

 private:
  friend struct PendingAccess;
  using Table = PendingTable<std::vector<AskQuestion>>;
  std::shared_ptr<Table> table_;
  std::optional<std::chrono::nanoseconds> timeout_;
};

// Waits for the reply to a filed question under the registry's time-out; a time-out removes it.
boost::asio::awaitable<InteractionOutcome> await_question(PendingQuestionWait& wait,
                                                          const PendingQuestions& registry);

}  // namespace agent
