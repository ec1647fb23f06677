// The approval registry: the agent application's approval gate. It keeps every tool call that waits
// for the user's consent, lists the waiting calls to the workbench, delivers the user's answer,
// ends a wait after its time-out, and remembers the standing permissions of each session (every
// call, or every call of one tool group).
//
// Keys. A waiting call is filed under its session id, one U+0000 and its call id
// (`pending_approval_key`); the permissions are kept per session id. Session ids, call ids and
// groups compare byte for byte.
//
// Locks. Each of the four tables has its own lock; no operation holds two at once (the pending
// table's is released before the info table's is taken), none is held while an answer is sent or
// while a request waits. Everything here may be called from any thread.
//
// A request ends in exactly one way, after which neither table holds its entries: the user's answer
// ("user"), a denial by cancel_session_approvals or clear_all_approvals ("user", approved false),
// the time-out ("timeout"), a newer request under the same key or the turn's cancel token
// ("canceled"). A newer request's entries are never removed by the end of an older one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/approvals/pending_approval.hpp"
#include "agent/core/agent.hpp"
#include "agent/core/reply_channel.hpp"

namespace agent::app {

// How long a request waits for the user.
inline constexpr std::chrono::seconds kApprovalTimeout{300};

// The session id, one NUL character and the call id.
std::string pending_approval_key(std::string_view session_id, std::string_view call_id);

class ApprovalRegistry final : public ApprovalGate {
 public:
  explicit ApprovalRegistry(std::chrono::nanoseconds timeout = kApprovalTimeout);

  std::chrono::nanoseconds timeout() const { return timeout_; }

  bool allows_all(std::string_view session_id) const override;
  bool allows_group(std::string_view session_id, std::string_view group) const override;
  // Files the call and waits for the answer. The note comes back only with a denial whose note holds
  // more than white space, unchanged. A token that is set before or during the wait ends it
  // "canceled", approved false.
  boost::asio::awaitable<ApprovalAnswer> request_approval(std::string session_id, ToolCall call,
                                                          std::string reason,
                                                          std::optional<CancelToken> cancel) override;
  boost::asio::awaitable<ApprovalAnswer> request_group_approval(std::string session_id, ToolCall call,
                                                                std::string group, std::string reason,
                                                                std::optional<CancelToken> cancel) override;
  // Files the call with the texts the tool step drew (its event's): they are not drawn again.
  boost::asio::awaitable<ApprovalAnswer> request_drawn_approval(std::string session_id, ToolCall call,
                                                                std::optional<std::string> group,
                                                                std::string reason, ApprovalTexts texts,
                                                                std::optional<CancelToken> cancel) override;

  // Answers the call waiting under the key; true when a waiting request received the answer.
  bool resolve_pending_approval(std::string_view session_id, std::string_view call_id, bool approved,
                                std::string note);
  // The group of the call waiting under the key, when it has one.
  std::optional<std::string> pending_approval_group(std::string_view session_id,
                                                    std::string_view call_id) const;
  // Copies of the waiting calls filed with exactly this session id, in no particular order.
  std::vector<PendingApprovalInfo> pending_approvals_for_session(std::string_view session_id) const;

  void allow_all_set(std::string_view session_id);
  void allow_group_add(std::string_view session_id, std::string_view group);
  // Drops the session's standing permissions.
  void forget_session_approvals(std::string_view session_id);
  // Denies every waiting call of the session; its standing permissions stay.
  void cancel_session_approvals(std::string_view session_id);
  // Takes the key out of both tables; a request still waiting under it ends denied, without a note.
  void pending_approval_take(std::string_view key);
  // Denies every waiting call, then drops every standing permission.
  void clear_all_approvals();

 private:
  struct Waiter {
    ReplySender sender;
    std::uint64_t ticket = 0;  // the request that filed it
  };
  struct Listed {
    PendingApprovalInfo info;
    std::uint64_t ticket = 0;
  };

  boost::asio::awaitable<ApprovalAnswer> request(std::string session_id, ToolCall call,
                                                 std::optional<std::string> group, std::string reason,
                                                 std::optional<ApprovalTexts> texts,
                                                 std::optional<CancelToken> cancel);
  // Removes the entries of `key` that the request `ticket` filed, dropping its sender.
  void withdraw(const std::string& key, std::uint64_t ticket);
  // Takes the key out of both tables; the waiter, when there was one.
  std::optional<Waiter> take(std::string_view key);

  const std::chrono::nanoseconds timeout_;
  std::atomic<std::uint64_t> next_ticket_{1};

  mutable std::mutex pending_lock_;  // guards pending_
  std::map<std::string, Waiter, std::less<>> pending_;
  mutable std::mutex info_lock_;  // guards infos_
  std::map<std::string, Listed, std::less<>> infos_;
  mutable std::mutex allow_all_lock_;  // guards allow_all_
  std::set<std::string, std::less<>> allow_all_;
  mutable std::mutex allow_groups_lock_;  // guards allow_groups_
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> allow_groups_;
};

}  // namespace agent::app
