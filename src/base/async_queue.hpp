// A multi-producer, single-consumer queue between tasks. Pushing never waits. The
// queue ends for its receiver once every sender is gone; pushes into a queue whose
// receiver is gone are dropped. A capacity of 0 means unbounded; a bounded queue drops
// the new item when full.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/wake_signal.hpp"

namespace base {

namespace async_queue_detail {

template <class T>
struct State {
  explicit State(boost::asio::any_io_executor executor, std::size_t cap)
      : signal(std::move(executor)), capacity(cap) {}

  WakeSignal signal;
  const std::size_t capacity;
  std::mutex items_lock;  // guards items, senders, receiver_alive
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace async_queue_detail

enum class PushOutcome { Queued, ReceiverGone, Full };

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<async_queue_detail::State<T>> state) : state_(std::move(state)) {}
  QueueSender(const QueueSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->items_lock);
      ++state_->senders;
    }
  }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { release(); }

  PushOutcome push(T item) const {
    {
      std::lock_guard lock(state_->items_lock);
      if (!state_->receiver_alive) return PushOutcome::ReceiverGone;
      if (state_->capacity != 0 && state_->items.size() >= state_->capacity) return PushOutcome::Full;
      state_->items.push_back(std::move(item));
    }
    state_->signal.notify();
    return PushOutcome::Queued;
  }

  // True once the receiver is gone: a producer that waits for something else can stop early.
  bool receiver_gone() const {
    std::lock_guard lock(state_->items_lock);
    return !state_->receiver_alive;
  }

  // True when this sender feeds `receiver`'s queue.
  bool feeds(const QueueReceiver<T>& receiver) const { return state_ && state_ == receiver.state_; }

  // Lets go of this sender now (as its destruction would).
  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->items_lock);
      last = --state_->senders == 0;
    }
    if (last) state_->signal.notify();
    state_.reset();
  }

 private:
  std::shared_ptr<async_queue_detail::State<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<async_queue_detail::State<T>> state) : state_(std::move(state)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueReceiver() { close(); }

  // The next item, or nothing once the queue is empty and every sender is gone.
  boost::asio::awaitable<std::optional<T>> next() {
    for (;;) {
      if (auto item = try_next()) co_return item;
      {
        std::lock_guard lock(state_->items_lock);
        if (state_->items.empty() && state_->senders == 0) co_return std::nullopt;
      }
      co_await state_->signal.wait();
    }
  }

  // Waits until an item is held or every sender is gone, and takes nothing: cancelling the wait
  // (a deadline) loses no item.
  boost::asio::awaitable<void> ready() {
    for (;;) {
      {
        std::lock_guard lock(state_->items_lock);
        if (!state_->items.empty() || state_->senders == 0) co_return;
      }
      co_await state_->signal.wait();
    }
  }

  std::optional<T> try_next() {
    std::lock_guard lock(state_->items_lock);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  std::size_t size() const {
    std::lock_guard lock(state_->items_lock);
    return state_->items.size();
  }

 private:
  friend class QueueSender<T>;

  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->items_lock);
    state_->receiver_alive = false;
    state_->items.clear();
  }

  std::shared_ptr<async_queue_detail::State<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(boost::asio::any_io_executor executor,
                                                       std::size_t capacity = 0) {
  auto state = std::make_shared<async_queue_detail::State<T>>(std::move(executor), capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace base
