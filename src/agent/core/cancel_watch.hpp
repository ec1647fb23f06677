// Waiting on a turn's cancel token from a coroutine: the token is a plain flag, so it is read at
// once and then after every poll period.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>

#include "agent/core/turn_scope.hpp"
#include "base/async_mutex.hpp"

namespace agent {

inline constexpr std::chrono::milliseconds kCancelPollPeriod{200};

// Completes once the token reads cancelled: read at once, then after every 200 ms wait.
boost::asio::awaitable<void> cancel_watch(CancelToken token);

// cancel_watch on the token, or a wait that only the caller's cancellation ends when there is none.
boost::asio::awaitable<void> cancel_watch_or_never(std::optional<CancelToken> token);

// A permit of `semaphore`, or nothing when the token was set first (a permit granted in the same
// moment goes back). The caller's own cancellation is rethrown.
boost::asio::awaitable<std::optional<base::AsyncPermit>> acquire_unless_cancelled(
    base::AsyncSemaphore& semaphore, const std::optional<CancelToken>& token);

}  // namespace agent
