// Coroutine helpers for the runtime: blocking work on the worker pool, and deadlines.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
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
