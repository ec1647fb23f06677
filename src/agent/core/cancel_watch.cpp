/*
 * Polls a cancel token on a timer and races that poll against a semaphore, so that a coroutine
 * queued for a permit can give up when its turn is cancelled.
 */
#include "agent/core/cancel_watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace agent {

namespace asio = boost::asio;

asio::awaitable<void> cancel_watch(CancelToken token) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (!token.is_cancelled()) {
    timer.expires_after(kCancelPollPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> cancel_watch_or_never(std::optional<CancelToken> token) {
  if (token) {
    co_await cancel_watch(*token);
    co_return;
  }
  // The latest time point serves as a deadline that is not reached in practice, so the wait ends
  // through cancellation, which use_awaitable throws as an exception.
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             std::chrono::steady_clock::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

asio::awaitable<std::optional<base::AsyncPermit>> acquire_unless_cancelled(
    base::AsyncSemaphore& semaphore, const std::optional<CancelToken>& token) {
  if (!token) co_return co_await semaphore.acquire();
  // An already cancelled token is answered before any place in the semaphore's queue is taken.
  if (token->is_cancelled()) co_return std::nullopt;
  auto executor = co_await asio::this_coro::executor;
  // wait_for_one cancels the loser but still waits for it to finish, so both results are settled
  // here. order[0] is the index of the operation that finished first, 0 being the acquire.
  auto [order, acquire_failure, permit, watch_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, semaphore.acquire(), asio::deferred),
          asio::co_spawn(executor, cancel_watch(*token), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0 && !acquire_failure) co_return std::move(permit);
  if (watch_failure) std::rethrow_exception(watch_failure);  // the caller itself was cancelled
  co_return std::nullopt;  // a permit granted in the same moment went back with `permit`
}

}  // namespace agent
