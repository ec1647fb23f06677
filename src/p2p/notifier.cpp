/*
 * Lets coroutines and callbacks wait for an event, and gathers the wake-ups, stream releases and
 * connection flushes that one handler causes. A Notifier keeps its waiters in a list; waking one
 * moves it out and passes it to the thread's open WakeBatch or, without one, to its executor's
 * queue. The batch runs when its scope ends, waking waiters before flushing, so that what they do
 * can share the same flush.
 */
#include "p2p/internal/notifier.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "p2p/internal/quic_conn.hpp"

namespace p2p::internal {

namespace asio = boost::asio;

namespace {

thread_local WakeBatch* current_batch = nullptr;

// Rounds of wake-ups and flushes one batch runs before leaving the rest to the queue.
constexpr int kMaxBatchRounds = 16;

}  // namespace

// Batches nest: the enclosing one is remembered here and put back by the destructor, so they must
// be destroyed on the same thread in reverse order.
WakeBatch::WakeBatch(asio::any_io_executor strand) : strand_(std::move(strand)), outer_(current_batch) {
  current_batch = this;
}

WakeBatch::~WakeBatch() {
  run();
  current_batch = outer_;
}

// A batch that has finished running takes no more work. Callers then see null and queue the
// wake-up themselves, even if an outer batch is still open.
WakeBatch* WakeBatch::current() {
  WakeBatch* batch = current_batch;
  return batch != nullptr && !batch->closed_ ? batch : nullptr;
}

void WakeBatch::run() {
  if (closed_) return;
  for (int round = 0; round < kMaxBatchRounds && (!wakes_.empty() || !releases_.empty() || !flushes_.empty());
       ++round) {
    // The list is taken out first because a resumed handler may add wake-ups to this batch while
    // the loop runs.
    auto wakes = std::move(wakes_);
    wakes_.clear();
    for (auto& w : wakes) {
      asio::dispatch(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(); });
    }
    run_releases();
    // New wake-ups go first, and the flushes stay gathered for a later round. Each such pass uses
    // up one of the 16 rounds, which bounds handlers that keep waking each other.
    if (!wakes_.empty()) continue;
    auto flushes = std::move(flushes_);
    flushes_.clear();
    for (auto& conn : flushes) conn->batched_flush();
  }
  // Whatever is still here goes the usual way.
  closed_ = true;
  for (auto& w : wakes_) {
    // completion: a waiter resumed.
    asio::defer(w.executor, [h = std::move(w.handler)]() mutable { std::move(h)(); });
  }
  wakes_.clear();
  run_releases();
  for (auto& conn : flushes_) conn->batched_flush();
  flushes_.clear();
}

void WakeBatch::run_releases() {
  auto releases = std::move(releases_);
  releases_.clear();
  for (const auto& r : releases) r.run();
}

void WakeBatch::Release::run() const {
  if (send_half) {
    conn->release_send(stream);
  } else {
    conn->release_recv(stream);
  }
}

// Clearing the shared pointer comes first: a cancellation handler that outlives this object then
// finds null instead of calling into it. The remaining waiters are resumed, not dropped.
Notifier::~Notifier() {
  *self_ = nullptr;
  notify_all();
}

// A notification, a cancellation and the notifier's destruction all complete the wait in the same
// way, without an error, so the caller must check its condition again.
asio::awaitable<void> Notifier::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        const std::uint64_t id = ++next_id_;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        waiters_.push_back({id, std::move(executor), std::move(handler)});
        // Only after the handler has been moved: moving it resets the slot.
        if (slot.is_connected()) {
          // The id, not a position, names the waiter, since the list shifts as others leave. If
          // the waiter was already woken, wake() finds no such id and does nothing.
          slot.assign([weak = std::weak_ptr<Notifier*>(self_), id](asio::cancellation_type) {
            if (auto self = weak.lock(); self && *self) (*self)->wake(id);
          });
        }
      },
      asio::use_awaitable);
}

std::uint64_t Notifier::wait_callback(asio::any_io_executor executor,
                                      asio::any_completion_handler<void()> handler) {
  const std::uint64_t id = ++next_id_;
  waiters_.push_back({id, std::move(executor), std::move(handler)});
  return id;
}

void Notifier::resume(Waiter waiter) {
  if (WakeBatch* batch = WakeBatch::current()) {
    batch->add({std::move(waiter.executor), std::move(waiter.handler)});
    return;
  }
  // A continuation of the current handler: it runs next on this thread.
  // completion: the waiter resumed.
  asio::defer(waiter.executor, [h = std::move(waiter.handler)]() mutable { std::move(h)(); });
}

void Notifier::notify_all() {
  // Taking the list first means that a waiter registered from here on waits for the next
  // notification.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& w : waiters) resume(std::move(w));
}

void Notifier::wake(std::uint64_t id) {
  auto it = std::ranges::find(waiters_, id, &Waiter::id);
  if (it == waiters_.end()) return;
  Waiter waiter = std::move(*it);
  waiters_.erase(it);
  resume(std::move(waiter));
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace p2p::internal
