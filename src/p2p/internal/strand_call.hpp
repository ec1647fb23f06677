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
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace p2p::internal {

// The application's steps on one connection: callers that strand_call resumed and that
// have not suspended again. Work that should wait until the application has written
// what it is about to write (a flush) waits here for the end of those steps; any
// thread.
class AppActivity {
 public:
  // Steps that may end while others still run before waiting work runs anyway.
  static constexpr int kMaxSteps = 16;

  explicit AppActivity(std::function<void()> on_idle) : on_idle_(std::move(on_idle)) {}

  void enter() { running_.fetch_add(1); }
  void leave() {
    const bool idle = running_.fetch_sub(1) == 1;
    if (!waiting_.load()) return;
    if (idle || steps_.fetch_add(1) + 1 >= kMaxSteps) run_waiting();
  }
  // on_idle() runs once no step runs: at once if none does, else when the last ends
  // (or kMaxSteps have ended), on that step's thread.
  void when_idle() {
    waiting_.store(true);
    if (running_.load() == 0) run_waiting();
  }

 private:
  void run_waiting() {
    if (!waiting_.exchange(false)) return;
    steps_.store(0);
    on_idle_();
  }

  std::function<void()> on_idle_;
  std::atomic<int> running_{0};
  std::atomic<bool> waiting_{false};
  std::atomic<int> steps_{0};
};

namespace strand_call_detail {

// Resumes the caller on its own executor once the current handler is done, without
// waking another thread for it, as a step of `activity` when given.
template <class Handler, class T>
void complete(Handler handler, std::exception_ptr e, T value, std::shared_ptr<AppActivity> activity) {
  auto executor = boost::asio::get_associated_executor(handler);
  if (activity) activity->enter();
  boost::asio::defer(
      executor, [h = std::move(handler), e, v = std::move(value), activity = std::move(activity)]() mutable {
        std::move(h)(e, std::move(v));
        if (activity) activity->leave();
      });
}

}  // namespace strand_call_detail

// Runs `now()` on `strand`: an answer ends the call at once. Without one (the
// operation must wait), the coroutine `later()` runs on the strand and gives the
// answer; cancelling the caller cancels it. From a thread of the runtime with the
// strand free, the whole call runs on the caller's thread. The caller's next step
// counts in `activity`, when given.
template <class T, class Now, class Later>
boost::asio::awaitable<T> strand_call(const boost::asio::any_io_executor& strand, Now now, Later later,
                                      std::shared_ptr<AppActivity> activity = nullptr) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      [strand, activity](auto handler, Now now, Later later) {
        asio::dispatch(strand, [strand, activity, handler = std::move(handler), now = std::move(now),
                                later = std::move(later)]() mutable {
          std::optional<T> answer = now();
          if (answer) {
            strand_call_detail::complete(std::move(handler), nullptr, std::move(*answer), activity);
            return;
          }
          auto slot = asio::get_associated_cancellation_slot(handler);
          asio::co_spawn(strand, later(),
                         asio::bind_cancellation_slot(slot, [handler = std::move(handler), activity](
                                                                std::exception_ptr e, T value) mutable {
                           strand_call_detail::complete(std::move(handler), e, std::move(value), activity);
                         }));
        });
      },
      asio::use_awaitable, std::move(now), std::move(later));
}

}  // namespace p2p::internal
