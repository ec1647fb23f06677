/*
 * Holds the forms that wait for a user and carries each answer to the coroutine that waits for it.
 * register_form stores a form under a fresh id and returns a receiver with a guard. submit and
 * dismiss check the session and resolve the entry, and await_form awaits the receiver and then
 * releases the guard. They meet in one table, which these calls reach under its lock.
 */
#include "agent/core/pending_forms.hpp"

#include <cstdio>

#include "base/json_record.hpp"
#include "crypto/random.hpp"

namespace agent {

namespace json = base::json;

const json::RecordSpec& json_spec(std::type_identity<FormPayload>) {
  // Built once on the first call and then shared by reference.
  static const json::RecordSpec spec = json::record<FormPayload>(
      "FormPayload", {
                         json::field("outcome", &FormPayload::outcome).defaulted(),
                         json::field("values", &FormPayload::values).defaulted(),
                         json::field("changed", &FormPayload::changed).defaulted(),
                         json::field("removed_rows", &FormPayload::removed_rows).defaulted().usize(),
                         json::field("remark", &FormPayload::remark).defaulted(),
                         json::field("message", &FormPayload::message).defaulted(),
                     });
  return spec;
}

base::JsonResult<FormPayload> decode_form_payload(const Json& value) {
  auto payload = json::decode_value<FormPayload>(value);
  // The member can hold any JSON value, so its shape is checked here: null or [] is turned into a
  // type error.
  if (payload && !payload->values.is_object())
    return std::unexpected(base::JsonError::invalid_type(json::found_text(payload->values), "a map"));
  return payload;
}

Json form_result_object(const FormPayload& payload) {
  Json out = Json::object();
  out["outcome"] = payload.outcome;
  out["values"] = payload.values;
  out["changed"] = payload.changed;
  out["removed_rows"] = payload.removed_rows;
  // An empty remark is left out, while message appears only for "rejected" and then even when
  // empty.
  if (!payload.remark.empty()) out["remark"] = payload.remark;
  if (payload.outcome == "rejected") out["message"] = payload.message;
  return out;
}

// The table sits behind a pointer, which lets the const methods change it and lets a form's guard
// refer to it.
PendingForms::PendingForms() : table_(std::make_shared<Table>()) {}

PendingForms PendingForms::with_timeout(std::chrono::nanoseconds timeout) {
  PendingForms registry;
  registry.timeout_ = timeout;
  return registry;
}

PendingFormWait PendingForms::register_form(std::string session_id, FormSpec form) const {
  std::string request_id = crypto::random_uuid_v4();
  ReplyReceiver receiver;
  {
    std::lock_guard hold(table_->lock);
    receiver = table_->insert(request_id, std::move(session_id), std::move(form));
  }
  // Must come before the return, which moves request_id away.
  PendingGuard guard = pending_guard(table_, request_id);
  return PendingFormWait{std::move(request_id), std::move(receiver), std::move(guard)};
}

bool PendingForms::has_pending(std::string_view session_id) const {
  std::lock_guard hold(table_->lock);
  // Purging first means that only entries which survive it count as pending.
  table_->purge();
  return table_->holds_session(session_id);
}

bool PendingForms::submit(const std::string& request_id, FormPayload payload,
                          std::string_view session_id) const {
  // An empty session never matches, so a form registered without one cannot be answered here.
  if (session_id.empty()) return false;
  std::lock_guard hold(table_->lock);
  const auto found = table_->entries.find(request_id);
  if (found == table_->entries.end()) return false;
  // The entry stays untouched on a mismatch, so its own session can still answer.
  if (found->second.session_id != session_id) {
    const std::string line = "[form] 表单 " + request_id + " 属于会话 " + found->second.session_id +
                             "，拒绝来自会话 " + std::string(session_id) + " 的提交\n";
    std::fputs(line.c_str(), stderr);
    return false;
  }
  // Resolved under the same lock as the ownership check, so the entry cannot change in between.
  return table_->resolve(request_id, ReplyAnswered{form_result_object(payload)});
}

bool PendingForms::dismiss(const std::string& request_id, std::string_view session_id) const {
  if (session_id.empty()) return false;
  std::lock_guard hold(table_->lock);
  // Same session rule as submit, but a mismatch is not logged.
  if (!table_->owned(request_id, session_id)) return false;
  return table_->resolve(request_id, ReplyDismissed{"user"});
}

std::vector<PendingFormInfo> PendingForms::list(const std::optional<std::string>& session_id) const {
  return table_->list<PendingFormInfo>(session_id, [](const std::string& id, const Table::Entry& entry) {
    // The entry's payload is the registered form, not the user's answer.
    return PendingFormInfo{id, entry.session_id, entry.payload};
  });
}

bool submit_form_payload(const PendingForms& registry, const std::string& request_id, const Json& payload,
                         std::string_view session_id) {
  auto read = decode_form_payload(payload);
  // A malformed payload never reaches the registry, so the form keeps waiting and can be submitted
  // again.
  if (!read) {
    std::fputs("[form] submit_form payload 结构非法（缺 outcome/values 等字段类型）\n", stderr);
    return false;
  }
  return registry.submit(request_id, std::move(*read), session_id);
}

namespace pending_forms_detail {

// Takes a timed-out form out of its registry.
struct ReleaseGuard {
  // Borrowed from the wait, which the caller of await_form must keep alive until the coroutine
  // ends.
  PendingFormGuard* guard;
  void operator()() const { guard->release(); }
};

}  // namespace pending_forms_detail

boost::asio::awaitable<InteractionOutcome> await_form(PendingFormWait& wait,
                                                      std::optional<std::chrono::nanoseconds> timeout) {
  // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
  std::move_only_function<void()> on_timeout = pending_forms_detail::ReleaseGuard{&wait.guard};
  InteractionOutcome outcome = co_await await_reply(wait.reply, timeout, std::move(on_timeout));
  // Runs for every outcome, so after a timeout it can be the second release of the same guard.
  wait.guard.release();
  co_return outcome;
}

}  // namespace agent
