/*
 * Files a question or a form under a new random id after checking that the session has nothing
 * else waiting. PendingAccess opens the private tables of the two registries, busy() runs the
 * check on them, and both functions insert into one table while they still hold the locks. A busy
 * session gets an empty optional and leaves no new entry. Otherwise the caller receives the id,
 * the receiving end of the reply channel and a guard that takes the entry out.
 */
#include "agent/core/pending_interactions.hpp"

#include "crypto/random.hpp"

namespace agent {

// Reaches the tables of both registries.
struct PendingAccess {
  static auto& table(const PendingQuestions& registry) { return *registry.table_; }
  static auto& table(const PendingForms& registry) { return *registry.table_; }
  static auto shared(const PendingQuestions& registry) { return registry.table_; }
  static auto shared(const PendingForms& registry) { return registry.table_; }
};

namespace pending_interactions_detail {

// Under both locks: true when either table holds a live entry of the session.
template <class A, class B>
bool busy(A& questions, B* forms, const std::string& session_id) {
  // Purging comes first because an entry whose waiting side has gone would otherwise keep its
  // session busy.
  questions.purge();
  if (questions.holds_session(session_id)) return true;
  if (!forms) return false;
  forms->purge();
  return forms->holds_session(session_id);
}

}  // namespace pending_interactions_detail

std::optional<PendingQuestionWait> register_questions_if_idle(const PendingQuestions& questions,
                                                              const PendingForms* forms,
                                                              std::string session_id,
                                                              std::vector<AskQuestion> asked) {
  auto& question_table = PendingAccess::table(questions);
  auto* form_table = forms ? &PendingAccess::table(*forms) : nullptr;
  std::string request_id = crypto::random_uuid_v4();
  ReplyReceiver receiver;
  {
    std::unique_lock question_hold(question_table.lock);
    // Without a form registry this lock stays empty and its destructor unlocks nothing.
    std::unique_lock<std::mutex> form_hold;
    if (form_table) form_hold = std::unique_lock(form_table->lock);
    if (pending_interactions_detail::busy(question_table, form_table, session_id)) return std::nullopt;
    // The session id may be moved only here, after busy() has read it.
    receiver = question_table.insert(request_id, std::move(session_id), std::move(asked));
  }
  // The guard gets its own copy of the id, since the return below moves the original away. It also
  // shares ownership of the table, so the entry can still be removed after the registry handles
  // are gone.
  PendingGuard guard = pending_guard(PendingAccess::shared(questions), request_id);
  return PendingQuestionWait{std::move(request_id), std::move(receiver), std::move(guard)};
}

std::optional<PendingFormWait> register_form_if_idle(const PendingQuestions& questions,
                                                     const PendingForms& forms, std::string session_id,
                                                     FormSpec form) {
  auto& question_table = PendingAccess::table(questions);
  auto& form_table = PendingAccess::table(forms);
  std::string request_id = crypto::random_uuid_v4();
  ReplyReceiver receiver;
  {
    std::scoped_lock<std::mutex> question_hold(question_table.lock);
    std::scoped_lock<std::mutex> form_hold(form_table.lock);
    // Forms are passed by reference here, so both tables are searched in every call, unlike in the
    // question variant.
    if (pending_interactions_detail::busy(question_table, &form_table, session_id)) return std::nullopt;
    receiver = form_table.insert(request_id, std::move(session_id), std::move(form));
  }
  PendingGuard guard = pending_guard(PendingAccess::shared(forms), request_id);
  return PendingFormWait{std::move(request_id), std::move(receiver), std::move(guard)};
}

}  // namespace agent
