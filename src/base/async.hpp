// Coroutine helpers for the runtime: blocking work on the worker pool, and deadlines.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/result.hpp"

namespace base {

using Executor = boost::asio::any_io_executor;

// The error with_timeout answers when the deadline comes first.
Error timeout_error();

// The error answered when the awaiting coroutine itself was cancelled.
Error cancelled_error();

namespace async_detail {

enum class RaceOutcome { Finished, TimedOut, Cancelled };

// Runs `fn` on `pool` and resumes the caller on its own executor afterwards. The
// function always runs to its end once started; an exception it throws is rethrown
// in the caller.
boost::asio::awaitable<void> run_on(Executor pool, std::move_only_function<void()> fn);

// Races `op` against a timer of `limit`; the loser is cancelled and awaited. An
// exception from `op` is rethrown.
boost::asio::awaitable<RaceOutcome> race_deadline(boost::asio::awaitable<void> op,
                                                  std::chrono::steady_clock::duration limit);

// Coroutine frames hold only these named types, never a caller's lambda (GCC warns
// about frames with members of types without linkage).
template <class R>
struct CallInto {
  std::move_only_function<R()>* fn;
  std::optional<R>* out;
  void operator()() { out->emplace((*fn)()); }
};

template <class R>
boost::asio::awaitable<R> run_blocking_as(Executor pool, std::move_only_function<R()> fn) {
  if constexpr (std::is_void_v<R>) {
    co_await run_on(std::move(pool), std::move(fn));
  } else {
    std::optional<R> out;
    co_await run_on(std::move(pool), CallInto<R>{&fn, &out});
    co_return std::move(*out);
  }
}

template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

// The awaiting coroutine's cancellation, handed to the spawned operation on the operation's
// executor. The signal is shared with the operation's completion and with every hand-over under
// way, so one that comes while the operation ends finds it still there.
struct ForwardCancellation {
  Executor executor;
  std::shared_ptr<boost::asio::cancellation_signal> signal;
  void operator()(boost::asio::cancellation_type type) const {
    boost::asio::dispatch(executor, [signal = signal, type] { signal->emit(type); });
  }
};

// The spawned operation's end, handed to the awaiting coroutine on its own executor. It has no
// executor of its own, so the spawn takes the shared signal's cancellation on the operation's
// executor as it comes.
template <class Handler, class Home>
struct AwaitOnCompletion {
  Handler handler;
  Home home;
  std::shared_ptr<boost::asio::cancellation_signal> signal;

  template <class... Args>
  void operator()(std::exception_ptr failure, Args... args) {
    boost::asio::dispatch(home, [handler = std::move(handler), failure,
                                 values = std::make_tuple(std::move(args)...)]() mutable {
      std::apply([&](auto&... v) { std::move(handler)(failure, std::move(v)...); }, values);
    });
  }
};

template <class T>
struct AwaitOnInitiation {
  template <class Handler>
  void operator()(Handler handler, Executor executor, boost::asio::awaitable<T> op) const {
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected())
      slot.template emplace<ForwardCancellation>(ForwardCancellation{executor, signal});
    auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    boost::asio::cancellation_slot spawned_slot = signal->slot();
    boost::asio::co_spawn(executor, std::move(op),
                          boost::asio::bind_cancellation_slot(
                              spawned_slot, AwaitOnCompletion<Handler, decltype(home)>{
                                                std::move(handler), std::move(home), std::move(signal)}));
  }
};

template <class T>
struct AwaitOnSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct AwaitOnSignature<void> {
  using type = void(std::exception_ptr);
};

// What with_timeout answers for an awaitable of T.
template <class T>
struct TimeoutResult {
  using type = Result<T>;
};
template <class U>
struct TimeoutResult<Result<U>> {
  using type = Result<U>;
};

}  // namespace async_detail

// Runs the blocking function `fn` on the worker pool `pool` (Runtime::blocking_executor)
// and gives its result to the calling coroutine, which resumes on its own executor.
// Once handed over, the function runs to its end even if the caller is cancelled.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(Executor pool, F fn) {
  using R = std::invoke_result_t<F&>;
  return async_detail::run_blocking_as<R>(std::move(pool), std::move_only_function<R()>(std::move(fn)));
}

// Runs `op` on `executor` (a strand, or another runtime's) and gives its outcome to the calling
// coroutine on the caller's own executor, as `co_await co_spawn(executor, op, use_awaitable)` does;
// an exception of `op` is rethrown in the caller. A cancellation of the caller reaches `op` on
// `executor`. Unlike Asio's own hand-over (which emits there on a signal that goes with the
// caller's wait), one that comes while `op` ends touches nothing already freed.
template <class T>
boost::asio::awaitable<T> await_on(Executor executor, boost::asio::awaitable<T> op) {
  using Signature = typename async_detail::AwaitOnSignature<T>::type;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, Signature>(
      async_detail::AwaitOnInitiation<T>{}, boost::asio::use_awaitable, std::move(executor), std::move(op));
}

// Awaits `op` for at most `limit`. When the deadline comes first, `op` is cancelled
// (it must react to Asio cancellation) and the answer is timeout_error(). An awaitable
// of Result<U> gives Result<U> (not a Result of a Result); void gives Status.
template <class T>
boost::asio::awaitable<typename async_detail::TimeoutResult<T>::type> with_timeout(
    boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using async_detail::RaceOutcome;
  if constexpr (std::is_void_v<T>) {
    const RaceOutcome outcome = co_await async_detail::race_deadline(std::move(op), limit);
    if (outcome == RaceOutcome::Finished) co_return Status{};
    co_return fail(outcome == RaceOutcome::TimedOut ? timeout_error() : cancelled_error());
  } else {
    std::optional<T> out;
    const RaceOutcome outcome =
        co_await async_detail::race_deadline(async_detail::store_into(std::move(op), out), limit);
    if (outcome == RaceOutcome::Finished) co_return std::move(*out);
    co_return fail(outcome == RaceOutcome::TimedOut ? timeout_error() : cancelled_error());
  }
}

}  // namespace base
