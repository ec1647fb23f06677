// One call of a home-node method under the command's own limit: a call that misses it fails as
// a time-out ("call timed out"), any other failure with its own text.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "base/async.hpp"
#include "base/result.hpp"
#include "mesh_client/call_error.hpp"

namespace mesh_client {

template <class T>
boost::asio::awaitable<base::Result<T>> bounded_call(boost::asio::awaitable<CallResult<T>> call,
                                                     std::chrono::milliseconds timeout) {
  auto outcome = co_await base::with_timeout(std::move(call), timeout);
  if (!outcome) co_return std::unexpected(call_error_text(call_error_of(outcome.error())));
  if (!*outcome) co_return std::unexpected(call_error_text(outcome->error()));
  if constexpr (std::is_void_v<T>) {
    co_return base::Result<void>{};
  } else {
    co_return std::move(**outcome);
  }
}

}  // namespace mesh_client
