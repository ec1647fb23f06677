#include "base/async.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace base {

Error timeout_error() { return Error(ErrorKind::Timeout, "操作超时"); }

Error cancelled_error() { return Error(ErrorKind::Cancelled, "操作已取消"); }

namespace async_detail {

namespace asio = boost::asio;

// Starts `fn` on the pool; the handler resumes the caller on its own executor. Not
// bound to the caller's cancellation slot: handed-over blocking work cannot be taken
// back, and `fn` lives in the caller's frame.
struct RunOnInitiation {
  Executor pool;
  std::move_only_function<void()>* fn;
  std::exception_ptr* failure;

  template <class Handler>
  void operator()(Handler handler) {
    // Keep the caller's context from running out of work while the pool works.
    auto home =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    // completion: the function's end, its exception included, resumes the caller.
    asio::post(pool,
               [handler = std::move(handler), home = std::move(home), fn = fn, failure = failure]() mutable {
                 try {
                   (*fn)();
                 } catch (...) {
                   *failure = std::current_exception();
                 }
                 asio::dispatch(home, std::move(handler));
               });
  }
};

asio::awaitable<void> run_on(Executor pool, std::move_only_function<void()> fn) {
  std::exception_ptr failure;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(RunOnInitiation{pool, &fn, &failure},
                                                                       asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

// Runs on the strand of race_deadline, like the operation and the timer it starts.
asio::awaitable<RaceOutcome> race_on_strand(asio::awaitable<void> op,
                                            std::chrono::steady_clock::duration limit) {
  auto strand = co_await asio::this_coro::executor;
  asio::steady_timer deadline(strand, limit);
  auto [order, op_failure, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(strand, std::move(op), asio::deferred),
                                                       deadline.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0) {
    if (op_failure) {
      // The operation ended by our own cancellation: the caller was cancelled.
      try {
        std::rethrow_exception(op_failure);
      } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) co_return RaceOutcome::Cancelled;
        throw;
      }
    }
    co_return RaceOutcome::Finished;
  }
  // The timer ended first: by expiry, or aborted because the caller was cancelled.
  co_return timer_error ? RaceOutcome::Cancelled : RaceOutcome::TimedOut;
}

asio::awaitable<RaceOutcome> race_deadline(asio::awaitable<void> op,
                                           std::chrono::steady_clock::duration limit) {
  // The race, the operation and the deadline share one strand. The group hands a cancellation
  // straight to the operation's current step from the thread that asked for it (the timer's, or
  // the one that started the group when the deadline passed meanwhile); on a pool of several
  // threads that step could be being replaced on another thread at that very moment.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await await_on(strand, race_on_strand(std::move(op), limit));
}

}  // namespace async_detail

}  // namespace base
