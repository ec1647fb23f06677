#include "agent/mcp/notification_channel.hpp"

#include <deque>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/mcp/task_end.hpp"
#include "base/async.hpp"
#include "base/wake_signal.hpp"

namespace agent::mcp {

namespace channel_detail {

struct Slot {
  explicit Slot(const boost::asio::any_io_executor& executor, std::uint64_t start)
      : wake(executor), next(start) {}
  base::WakeSignal wake;
  std::uint64_t next;  // guarded by the channel's lock
  std::uint64_t lost = 0;
};

struct State {
  explicit State(boost::asio::any_io_executor ex) : executor(std::move(ex)) {}
  boost::asio::any_io_executor executor;
  std::mutex channel_lock;  // guards the members below
  std::deque<base::Json> ring;
  std::uint64_t first = 0;  // the number of ring.front()
  std::uint64_t end = 0;    // the number of the next value
  std::size_t senders = 1;
  std::vector<std::weak_ptr<Slot>> receivers;

  std::vector<std::shared_ptr<Slot>> live_receivers() {
    std::vector<std::shared_ptr<Slot>> live;
    std::erase_if(receivers, [&live](const std::weak_ptr<Slot>& weak) {
      auto slot = weak.lock();
      if (!slot) return true;
      live.push_back(std::move(slot));
      return false;
    });
    return live;
  }
};

}  // namespace channel_detail

using channel_detail::Slot;
using channel_detail::State;

boost::asio::awaitable<bool> wait_task_end(TaskEnd& end,
                                           std::optional<std::chrono::steady_clock::duration> limit) {
  if (!limit) {
    while (co_await end.receiver.next()) {
    }
    co_return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + *limit;
  while (true) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
    auto item = co_await base::with_timeout(end.receiver.next(), left);
    if (!item) {
      if (item.error() == base::cancelled_error())
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      co_return false;
    }
    if (!*item) co_return true;
  }
}

NotificationSender::NotificationSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

NotificationSender NotificationSender::make_channel(boost::asio::any_io_executor executor) {
  return NotificationSender(std::make_shared<State>(std::move(executor)));
}

NotificationSender::NotificationSender(const NotificationSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->channel_lock);
    ++state_->senders;
  }
}

NotificationSender::NotificationSender(NotificationSender&& other) noexcept
    : state_(std::move(other.state_)) {}

NotificationSender& NotificationSender::operator=(NotificationSender other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

NotificationSender::~NotificationSender() {
  if (!state_) return;
  std::vector<std::shared_ptr<Slot>> wake;
  {
    std::lock_guard lock(state_->channel_lock);
    if (--state_->senders == 0) wake = state_->live_receivers();
  }
  for (const auto& slot : wake) slot->wake.notify();
}

void NotificationSender::publish(base::Json value) const {
  std::vector<std::shared_ptr<Slot>> wake;
  {
    std::lock_guard lock(state_->channel_lock);
    wake = state_->live_receivers();
    if (wake.empty()) return;
    state_->ring.push_back(std::move(value));
    ++state_->end;
    if (state_->ring.size() > kNotificationRoom) {
      state_->ring.pop_front();
      ++state_->first;
    }
  }
  for (const auto& slot : wake) slot->wake.notify();
}

NotificationReceiver NotificationSender::subscribe() const {
  std::lock_guard lock(state_->channel_lock);
  auto slot = std::make_shared<Slot>(state_->executor, state_->end);
  state_->receivers.push_back(slot);
  return NotificationReceiver(state_, std::move(slot));
}

NotificationReceiver::NotificationReceiver(std::shared_ptr<State> state, std::shared_ptr<Slot> slot)
    : state_(std::move(state)), slot_(std::move(slot)) {}

NotificationReceiver::~NotificationReceiver() = default;

std::optional<base::Json> NotificationReceiver::try_next() {
  std::lock_guard lock(state_->channel_lock);
  if (slot_->next < state_->first) {
    slot_->lost += state_->first - slot_->next;
    slot_->next = state_->first;
  }
  if (slot_->next >= state_->end) return std::nullopt;
  return state_->ring[static_cast<std::size_t>(slot_->next++ - state_->first)];
}

boost::asio::awaitable<std::optional<base::Json>> NotificationReceiver::next() {
  while (true) {
    if (auto value = try_next()) co_return value;
    {
      std::lock_guard lock(state_->channel_lock);
      if (state_->senders == 0 && slot_->next >= state_->end) co_return std::nullopt;
    }
    co_await slot_->wake.wait();
  }
}

std::uint64_t NotificationReceiver::lost() const {
  std::lock_guard lock(state_->channel_lock);
  return slot_->lost + (slot_->next < state_->first ? state_->first - slot_->next : 0);
}

}  // namespace agent::mcp
