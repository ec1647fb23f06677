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

struct AsyncMutex::Waiter {
  explicit Waiter(asio::any_io_executor executor) : wake(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool granted = false;  // guarded by the mutex's state_lock_
};

void AsyncLock::unlock() {
  if (mutex_ == nullptr) return;
  std::exchange(mutex_, nullptr)->unlock();
}

AsyncMutex::AsyncMutex() = default;
AsyncMutex::~AsyncMutex() = default;

asio::awaitable<AsyncLock> AsyncMutex::lock() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard guard(state_lock_);
    if (!locked_) {
      locked_ = true;
      co_return AsyncLock(this);
    }
    waiter = std::make_shared<Waiter>(executor);
    waiters_.push_back(waiter);
  }
  auto [error] = co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard guard(state_lock_);
    // A grant that raced with a cancellation wins: the guard returned releases it.
    if (waiter->granted) co_return AsyncLock(this);
    std::erase(waiters_, waiter);
  }
  throw boost::system::system_error(error ? error : asio::error::operation_aborted);
}

AsyncLock AsyncMutex::try_lock() {
  std::lock_guard guard(state_lock_);
  if (locked_) return AsyncLock();
  locked_ = true;
  return AsyncLock(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard guard(state_lock_);
  return locked_;
}

void AsyncMutex::unlock() {
  std::lock_guard guard(state_lock_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  std::shared_ptr<Waiter> next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = true;
  (void)next->wake.try_send(boost::system::error_code{});
}

}  // namespace base
