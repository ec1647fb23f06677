/*
 * Carries JSON values from publishers to receivers over a broadcast channel and waits for a task's
 * end signal. Senders and receivers are thin shells around the base channel ends, and the receiver
 * side hides the channel's loss notices, so readers see only values. A receiver comes from
 * subscribe() on a sender. wait_task_end reads a receiver of its own until it runs dry.
 */
#include "agent/mcp/notification_channel.hpp"

#include <nlohmann/json.hpp>

#include "agent/mcp/task_end.hpp"
#include "base/async.hpp"

namespace agent::mcp {

// True once the receiver yields nothing more, false when the limit passes first. Whatever is read
// meanwhile is discarded.
boost::asio::awaitable<bool> wait_task_end(TaskEnd& end,
                                           std::optional<std::chrono::steady_clock::duration> limit) {
  if (!limit) {
    while (co_await end.receiver.next()) {
    }
    co_return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + *limit;
  while (true) {
    // The remaining time is worked out anew each round, so arriving items cannot stretch the wait:
    // with a limit of 10 s, an item after 4 s leaves 6 s for the next read.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
    auto item = co_await base::with_timeout(end.receiver.next(), left);
    if (!item) {
      // Cancellation is thrown, so that a caller does not take it for an expired limit.
      if (item.error() == base::cancelled_error())
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      co_return false;
    }
    if (!*item) co_return true;
  }
}

NotificationSender::NotificationSender(base::BroadcastSender<base::Json> inner) : inner_(std::move(inner)) {}

NotificationSender NotificationSender::make_channel(boost::asio::any_io_executor executor) {
  return NotificationSender(base::BroadcastSender<base::Json>(std::move(executor), kNotificationRoom));
}

NotificationSender::NotificationSender(const NotificationSender& other) = default;
NotificationSender::NotificationSender(NotificationSender&& other) noexcept = default;

// Taking the argument by value serves copy and move assignment alike; the old channel end leaves
// with the parameter.
NotificationSender& NotificationSender::operator=(NotificationSender other) noexcept {
  std::swap(inner_, other.inner_);
  return *this;
}

NotificationSender::~NotificationSender() = default;

void NotificationSender::publish(base::Json value) const { inner_.send(std::move(value)); }

NotificationReceiver NotificationSender::subscribe() const {
  return NotificationReceiver(inner_.subscribe());
}

NotificationReceiver::NotificationReceiver(base::BroadcastReceiver<base::Json> inner)
    : inner_(std::move(inner)) {}
NotificationReceiver::NotificationReceiver(NotificationReceiver&&) noexcept = default;
NotificationReceiver& NotificationReceiver::operator=(NotificationReceiver&&) noexcept = default;
NotificationReceiver::~NotificationReceiver() = default;

std::optional<base::Json> NotificationReceiver::try_next() {
  while (auto item = inner_.try_receive()) {
    // Only the variant's first alternative holds a value; anything else is skipped and the loop
    // reads on.
    if (auto* value = std::get_if<0>(&*item)) return std::move(*value);
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<base::Json>> NotificationReceiver::next() {
  while (auto item = co_await inner_.receive()) {
    if (auto* value = std::get_if<0>(&*item)) co_return std::move(*value);
  }
  co_return std::nullopt;
}

std::uint64_t NotificationReceiver::lost() const { return inner_.lost(); }

}  // namespace agent::mcp
