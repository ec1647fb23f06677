// A broadcast channel between tasks: every receiver gets every value sent after it subscribed, in
// sending order. The channel holds the newest `room` values; a receiver that falls further behind
// is told once how many it lost and goes on with the oldest value still held. Sending never waits,
// and with no receiver subscribed the value is dropped. Receivers end once every sender is gone
// and they have read what is held.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/wake_signal.hpp"

namespace base {

// What a receiver is told in place of the values it lost by falling behind.
struct BroadcastLag {
  std::uint64_t count = 0;
  bool operator==(const BroadcastLag&) const = default;
};

template <class T>
using BroadcastItem = std::variant<T, BroadcastLag>;

namespace broadcast_detail {

struct Slot {
  Slot(const boost::asio::any_io_executor& executor, std::uint64_t start) : wake(executor), next(start) {}
  WakeSignal wake;
  std::uint64_t next;      // guarded by the channel's lock
  std::uint64_t lost = 0;  // lag already reported
};

template <class T>
struct State {
  State(boost::asio::any_io_executor ex, std::size_t room_) : executor(std::move(ex)), room(room_) {}
  boost::asio::any_io_executor executor;
  const std::size_t room;
  std::mutex channel_lock;  // guards the members below
  std::deque<T> ring;
  std::uint64_t first = 0;  // the number of ring.front()
  std::uint64_t end = 0;    // the number of the next value
  std::size_t senders = 1;
  bool closed = false;  // set by close(): no value is taken in any more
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

}  // namespace broadcast_detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<broadcast_detail::State<T>> state,
                    std::shared_ptr<broadcast_detail::Slot> slot)
      : state_(std::move(state)), slot_(std::move(slot)) {}
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;

  // Where the channel wakes its receivers: a receiver that waits is best run there.
  const boost::asio::any_io_executor& executor() const { return state_->executor; }

  // The next value or lag report, or nothing when none is held now.
  std::optional<BroadcastItem<T>> try_receive() {
    std::lock_guard lock(state_->channel_lock);
    if (slot_->next < state_->first) {
      const std::uint64_t missed = state_->first - slot_->next;
      slot_->lost += missed;
      slot_->next = state_->first;
      return BroadcastItem<T>(std::in_place_index<1>, BroadcastLag{missed});
    }
    if (slot_->next >= state_->end) return std::nullopt;
    return BroadcastItem<T>(std::in_place_index<0>,
                            state_->ring[static_cast<std::size_t>(slot_->next++ - state_->first)]);
  }

  // Waits for the next value or lag report; nothing once every sender is gone and all is read.
  boost::asio::awaitable<std::optional<BroadcastItem<T>>> receive() {
    while (true) {
      if (auto item = try_receive()) co_return item;
      {
        std::lock_guard lock(state_->channel_lock);
        if ((state_->senders == 0 || state_->closed) && slot_->next >= state_->end) co_return std::nullopt;
      }
      co_await slot_->wake.wait();
    }
  }

  // True once every sender is gone and all is read.
  bool ended() const {
    std::lock_guard lock(state_->channel_lock);
    return (state_->senders == 0 || state_->closed) && slot_->next >= state_->end;
  }

  // Values lost so far by falling behind, reported or not yet.
  std::uint64_t lost() const {
    std::lock_guard lock(state_->channel_lock);
    return slot_->lost + (slot_->next < state_->first ? state_->first - slot_->next : 0);
  }

 private:
  std::shared_ptr<broadcast_detail::State<T>> state_;
  std::shared_ptr<broadcast_detail::Slot> slot_;
};

// A sending end; copies count as further senders. Receivers wait on the channel's executor.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(boost::asio::any_io_executor executor, std::size_t room)
      : state_(std::make_shared<broadcast_detail::State<T>>(std::move(executor), room)) {}

  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->channel_lock);
      ++state_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::vector<std::shared_ptr<broadcast_detail::Slot>> wake;
    {
      std::lock_guard lock(state_->channel_lock);
      if (--state_->senders == 0) wake = state_->live_receivers();
    }
    for (const auto& slot : wake) slot->wake.notify();
  }

  // False when no receiver is subscribed and the value was dropped. Never waits.
  // Ends every receiver once it has taken what was sent before; later sends are dropped. For an
  // owner that goes away while copies of its sender live on elsewhere.
  void close() const {
    std::vector<std::shared_ptr<broadcast_detail::Slot>> wake;
    {
      std::lock_guard lock(state_->channel_lock);
      state_->closed = true;
      wake = state_->live_receivers();
    }
    for (const auto& slot : wake) slot->wake.notify();
  }

  bool send(T value) const {
    std::vector<std::shared_ptr<broadcast_detail::Slot>> wake;
    {
      std::lock_guard lock(state_->channel_lock);
      if (state_->closed) return false;
      wake = state_->live_receivers();
      if (wake.empty()) return false;
      state_->ring.push_back(std::move(value));
      ++state_->end;
      if (state_->ring.size() > state_->room) {
        state_->ring.pop_front();
        ++state_->first;
      }
    }
    for (const auto& slot : wake) slot->wake.notify();
    return true;
  }

  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->channel_lock);
    auto slot = std::make_shared<broadcast_detail::Slot>(state_->executor, state_->end);
    state_->receivers.push_back(slot);
    return BroadcastReceiver<T>(state_, std::move(slot));
  }

  std::size_t room() const { return state_->room; }

 private:
  std::shared_ptr<broadcast_detail::State<T>> state_;
};

}  // namespace base
