#include "base/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "base/async.hpp"

namespace base {
namespace {

namespace asio = boost::asio;

void run_on_threads(asio::io_context& io, int threads) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
}

// Many tasks on four threads increment a counter in two steps with a suspension in
// between; without mutual exclusion the steps interleave and counts are lost.
TEST(AsyncMutex, ExcludesTasksOnManyThreads) {
  asio::io_context io;
  AsyncMutex mutex;
  int counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          AsyncLock held = co_await mutex.lock();
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          const int seen = counter;
          asio::steady_timer yield_point(co_await asio::this_coro::executor, std::chrono::microseconds(50));
          co_await yield_point.async_wait(asio::use_awaitable);
          counter = seen + 1;
          inside.fetch_sub(1);
        },
        asio::detached);
  }
  run_on_threads(io, 4);
  EXPECT_EQ(counter, kTasks);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(mutex.is_locked());
}

// A waiter that is cancelled leaves the queue; the lock passes to the next waiter and
// is free again at the end.
TEST(AsyncMutex, CancelledWaitDoesNotTakeTheLock) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> order;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        AsyncLock held = co_await mutex.lock();
        auto timed = co_await with_timeout(mutex.lock(), std::chrono::milliseconds(20));
        EXPECT_FALSE(timed);
        if (!timed) {
          EXPECT_EQ(timed.error().kind, ErrorKind::Timeout);
        }
        order.push_back("timed out");
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
              AsyncLock second = co_await mutex.lock();
              order.push_back("second");
            },
            asio::detached);
        held.unlock();
        order.push_back("released");
      },
      asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"timed out", "released", "second"}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, TryLockAndGuardedValue) {
  asio::io_context io;
  AsyncGuarded<std::vector<int>> guarded;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        {
          auto access = co_await guarded.lock();
          access->push_back(1);
        }
        auto again = co_await guarded.lock();
        EXPECT_EQ(again->size(), 1u);
      },
      asio::detached);
  io.run();
  AsyncMutex mutex;
  AsyncLock first = mutex.try_lock();
  EXPECT_TRUE(first.owns_lock());
  EXPECT_FALSE(mutex.try_lock().owns_lock());
  first.unlock();
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

}  // namespace
}  // namespace base
