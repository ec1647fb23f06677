// Running an operation of the endpoint on its strand from any coroutine. Private to
// the p2p library.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace p2p::internal {

namespace strand_call_detail {

// Resumes the caller on its own executor once the current handler is done, without
// waking another thread for it. `running` counts callers resumed and not yet suspended
// again.
template <class Handler, class T>
void complete(Handler handler, std::exception_ptr e, T value, std::shared_ptr<std::atomic<int>> running) {
  auto executor = boost::asio::get_associated_executor(handler);
  if (running) ++*running;
  boost::asio::defer(
      executor, [h = std::move(handler), e, v = std::move(value), running = std::move(running)]() mutable {
        std::move(h)(e, std::move(v));
        if (running) --*running;
      });
}

}  // namespace strand_call_detail

// Runs `now()` on `strand`: an answer ends the call at once. Without one (the
// operation must wait), the coroutine `later()` runs on the strand and gives the
// answer; cancelling the caller cancels it. From a thread of the runtime with the
// strand free, the whole call runs on the caller's thread. `running`, when given,
// counts the callers that have been resumed and not yet suspended again.
template <class T, class Now, class Later>
boost::asio::awaitable<T> strand_call(const boost::asio::any_io_executor& strand, Now now, Later later,
                                      std::shared_ptr<std::atomic<int>> running = nullptr) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      [strand, running](auto handler, Now now, Later later) {
        asio::dispatch(strand, [strand, running, handler = std::move(handler), now = std::move(now),
                                later = std::move(later)]() mutable {
          std::optional<T> answer = now();
          if (answer) {
            strand_call_detail::complete(std::move(handler), nullptr, std::move(*answer), running);
            return;
          }
          auto slot = asio::get_associated_cancellation_slot(handler);
          asio::co_spawn(strand, later(),
                         asio::bind_cancellation_slot(slot, [handler = std::move(handler), running](
                                                                std::exception_ptr e, T value) mutable {
                           strand_call_detail::complete(std::move(handler), e, std::move(value), running);
                         }));
        });
      },
      asio::use_awaitable, std::move(now), std::move(later));
}

}  // namespace p2p::internal
