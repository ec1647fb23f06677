/*
 * Keeps the questions that wait for a user and carries the reply to whoever waits. Registering
 * puts an entry with the sending end of a channel into a shared table, and await_question() waits
 * on the receiving end. Answering, dismissing and cancelling take the entry out and send through
 * it, while remove() drops it with no reply. The table's one lock covers every access to the
 * entries, and the guard in the wait object clears whatever is left.
 */
#include "agent/core/pending_questions.hpp"

#include <cstdio>

#include "base/json_record.hpp"
#include "crypto/random.hpp"

namespace agent {

namespace json = base::json;

const json::RecordSpec& json_spec(std::type_identity<PendingQuestionInfo>) {
  static const json::RecordSpec spec =
      json::record<PendingQuestionInfo>("PendingQuestionInfo",
                                        {
                                            json::field("request_id", &PendingQuestionInfo::request_id),
                                            json::field("session_id", &PendingQuestionInfo::session_id),
                                            json::field("questions", &PendingQuestionInfo::questions),
                                        })
          .no_array_form();
  return spec;
}

// The table lives behind a shared pointer, which is why the const methods can change entries and
// why copies of the handle see them.
PendingQuestions::PendingQuestions() : table_(std::make_shared<Table>()) {}

PendingQuestions PendingQuestions::with_timeout(std::chrono::nanoseconds timeout) {
  PendingQuestions registry;
  registry.timeout_ = timeout;
  return registry;
}

PendingQuestionWait PendingQuestions::register_questions(std::string session_id,
                                                         std::vector<AskQuestion> questions) const {
  std::string request_id = crypto::random_uuid_v4();
  ReplyReceiver receiver;
  {
    std::lock_guard hold(table_->lock);
    receiver = table_->insert(request_id, std::move(session_id), std::move(questions));
  }
  // Built after the lock is released; the guard's removal takes the same non-recursive mutex
  // itself.
  PendingGuard guard = pending_guard(table_, request_id);
  return PendingQuestionWait{std::move(request_id), std::move(receiver), std::move(guard)};
}

bool PendingQuestions::has_pending(std::string_view session_id) const {
  std::lock_guard hold(table_->lock);
  // A question whose waiting side has gone does not count as pending.
  table_->purge();
  return table_->holds_session(session_id);
}

bool PendingQuestions::answer(const std::string& request_id, std::vector<std::vector<std::string>> answers,
                              std::string_view session_id) const {
  // An empty session id is refused before the lookup, so it cannot match an entry that was itself
  // filed with an empty one.
  if (session_id.empty()) return false;
  std::lock_guard hold(table_->lock);
  const auto found = table_->entries.find(request_id);
  if (found == table_->entries.end()) return false;
  // The entry is looked up by hand rather than with owned(), which returns null for unknown and
  // foreign requests alike; here only the foreign one is logged.
  if (found->second.session_id != session_id) {
    const std::string line = "[question] 提问 " + request_id + " 属于会话 " + found->second.session_id +
                             "，拒绝来自会话 " + std::string(session_id) + " 的回答\n";
    std::fputs(line.c_str(), stderr);
    return false;
  }
  // One key per question in question order; a repeated id keeps its first place and the later value.
  Json object = Json::object();
  // This refers into the entry, so the reply object has to be complete before resolve() erases
  // that entry.
  const auto& questions = found->second.payload;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    Json list = Json::array();
    // With ids a, b, a and answers [[x],[y],[z]] the result is a: [z], b: [y]. With only [[x]]
    // given, b becomes an empty list, and the second a replaces [x] with an empty list too.
    if (i < answers.size())
      for (auto& text : answers[i]) list.push_back(std::move(text));
    object[questions[i].id] = std::move(list);
  }
  return table_->resolve(request_id, ReplyAnswered{std::move(object)});
}

bool PendingQuestions::dismiss(const std::string& request_id, std::string_view session_id) const {
  if (session_id.empty()) return false;
  std::lock_guard hold(table_->lock);
  // Unknown and foreign requests both give false here, and neither writes a line.
  if (!table_->owned(request_id, session_id)) return false;
  return table_->resolve(request_id, ReplyDismissed{"user"});
}

// Works in two passes: the ids are collected in one hold, then each entry is taken out in a hold
// of its own and told after the lock is released. A question filed for the session after the first
// pass is not canceled.
void PendingQuestions::cancel_session(std::string_view session_id) const {
  std::vector<std::string> ids;
  {
    std::lock_guard hold(table_->lock);
    for (const auto& [id, entry] : table_->entries)
      if (entry.session_id == session_id) ids.push_back(id);
  }
  for (const auto& id : ids) {
    // Declared outside the inner block so that the sender outlives the lock; the optional is
    // filled once the entry is found.
    std::optional<ReplySender> sender;
    {
      std::lock_guard hold(table_->lock);
      const auto found = table_->entries.find(id);
      // Between the passes the request may have been answered, dismissed or removed, and then
      // there is nothing left to cancel.
      if (found == table_->entries.end()) continue;
      sender.emplace(std::move(found->second.reply));
      table_->entries.erase(found);
    }
    sender->send(ReplyDismissed{"canceled"});
  }
}

void PendingQuestions::cancel_all() const {
  std::lock_guard hold(table_->lock);
  auto entries = std::move(table_->entries);
  // A moved-from map has no guaranteed content, so it is cleared explicitly before reuse. The lock
  // is held through the sends, so no new question can be filed until all the old ones have been
  // told.
  table_->entries.clear();
  for (auto& [id, entry] : entries) entry.reply.send(ReplyDismissed{"canceled"});
}

// The table takes its lock itself, so this must not be called while that lock is held.
void PendingQuestions::remove(const std::string& request_id) const { table_->remove(request_id); }

std::vector<PendingQuestionInfo> PendingQuestions::list(const std::optional<std::string>& session_id) const {
  // The callback runs under the table's lock and copies the questions, so the result stays valid
  // when entries go away.
  return table_->list<PendingQuestionInfo>(session_id, [](const std::string& id, const Table::Entry& entry) {
    return PendingQuestionInfo{id, entry.session_id, entry.payload};
  });
}

namespace pending_questions_detail {

// Takes a timed-out question out of its registry.
struct RemoveQuestion {
  // A copy of the handle, which keeps the table alive for as long as the callback exists.
  PendingQuestions registry;
  std::string request_id;
  void operator()() const { registry.remove(request_id); }
};

}  // namespace pending_questions_detail

// Both arguments are references kept across the suspension, so the caller must keep the wait and
// the registry alive until the coroutine ends.
boost::asio::awaitable<InteractionOutcome> await_question(PendingQuestionWait& wait,
                                                          const PendingQuestions& registry) {
  // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
  std::move_only_function<void()> on_timeout =
      pending_questions_detail::RemoveQuestion{registry, wait.request_id};
  const std::optional<std::chrono::nanoseconds> timeout = registry.timeout();
  InteractionOutcome outcome = co_await await_reply(wait.reply, timeout, std::move(on_timeout));
  // By now the entry has normally gone already, through the answer or the time-out; erasing a
  // missing id does nothing, so releasing the guard is harmless in each case.
  wait.guard.release();
  co_return outcome;
}

}  // namespace agent
