/*
 * Runs at most one detached retry loop per object: arm() starts it, and each pass waits, flushes
 * on the blocking executor, then decides under the lock whether to end.
 */
#include "agent/app/sessions/held_retry.hpp"

#include <functional>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/background.hpp"

namespace agent::app {

void HeldRetry::arm() {
  if (stopped_) return;
  {
    std::lock_guard hold(lock_);
    if (running_) return;
    running_ = true;
  }
  // The coroutine owns a shared pointer to this object, which keeps it alive until the loop ends.
  base::spawn_detached(
      runtime_, "held events retry",
      [self = shared_from_this()]() -> boost::asio::awaitable<void> { co_await self->run(); });
}

bool HeldRetry::end_unless_held(FileSessionStore* store) {
  // An append that held before this finds the timer running; one after it arms it again.
  std::lock_guard hold(lock_);
  if (store != nullptr && store->held_bytes() > 0) return false;
  running_ = false;
  return true;
}

boost::asio::awaitable<void> HeldRetry::run() {
  boost::asio::steady_timer timer(runtime_);
  while (true) {
    timer.expires_after(interval_);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // Locked only after the wait, so a sleeping timer does not keep the store alive. A stop or an
    // expired store gives null, which skips the flush and ends the loop.
    std::shared_ptr<FileSessionStore> store = stopped_ ? nullptr : store_.lock();
    if (store) {
      std::move_only_function<std::vector<HeldReport>()> flush = [store] { return store->flush_held(); };
      (void)co_await base::run_blocking(blocking_, std::move(flush));
    }
    if (end_unless_held(store.get())) co_return;
  }
}

}  // namespace agent::app
