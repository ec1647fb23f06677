#include "base/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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

// The caller's cancellation and the end of an operation on another strand cross: the operation is let
// go on, the caller is cancelled from outside that strand, and the handlers left then run, after
// `steps` of them have run before the cancellation. At some count the operation has ended and the
// caller has its answer while the hand-over of the cancellation still waits on the strand: it must
// then touch nothing (the hand-over's memory may already belong to the caller's next wait: a
// sanitizer build reports the touch, and without one it may cancel that wait or crash). Driven by
// hand on one thread, so each count is one fixed order of events.
struct Crossing {
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  asio::experimental::channel<void(boost::system::error_code)> gate{strand, 1};  // the operation's
  asio::experimental::channel<void(boost::system::error_code)> next{io, 1};      // the caller's next
  bool answered = false;
};

asio::awaitable<int> gated_value(Crossing& c) {
  co_await c.gate.async_receive(asio::use_awaitable);
  co_return 7;
}

// Awaits an operation run on another executor.
using AwaitElsewhere = asio::awaitable<int> (*)(base::Executor, asio::awaitable<int>);

// Awaits the operation elsewhere, then waits at the caller's next gate; the operation's value.
asio::awaitable<int> caller_of(Crossing& c, AwaitElsewhere await_elsewhere) {
  const int value = co_await await_elsewhere(base::Executor(c.strand), gated_value(c));
  c.answered = true;
  // A cancellation that came too late for the operation is forgotten here; only a new one may end
  // the next wait.
  co_await asio::this_coro::reset_cancellation_state();
  co_await c.next.async_receive(asio::use_awaitable);
  co_return value;
}

void cross_cancellation_with_end(AwaitElsewhere await_elsewhere) {
  // -1: the cancellation is queued before the operation is let go on.
  for (int steps = -1; steps < 16; ++steps) {
    SCOPED_TRACE(steps);
    Crossing c;
    std::optional<std::exception_ptr> ended;
    asio::cancellation_signal caller;
    asio::co_spawn(c.io, caller_of(c, await_elsewhere),
                   asio::bind_cancellation_slot(caller.slot(),
                                                [&](std::exception_ptr failure, int) { ended = failure; }));
    c.io.poll();  // the operation waits at its gate
    c.io.restart();
    ASSERT_FALSE(c.answered);
    std::optional<bool> answered_when_cancelled;
    // Signals are not thread-safe: the caller's is emitted on its context.
    const auto cancel = [&] {
      asio::post(c.io, [&] {
        answered_when_cancelled = c.answered;
        caller.emit(asio::cancellation_type::terminal);
      });
    };
    if (steps < 0) cancel();
    (void)c.gate.try_send(boost::system::error_code{});
    for (int i = 0; i < steps; ++i) c.io.poll_one();
    if (steps >= 0) cancel();
    c.io.poll();
    c.io.restart();
    if (!ended) (void)c.next.try_send(boost::system::error_code{});
    c.io.poll();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(answered_when_cancelled);
    // A caller that had its answer when cancelled ends at its next wait; one that had not is
    // cancelled in the operation, or has the value and passes its next wait untouched.
    if (*answered_when_cancelled || !c.answered) {
      EXPECT_TRUE(*ended);
    } else {
      EXPECT_FALSE(*ended);
    }
  }
}

asio::awaitable<int> await_on_and_wait(base::Executor strand, asio::awaitable<int> op) {
  co_return co_await base::await_on(strand, std::move(op));
}

// The operation on a strand of with_timeout's own (the deadline an hour away).
asio::awaitable<int> with_timeout_and_wait(base::Executor, asio::awaitable<int> op) {
  auto answer = co_await base::with_timeout(std::move(op), 1h);
  if (!answer) throw boost::system::system_error(asio::error::operation_aborted);
  co_return *answer;
}

TEST(AwaitOn, GivesTheOutcomeOnTheCallersExecutor) {
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  base::Runtime other({.io_threads = 1, .blocking_threads = 1});
  auto task = [&]() -> asio::awaitable<void> {
    const auto home = std::this_thread::get_id();
    std::thread::id ran;
    auto where = [&]() -> asio::awaitable<int> {
      ran = std::this_thread::get_id();
      co_return 7;
    };
    EXPECT_EQ(co_await base::await_on(other.executor(), where()), 7);
    EXPECT_NE(ran, home);
    EXPECT_EQ(std::this_thread::get_id(), home);
    co_await base::await_on(other.executor(), quick_void());
    EXPECT_THROW(co_await base::await_on(other.executor(), throwing()), std::runtime_error);
  };
  run(runtime, task());
}

TEST(AwaitOn, ACancellationThatComesAsTheOperationEndsTouchesNothing) {
  cross_cancellation_with_end(&await_on_and_wait);
  cross_cancellation_with_end(&with_timeout_and_wait);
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
