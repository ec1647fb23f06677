#include "base/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/runtime.hpp"

namespace async_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run(base::Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
}

// Waits for `d` unless cancelled; records a cancellation in `cancelled`.
asio::awaitable<int> slow_value(std::chrono::steady_clock::duration d, bool* cancelled) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted && cancelled) *cancelled = true;
    throw;
  }
  co_return 42;
}

asio::awaitable<int> quick_value() { co_return 7; }
asio::awaitable<void> quick_void() { co_return; }
asio::awaitable<base::Result<int>> quick_failure() { co_return base::fail("bad", base::ErrorKind::Parse); }
asio::awaitable<void> throwing_void() {
  throw std::runtime_error("escaped");
  co_return;
}
asio::awaitable<int> throwing() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(RunBlocking, RunsOnAWorkerAndResumesOnTheRuntime) {
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 2});
  auto task = [&]() -> asio::awaitable<void> {
    const auto io_thread = std::this_thread::get_id();
    std::thread::id worker;
    const int value = co_await base::run_blocking(runtime.blocking_executor(), [&] {
      worker = std::this_thread::get_id();
      return 5;
    });
    EXPECT_EQ(value, 5);
    EXPECT_NE(worker, io_thread);
    EXPECT_EQ(std::this_thread::get_id(), io_thread);

    bool ran = false;
    co_await base::run_blocking(runtime.blocking_executor(), [&] { ran = true; });
    EXPECT_TRUE(ran);

    EXPECT_THROW(co_await base::run_blocking(runtime.blocking_executor(),
                                             []() -> int { throw std::runtime_error("worker failed"); }),
                 std::runtime_error);
  };
  run(runtime, task());
}

TEST(WithTimeout, AnswersTheValueOrTimeoutAndCancelsTheLoser) {
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});

  auto value = run(runtime, base::with_timeout(quick_value(), 1h));
  EXPECT_EQ(value.value(), 7);

  EXPECT_TRUE(run(runtime, base::with_timeout(quick_void(), 1h)).has_value());

  // A Result is passed through rather than wrapped once more.
  base::Result<int> failed = run(runtime, base::with_timeout(quick_failure(), 1h));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, base::ErrorKind::Parse);

  bool cancelled = false;
  auto late = run(runtime, base::with_timeout(slow_value(1h, &cancelled), 5ms));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, base::ErrorKind::Timeout);
  EXPECT_TRUE(cancelled);
}

TEST(WithTimeout, ExceptionsOfTheOperationPropagate) {
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  EXPECT_THROW(run(runtime, base::with_timeout(throwing(), 1h)), std::runtime_error);
}

TEST(WithTimeout, CancellingTheCallerAnswersCancelled) {
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  asio::cancellation_signal signal;
  std::promise<void> started;
  bool op_cancelled = false;
  auto op = [&]() -> asio::awaitable<int> {
    started.set_value();
    co_return co_await slow_value(1h, &op_cancelled);
  };
  auto result = asio::co_spawn(runtime.executor(), base::with_timeout(op(), 1h),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  started.get_future().wait();
  // Signals are not thread-safe: emit on the runtime's (only) thread.
  asio::post(runtime.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
  auto r = result.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, base::ErrorKind::Cancelled);
  EXPECT_TRUE(op_cancelled);
}

// Keeps starting short waits until cancelled: always busy on some runtime thread.
asio::awaitable<void> busy_until_cancelled() {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    asio::steady_timer tick(executor, 20us);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

TEST(WithTimeout, DeadlinesThatFallWhileTheOperationRunsOnAnotherThread) {
  // The deadline fires on one runtime thread while the operation resumes on another; the
  // cancellation must reach it in step with its own work.
  base::Runtime runtime({.io_threads = 4, .blocking_threads = 1});
  auto rounds = []() -> asio::awaitable<int> {
    int timed_out = 0;
    for (int i = 0; i < 400; ++i) {
      auto r = co_await base::with_timeout(busy_until_cancelled(), 100us);
      if (!r && r.error().kind == base::ErrorKind::Timeout) ++timed_out;
    }
    co_return timed_out;
  };
  std::vector<std::future<int>> runs;
  for (int k = 0; k < 4; ++k) runs.push_back(asio::co_spawn(runtime.executor(), rounds(), asio::use_future));
  for (auto& r : runs) EXPECT_EQ(r.get(), 400);
}

TEST(Runtime, StopEndsPendingTasksAndJoinReturns) {
  base::Runtime runtime({.io_threads = 2, .blocking_threads = 1});
  std::promise<void> started;
  auto waiter = [&]() -> asio::awaitable<void> {
    started.set_value();
    co_await slow_value(1h, nullptr);
  };
  runtime.spawn(waiter());
  // An exception escaping a spawned task is logged; the runtime goes on.
  runtime.spawn(throwing_void());
  started.get_future().wait();
  EXPECT_EQ(run(runtime, quick_value()), 7);
  runtime.stop();
  runtime.join();
}

}  // namespace async_test
