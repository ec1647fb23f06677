#include "agent/app/approvals/approval_registry.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "agent/core/approval_text.hpp"
#include "agent/core/pending_table.hpp"
#include "agent/core/tool_step.hpp"
#include "base/utf8.hpp"

namespace agent::app {

namespace approval_registry_detail {

// While a request carries a cancel token, its wait looks at the token this often.
constexpr std::chrono::milliseconds kCancelCheck{100};

bool is_set(const std::optional<CancelToken>& cancel) { return cancel && cancel->is_cancelled(); }

// The user's answer as it travels on the reply channel.
InteractionReply answer_reply(bool approved, std::string note) {
  return ReplyAnswered{Json{{"approved", approved}, {"note", std::move(note)}}};
}

// The request's result from how its wait ended. `ended_by` names a wait that ran out: "timeout", or
// "canceled" when the turn's token ended it.
ApprovalAnswer answer_of(const InteractionOutcome& outcome, std::string_view ended_by) {
  if (!outcome.answered) {
    const std::string by = outcome.by == "timeout" ? std::string(ended_by) : outcome.by;
    return ApprovalAnswer{by, false, std::nullopt};
  }
  const bool approved = outcome.value.value("approved", false);
  std::string note = outcome.value.value("note", std::string());
  if (approved || base::trim_unicode_space(note).empty())
    return ApprovalAnswer{"user", approved, std::nullopt};
  return ApprovalAnswer{"user", false, std::move(note)};
}

}  // namespace approval_registry_detail

namespace ard = approval_registry_detail;

std::string pending_approval_key(std::string_view session_id, std::string_view call_id) {
  std::string key;
  key.reserve(session_id.size() + 1 + call_id.size());
  key.append(session_id);
  key.push_back('\0');
  key.append(call_id);
  return key;
}

ApprovalRegistry::ApprovalRegistry(std::chrono::nanoseconds timeout) : timeout_(timeout) {}

bool ApprovalRegistry::allows_all(std::string_view session_id) const {
  std::lock_guard hold(allow_all_lock_);
  return allow_all_.contains(session_id);
}

bool ApprovalRegistry::allows_group(std::string_view session_id, std::string_view group) const {
  std::lock_guard hold(allow_groups_lock_);
  const auto found = allow_groups_.find(session_id);
  return found != allow_groups_.end() && found->second.contains(group);
}

boost::asio::awaitable<ApprovalAnswer> ApprovalRegistry::request_approval(std::string session_id,
                                                                          ToolCall call, std::string reason,
                                                                          std::optional<CancelToken> cancel) {
  co_return co_await request(std::move(session_id), std::move(call), std::nullopt, std::move(reason),
                             std::nullopt, std::move(cancel));
}

boost::asio::awaitable<ApprovalAnswer> ApprovalRegistry::request_group_approval(
    std::string session_id, ToolCall call, std::string group, std::string reason,
    std::optional<CancelToken> cancel) {
  co_return co_await request(std::move(session_id), std::move(call), std::move(group), std::move(reason),
                             std::nullopt, std::move(cancel));
}

boost::asio::awaitable<ApprovalAnswer> ApprovalRegistry::request_drawn_approval(
    std::string session_id, ToolCall call, std::optional<std::string> group, std::string reason,
    ApprovalTexts texts, std::optional<CancelToken> cancel) {
  co_return co_await request(std::move(session_id), std::move(call), std::move(group), std::move(reason),
                             std::move(texts), std::move(cancel));
}

boost::asio::awaitable<ApprovalAnswer> ApprovalRegistry::request(std::string session_id, ToolCall call,
                                                                 std::optional<std::string> group,
                                                                 std::string reason,
                                                                 std::optional<ApprovalTexts> texts,
                                                                 std::optional<CancelToken> cancel) {
  // A turn cancelled before its call was filed (while a hook ran, say) has nobody left to deny it.
  if (ard::is_set(cancel)) co_return ApprovalAnswer{"canceled", false, std::nullopt};

  const std::string key = pending_approval_key(session_id, call.id);
  const std::uint64_t ticket = next_ticket_.fetch_add(1, std::memory_order_relaxed);
  auto [sender, receiver] = make_reply_channel();
  std::optional<Waiter> replaced;
  {
    std::lock_guard hold(pending_lock_);
    const auto found = pending_.find(key);
    if (found != pending_.end()) {
      replaced = std::move(found->second);
      found->second = Waiter{std::move(sender), ticket};
    } else {
      pending_.emplace(key, Waiter{std::move(sender), ticket});
    }
  }
  replaced.reset();  // the older request under this key reads a closed channel: "canceled"
  if (!texts) texts = approval_texts(call);
  PendingApprovalInfo info{call.id,
                           std::move(session_id),
                           call.name,
                           std::move(reason),
                           std::move(texts->summary),
                           std::move(group),
                           std::move(texts->full),
                           base::marks_value(texts->summary_marks),
                           base::marks_value(texts->full_marks),
                           base::marks_value(texts->reason_marks)};
  {
    std::lock_guard hold(info_lock_);
    infos_.insert_or_assign(key, Listed{std::move(info), ticket});
  }
  PendingGuard entry([this, key, ticket] { withdraw(key, ticket); });

  // Without a token the wait is one piece; with one it is cut into pieces between which the token is
  // read. The last piece ends by taking the entries out, after which an answer that had reached the
  // channel still wins.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  ApprovalAnswer answer;
  for (;;) {
    const bool stop = ard::is_set(cancel);
    const std::chrono::nanoseconds left = timeout_ - (Clock::now() - start);
    bool last = true;
    std::chrono::nanoseconds piece = std::max(left, std::chrono::nanoseconds::zero());
    if (stop) {
      piece = std::chrono::nanoseconds::zero();
    } else if (cancel && left > ard::kCancelCheck) {
      piece = ard::kCancelCheck;
      last = false;
    }
    // Named, not temporaries of the co_await expression: GCC 12 destroys such temporaries twice.
    std::move_only_function<void()> on_timeout = [this, &key, ticket, last] {
      if (last) withdraw(key, ticket);
    };
    const std::optional<std::chrono::nanoseconds> limit = piece;
    const InteractionOutcome outcome = co_await await_reply(receiver, limit, std::move(on_timeout));
    if (outcome.answered || outcome.by != "timeout" || last) {
      answer = ard::answer_of(outcome, stop ? "canceled" : "timeout");
      break;
    }
  }
  entry.release();
  co_return answer;
}

void ApprovalRegistry::withdraw(const std::string& key, std::uint64_t ticket) {
  std::optional<Waiter> own;
  {
    std::lock_guard hold(pending_lock_);
    const auto found = pending_.find(key);
    if (found != pending_.end() && found->second.ticket == ticket) {
      own = std::move(found->second);
      pending_.erase(found);
    }
  }
  {
    std::lock_guard hold(info_lock_);
    const auto found = infos_.find(key);
    if (found != infos_.end() && found->second.ticket == ticket) infos_.erase(found);
  }
  // `own` drops its sender here, outside the locks.
}

std::optional<ApprovalRegistry::Waiter> ApprovalRegistry::take(std::string_view key) {
  std::optional<Waiter> waiter;
  {
    std::lock_guard hold(pending_lock_);
    const auto found = pending_.find(key);
    if (found != pending_.end()) {
      waiter = std::move(found->second);
      pending_.erase(found);
    }
  }
  {
    std::lock_guard hold(info_lock_);
    const auto found = infos_.find(key);
    // A newer request may have filed its info since the sender was taken; that one stays.
    if (found != infos_.end() && (!waiter || found->second.ticket == waiter->ticket)) infos_.erase(found);
  }
  return waiter;
}

bool ApprovalRegistry::resolve_pending_approval(std::string_view session_id, std::string_view call_id,
                                                bool approved, std::string note) {
  std::optional<Waiter> waiter = take(pending_approval_key(session_id, call_id));
  if (!waiter) return false;
  return waiter->sender.send(ard::answer_reply(approved, std::move(note)));
}

std::optional<std::string> ApprovalRegistry::pending_approval_group(std::string_view session_id,
                                                                    std::string_view call_id) const {
  const std::string key = pending_approval_key(session_id, call_id);
  std::lock_guard hold(info_lock_);
  const auto found = infos_.find(key);
  if (found == infos_.end()) return std::nullopt;
  return found->second.info.group;
}

std::vector<PendingApprovalInfo> ApprovalRegistry::pending_approvals_for_session(
    std::string_view session_id) const {
  std::vector<PendingApprovalInfo> out;
  std::lock_guard hold(info_lock_);
  for (const auto& [key, listed] : infos_)
    if (listed.info.session_id == session_id) out.push_back(listed.info);
  return out;
}

void ApprovalRegistry::allow_all_set(std::string_view session_id) {
  std::lock_guard hold(allow_all_lock_);
  allow_all_.emplace(session_id);
}

void ApprovalRegistry::allow_group_add(std::string_view session_id, std::string_view group) {
  std::lock_guard hold(allow_groups_lock_);
  auto found = allow_groups_.find(session_id);
  if (found == allow_groups_.end())
    found = allow_groups_.emplace(std::string(session_id), std::set<std::string, std::less<>>{}).first;
  found->second.emplace(group);
}

void ApprovalRegistry::forget_session_approvals(std::string_view session_id) {
  {
    std::lock_guard hold(allow_all_lock_);
    if (const auto found = allow_all_.find(session_id); found != allow_all_.end()) allow_all_.erase(found);
  }
  std::lock_guard hold(allow_groups_lock_);
  if (const auto found = allow_groups_.find(session_id); found != allow_groups_.end())
    allow_groups_.erase(found);
}

void ApprovalRegistry::cancel_session_approvals(std::string_view session_id) {
  std::vector<std::string> keys;
  {
    std::lock_guard hold(info_lock_);
    for (const auto& [key, listed] : infos_)
      if (listed.info.session_id == session_id) keys.push_back(key);
  }
  for (const auto& key : keys) pending_approval_take(key);
}

void ApprovalRegistry::pending_approval_take(std::string_view key) {
  if (std::optional<Waiter> waiter = take(key)) waiter->sender.send(ard::answer_reply(false, {}));
}

void ApprovalRegistry::clear_all_approvals() {
  std::vector<std::string> keys;
  {
    std::lock_guard hold(pending_lock_);
    for (const auto& [key, waiter] : pending_) keys.push_back(key);
  }
  for (const auto& key : keys) pending_approval_take(key);
  {
    std::lock_guard hold(allow_all_lock_);
    allow_all_.clear();
  }
  std::lock_guard hold(allow_groups_lock_);
  allow_groups_.clear();
}

}  // namespace agent::app
