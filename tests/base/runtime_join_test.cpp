// The runtime's end: once stopped and joined, the work it abandoned (a coroutine suspended on a
// timer, a blocking job still queued behind a busy one) is gone with what it held, so that the
// objects declared after the runtime may go first, as the application's exit has them go.
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <memory>

#include "base/background.hpp"

namespace {

namespace asio = boost::asio;

// Something the work refers to from a destructor that runs when its frame or job goes: the
// application's state, its host of the workbench, an asynchronous lock held across a wait.
struct Watch {
  std::shared_ptr<int> held = std::make_shared<int>(7);
  std::weak_ptr<int> seen = held;
  bool gone() const { return seen.expired(); }
};

asio::awaitable<void> waits_forever(std::shared_ptr<int> held, std::promise<void>* started) {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  started->set_value();
  co_await never.async_wait(asio::use_awaitable);
  (void)*held;
}

TEST(RuntimeJoin, ASuspendedCoroutineGoesWithTheJoinNotWithTheRuntime) {
  Watch watch;
  base::Runtime runtime{base::Runtime::Options{1, 1}};
  std::promise<void> started;
  runtime.spawn(waits_forever(std::move(watch.held), &started));
  started.get_future().wait();
  runtime.stop();
  runtime.join();
  EXPECT_TRUE(watch.gone());
}

TEST(RuntimeJoin, AQueuedBlockingJobGoesWithTheJoin) {
  Watch watch;
  base::Runtime runtime{base::Runtime::Options{1, 1}};
  std::promise<void> busy_started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The pool's one thread is held until the stop, so the second job is still queued then.
  base::start_job(runtime.blocking_executor(), "busy test job", [&busy_started, released] {
    busy_started.set_value();
    released.wait();
  });
  busy_started.get_future().wait();
  base::start_job(runtime.blocking_executor(), "queued test job",
                  [held = std::move(watch.held)] { (void)*held; });
  runtime.stop();
  release.set_value();
  runtime.join();
  EXPECT_TRUE(watch.gone());
}

}  // namespace
