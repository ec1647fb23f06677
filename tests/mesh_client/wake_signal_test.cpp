// A queue whose receiver waits and whose last sender lives in a suspended coroutine, when the
// context that runs both is destroyed.
#include "mesh_client/wake_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

#include "mesh_client/async_queue.hpp"

namespace wake_signal_test {

namespace asio = boost::asio;

asio::awaitable<void> drain(mesh_client::QueueReceiver<int> receiver, int& received) {
  for (;;) {
    const std::optional<int> item = co_await receiver.next();
    if (!item) co_return;
    ++received;
  }
}

asio::awaitable<void> hold_then_push(mesh_client::QueueSender<int> sender, std::chrono::hours wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
  (void)sender.push(1);
}

TEST(WakeSignal, ContextDestroyedWithAWaitingReceiverAndASuspendedSender) {
  int received = 0;
  {
    asio::io_context io;
    auto [sender, receiver] = mesh_client::make_queue<int>(io.get_executor());
    asio::co_spawn(io, drain(std::move(receiver), received), asio::detached);
    asio::co_spawn(io, hold_then_push(std::move(sender), std::chrono::hours(1)), asio::detached);
    io.poll();
    // Both coroutines are suspended; destroying the context destroys their frames, and the
    // sender's release must not reach the abandoned receiver.
  }
  EXPECT_EQ(received, 0);
}

TEST(WakeSignal, WakesTheReceiverWhileTheContextRuns) {
  asio::io_context io;
  auto [sender, receiver] = mesh_client::make_queue<int>(io.get_executor());
  int received = 0;
  asio::co_spawn(io, drain(std::move(receiver), received), asio::detached);
  io.poll();
  (void)sender.push(1);
  (void)sender.push(2);
  sender.release();
  io.run();
  EXPECT_EQ(received, 2);
}

}  // namespace wake_signal_test
