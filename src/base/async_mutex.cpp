/*
 * Counts permits and queues suspended tasks. acquire takes a free permit at once or queues a
 * Waiter and sleeps on its channel; a guard's unlock calls release, which grants the permit to the
 * front waiter or returns it to the count. state_lock_ covers count, queue and granted flags, and
 * is not held during the wait.
 */
#include "base/async_mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace base {

namespace asio = boost::asio;

struct AsyncSemaphore::Waiter {
  // Room for one message lets release() send before the waiter starts to receive, as acquire()
  // drops state_lock_ between queueing and waiting.
  explicit Waiter(asio::any_io_executor executor) : wake(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool granted = false;  // guarded by the semaphore's state_lock_
};

void AsyncLock::unlock() {
  if (semaphore_ == nullptr) return;
  std::exchange(semaphore_, nullptr)->release();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : available_(permits) {}
AsyncSemaphore::~AsyncSemaphore() = default;

asio::awaitable<AsyncPermit> AsyncSemaphore::acquire() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard guard(state_lock_);
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      co_return AsyncPermit(this);
    }
    waiter = std::make_shared<Waiter>(executor);
    waiters_.push_back(waiter);
  }
  auto [error] = co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard guard(state_lock_);
    // A grant that raced with a cancellation wins: the guard returned releases it.
    if (waiter->granted) co_return AsyncPermit(this);
    // Not granted means still queued; left there, this entry would later be handed a permit that
    // nobody picks up.
    std::erase(waiters_, waiter);
  }
  throw boost::system::system_error(error ? error : asio::error::operation_aborted);
}

AsyncPermit AsyncSemaphore::try_acquire() {
  std::lock_guard guard(state_lock_);
  if (available_ == 0 || !waiters_.empty()) return AsyncPermit();
  --available_;
  return AsyncPermit(this);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard guard(state_lock_);
  return available_;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard guard(state_lock_);
  return waiters_.size();
}

void AsyncSemaphore::release() {
  std::lock_guard guard(state_lock_);
  if (waiters_.empty()) {
    ++available_;
    return;
  }
  // The permit passes straight to the longest waiter.
  std::shared_ptr<Waiter> next = std::move(waiters_.front());
  waiters_.pop_front();
  // available_ is not raised: with one permit and one waiter it reads 0 before and after the
  // hand-over, so no newcomer can slip in.
  next->granted = true;
  (void)next->wake.try_send(boost::system::error_code{});
}

}  // namespace base
