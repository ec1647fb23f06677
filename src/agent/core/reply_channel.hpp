// The one-shot channel on which a waiting turn receives the user's reply to a question, a plan
// approval or a form, and the one wait that every waiting side uses.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "agent/core/records.hpp"

namespace agent {

// The user answered: a question's answers object, or a form's result object.
struct ReplyAnswered {
  Json value;
  bool operator==(const ReplyAnswered&) const = default;
};

// The request was dismissed: by "user" or "canceled".
struct ReplyDismissed {
  std::string by;
  bool operator==(const ReplyDismissed&) const = default;
};

using InteractionReply = std::variant<ReplyAnswered, ReplyDismissed>;

namespace reply_channel_detail {
struct State;
}

// The sending end, held by the registry entry. Dropping it without a reply closes the channel.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<reply_channel_detail::State> state) : state_(std::move(state)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ~ReplySender();

  // Delivers the reply; false when the receiving end is gone or a reply was sent before. Never waits.
  bool send(InteractionReply reply);
  // True once the receiving end has been dropped (nobody waits any more).
  bool receiver_gone() const;

 private:
  void close();
  std::shared_ptr<reply_channel_detail::State> state_;
};

// The receiving end, held by the waiting side. Dropping it marks the channel abandoned.
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<reply_channel_detail::State> state) : state_(std::move(state)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&& other) noexcept;
  ~ReplyReceiver();

  const std::shared_ptr<reply_channel_detail::State>& state() const { return state_; }

 private:
  void abandon();
  std::shared_ptr<reply_channel_detail::State> state_;
};

std::pair<ReplySender, ReplyReceiver> make_reply_channel();

// How a wait for the user ended.
struct InteractionOutcome {
  bool answered = false;
  Json value = Json::object();  // the answers or result object when answered, else an empty object
  std::string by;               // "user" when answered; else "user", "canceled" or "timeout"

  bool operator==(const InteractionOutcome&) const = default;
};

// Waits on `receiver` for the reply, at most `timeout` when one is given (no limit when the deadline
// would not be representable). A dismissal ends not answered with its `by`; a sending end dropped
// without a reply reads "canceled". When the deadline passes, `on_timeout` runs first (it takes the
// request out of its registry), then a reply that reached the channel before that still counts as
// the answer, else the outcome is "timeout". Cancelling the awaiting coroutine throws
// operation_aborted; the caller's guard then takes the request out.
boost::asio::awaitable<InteractionOutcome> await_reply(ReplyReceiver& receiver,
                                                       std::optional<std::chrono::nanoseconds> timeout,
                                                       std::move_only_function<void()> on_timeout);

}  // namespace agent
