#include "agent/core/reply_channel.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async.hpp"

namespace agent {

namespace reply_channel_detail {

namespace asio = boost::asio;

// Wakes the waiting coroutine; thread-safe, and a signal sent before the wait begins is kept.
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct State {
  std::mutex lock;  // guards everything below but receiver_gone
  std::optional<InteractionReply> reply;
  bool sent = false;
  bool sender_gone = false;
  std::shared_ptr<Signal> signal;  // present while a coroutine waits
  std::atomic<bool> receiver_gone{false};

  // Under `lock`.
  void wake() {
    if (signal) signal->try_send(boost::system::error_code{});
  }
};

// Withdraws the wait's signal from the state when the wait ends, also when its frame is destroyed.
struct SignalSlot {
  State* state;
  ~SignalSlot() {
    std::lock_guard hold(state->lock);
    state->signal.reset();
  }
};

// The reply when one arrived; else "canceled" when the sender is gone and that counts.
std::optional<InteractionOutcome> take_outcome(State& state, bool closed_counts) {
  std::lock_guard hold(state.lock);
  if (state.reply) {
    InteractionReply reply = std::move(*state.reply);
    state.reply.reset();
    if (auto* answered = std::get_if<ReplyAnswered>(&reply))
      return InteractionOutcome{true, std::move(answered->value), "user"};
    return InteractionOutcome{false, Json::object(), std::get<ReplyDismissed>(reply).by};
  }
  if (closed_counts && state.sender_gone) return InteractionOutcome{false, Json::object(), "canceled"};
  return std::nullopt;
}

// The timer's limit, unless now + timeout overflows the clock.
std::optional<std::chrono::steady_clock::duration> representable(
    std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) return std::nullopt;
  using Clock = std::chrono::steady_clock;
  const auto limit = std::max(*timeout, std::chrono::nanoseconds::zero());
  const auto room = Clock::time_point::max() - Clock::now();
  if (limit >= std::chrono::duration_cast<std::chrono::nanoseconds>(room)) return std::nullopt;
  return std::chrono::duration_cast<Clock::duration>(limit);
}

}  // namespace reply_channel_detail

namespace rc = reply_channel_detail;

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ReplySender::~ReplySender() { close(); }

void ReplySender::close() {
  if (!state_) return;
  std::lock_guard hold(state_->lock);
  state_->sender_gone = true;
  state_->wake();
  // The state stays shared with the receiver; only this end lets go.
}

bool ReplySender::send(InteractionReply reply) {
  if (!state_) return false;
  std::lock_guard hold(state_->lock);
  if (state_->sent || state_->receiver_gone.load(std::memory_order_acquire)) return false;
  state_->reply = std::move(reply);
  state_->sent = true;
  state_->wake();
  return true;
}

bool ReplySender::receiver_gone() const {
  return !state_ || state_->receiver_gone.load(std::memory_order_acquire);
}

ReplyReceiver& ReplyReceiver::operator=(ReplyReceiver&& other) noexcept {
  if (this != &other) {
    abandon();
    state_ = std::move(other.state_);
  }
  return *this;
}

ReplyReceiver::~ReplyReceiver() { abandon(); }

void ReplyReceiver::abandon() {
  if (state_) state_->receiver_gone.store(true, std::memory_order_release);
}

std::pair<ReplySender, ReplyReceiver> make_reply_channel() {
  auto state = std::make_shared<rc::State>();
  return {ReplySender(state), ReplyReceiver(state)};
}

boost::asio::awaitable<InteractionOutcome> await_reply(ReplyReceiver& receiver,
                                                       std::optional<std::chrono::nanoseconds> timeout,
                                                       std::move_only_function<void()> on_timeout) {
  namespace asio = boost::asio;
  const std::shared_ptr<rc::State> state = receiver.state();
  if (!state) co_return InteractionOutcome{false, Json::object(), "canceled"};
  if (auto ready = rc::take_outcome(*state, true)) co_return std::move(*ready);

  auto signal = std::make_shared<rc::Signal>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard hold(state->lock);
    state->signal = signal;
    if (state->reply || state->sender_gone) state->wake();  // arrived between the two looks
  }
  rc::SignalSlot slot{state.get()};

  const auto limit = rc::representable(timeout);
  bool timed_out = false;
  if (limit) {
    const base::Status waited =
        co_await base::with_timeout(signal->async_receive(asio::use_awaitable), *limit);
    if (!waited) {
      if (waited.error().kind != base::ErrorKind::Timeout)
        throw boost::system::system_error(asio::error::operation_aborted);
      timed_out = true;
    }
  } else {
    co_await signal->async_receive(asio::use_awaitable);
  }

  // After a time-out the request leaves its registry first; an answer sent before that still counts.
  if (timed_out && on_timeout) on_timeout();
  if (auto outcome = rc::take_outcome(*state, !timed_out)) co_return std::move(*outcome);
  co_return InteractionOutcome{false, Json::object(), "timeout"};
}

}  // namespace agent
