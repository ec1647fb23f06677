#include "base/async_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <string>

#include "base/async.hpp"
#include "base/runtime.hpp"

namespace async_queue_test {

namespace asio = boost::asio;

asio::awaitable<void> ready_rounds(base::QueueSender<std::string> sender,
                                   base::QueueReceiver<std::string> receiver) {
  // Nothing held: the deadline ends the wait, and the wait took nothing.
  base::Status idle = co_await base::with_timeout(receiver.ready(), std::chrono::milliseconds(1));
  EXPECT_TRUE(!idle && idle.error().kind == base::ErrorKind::Timeout);
  sender.push("a");
  sender.push("b");
  base::Status held = co_await base::with_timeout(receiver.ready(), std::chrono::seconds(60));
  EXPECT_TRUE(held);
  EXPECT_EQ(receiver.size(), 2u) << "ready() takes nothing";
  EXPECT_EQ(receiver.try_next(), "a");
  sender.release();
  // Every sender gone: ready() answers at once while an item is still held, and after it.
  co_await receiver.ready();
  EXPECT_EQ(receiver.try_next(), "b");
  co_await receiver.ready();
  EXPECT_EQ(receiver.try_next(), std::nullopt);
}

TEST(AsyncQueue, ReadyWaitsWithoutTakingSoACancelledWaitLosesNothing) {
  base::Runtime runtime;
  auto [sender, receiver] = base::make_queue<std::string>(runtime.executor());
  asio::co_spawn(runtime.executor(), ready_rounds(std::move(sender), std::move(receiver)), asio::use_future)
      .get();
}

}  // namespace async_queue_test
